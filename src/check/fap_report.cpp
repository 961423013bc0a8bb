/*
 * Works out which clients the main AP has to be told about and sends them in one message.
 * check_re_client_action compares the two client tables and leaves slot numbers in the index
 * lists; ubus_send_client_info_to_fap turns those into a message, ubus_send_request_call delivers
 * it and sync_request_accept reads the answer. The lists hold slots, not copies, so neither table
 * may change between the comparison and the send. send_failed carries the outcome back to the
 * caller: it is 1 during a send and falls to 0 on a confirming answer or when there is no text to
 * send.
 */
#include "check/fap_report.h"

#include <cstring>
#include <optional>
#include <string>

#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "check/state_files.h"
#include "clients/client_entry.h"
#include "clients/client_index.h"
#include "core/clock.h"
#include "log/log.h"
#include "paths/paths.h"

uint8_t need_send = 0;
int32_t conn_index_list[512] = {};
int32_t conn_index_count = 0;
int32_t disconn_index_list[512] = {};
int32_t disconn_index_count = 0;
int32_t send_failed = 0;

namespace
{
constexpr int kIndexMax = 512;
const char kSendTag[] = "ubus_send_request_call";

// A fixed-width field as a blobmsg string: up to its terminator or its end, whichever comes
// first, so a full field is never read past.
template <size_t N> void add_field(blob_buf *buf, const char *name, const char (&field)[N])
{
    char text[N + 1];
    memcpy(text, field, N);
    text[N] = '\0';
    blobmsg_add_string(buf, name, text);
}

// blobmsg takes the 32-bit value as unsigned; the cast keeps the bit pattern, so -1 travels as
// 0xffffffff.
void add_int(blob_buf *buf, const char *name, int32_t value)
{
    blobmsg_add_u32(buf, name, static_cast<uint32_t>(value));
}

// Decides whether a client already reported is reported again. Address and host name are not
// compared: a change in them alone sends nothing, and the new values go out with the next change
// of a field tested here. memcmp covers the full width of connection_type, so it does not depend
// on a terminator.
bool reported_fields_differ(const client_entry &now, const client_entry &told)
{
    return now.network_type != told.network_type ||
           memcmp(now.connection_type, told.connection_type, sizeof now.connection_type) != 0 ||
           now.signal_level_2g != told.signal_level_2g ||
           now.signal_level_5g != told.signal_level_5g ||
           now.signal_level_6g != told.signal_level_6g;
}

void add_conn_element(blob_buf *buf, const client_entry &e, int device_level)
{
    // Elements of an array have no name, hence the null.
    size_t t = blobmsg_open_table(buf, nullptr);
    add_field(buf, "mac", e.mac);
    add_field(buf, "wire_type", e.wire_type);
    add_field(buf, "ip", e.ip);
    add_field(buf, "hostname", e.hostname);
    add_int(buf, "is_guest", e.is_guest);
    add_int(buf, "network_type", e.network_type);
    add_field(buf, "connection_type", e.connection_type);
    add_field(buf, "device_id", e.device_id);
    add_int(buf, "source_type", e.source_type);
    add_int(buf, "signal_level_2g", e.signal_level_2g);
    add_int(buf, "signal_level_5g", e.signal_level_5g);
    add_int(buf, "signal_level_6g", e.signal_level_6g);
    add_int(buf, "device_level", device_level);
    add_int(buf, "client_type", e.client_type);
    blobmsg_close_table(buf, t);
}

void add_disconn_element(blob_buf *buf, const client_entry &e)
{
    size_t t = blobmsg_open_table(buf, nullptr);
    add_field(buf, "mac", e.mac);
    add_field(buf, "device_id", e.device_id);
    blobmsg_close_table(buf, t);
}

// The result has the shape {"opcode", "target_type", "data": {"params": {"conn_list": [...],
// "disconn_list": [...]}}}. A list without entries is left out altogether. Joined clients are read
// from cur_client_list, but departed ones from last_client_list, the only table that still has
// them. Tables and arrays must be closed innermost first.
void build_message(blob_buf *buf)
{
    int device_level = work_mode_level();
    blobmsg_buf_init(buf);
    log_dbg("ubus_send_client_info_to_fap", "Request opcode = %d\n", kFapReportOpcode);
    add_int(buf, "opcode", kFapReportOpcode);
    blobmsg_add_string(buf, "target_type", "AP");
    size_t data = blobmsg_open_table(buf, "data");
    size_t params = blobmsg_open_table(buf, "params");
    if (conn_index_count > 0) {
        size_t list = blobmsg_open_array(buf, "conn_list");
        for (int i = 0; i < conn_index_count; ++i)
            add_conn_element(buf, cur_client_list[conn_index_list[i]], device_level);
        blobmsg_close_array(buf, list);
    }
    if (disconn_index_count > 0) {
        size_t list = blobmsg_open_array(buf, "disconn_list");
        for (int i = 0; i < disconn_index_count; ++i)
            add_disconn_element(buf, last_client_list[disconn_index_list[i]]);
        blobmsg_close_array(buf, list);
    }
    blobmsg_close_table(buf, params);
    blobmsg_close_table(buf, data);
}

// The type is tested first because json_object_get_int converts: true or the string "1" would also
// come out as 1.
bool is_int_one(json_object *v)
{
    return json_object_is_type(v, json_type_int) && json_object_get_int(v) == 1;
}

void sync_request_callback(bus_request * /*req*/, int /*type*/, const blob_attr *msg)
{
    sync_request_accept(msg);
}
} // namespace

