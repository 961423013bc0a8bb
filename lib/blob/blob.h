// Blob attributes: the length-prefixed, 4-aligned TLV layout of bus messages and blobmsg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/owned.h"

// Header word (big-endian on the wire): extended flag, 7-bit id, 24-bit length that counts the
// header itself but not the trailing padding.
enum {
    BLOB_ATTR_ID_MASK = 0x7f000000,
    BLOB_ATTR_ID_SHIFT = 24,
    BLOB_ATTR_LEN_MASK = 0x00ffffff,
    BLOB_ATTR_ALIGN = 4,
};
static const uint32_t BLOB_ATTR_EXTENDED = 0x80000000u;
// Largest raw length a header can carry; a buffer never grows beyond it, so every length
// written into a nested header fits.
static const size_t BLOB_ATTR_MAX_LEN = 0x00ffffff;

// An attribute is only ever seen through a pointer into a byte buffer.  The accessors below
// read the header bytewise, so the pointer need not be aligned.  The members are never read
// directly.
struct blob_attr {
    uint32_t id_len;
    unsigned char data[];
};

// Types a blob_attr_info entry can demand of a plain (non-blobmsg) attribute.
enum blob_attr_type {
    BLOB_ATTR_UNSPEC, // no check
    BLOB_ATTR_NESTED, // no check
    BLOB_ATTR_BINARY, // no check
    BLOB_ATTR_STRING, // payload >= 1 byte, last byte NUL
    BLOB_ATTR_INT8,   // payload exactly 1 byte
    BLOB_ATTR_INT16,  // exactly 2
    BLOB_ATTR_INT32,  // exactly 4
    BLOB_ATTR_INT64,  // exactly 8
    BLOB_ATTR_DOUBLE, // at least 8
};

struct blob_attr_info {
    enum blob_attr_type type;
};

