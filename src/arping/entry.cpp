/*
 * Turns the command line into settings and runs the arping program around one timer. Option
 * parsing either yields an exit status, which ends the program at once, or -1, after which the
 * settings are stored, the loop is set up and l_timeout is armed with arping_mainloop. From then
 * on the work happens in that callback until loop_run returns.
 */
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "arping/arping.h"
#include "core/util.h"
#include "log/log.h"

namespace
{
void usage()
{
    fprintf(stderr, "lanroster_arping [-h] [-a] [-t time] [-o timeout] [-p interval]\n");
    fprintf(stderr, "\t-t time\t\tARP refresh period in showing mode\n");
    fprintf(stderr, "\t-o timeout\tTimeout value of showing mode\n");
    fprintf(stderr, "\t-p interval\tPing interval of dhcp list\n");
    fprintf(stderr, "\t-a\t\tArping in normal mode after timeout\n");
    fprintf(stderr, "\t-d\t\tOpen arping debug\n");
    fprintf(stderr, "\t-h\t\tHelp\n");
}

// Decimal, 0x hexadecimal or 0 octal, taken as a signed 32-bit number.
bool positive(const char *text, int32_t *out)
{
    *out = static_cast<int32_t>(strtoul(text, nullptr, 0));
    // Text without a number reads as 0 and is refused, and so is 4294967295, which turns into -1
    // in the signed conversion. The output is written even then, so a caller must not use it after
    // false.
    return *out >= 1;
}
} // namespace

int arping_parse_options(int argc, char **argv, arping_settings *s)
{
    static const option long_options[] = {
        {"arping-time", required_argument, nullptr, 't'},
        {"arping-timeout", required_argument, nullptr, 'o'},
        {"ping-time", required_argument, nullptr, 'p'},
        {"always-on", no_argument, nullptr, 'a'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Start over, so that the options can be read more than once in one process.
    optind = 0;
    // An int, not a char, so that the end marker -1 stays distinct from every option letter.
    int c;
    while ((c = getopt_long(argc, argv, "t:o:p:adh", long_options, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (!positive(optarg, &s->arping_interval)) {
                log_err("arping_interval has to be positive\n");
                return 1;
            }
            break;
        case 'o':
            if (!positive(optarg, &s->arping_timeout)) {
                log_err("arping_timeout has to be positive\n");
                return 1;
            }
            break;
        case 'p':
            if (!positive(optarg, &s->ping_interval)) {
                log_err("ping_interval has to be positive\n");
                return 1;
            }
            break;
        case 'a':
            s->arping_always_on = 1;
            break;
        case 'd':
            // The level variable and the logger's threshold are set together, because code here
            // tests or changes them separately.
            g_log_level = 7;
            log_set_threshold(7);
            break;
        // Help ends with status 0 and an unknown option with 1; both stop before the remaining
        // options are read.
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 1;
        }
    }
    // No exit status is negative, so -1 can tell the caller to go on.
    return -1;
}

int lanroster_arping_main(int argc, char **argv)
{
    log_start("lanroster_arping");

    arping_settings settings;
    int status = arping_parse_options(argc, argv, &settings);
    if (status >= 0)
        return status;

    log_info("start\n");
    clear_arping_start_time();
    log_info("init_arping\n");
    // Clears the pass timestamps, so the lease pass is already due at the first tick that runs
    // passes.
    init_arping(settings);
    if (loop_init() < 0) {
        log_err("lanroster arping has been finished\n");
        return 0;
    }
    // The callback must be set before the timer is armed; the first tick then comes one second
    // after this.
    l_timeout.cb = arping_mainloop;
    loop_timeout_set(&l_timeout, kArpingTickMs);
    loop_run();
    // The last tick re-armed the timer, so it is taken out before the loop is torn down.
    loop_timeout_cancel(&l_timeout);
    loop_done();
    log_err("lanroster arping has been finished\n");
    return 0;
}
