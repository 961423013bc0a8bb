#include "sources/assoc_events.h"

#include <cstring>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "core/command.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"
#include "sources/signal_levels.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const char kAssociateTag[] = "wireless_client_associate";
const char kDisassociateTag[] = "wireless_client_disassociate";
const char kUnknown[] = "UNKNOWN";

// The key the client's slot is found by: the MAC text cut to the width the slot stores, so an
// over-long text finds the entry it made instead of adding a new one at every event.
struct mac_key {
    char text[sizeof(client_entry::mac)];
    explicit mac_key(const char *mac) { copy_text_bounded(text, mac); }
};

const char *band_of(const char *ifname)
{
    const char *band = ifname_band_lookup(ifname);
    return band ? band : kUnknown;
}

void tell_radio_service()
{
    // What the service makes of it is its own business; nothing here depends on the outcome.
    run_shell_command(kRadioConfigureCommand);
}

// What an event on an interface of another kind than a client network does: a backhaul (or
// config) interface records the station when backhaul_mac is given and tells the radio service.
// True when the interface is an access point of the main, guest or IoT network.
bool on_client_network(const char *tag, int type, const char *backhaul_mac)
{
    if (type == kNetMain || type == kNetGuest || type == kNetIot)
        return true;
    if (type == kNetBackhaul) {
        if (backhaul_mac)
            add_backhaul_client(backhaul_mac);
        tell_radio_service();
    }
    log_dbg(tag, "Associated client isn't a host or guest client.\n");
    return false;
}
} // namespace

void wireless_client_associate(const char *mac, const char *ifname)
{
    mac = mac ? mac : "";
    ifname = ifname ? ifname : "";
    log_err("client(%s) assocaite by if(%s).\n", mac, ifname);
    int type = network_type_of_ifname(ifname);
    if (!on_client_network(kAssociateTag, type, mac))
        return;

    const char *band = ifname_band_lookup(ifname);
    if (!band) {
        log_dbg(kAssociateTag, "Associated client get connection_type failed\n");
        band = kUnknown;
    }
    mac_key key(mac);
    int slot = client_table_find_wireless(key.text);
    if (slot >= 0) {
        log_dbg(kAssociateTag, "client(%s) has been filled before.\n", mac);
    } else {
        slot = client_table_find_free(myself_client_list, kClientSlots);
        if (slot < 0) {
            log_err("Can't find an idle client pos.\n");
            return;
        }
        // A freed slot still holds its last client's type, flags and counters; a new client
        // starts from nothing rather than inheriting them.
        memset(&myself_client_list[slot], 0, sizeof myself_client_list[slot]);
    }
    client_entry &e = myself_client_list[slot];
    e.in_use = 1;
    e.is_guest = type == kNetGuest ? 1 : 0;
    e.network_type = static_cast<int8_t>(type);
    e.source_type = 0;
    copy_text_bounded(e.mac, key.text);
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.connection_type, band);
    copy_text_bounded(e.ip, kUnknown);
    copy_text_bounded(e.hostname, kUnknown);
    copy_text_bounded(e.device_id, local_dev_id);
}

void wireless_client_disassociate(const char *mac, const char *ifname)
{
    mac = mac ? mac : "";
    ifname = ifname ? ifname : "";
    log_err("client(%s) disassociate by if(%s).\n", mac, ifname);
    // A backhaul station stays recorded: the mesh node that left may come back.
    if (!on_client_network(kDisassociateTag, network_type_of_ifname(ifname), nullptr))
        return;

    const char *band = band_of(ifname);
    mac_key key(mac);
    int slot = client_table_find_wireless(key.text);
    if (slot < 0) {
        log_dbg(kDisassociateTag, "client(%s) has been deleted before.\n", mac);
        return;
    }
    client_entry &e = myself_client_list[slot];
    // A client that roamed associates on the new band before the old band reports it gone.
    if (strcmp(e.connection_type, band) != 0 && strcmp(e.connection_type, kUnknown) != 0)
        return;
    e.in_use = 0;
    e.is_guest = 0;
    e.network_type = 0;
    e.source_type = 0;
    e.mac[0] = '\0';
    e.wire_type[0] = '\0';
    e.ip[0] = '\0';
    e.hostname[0] = '\0';
    e.connection_type[0] = '\0';
    e.device_id[0] = '\0';
    e.signal_level_2g = 0;
    e.signal_level_5g = 0;
    e.signal_level_6g = 0;
}
