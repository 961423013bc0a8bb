#include "roster/presence.h"

#include "core/line_scan.h"
#include "core/uci_loaded.h"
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
int32_t number_option(uci_context *ctx, uci_section *s, const char *name, long long lo,
                      long long hi, int32_t fallback)
{
    const char *text = uci_lookup_option_string(ctx, s, name);
    if (!text || !text[0])
        return fallback;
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
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return;
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "lanroster", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        return;
    }
    uci_section *section = uci_lookup_section(ctx.get(), loaded.pkg, "presence");
    if (!section)
        return;
    presence_realtime = number_option(ctx.get(), section, "realtime", 0, 1, 1);
    presence_leave_after = number_option(ctx.get(), section, "leave_after", 0, kLeaveAfterMax,
                                         kPresenceLeaveAfterDefault);
    log_dbg(kTag, "realtime %d, leave_after %d s\n", presence_realtime, presence_leave_after);
}
