// netifd-standin [-s socket] [lan-device]: publishes "network.interface.lan" and
// "network.device" with their "status" method, answered from the live interfaces.
#include <ctime>
#include <string>

#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "standin.h"
#include "status.h"

namespace
{
// main replaces this from the parsed options before serving starts, so the handlers see one fixed
// value.
std::string g_lan_device = "br-lan";
time_t g_started = 0;
// Both handlers build into this one buffer and initialize it again for each reply, so a reply must
// be sent before the next one is begun. main frees it once serving has ended.
blob_buf g_reply{};

enum { DEV_NAME, DEV_POLICY_COUNT };
const blobmsg_policy dev_policy[DEV_POLICY_COUNT] = {{"name", BLOBMSG_TYPE_STRING}};

// The reply is sent only after the builder succeeds, so a failure gives the caller a status code
// and no half-built table. The catch keeps exceptions, such as running out of memory, from passing
// into the bus code that called the handler.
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
        // A request without "name" leaves the slot null; the empty string then asks the builder
        // for all devices.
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

} // namespace

int main(int argc, char **argv)
{
    standin_options opt;
    int rc = standin_parse(argc, argv, "netifd-standin", &opt);
    // -1 means go on; 0 and 2 are exit statuses.
    if (rc >= 0)
        return rc;
    g_lan_device = opt.lan_device;
    g_started = time(nullptr);
    bus_object *const objects[] = {&interface_object, &device_object};
    rc = standin_serve("netifd-standin", opt.socket_path, objects, 2);
    blob_buf_free(&g_reply);
    return rc;
}
