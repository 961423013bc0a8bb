// The bus wire protocol shared by the client library and the broker: header, types, attributes.
#pragma once

#include <cstddef>
#include <cstdint>

struct blob_attr;

// Bytes of the fixed message header that precedes the single attribute container.
constexpr size_t BUS_HDR_LEN = 8;
// Largest padded container the peers accept; anything longer drops the sender.
constexpr size_t BUS_MAX_MSGLEN = 1048576;
// Ids below this are the broker's own objects; real ids never fall under it.
constexpr uint32_t BUS_ID_MIN = 1024;

enum bus_system_object : uint32_t {
    BUS_SYSTEM_OBJECT_EVENT = 1,
    BUS_SYSTEM_OBJECT_ACL = 2,
    BUS_SYSTEM_OBJECT_MONITOR = 3,
    BUS_SYSTEM_OBJECT_MAX = 1024,
};

enum bus_msg_type : uint8_t {
    BUS_MSG_HELLO = 0,
    BUS_MSG_STATUS = 1,
    BUS_MSG_DATA = 2,
    BUS_MSG_PING = 3,
    BUS_MSG_LOOKUP = 4,
    BUS_MSG_INVOKE = 5,
    BUS_MSG_ADD_OBJECT = 6,
    BUS_MSG_REMOVE_OBJECT = 7,
    BUS_MSG_SUBSCRIBE = 8,
    BUS_MSG_UNSUBSCRIBE = 9,
    BUS_MSG_NOTIFY = 10,
    BUS_MSG_MONITOR = 11,
    BUS_MSG_LAST = 12,
};

enum bus_msg_attr : uint8_t {
    BUS_ATTR_UNSPEC = 0,
    BUS_ATTR_STATUS = 1,
    BUS_ATTR_OBJPATH = 2,
    BUS_ATTR_OBJID = 3,
    BUS_ATTR_METHOD = 4,
    BUS_ATTR_OBJTYPE = 5,
    BUS_ATTR_SIGNATURE = 6,
    BUS_ATTR_DATA = 7,
    BUS_ATTR_TARGET = 8,
    BUS_ATTR_ACTIVE = 9,
    BUS_ATTR_NO_REPLY = 10,
    BUS_ATTR_SUBSCRIBERS = 11,
    BUS_ATTR_USER = 12,
    BUS_ATTR_GROUP = 13,
    BUS_ATTR_MAX = 14,
};

// Call status codes; values and texts are what every peer and script expects.
enum bus_status : int {
    BUS_STATUS_OK = 0,
    BUS_STATUS_INVALID_COMMAND = 1,
    BUS_STATUS_INVALID_ARGUMENT = 2,
    BUS_STATUS_METHOD_NOT_FOUND = 3,
    BUS_STATUS_NOT_FOUND = 4,
    BUS_STATUS_NO_DATA = 5,
    BUS_STATUS_PERMISSION_DENIED = 6,
    BUS_STATUS_TIMEOUT = 7,
    BUS_STATUS_NOT_SUPPORTED = 8,
    BUS_STATUS_UNKNOWN_ERROR = 9,
    BUS_STATUS_CONNECTION_FAILED = 10,
    BUS_STATUS_NO_MEMORY = 11,
    BUS_STATUS_PARSE_ERROR = 12,
    BUS_STATUS_SYSTEM_ERROR = 13,
    BUS_STATUS_LAST = 14,
};

// Text for a status; unknown codes (negative ones too) get "Unknown error: N" in a static buffer.
const char *bus_strerror(int status);

struct bus_msghdr {
    uint8_t version;
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
};

// Outcome of looking at the first bytes of a frame.
enum bus_frame_result {
    BUS_FRAME_OK = 0,
    BUS_FRAME_SHORT = 1, // more bytes needed
    BUS_FRAME_BAD = -1,  // length below 4 or above the limit, or not the id-0 container
};

// Checks the 12 leading bytes of a frame (header + container header).  On BUS_FRAME_OK fills hdr
// and *total with the frame's full size on the wire (header + padded container).
bus_frame_result bus_frame_peek(const uint8_t *buf, size_t len, bus_msghdr *hdr, size_t *total);

void bus_msghdr_encode(uint8_t *out, const bus_msghdr *hdr);

// Message attributes, indexed by id.  Every attribute either side reads as a number or a text is
// type-checked, and one that fails counts as absent, so no reader goes past a payload.  The last
// one of an id wins.
struct bus_msg_attrs {
    blob_attr *tb[BUS_ATTR_MAX];
};

// Splits the container (the attribute right after the header, obtained through
// blob_attr_from_buffer) into *out.
void bus_msg_attrs_parse(const blob_attr *container, bus_msg_attrs *out);

// Reads a checked u32 / string attribute (only call on attributes bus_msg_attrs_parse kept).
uint32_t bus_attr_u32(const blob_attr *a);
const char *bus_attr_str(const blob_attr *a);

// Event patterns: a trailing '*' matches by prefix, anything else exactly.
bool bus_pattern_match(const char *pattern, const char *name);
