#include "core/debug_options.h"

#include <getopt.h>

#include "log/log.h"

int parse_debug_options(int argc, char **argv, void (*usage)())
{
    static const option long_options[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Start over, so that the options can be read more than once in one process.
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, "dh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            g_log_level = 7;
            log_set_threshold(7);
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 1;
        }
    }
    return -1;
}
