#include "roster/presence.h"

#include <string>

#include "core/line_scan.h"
#include "core/settings.h"
#include "log/log.h"

int32_t presence_realtime = 1;
int32_t presence_leave_after = kPresenceLeaveAfterDefault;

namespace
{
const char kTag[] = "presence_settings";
// A day: beyond it a vanished wired client would look online for good.
constexpr long long kLeaveAfterMax = 86400;

// The option's value when it is a whole number within [lo, hi]; fallback (with a line saying
// so) when it is set to anything else.
int32_t number_option(const char *name, const std::string &value, long long lo, long long hi,
                      int32_t fallback)
{
    if (value.empty())
        return fallback;
    const char *text = value.c_str();
    long long v = 0;
    if (token_to_integer(text, &v) && v >= lo && v <= hi)
        return static_cast<int32_t>(v);
    log_err("Presence option %s '%.*s' is not usable, using %d\n", name, 32, text, fallback);
    return fallback;
}
} // namespace

void presence_settings_load()
{
    presence_realtime = 1;
    presence_leave_after = kPresenceLeaveAfterDefault;
    std::string realtime, leave_after;
    if (!lanroster_section("presence", {{"realtime", &realtime}, {"leave_after", &leave_after}}))
        return;
    presence_realtime = number_option("realtime", realtime, 0, 1, 1);
    presence_leave_after =
        number_option("leave_after", leave_after, 0, kLeaveAfterMax, kPresenceLeaveAfterDefault);
    log_dbg(kTag, "realtime %d, leave_after %d s\n", presence_realtime, presence_leave_after);
}
