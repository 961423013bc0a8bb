/*
 * Collects what the node knows about itself at start-up into globals that other sources read.
 * init_check_client_info runs the steps, and their order matters because the DHCP hook list is
 * built from the port names loaded before it. The wireless table encodes network type and radio in
 * the slot number: add_ap_section computes the slot from the UCI options, and
 * network_type_of_ifname divides it back into a type.
 */
#include "sources/wireless_ifaces.h"

#include <cstdio>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/dev_id.h"
#include "core/work_mode.h"
#include "log/log.h"
#include "paths/paths.h"
#include "portcfg/portcfg.h"
#include "uci/uci.h"

wireless_iface wireless_interfaces[kWirelessIfaceSlots];
char profile_eths[kProfileEths][kPortcfgNameLen];
char local_dev_id[kDevIdLen];
int32_t use_dhcp_hook = 0;
int32_t prev_sysmode = 0;

namespace
{
const char kDhcpHookDevFile[] = "/proc/dhcp_hook/dhcp_hook_dev_name";
// The radios' main interfaces, always watched by the DHCP hook.
const char kDhcpHookRadios[] = "ath0:ath1:ath2";

// Codes must not be negative, since code_of returns -1 for a name it can't find.
struct name_code {
    const char *name;
    int code;
};

const name_code kNetTypes[] = {
    {"lan", kNetMain},          {"guest", kNetGuest},   {"iot", kNetIot},
    {"backhaul", kNetBackhaul}, {"config", kNetConfig}, {"default", kNetDefault},
};

// Each index must stay below kRadios, or a slot would fall into the next network type's range.
const name_code kRadioDevices[] = {
    {"wifi0", 0},
    {"wifi1", 1},
    {"wifi2", 2},
    {"wifi3", 3},
};

template <size_t N> int code_of(const name_code (&table)[N], const char *name)
{
    for (const name_code &e : table)
        if (strcmp(e.name, name) == 0)
            return e.code;
    return -1;
}

void add_ap_section(const char *vapname, const char *type, const char *device)
{
    int code = code_of(kNetTypes, type);
    // An unknown type is logged and filed as main, so the interface still gets a slot.
    if (code < 0) {
        log_err("unexpected ap vapname = %s\n", vapname);
        code = kNetMain;
    }
    int radio = code_of(kRadioDevices, device);
    if (radio < 0) {
        log_err("unexpected vap device:%s\n", device);
        radio = 0;
    }
    // "guest" on "wifi2" gives 1 * 4 + 2 = 6, and 6 / 4 leads back to guest. A later section with
    // the same type and radio overwrites the slot.
    int index = code * kRadios + radio;
    wireless_interfaces[index].used = 1;
    copy_text_bounded(wireless_interfaces[index].ifname, vapname);
    log_dbg("wireless_interfaces_init", "device:%s ifname:%s index:%d \n", device, vapname, index);
}

// The list goes straight into the hook's file: no interface name from the platform ever passes
// through a shell.  The line end is what the hook has always been given.
void write_dhcp_hook_dev_list(const char *list)
{
    unique_file f(fopen(path_of(kDhcpHookDevFile).c_str(), "we"));
    // The flush brings a write error out here, while it can still be logged; start-up goes on
    // regardless.
    if (!f || fprintf(f.get(), "%s\n", list) < 0 || fflush(f.get()) != 0)
        log_dbg("init_check_client_info", "write %s failed\n", kDhcpHookDevFile);
}

} // namespace

void wireless_interfaces_init()
{
    // Cleared before anything can fail, so after a failed load no slot is used and every name
    // counts as main.
    memset(wireless_interfaces, 0, sizeof wireless_interfaces);
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return;
    uci_set_confdir(ctx.get(), "/etc/config");
    uci_package *pkg = nullptr;
    if (uci_load(ctx.get(), "wireless", &pkg) != UCI_OK || !pkg) {
        uci_perror(ctx.get(), "wireless");
        return;
    }
    for (const auto &s : pkg->sections) {
        const char *vapname = uci_lookup_option_string(ctx.get(), s.get(), "vapname");
        if (!vapname)
            continue;
        log_dbg("wireless_interfaces_init", "vapname = %s\n", vapname);
        const char *mode = uci_lookup_option_string(ctx.get(), s.get(), "mode");
        const char *type = uci_lookup_option_string(ctx.get(), s.get(), "type");
        const char *device = uci_lookup_option_string(ctx.get(), s.get(), "device");
        // Only access points with both a type and a device get a slot; the other sections are
        // passed over.
        if (mode && strcmp(mode, "ap") == 0 && type && device)
            add_ap_section(vapname, type, device);
    }
    // Unloaded only after the loop, when the names needed have been copied into the slots.
    uci_unload(ctx.get(), pkg);
}

int network_type_of_ifname(const char *ifname)
{
    if (!ifname)
        return kNetMain;
    for (int i = 0; i < kWirelessIfaceSlots; ++i) {
        // The used test keeps an empty name from matching an empty slot.
        if (wireless_interfaces[i].used && strcmp(wireless_interfaces[i].ifname, ifname) == 0) {
            int code = i / kRadios;
            // Slot 17 is 4 * 4 + 1, a config interface on radio 1, and is reported as backhaul
            // (3).
            return code == kNetConfig ? kNetBackhaul : code;
        }
    }
    return kNetMain;
}

void dhcp_hook_dev_list(char (&out)[kDhcpHookListLen])
{
    copy_text_bounded(out, kDhcpHookRadios);
    size_t len = strlen(out);
    // Whatever does not fit is cut, a name included.
    auto append = [&](const char *text, size_t n) {
        // One byte is kept for the terminator. At length 61 there is room for 2, so "eth10" goes
        // in as "et".
        size_t room = sizeof out - 1 - len;
        n = n < room ? n : room;
        memcpy(out + len, text, n);
        len += n;
        out[len] = '\0';
    };
    for (int i = 0; i < kProfileEths && profile_eths[i][0]; ++i) {
        append(":", 1);
        // strnlen stops at the row's width should a name fill it without a terminator.
        append(profile_eths[i], strnlen(profile_eths[i], sizeof profile_eths[i]));
    }
}

void init_check_client_info()
{
    log_dbg("init_check_client_info", "init updated client info.\n");
    check_ap_mode();
    // Must precede dhcp_hook_dev_list, which reads these names. A failure is logged and the
    // remaining steps still run.
    if (uci_get_profile_eths(profile_eths, kProfileEths) != 0)
        log_err("get profile eths failed\r\n\n");
    wireless_interfaces_init();
    if (ap_mode_flag) {
        char list[kDhcpHookListLen];
        dhcp_hook_dev_list(list);
        write_dhcp_hook_dev_list(list);
        use_dhcp_hook = 1;
    } else {
        use_dhcp_hook = 0;
    }
    prev_sysmode = get_sysmode();
    read_unitinfo_dev_id(local_dev_id);
}
