// netifd-standin [-s socket] [lan-device]: publishes "network.interface.lan" and
// "network.device" with their "status" method, answered from the live interfaces.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "loop/loop.h"
#include "paths/paths.h"
#include "status.h"

namespace
{
std::string g_lan_device = "br-lan";
time_t g_started = 0;
blob_buf g_reply{};

enum { DEV_NAME, DEV_POLICY_COUNT };
const blobmsg_policy dev_policy[DEV_POLICY_COUNT] = {{"name", BLOBMSG_TYPE_STRING}};

int interface_status(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                     const blob_attr *)
{
    try {
        blob_buf_init(&g_reply, 0);
        if (!netifd_interface_status(&g_reply, g_lan_device,
                                     static_cast<long>(time(nullptr) - g_started)))
            return BUS_STATUS_UNKNOWN_ERROR;
        bus_send_reply(ctx, req, blob_head(&g_reply));
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

int device_status(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                  const blob_attr *msg)
{
    try {
        blob_attr *tb[DEV_POLICY_COUNT] = {};
        blobmsg_parse_attr(dev_policy, DEV_POLICY_COUNT, tb, msg);
        std::string name = tb[DEV_NAME] ? blobmsg_get_string(tb[DEV_NAME]) : "";
        blob_buf_init(&g_reply, 0);
        if (!netifd_device_status(&g_reply, name))
            return name.empty() ? BUS_STATUS_UNKNOWN_ERROR : BUS_STATUS_NOT_FOUND;
        bus_send_reply(ctx, req, blob_head(&g_reply));
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

const bus_method interface_methods[] = {{"status", interface_status, nullptr, 0}};
const bus_method device_methods[] = {{"status", device_status, dev_policy, DEV_POLICY_COUNT}};
bus_object_type interface_type = {"netifd_iface", 0, interface_methods, 1};
bus_object_type device_type = {"netifd_dev", 0, device_methods, 1};
bus_object interface_object = {"network.interface.lan", 0, &interface_type,
                               interface_methods,       1, nullptr};
bus_object device_object = {"network.device", 0, &device_type, device_methods, 1, nullptr};

void usage()
{
    fprintf(stderr, "usage: netifd-standin [-s socket] [lan-device]\n");
}
} // namespace

int main(int argc, char **argv)
{
    std::string socket_path = path_of(BUS_DEFAULT_SOCKET);
    int c;
    while ((c = getopt(argc, argv, "s:h")) != -1) {
        switch (c) {
        case 's':
            socket_path = optarg;
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 2;
        }
    }
    if (optind < argc)
        g_lan_device = argv[optind];
    g_started = time(nullptr);

    if (loop_init() < 0) {
        perror("netifd-standin: loop");
        return 1;
    }
    bus_context *ctx = bus_connect(socket_path.c_str());
    if (!ctx) {
        fprintf(stderr, "netifd-standin: cannot connect to %s: %s\n", socket_path.c_str(),
                strerror(errno));
        loop_done();
        return 1;
    }
    bus_add_loop(ctx);
    int rc = bus_add_object(ctx, &interface_object);
    if (rc == BUS_STATUS_OK)
        rc = bus_add_object(ctx, &device_object);
    if (rc != BUS_STATUS_OK) {
        fprintf(stderr, "netifd-standin: cannot publish: %s\n", bus_strerror(rc));
        bus_free(ctx);
        loop_done();
        return 1;
    }
    loop_run();
    bus_free(ctx);
    blob_buf_free(&g_reply);
    loop_done();
    return 0;
}
