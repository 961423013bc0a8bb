/*
 * Turns raw bytes into checked message parts and writes headers back out. The leading bytes go
 * through bus_frame_peek for the header and size, then bus_msg_attrs_parse splits the container
 * into a table indexed by attribute id. The parse applies one shared list of expected types, and
 * the small getters rely on that check having been made.
 */
#include "bus/bus_proto.h"

#include "blob/blob.h"

#include <cstdio>
#include <cstring>

namespace
{
// Indexed by status value, so the order must follow bus_status: entry 7 is the text for
// BUS_STATUS_TIMEOUT.
const char *const status_text[BUS_STATUS_LAST] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};

uint32_t rd32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

blob_attr_info attr_check(unsigned id)
{
    switch (id) {
    case BUS_ATTR_STATUS:
    case BUS_ATTR_OBJID:
    case BUS_ATTR_OBJTYPE:
    case BUS_ATTR_TARGET:
        return {BLOB_ATTR_INT32};
    case BUS_ATTR_OBJPATH:
    case BUS_ATTR_METHOD:
    case BUS_ATTR_USER:
    case BUS_ATTR_GROUP:
        return {BLOB_ATTR_STRING};
    case BUS_ATTR_SIGNATURE:
    case BUS_ATTR_SUBSCRIBERS:
        return {BLOB_ATTR_NESTED};
    case BUS_ATTR_ACTIVE:
    case BUS_ATTR_NO_REPLY:
        return {BLOB_ATTR_INT8};
    default:
        break;
    }
    // BUS_ATTR_DATA ends up here with id 0. A new attribute that is read as a number or text needs
    // a case above.
    return {BLOB_ATTR_UNSPEC};
}

struct attr_table {
    blob_attr_info info[BUS_ATTR_MAX];
    attr_table()
    {
        for (unsigned i = 0; i < BUS_ATTR_MAX; i++)
            info[i] = attr_check(i);
    }
};
} // namespace

const char *bus_strerror(int status)
{
    // The longest text, for -2147483648, takes 27 bytes with its terminator. The next unknown code
    // overwrites the buffer.
    static char unknown[32];
    if (status >= 0 && status < BUS_STATUS_LAST)
        return status_text[status];
    snprintf(unknown, sizeof(unknown), "Unknown error: %d", status);
    return unknown;
}

bus_frame_result bus_frame_peek(const uint8_t *buf, size_t len, bus_msghdr *hdr, size_t *total)
{
    if (len < BUS_HDR_LEN + 4)
        return BUS_FRAME_SHORT;
    uint32_t word = rd32(buf + BUS_HDR_LEN);
    // The length counts its own 4-byte header, so a value below 4 cannot be valid. On failure hdr
    // and total stay untouched.
    size_t raw = word & BLOB_ATTR_LEN_MASK;
    if (raw < 4 || blob_pad(raw) > BUS_MAX_MSGLEN)
        return BUS_FRAME_BAD;
    hdr->version = buf[0];
    hdr->type = buf[1];
    hdr->seq = uint16_t((buf[2] << 8) | buf[3]);
    hdr->peer = rd32(buf + 4);
    *total = BUS_HDR_LEN + raw;
    return BUS_FRAME_OK;
}

void bus_msghdr_encode(uint8_t *out, const bus_msghdr *hdr)
{
    out[0] = hdr->version;
    out[1] = hdr->type;
    out[2] = uint8_t(hdr->seq >> 8);
    out[3] = uint8_t(hdr->seq);
    out[4] = uint8_t(hdr->peer >> 24);
    out[5] = uint8_t(hdr->peer >> 16);
    out[6] = uint8_t(hdr->peer >> 8);
    out[7] = uint8_t(hdr->peer);
}

void bus_msg_attrs_parse(const blob_attr *container, bus_msg_attrs *out)
{
    static const attr_table t;
    memset(out->tb, 0, sizeof(out->tb));
    if (!container)
        return;
    blob_parse_attr(container, out->tb, t.info, BUS_ATTR_MAX);
}

uint32_t bus_attr_u32(const blob_attr *a)
{
    return a ? blob_get_u32(a) : 0;
}

const char *bus_attr_str(const blob_attr *a)
{
    return a ? blob_get_string(a) : nullptr;
}

bool bus_pattern_match(const char *pattern, const char *name)
{
    size_t n = strlen(pattern);
    // "net.*" compares the first 4 bytes, so it matches "net.up" but not "network"; a lone "*"
    // compares none and matches every name.
    if (n > 0 && pattern[n - 1] == '*')
        return strncmp(pattern, name, n - 1) == 0;
    return strcmp(pattern, name) == 0;
}
