// A test object on the bus: methods with policies, fixed replies, errors, deferral, hangs, exits.
#include "blob/blobmsg_json.h"
#include "bus/bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unistd.h>

namespace
{

// These values index echo_policy, so their order has to match its entries. ECHO_MAX is the count
// given to the method table.
enum {
    ECHO_I32,
    ECHO_STR,
    ECHO_FLAG,
    ECHO_ARR,
    ECHO_TBL,
    ECHO_I64,
    ECHO_DBL,
    ECHO_I16,
    ECHO_ANY,
    ECHO_MAX
};
const blobmsg_policy echo_policy[ECHO_MAX] = {
    {"i32", BLOBMSG_TYPE_INT32},  {"str", BLOBMSG_TYPE_STRING}, {"flag", BLOBMSG_TYPE_BOOL},
    {"arr", BLOBMSG_TYPE_ARRAY},  {"tbl", BLOBMSG_TYPE_TABLE},  {"i64", BLOBMSG_TYPE_INT64},
    {"dbl", BLOBMSG_TYPE_DOUBLE}, {"i16", BLOBMSG_TYPE_INT16},  {"any", BLOBMSG_TYPE_UNSPEC},
};

const blobmsg_policy code_policy[] = {{"code", BLOBMSG_TYPE_INT32}};
const blobmsg_policy ms_policy[] = {{"ms", BLOBMSG_TYPE_INT32}};

// t has to stay the first member: delayed_cb gets only the loop_timeout pointer and casts it back
// to the whole struct.
struct delayed {
    loop_timeout t{};
    bus_context *ctx = nullptr;
    bus_request_data req{};
    int ms = 0;
};
// A list keeps each element at its address while others come and go, which matters because the
// timer and the deferred request are used by address after m_slow has returned.
std::list<delayed> g_delayed;
// Hung requests are parked here and never completed, so a slot is not reused while the program
// runs.
bus_request_data g_hung[64];
int g_hung_count = 0;

int reply_with(bus_context *ctx, bus_request_data *req, const char *json)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_json_from_string(&b, json);
    bus_send_reply(ctx, req, blob_head(&b));
    return 0;
}

int m_echo(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
           const blob_attr *msg)
{
    bus_send_reply(ctx, req, msg);
    return 0;
}

int m_fixed(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "s", "say \"hi\"\\ tab\there\nnl\x01 / caf\xc3\xa9");
    // Negative numbers go through the unsigned setters by their bit pattern: uint32_t(-42) is
    // 0xffffffd6, which reads back as -42 when taken as signed.
    blobmsg_add_u32(&b, "i32", uint32_t(-42));
    blobmsg_add_u64(&b, "i64", 5000000000ull);
    blobmsg_add_u16(&b, "i16", uint16_t(-7));
    blobmsg_add_u8(&b, "b1", 1);
    blobmsg_add_u8(&b, "b0", 0);
    // A boolean byte that is neither 0 nor 1, to show how readers treat other nonzero values.
    blobmsg_add_u8(&b, "b5", 5);
    blobmsg_add_double(&b, "d", 3.25);
    blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
    // Each open returns a position that the matching close needs, and nesting must be closed from
    // the inside out: inner, then empty, then tbl.
    size_t tbl = blobmsg_open_table(&b, "tbl");
    blobmsg_add_string(&b, "k", "v");
    size_t inner = blobmsg_open_table(&b, "inner");
    blobmsg_add_u32(&b, "x", 1);
    blobmsg_close_table(&b, inner);
    blobmsg_close_table(&b, blobmsg_open_table(&b, "empty"));
    blobmsg_close_table(&b, tbl);
    size_t arr = blobmsg_open_array(&b, "arr");
    // Array elements carry no name, hence the null pointers here and for the nested table and
    // array.
    blobmsg_add_u32(&b, nullptr, 1);
    blobmsg_add_string(&b, nullptr, "two");
    size_t ok = blobmsg_open_table(&b, nullptr);
    blobmsg_add_u8(&b, "ok", 1);
    blobmsg_close_table(&b, ok);
    blobmsg_close_array(&b, blobmsg_open_array(&b, nullptr));
    blobmsg_close_array(&b, arr);
    bus_send_reply(ctx, req, blob_head(&b));
    return 0;
}