// Two passes matched by MAC, so a client that only moved to another slot is no change. Suppose
// cur_client_list has A with a new signal level in slot 0 and the new client B in slot 2, while
// last_client_list has A in slot 0 and C in slot 1. The first pass gives conn_index_list 0, 2; the
// second finds C missing and gives disconn_index_list 1; need_send becomes 1. The reset at the top
// matters because lists and counts are globals that outlive the cycle.
void check_re_client_action()
{
    static const char kTag[] = "check_re_client_action";
    need_send = 0;
    conn_index_count = 0;
    disconn_index_count = 0;
    memset(conn_index_list, 0, sizeof conn_index_list);
    memset(disconn_index_list, 0, sizeof disconn_index_list);
    client_mac_index told_ix, now_ix;
    client_mac_index_build(&told_ix, last_client_list, nullptr);
    client_mac_index_build(&now_ix, cur_client_list, nullptr);
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &now = cur_client_list[i];
        if (!now.in_use)
            continue;
        int told = client_mac_index_find(&told_ix, now.mac);
        if (told >= 0 && !reported_fields_differ(now, last_client_list[told]))
            continue;
        log_dbg(kTag, "sending conn info to FAP\n");
        if (conn_index_count < kIndexMax)
            conn_index_list[conn_index_count++] = i;
        need_send = 1;
    }
    for (int j = 0; j < kClientSlots; ++j) {
        const client_entry &was = last_client_list[j];
        if (!was.in_use || client_mac_index_find(&now_ix, was.mac) >= 0)
            continue;
        log_dbg(kTag, "send a message that a client disconnect \n");
        if (disconn_index_count < kIndexMax)
            disconn_index_list[disconn_index_count++] = j;
        need_send = 1;
    }
}

void ubus_send_client_info_to_fap()
{
    if (!need_send)
        return;
    log_dbg("ubus_send_client_info_to_fap", "!!!!!!send a message to FAP!!!!!!!!\n");
    scoped_blob_buf msg;
    build_message(&msg.buf);
    // Failure is assumed before anything is tried, so a failed connect, lookup or invoke, or an
    // unusable answer, needs no handling of its own.
    send_failed = 1;
    std::optional<std::string> json = blobmsg_format_json(blob_head(&msg.buf), true);
    if (!json || json->empty()) {
        log_err("Empty message not sending\n");
        // Counts as done, so re_cycle goes on to update last_client_list instead of trying again.
        send_failed = 0;
        return;
    }
    ubus_send_request_call(blob_head(&msg.buf), json->c_str());
}

// Blocks its caller: if both invokes run into their timeout, that is about 8 + 1 + 8 = 17 seconds.
// It returns nothing; the outcome is in send_failed.
void ubus_send_request_call(const blob_attr *msg, const char *json)
{
    bus_ctx_ptr ctx(bus_connect(path_of(BUS_DEFAULT_SOCKET).c_str()));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        log_dbg(kSendTag, "sending information times %d:\n %s\n", attempt, json);
        if (!ctx) {
            log_err("ubus connect failed\n");
            continue;
        }
        uint32_t id = 0;
        if (bus_lookup_id(ctx.get(), "sync", &id) != BUS_STATUS_OK) {
            log_err("Failed to look up stats object\n");
            continue;
        }
        // A completed call ends the loop even when the answer does not confirm the report. Only
        // delivery is retried here; an unconfirmed report waits for the next cycle.
        if (bus_invoke(ctx.get(), id, "request", msg, sync_request_callback, nullptr,
                       kSyncRequestTimeoutMs) == BUS_STATUS_OK)
            break;
        log_err("Failed to ubus invoke.\n");
        if (attempt < 2)
            clock_sleep_us(1000000);
    }
}

// Each early return leaves send_failed as it was, which during a send is 1, so an incomplete
// answer counts as a failure.
void sync_request_accept(const blob_attr *msg)
{
    if (!msg) {
        log_err("error callback\n");
        return;
    }
    std::optional<std::string> text = blobmsg_format_json(msg, true);
    if (!text || text->empty()) {
        log_err("Empty message not receive\n");
        return;
    }
    json_ref reply(json_tokener_parse(text->c_str()));
    if (!reply) {
        log_err("Failed to get json string\n");
        return;
    }
    // These point into the tree that reply owns and are valid only as long as reply is.
    json_object *success = nullptr, *data = nullptr, *result = nullptr, *recv = nullptr;
    if (!json_object_object_get_ex(reply.get(), "success", &success)) {
        log_err("Failed to get ubus return\n");
        return;
    }
    if (!is_int_one(success))
        return;
    if (!json_object_object_get_ex(reply.get(), "data", &data)) {
        log_err("Failed to get data\n");
        return;
    }
    // json_object_object_get_ex also gives false when its argument is not an object, so a "data"
    // or "result" of another type ends here too.
    if (!json_object_object_get_ex(data, "result", &result) ||
        !json_object_object_get_ex(result, "recv", &recv)) {
        log_err("Failed to get update client result\n");
        return;
    }
    send_failed = json_object_get_int(recv) == 1 ? 0 : 1;
}
