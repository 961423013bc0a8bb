// One program for the daemon, its two companions and lanroster-cli: it acts by the name it was
// started under, so the router stores one copy of the libraries they share and of the C++
// run-time.
#include "arping/arping.h"
#include "cli/cli.h"
#include "daemon/entry.h"
#include "upload/cloudpush.h"

#include <cstring>

namespace
{

const char *started_as(const char *argv0)
{
    if (!argv0)
        return "";
    const char *slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *name = started_as(argc > 0 ? argv[0] : nullptr);
    if (std::strcmp(name, "lanroster_arping") == 0)
        return lanroster_arping_main(argc, argv);
    if (std::strcmp(name, "cloudpush") == 0)
        return cloudpush_main(argc, argv);
    if (std::strcmp(name, "lanroster-cli") == 0)
        return lanroster_cli_main(argc, argv);
    // Any other name is the daemon's: it was installed as lanroster, and a renamed copy is
    // still the daemon.
    return lanroster_main(argc, argv);
}
