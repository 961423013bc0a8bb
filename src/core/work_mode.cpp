#include "core/work_mode.h"

#include <cstdio>
#include <cstring>

#include "base/owned.h"
#include "core/command.h"
#include "core/uci_loaded.h"
#include "log/log.h"
#include "uci/uci.h"

uint8_t ap_mode_flag = 0;

int get_sysmode()
{
    unique_file out = run_command_output("uci -p /var/state get repacd.repacd.DeviceType").out;
    if (!out) {
        log_err("Failed to get current mode\n");
        return 1;
    }
    char mode[8] = {};
    if (!fgets(mode, sizeof mode, out.get()))
        mode[0] = '\0';
    if (strstr(mode, "AP")) {
        log_dbg("get_sysmode", "launched in AP mode\n");
        return 1;
    }
    if (strncmp(mode, "RE", 2) == 0) {
        log_dbg("get_sysmode", "launched in RE mode\n");
        return 0;
    }
    log_err("Unknown mode %s\n", mode);
    return 1;
}

bool check_ap_mode()
{
    // Cleared first, so a failure below leaves 0 and not the previous call's result.
    ap_mode_flag = 0;
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx) {
        log_err("Fail to alloc context for uci.\n");
        return false;
    }
    // Declared after ctx, so it is destroyed first and unloads the package while the context still
    // exists.
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "sysmode", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        log_err("Fail to load uci package.\n");
        return false;
    }
    uci_section *s = uci_lookup_section(ctx.get(), loaded.pkg, "sysmode");
    if (!s) {
        log_err("Can't find specified section by name(%s).\n", "sysmode");
        return false;
    }
    const char *mode = uci_lookup_option_string(ctx.get(), s, "mode");
    if (!mode) {
        log_err("Can't find option by name(%s).\n", "mode");
        return false;
    }
    log_dbg("check_ap_mode", "Current work mode is %s.\n", mode);
    if (strcmp(mode, "AP") != 0)
        return false;
    ap_mode_flag = 1;
    return true;
}
