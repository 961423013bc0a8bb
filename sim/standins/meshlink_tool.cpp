// sim-meshlink gather [lan-device]: the main AP's fetch of its range extenders' client lists
//   into tmp/lanroster/re_client_list (exit 0 when every range extender answered, 1 otherwise).
// sim-meshlink ask <peer-ip> <request-line> [lan-device]: one question on the mesh link; the
//   reply line on standard output (exit 0), or the reason on standard error (exit 1).
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <string>

#include "meshlink.h"

namespace
{
int usage()
{
    fprintf(stderr, "usage: sim-meshlink gather [lan-device]\n"
                    "       sim-meshlink ask <peer-ip> <request-line> [lan-device]\n");
    return 2;
}

bool device_ok(const char *d)
{
    size_t n = strlen(d);
    return n > 0 && n < IFNAMSIZ && strchr(d, '/') == nullptr;
}
} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc >= 2 && strcmp(argv[1], "gather") == 0 && argc <= 3) {
            const char *dev = argc == 3 ? argv[2] : "br-lan";
            if (!device_ok(dev))
                return usage();
            std::string log;
            bool every = mesh_gather_re_clients(dev, &log);
            fputs(log.c_str(), stderr);
            return every ? 0 : 1;
        }
        if (argc >= 4 && strcmp(argv[1], "ask") == 0 && argc <= 5) {
            const char *dev = argc == 5 ? argv[4] : "br-lan";
            if (!device_ok(dev) || strchr(argv[3], '\n'))
                return usage();
            std::string reply, err;
            if (!mesh_ask(dev, argv[2], argv[3], &reply, &err)) {
                fprintf(stderr, "sim-meshlink: %s: %s\n", argv[2], err.c_str());
                return 1;
            }
            printf("%s\n", reply.c_str());
            return 0;
        }
        return usage();
    } catch (...) {
        fprintf(stderr, "sim-meshlink: out of memory\n");
        return 1;
    }
}
