#include "daemon/startup.h"

#include <cstdlib>

#include "api/clients_object.h"
#include "api/object.h"
#include "check/check_cycle.h"
#include "core/bus_link.h"
#include "core/lan_info.h"
#include "core/reply_buf.h"
#include "hostlookup/name_query.h"
#include "legacy/client_list.h"
#include "log/log.h"
#include "loop/loop.h"
#include "mesh/mesh_dev.h"
#include "paths/paths.h"
#include "roster/view_events.h"
#include "sources/wireless_ifaces.h"

void arp_sniffer()
{
    loop_init();
    ubus_ctx = bus_connect(path_of(BUS_DEFAULT_SOCKET).c_str());
    if (!ubus_ctx) {
        log_err("arp_sniffer: Failed to connect to ubus.\n");
        loop_done();
        return;
    }
    bus_add_loop(ubus_ctx);
    init_check_client_info();

    l_timeout.cb = _client_update_timeout;
    loop_timeout_set(&l_timeout, kCheckPeriodMs);

    load_lan_ip();

    int ret = lanroster_object_publish(ubus_ctx);
    if (ret != BUS_STATUS_OK) {
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
        exit(0);
    }
    // The merged view sits beside the object above: without it the daemon serves as before.
    ret = clients_object_publish(ubus_ctx);
    if (ret != BUS_STATUS_OK)
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
    roster_start();

    loop_run();

    roster_stop();

    free_mesh_lists();
    loop_timeout_cancel(&l_timeout);
    bus_free(ubus_ctx);
    ubus_ctx = nullptr;
    reply_buf_release();
    loop_done();
}

int lanroster_start()
{
    client_list_reset();
    initProtocolList();
    netbios_codepage_from_uci();
    get_lan_info();
    arp_sniffer();
    return 0;
}
