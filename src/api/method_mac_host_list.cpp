/*
 * Prints the MAC host list at log level 7 or above, otherwise logs how to raise the level; sends
 * no reply.
 */
#include "api/methods.h"
#include "hostlookup/host_cache.h"
#include "log/log.h"

LANROSTER_HANDLER(method_mac_host_list)
{
    (void)ctx, (void)obj, (void)req, (void)method, (void)msg;
    if (g_log_level > 6) {
        printMACHostList();
    } else {
        log_err("Before printing, you must turn DEBUG_LOG_LEVEL on!\n");
        log_err("Please run firstly: ubus call lanroster log {}\n");
    }
    return 0;
}
