// blobmsg: named, typed elements on top of blob attributes (the bus's JSON-like message body).
#pragma once

#include "blob/blob.h"

#include <cstddef>
#include <cstdint>

// The element type is the id of an extended attribute.
enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC,
    BLOBMSG_TYPE_ARRAY,
    BLOBMSG_TYPE_TABLE,
    BLOBMSG_TYPE_STRING,
    BLOBMSG_TYPE_INT64,
    BLOBMSG_TYPE_INT32,
    BLOBMSG_TYPE_INT16,
    BLOBMSG_TYPE_INT8,
    BLOBMSG_TYPE_DOUBLE,
    BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
};
// Highest valid type id (kept out of the enum so switches need not name it).
static const int BLOBMSG_TYPE_LAST = BLOBMSG_TYPE_DOUBLE;

// Containers nested deeper than this are rejected by the checker, the JSON renderer and the
// JSON converter, so no outside message can exhaust the stack.
static const int BLOBMSG_MAX_DEPTH = 64;
// Longest element name the 16-bit name length can carry.
static const size_t BLOBMSG_MAX_NAME_LEN = 0xffff;

struct blobmsg_policy {
    const char *name;
    enum blobmsg_type type; // BLOBMSG_TYPE_UNSPEC accepts any type
};

// Table-rooted buffer (id TABLE).  Bus message bodies use blob_buf_init(buf, 0) instead.
int blobmsg_buf_init(blob_buf *buf);

// Appending.  Each returns 0, or -1 when the element cannot be added (name longer than 65535,
// size limit, memory); the buffer is then unchanged.  A null name is the empty name.
int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, size_t len);
int blobmsg_add_string(blob_buf *buf, const char *name, const char *str);
int blobmsg_add_u8(blob_buf *buf, const char *name, uint8_t val);
int blobmsg_add_u16(blob_buf *buf, const char *name, uint16_t val);
int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t val);
int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t val);
int blobmsg_add_double(blob_buf *buf, const char *name, double val);
// Copies an existing element (name, type and value) as a member of the open container.
int blobmsg_add_blob(blob_buf *buf, const blob_attr *attr);

// Containers: the open call returns a cookie (0 on failure), the close call takes it back.
// Members added in between land inside.  Closing a failed (0) cookie does nothing.
size_t blobmsg_open_table(blob_buf *buf, const char *name);
size_t blobmsg_open_array(blob_buf *buf, const char *name);
void blobmsg_close_table(blob_buf *buf, size_t cookie);
void blobmsg_close_array(blob_buf *buf, size_t cookie);

// Accessors.  They stay within the attribute even when its name header is broken: then the
// name is "", the value is empty and the getters return 0 ("" for strings).  A null attribute
// yields nullptr / 0.  A plain (non-extended) attribute has no name header: its value is its
// whole payload, which lets a bus DATA attribute or a buffer's head be read as a table.
const char *blobmsg_name(const blob_attr *attr);
int blobmsg_type(const blob_attr *attr);
// Bytes of name header before the value: 0 for a plain attribute, the whole payload when the
// header is broken.
size_t blobmsg_hdrlen(const blob_attr *attr);
const void *blobmsg_data(const blob_attr *attr);
size_t blobmsg_data_len(const blob_attr *attr);
const char *blobmsg_get_string(const blob_attr *attr);
uint8_t blobmsg_get_u8(const blob_attr *attr);
bool blobmsg_get_bool(const blob_attr *attr);
uint16_t blobmsg_get_u16(const blob_attr *attr);
uint32_t blobmsg_get_u32(const blob_attr *attr);
uint64_t blobmsg_get_u64(const blob_attr *attr);
double blobmsg_get_double(const blob_attr *attr);

// Validates one element: extended, type <= BLOBMSG_TYPE_LAST, name header within the payload
// and NUL-terminated, non-empty name if `name`, value length right for the type (string
// NUL-terminated; ints 1/2/4/8; double >= 8), containers recursively (table members named,
// array members any name) down to BLOBMSG_MAX_DEPTH.
bool blobmsg_check_attr(const blob_attr *attr, bool name);
// The same without descending into containers (for walkers that check members as they go).
bool blobmsg_check_attr_shallow(const blob_attr *attr, bool name);
// Validates a container's members as above (names demanded only inside a TABLE element, not in
// a plain root), each of type `type` unless it is BLOBMSG_TYPE_UNSPEC; returns the member count
// or -1.
int blobmsg_check_array(const blob_attr *attr, int type);

// Iterates the members of a container element (or of any attribute holding blobmsg elements,
// given its value through blobmsg_data/blobmsg_data_len).  `pos` is a const blob_attr *, `rem`
// a size_t, both declared by the caller.  Members are bounded by the parent; call
// blobmsg_check_attr on a member before trusting its type.
#define blobmsg_for_each_attr(pos, attr, rem)                                                      \
    blob_for_each_attr_len(pos, blobmsg_data(attr), blobmsg_data_len(attr), rem)

// Fills tb[i] with the member of the list (data, len) named policy[i].name; a member whose type
// differs from policy[i].type (or whose value fails its check) counts as missing; for a name
// given twice the last valid member wins.  tb is cleared first.  Returns 0, or -1 when a member
// has a broken or empty name header (tb is then all nullptr).
int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, const void *data,
                  size_t len);
// The same over the members of a container attribute (e.g. a bus DATA attribute or a TABLE).
int blobmsg_parse_attr(const blobmsg_policy *policy, int policy_len, blob_attr **tb,
                       const blob_attr *attr);
// Positional variant for arrays: tb[i] = the i-th member if its type matches policy[i].type.
int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb,
                        const void *data, size_t len);
