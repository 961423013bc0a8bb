#include "check/check_cycle.h"

#include "core/clock.h"
#include "log/log.h"

loop_timeout l_timeout{};

void check_client_info()
{
    log_dbg("check_client_info", "Start check updated client info.\n");
    // The cycle's steps come with the client tables; until then a cycle finds nothing to do.
}

void _client_update_timeout(loop_timeout * /*t*/)
{
    log_dbg("_client_update_timeout", "timeout start(%ld)\n",
            static_cast<long>(clock_wall_seconds()));
    try {
        check_client_info();
    } catch (...) {
        // A failed cycle must not stop the timer; the next one runs as usual.
        log_caught_exception("check_client_info");
    }
    loop_timeout_set(&l_timeout, kCheckPeriodMs);
    log_dbg("_client_update_timeout", "timeout end(%ld)\n",
            static_cast<long>(clock_wall_seconds()));
}
