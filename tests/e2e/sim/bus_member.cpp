// sim_bus_member <object> <method> <json> <member>: calls a method on the broker under the path
// root and prints one top-level member of the reply by the value it carries, since the bus tool
// prints every one-byte value as true or false: integers of any width in decimal, strings as
// they are.  Exit 0 when printed, 1 when no reply has that member, 2 when the call failed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"

namespace
{
struct wanted {
    const char *name;
    std::string text;
    bool found = false;
};

void on_data(bus_request *req, int, const blob_attr *msg)
{
    auto *w = static_cast<wanted *>(req->priv);
    const blobmsg_policy policy[] = {{w->name, BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[1] = {};
    if (blobmsg_parse_attr(policy, 1, tb, msg) != 0 || !tb[0])
        return;
    char num[32];
    switch (blobmsg_type(tb[0])) {
    case BLOBMSG_TYPE_INT8:
        snprintf(num, sizeof num, "%d", static_cast<int8_t>(blobmsg_get_u8(tb[0])));
        break;
    case BLOBMSG_TYPE_INT16:
        snprintf(num, sizeof num, "%d", static_cast<int16_t>(blobmsg_get_u16(tb[0])));
        break;
    case BLOBMSG_TYPE_INT32:
        snprintf(num, sizeof num, "%" PRId32, static_cast<int32_t>(blobmsg_get_u32(tb[0])));
        break;
    case BLOBMSG_TYPE_INT64:
        snprintf(num, sizeof num, "%" PRId64, static_cast<int64_t>(blobmsg_get_u64(tb[0])));
        break;
    case BLOBMSG_TYPE_STRING:
        w->text = blobmsg_get_string(tb[0]);
        w->found = true;
        return;
    default:
        w->text = blobmsg_format_element(tb[0], -1).value_or("<unprintable>");
        w->found = true;
        return;
    }
    w->text = num;
    w->found = true;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: sim_bus_member <object> <method> <json> <member>\n");
        return 2;
    }
    scoped_blob_buf body;
    if (!blobmsg_add_json_from_string(&body.buf, argv[3])) {
        fprintf(stderr, "sim_bus_member: the arguments are no JSON object\n");
        return 2;
    }
    bus_ctx_ptr ctx(bus_connect(nullptr));
    if (!ctx) {
        fprintf(stderr, "sim_bus_member: cannot connect: %s\n", strerror(errno));
        return 2;
    }
    wanted w{argv[4], {}};
    uint32_t id = 0;
    int rc = bus_lookup_id(ctx.get(), argv[1], &id);
    if (rc == BUS_STATUS_OK)
        rc = bus_invoke(ctx.get(), id, argv[2], blob_head(&body.buf), on_data, &w, 30000);
    if (rc != BUS_STATUS_OK) {
        fprintf(stderr, "sim_bus_member: %s %s: %s\n", argv[1], argv[2], bus_strerror(rc));
        return 2;
    }
    if (!w.found)
        return 1;
    printf("%s\n", w.text.c_str());
    return 0;
}
