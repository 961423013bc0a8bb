#include "daemon/entry.h"

#include <cstdio>
#include <getopt.h>

#include "daemon/startup.h"
#include "core/util.h"
#include "log/log.h"

namespace
{
void usage()
{
    fprintf(stderr, "lanroster [-h] [-a] [-t time] [-o timeout] [-p interval]\n");
    fprintf(stderr, "\t-d\t\tOpen arping debug\n");
    fprintf(stderr, "\t-h\t\tHelp\n");
}
} // namespace

int lanroster_main(int argc, char **argv)
{
    log_start("lanroster");

    static const option long_options[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "t:o:p:adh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            g_log_level = 7;
            break;
        case 'h':
            usage();
            return 0;
        default:
            // -t, -o, -p and -a are accepted by the parser but not by this program.
            usage();
            return 1;
        }
    }

    clear_arping_start_time();
    try {
        lanroster_start();
    } catch (...) {
        // Nothing in the start sequence throws by design; end as after a lost connection.
        log_caught_exception("lanroster_start");
    }
    log_err("lanroster has been finished\n");
    return 0;
}
