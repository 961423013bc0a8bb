#include "core/startup.h"

#include <cstdlib>
#include <ctime>

#include "api/object.h"
#include "core/lan_info.h"
#include "log/log.h"
#include "paths/paths.h"

bus_context *ubus_ctx = nullptr;
loop_timeout l_timeout{};
blob_buf reply_buf{};

namespace
{
// Steps whose subsystems are not part of the daemon yet.  Each keeps its place in the sequence so
// the order of start-up stays as it will be.

// The legacy client list starts empty (client_head / client_tail).
void step_reset_client_list() {}
// Hostname lookup protocol list (initProtocolList).
void step_init_protocol_list() {}
// Wireless interface table and node identity (init_check_client_info).
void step_init_check_client_info() {}
// LAN address from the runtime file (load_lan_ip).
void step_load_lan_ip() {}
// One check cycle (check_client_info).
void step_check_client_info() {}
// Mesh device MACs and backhaul clients.
void step_free_mesh_lists() {}

long now_seconds()
{
    return static_cast<long>(time(nullptr));
}
} // namespace

void _client_update_timeout(loop_timeout * /*t*/)
{
    log_dbg("_client_update_timeout", "timeout start(%ld)\n", now_seconds());
    try {
        step_check_client_info();
    } catch (...) {
        // A failed cycle must not stop the timer; the next one runs as usual.
    }
    loop_timeout_set(&l_timeout, kCheckPeriodMs);
    log_dbg("_client_update_timeout", "timeout end(%ld)\n", now_seconds());
}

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
    step_init_check_client_info();

    l_timeout.cb = _client_update_timeout;
    loop_timeout_set(&l_timeout, kCheckPeriodMs);

    step_load_lan_ip();

    int ret = lanroster_object_publish(ubus_ctx);
    if (ret != BUS_STATUS_OK) {
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
        exit(0);
    }

    loop_run();

    step_free_mesh_lists();
    loop_timeout_cancel(&l_timeout);
    bus_free(ubus_ctx);
    ubus_ctx = nullptr;
    blob_buf_free(&reply_buf);
    loop_done();
}

int lanroster_start()
{
    step_reset_client_list();
    step_init_protocol_list();
    get_lan_info();
    arp_sniffer();
    return 0;
}
