#include "api/methods.h"
#include "log/log.h"

namespace
{
constexpr int kDebugLevel = 7;
// The level debug output returns to; saved once, on the first toggle.
int saved_log_level = -1;
} // namespace

LANROSTER_HANDLER(method_log)
{
    (void)ctx, (void)obj, (void)req, (void)method, (void)msg;
    if (saved_log_level == -1)
        saved_log_level = g_log_level;
    g_log_level = g_log_level == kDebugLevel ? saved_log_level : kDebugLevel;
    log_set_threshold(g_log_level);
    log_err("Log level toggled: log_level=%d\n", g_log_level);
    return 0;
}