int m_status(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *msg)
{
    blob_attr *tb[1];
    blobmsg_parse_attr(code_policy, 1, tb, msg);
    // The handler's return value becomes the call's status. A code of -7 travels as 0xfffffff9 and
    // the cast restores it; without a code the status is 0.
    return tb[0] ? int(blobmsg_get_u32(tb[0])) : 0;
}

int m_fail(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    // The data goes out before the failing return, so one call yields both a reply and status -1.
    reply_with(ctx, req, "{\"re\":0}");
    return -1;
}

int m_noreply(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    return 0;
}

int m_hang(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    // Deferring keeps the return of 0 from ending the call. Once the 64 slots are full the request
    // is only marked deferred, which leaves the caller waiting just the same.
    if (g_hung_count < 64)
        bus_defer_request(ctx, req, &g_hung[g_hung_count++]);
    else
        req->deferred = true;
    return 0;
}

int m_die(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    // Leaves at once, with no status sent and no cleanup of the connection, so the caller sees the
    // owner vanish in the middle of its call. The exit code is still 0.
    _exit(0);
}

void delayed_cb(loop_timeout *t)
{
    delayed *d = reinterpret_cast<delayed *>(t);
    char json[64];
    snprintf(json, sizeof(json), "{\"slept\":%d}", d->ms);
    // The data must precede the completion, which ends the call, and both use d->req, so the
    // element is erased last.
    reply_with(d->ctx, &d->req, json);
    bus_complete_deferred_request(d->ctx, &d->req, 0);
    for (auto it = g_delayed.begin(); it != g_delayed.end(); ++it)
        if (&*it == d) {
            // This frees d and invalidates the iterator, so the loop has to stop here.
            g_delayed.erase(it);
            break;
        }
}

int m_slow(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
           const blob_attr *msg)
{
    blob_attr *tb[1];
    blobmsg_parse_attr(ms_policy, 1, tb, msg);
    // The element is put in the list first, so that the request and the timer are set up at their
    // final address.
    g_delayed.emplace_back();
    delayed &d = g_delayed.back();
    d.ctx = ctx;
    d.ms = tb[0] ? int(blobmsg_get_u32(tb[0])) : 100;
    d.t.cb = delayed_cb;
    bus_defer_request(ctx, req, &d.req);
    loop_timeout_set(&d.t, d.ms);
    return 0;
}

int m_multi(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    // Two data messages for a single call, so a caller's data callback can run more than once
    // before the status.
    reply_with(ctx, req, "{\"part\":1}");
    reply_with(ctx, req, "{\"part\":2}");
    return 0;
}

int m_whoami(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "user", req->user);
    blobmsg_add_string(&b, "group", req->group);
    bus_send_reply(ctx, req, blob_head(&b));
    return 0;
}

const bus_method methods[] = {
    {"echo", m_echo, echo_policy, ECHO_MAX},
    {"fixed", m_fixed, nullptr, 0},
    {"status", m_status, code_policy, 1},
    {"fail", m_fail, nullptr, 0},
    {"noreply", m_noreply, nullptr, 0},
    {"hang", m_hang, nullptr, 0},
    {"die", m_die, nullptr, 0},
    {"slow", m_slow, ms_policy, 1},
    {"multi", m_multi, nullptr, 0},
    {"whoami", m_whoami, nullptr, 0},
};

bus_object_type obj_type = {"tobj_type", 0, methods, int(sizeof(methods) / sizeof(methods[0]))};

} // namespace

int main(int argc, char **argv)
{
    const char *name = "tobj";
    const char *sock = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "n:s:")) != -1) {
        switch (ch) {
        case 'n':
            name = optarg;
            break;
        case 's':
            sock = optarg;
            break;
        default:
            return 2;
        }
    }
    if (loop_init() < 0)
        return 1;
    bus_context *ctx = bus_connect(sock);
    if (!ctx) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    // Calls are served from loop_run, so the connection has to be attached to the loop first.
    bus_add_loop(ctx);
    bus_object obj{name, 0, &obj_type, methods, obj_type.n_methods, nullptr};
    int ret = bus_add_object(ctx, &obj);
    if (ret) {
        fprintf(stderr, "publish failed: %s\n", bus_strerror(ret));
        return 1;
    }
    // Printed only after the object is published, so a test that waits for "ready" can look it up
    // at once. The flush is needed because stdout may be a pipe, where the line would sit in the
    // buffer while loop_run runs.
    printf("ready %08x\n", obj.id);
    fflush(stdout);
    loop_run();
    bus_free(ctx);
    loop_done();
    return 0;
}