inline size_t blob_pad(size_t n)
{
    return (n + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

uint32_t blob_header(const blob_attr *attr); // host order
unsigned blob_id(const blob_attr *attr);
bool blob_is_extended(const blob_attr *attr);
size_t blob_raw_len(const blob_attr *attr); // header + payload, as stored
size_t blob_pad_len(const blob_attr *attr); // raw length rounded up to 4
size_t blob_len(const blob_attr *attr);     // payload only; 0 for a raw length below 4
const void *blob_data(const blob_attr *attr);
void *blob_data(blob_attr *attr);
// The attribute that follows in the same list; no bounds check, see blob_attr_fits.
const blob_attr *blob_next(const blob_attr *attr);
blob_attr *blob_next(blob_attr *attr);

// Payload readers for plain attributes (integers are big-endian).  A payload shorter than the
// type yields 0; a string payload without a final NUL yields "" (a null attr yields nullptr).
uint8_t blob_get_u8(const blob_attr *attr);
uint16_t blob_get_u16(const blob_attr *attr);
uint32_t blob_get_u32(const blob_attr *attr);
uint64_t blob_get_u64(const blob_attr *attr);
const char *blob_get_string(const blob_attr *attr);

// True if an attribute starts at pos and lies wholly within the rem bytes there: rem >= 4, the
// raw length is at least 4 and the padded length does not exceed rem.
bool blob_attr_fits(const void *pos, size_t rem);
// The attribute at the start of an outside buffer, or nullptr if it does not lie within len.
// Only attributes obtained this way (or from a buffer we built, a parse or an iteration) may be
// handed to the accessors and iterators.
const blob_attr *blob_attr_from_buffer(const void *data, size_t len);

// Iterates the child attributes of a container attribute that is known to lie in its buffer.
// `pos` (const blob_attr *) and `rem` (size_t) are declared by the caller.  Iteration stops at
// the first child that does not fit in what is left of the parent; whatever follows is ignored.
#define blob_for_each_attr(pos, attr, rem)                                                         \
    for ((rem) = (attr) ? blob_len(attr) : 0,                                                      \
        (pos) = (attr) ? static_cast<const blob_attr *>(blob_data(attr)) : nullptr;                \
         blob_attr_fits((pos), (rem)); (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

// The same over a bare list of attributes (data, len).
#define blob_for_each_attr_len(pos, data, len, rem)                                                \
    for ((rem) = (data) ? (len) : 0,                                                               \
        (pos) = static_cast<const blob_attr *>(static_cast<const void *>(data));                   \
         blob_attr_fits((pos), (rem)); (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

// Looks up the attributes of a plain list (data, len) by id: tb[id] = the last attribute with
// that id that passes info[id]'s type check; ids >= max are ignored and tb is cleared first.
// info may be nullptr (no checks).  Returns the number of distinct ids stored, or -1 for bad
// arguments.
int blob_parse(const void *data, size_t len, blob_attr **tb, const blob_attr_info *info, int max);
// The same over the payload of a container attribute.
int blob_parse_attr(const blob_attr *attr, blob_attr **tb, const blob_attr_info *info, int max);

// A message's bytes: a large message's are pages of their own, which go back to the kernel
// whenever the buffer lets go of them.
using blob_bytes = std::vector<unsigned char, page_allocator<unsigned char>>;

// A growable message buffer holding one top-level attribute at offset 0.  Open containers are
// named by cookies (offsets), which stay valid while the buffer grows; attribute pointers
// returned by the put functions are valid only until the next write.
struct blob_buf {
    blob_bytes buf;
    std::vector<size_t> open; // offsets of the containers not yet closed
    bool failed = false;      // a write did not fit (size limit or memory); sticky until init
};

// Starts over with an empty top-level attribute with the given id (non-extended).  0 or -1.
int blob_buf_init(blob_buf *buf, int id);
void blob_buf_free(blob_buf *buf);
// After a message has gone out: frees the buffer (as blob_buf_free) when it has grown past
// keep_bytes, so one large message does not pin its memory until the next; a smaller buffer is
// kept for reuse.  The next message starts with blob_buf_init either way.
void blob_buf_settle(blob_buf *buf, size_t keep_bytes);

// A blob buffer, ready for use (emptied) when made and released on scope exit.
struct scoped_blob_buf {
    blob_buf buf{};
    scoped_blob_buf() { blob_buf_init(&buf, 0); }
    scoped_blob_buf(const scoped_blob_buf &) = delete;
    scoped_blob_buf &operator=(const scoped_blob_buf &) = delete;
    ~scoped_blob_buf() { blob_buf_free(&buf); }
};
// The top-level attribute, or nullptr before init.
blob_attr *blob_head(blob_buf *buf);
const blob_attr *blob_head(const blob_buf *buf);

// Appends an attribute (zero-padded to 4) to the innermost open container, or to the top level.
// Return the new attribute, or nullptr when it cannot be added (the buffer is left as it was).
blob_attr *blob_put(blob_buf *buf, int id, const void *data, size_t len);
blob_attr *blob_put_u8(blob_buf *buf, int id, uint8_t val);
blob_attr *blob_put_u16(blob_buf *buf, int id, uint16_t val);
blob_attr *blob_put_u32(blob_buf *buf, int id, uint32_t val);
blob_attr *blob_put_u64(blob_buf *buf, int id, uint64_t val);
blob_attr *blob_put_string(blob_buf *buf, int id, const char *str);
// Appends bytes that already form complete attributes (e.g. a copied list), padded to 4.
// 0 or -1.
int blob_put_raw(blob_buf *buf, const void *data, size_t len);

// Opens a plain container attribute; returns its cookie, or 0 on failure.
size_t blob_nest_start(blob_buf *buf, int id);
// Closes the container named by the cookie (and any left open inside it).
void blob_nest_end(blob_buf *buf, size_t cookie);

// Low-level helpers shared with blobmsg: append raw space for one attribute whose header
// already carries the extended flag if wanted; returns its offset, or 0 on failure.
size_t blob_buf_add_attr(blob_buf *buf, uint32_t id_and_flags, size_t payload_len);
// The same, then prefix_len zero bytes followed by a copy of data (which may lie in buf itself).
size_t blob_buf_add_bytes(blob_buf *buf, uint32_t id_and_flags, size_t prefix_len, const void *data,
                          size_t len);
blob_attr *blob_buf_attr_at(blob_buf *buf, size_t offset);
