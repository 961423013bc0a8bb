// Blob attributes: accessors, the plain-attribute parser and the growable message buffer.
#include "blob/blob.h"

#include <cstring>
#include <functional>
#include <new>

namespace
{

// Reads and builds length-prefixed attributes stored as raw bytes, each with a big-endian header
// word of flag, id and length. On the reading side, parsing and iteration check an attribute
// against the bytes left before the accessors, which trust the header, look at its payload. On the
// writing side the put functions funnel into blob_buf_add_bytes and blob_buf_add_attr, which
// extend one buffer and refresh the top-level length at offset 0. An open container keeps its
// initial length until blob_nest_end patches it. A buffer needs a successful blob_buf_init before
// anything can be appended.
const unsigned char *bytes(const blob_attr *attr)
{
    return reinterpret_cast<const unsigned char *>(attr);
}

uint32_t load_be32(const unsigned char *p)
{
    // The casts matter: a byte of 0x80 or more shifted by 24 as a plain int would run into the
    // sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint64_t load_be(const unsigned char *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

void store_be(unsigned char *p, uint64_t v, size_t n)
{
    // Fills from the last byte backwards, low byte first: 0x0102 in two bytes stores 02 at p[1],
    // then 01 at p[0].
    for (size_t i = n; i-- > 0;) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Takes the payload length from the attribute's own header, so the attribute must already be known
// to lie in its buffer.
bool type_ok(blob_attr_type type, const blob_attr *attr)
{
    size_t len = blob_len(attr);
    const unsigned char *d = bytes(attr) + sizeof(uint32_t);
    switch (type) {
    case BLOB_ATTR_STRING:
        // The length test comes first, so an empty payload never reads the byte before it.
        return len >= 1 && d[len - 1] == 0;
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    case BLOB_ATTR_DOUBLE:
        return len >= 8;
    case BLOB_ATTR_UNSPEC:
    case BLOB_ATTR_NESTED:
    case BLOB_ATTR_BINARY:
        return true;
    }
    // Reached only for a type value outside the enum, which matches nothing.
    return false;
}

// Keeps the flag and id bits and replaces the length alone. raw_len is not masked, so callers must
// keep it within 24 bits or it would spill into the id.
void set_raw_len(blob_buf *buf, size_t offset, size_t raw_len)
{
    unsigned char *p = buf->buf.data() + offset;
    uint32_t hdr = load_be32(p);
    store_be32(p, (hdr & ~uint32_t(BLOB_ATTR_LEN_MASK)) | uint32_t(raw_len));
}

} // namespace

uint32_t blob_header(const blob_attr *attr)
{
    return load_be32(bytes(attr));
}

// A header of 0x05000009 gives id 5 and raw length 9, hence 5 payload bytes and a padded length of
// 12.
unsigned blob_id(const blob_attr *attr)
{
    return (blob_header(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

bool blob_is_extended(const blob_attr *attr)
{
    return blob_header(attr) & BLOB_ATTR_EXTENDED;
}

size_t blob_raw_len(const blob_attr *attr)
{
    return blob_header(attr) & BLOB_ATTR_LEN_MASK;
}

size_t blob_pad_len(const blob_attr *attr)
{
    return blob_pad(blob_raw_len(attr));
}

size_t blob_len(const blob_attr *attr)
{
    size_t raw = blob_raw_len(attr);
    // Without this test a raw length below 4 would wrap round to a huge payload length.
    return raw >= sizeof(uint32_t) ? raw - sizeof(uint32_t) : 0;
}

const void *blob_data(const blob_attr *attr)
{
    return bytes(attr) + sizeof(uint32_t);
}

void *blob_data(blob_attr *attr)
{
    return reinterpret_cast<unsigned char *>(attr) + sizeof(uint32_t);
}

const blob_attr *blob_next(const blob_attr *attr)
{
    // Steps by the padded length, as the next header starts on a multiple of 4 from this one. A
    // raw length of 0 would not advance at all, which is why iteration tests blob_attr_fits first.
    return reinterpret_cast<const blob_attr *>(bytes(attr) + blob_pad_len(attr));
}

blob_attr *blob_next(blob_attr *attr)
{
    return reinterpret_cast<blob_attr *>(reinterpret_cast<unsigned char *>(attr) +
                                         blob_pad_len(attr));
}

uint8_t blob_get_u8(const blob_attr *attr)
{
    // A longer payload is accepted and only its leading bytes are read; the wider readers below do
    // the same.
    return blob_len(attr) >= 1 ? static_cast<uint8_t>(load_be(bytes(attr) + 4, 1)) : 0;
}

uint16_t blob_get_u16(const blob_attr *attr)
{
    return blob_len(attr) >= 2 ? static_cast<uint16_t>(load_be(bytes(attr) + 4, 2)) : 0;
}

uint32_t blob_get_u32(const blob_attr *attr)
{
    return blob_len(attr) >= 4 ? static_cast<uint32_t>(load_be(bytes(attr) + 4, 4)) : 0;
}

uint64_t blob_get_u64(const blob_attr *attr)
{
    return blob_len(attr) >= 8 ? load_be(bytes(attr) + 4, 8) : 0;
}

const char *blob_get_string(const blob_attr *attr)
{
    if (!attr)
        return nullptr;
    if (!type_ok(BLOB_ATTR_STRING, attr))
        return "";
    return reinterpret_cast<const char *>(blob_data(attr));
}

bool blob_attr_fits(const void *pos, size_t rem)
{
    if (!pos || rem < sizeof(uint32_t))
        return false;
    const blob_attr *attr = static_cast<const blob_attr *>(pos);
    size_t raw = blob_raw_len(attr);
    // Tests the padded length, so iteration can subtract it from rem without going below zero.
    return raw >= sizeof(uint32_t) && blob_pad(raw) <= rem;
}

const blob_attr *blob_attr_from_buffer(const void *data, size_t len)
{
    if (!data || len < sizeof(uint32_t))
        return nullptr;
    const blob_attr *attr = static_cast<const blob_attr *>(data);
    size_t raw = blob_raw_len(attr);
    // The last attribute of a received buffer may lack its trailing padding.
    if (raw < sizeof(uint32_t) || raw > len)
        return nullptr;
    return attr;
}

int blob_parse(const void *data, size_t len, blob_attr **tb, const blob_attr_info *info, int max)
{
    if (!tb || max < 0)
        return -1;
    for (int i = 0; i < max; i++)
        tb[i] = nullptr;
    int found = 0;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, data, len, rem)
    {
        unsigned id = blob_id(pos);
        if (id >= unsigned(max))
            continue;
        // A mistyped attribute is skipped without clearing the slot, so an earlier valid one with
        // the same id stays.
        if (info && !type_ok(info[id].type, pos))
            continue;
        // Counts a slot only when first filled, so duplicates replace the pointer but not the
        // count.
        if (!tb[id])
            found++;
        // The table points into the caller's data, nothing is copied, so entries last only as long
        // as those bytes.
        tb[id] = const_cast<blob_attr *>(pos);
    }
    return found;
}

int blob_parse_attr(const blob_attr *attr, blob_attr **tb, const blob_attr_info *info, int max)
{
    if (!attr)
        return blob_parse(nullptr, 0, tb, info, max);
    return blob_parse(blob_data(attr), blob_len(attr), tb, info, max);
}

// Once a message outgrows the heap, its buffer is given a large reach of pages at once: only the
// pages written become resident, and a reply of hundreds of kilobytes is not copied into ever
// larger blocks, each of them faulted in anew, on its way there.  Throws std::bad_alloc.
static void grow(blob_buf *buf, size_t need)
{
    constexpr size_t kPagesReach = 1024 * 1024;
    // Needing 40000 bytes with a capacity of 32768 reserves the full 1048576. From 1 MiB upwards
    // the vector's own growth takes over.
    if (need > buf->buf.capacity() && need >= kPagesFrom / 2 && need < kPagesReach)
        buf->buf.reserve(kPagesReach);
}

int blob_buf_init(blob_buf *buf, int id)
{
    if (!buf)
        return -1;
    // Clearing keeps the capacity, so a reused buffer need not allocate again. If the id is then
    // refused, the buffer stays empty and appends fail.
    buf->buf.clear();
    buf->open.clear();
    buf->failed = false;
    if (id < 0 || id > int(BLOB_ATTR_ID_MASK >> BLOB_ATTR_ID_SHIFT))
        return -1;
    try {
        buf->buf.resize(sizeof(uint32_t));
    } catch (const std::bad_alloc &) {
        buf->failed = true;
        return -1;
    }
    store_be32(buf->buf.data(), (uint32_t(id) << BLOB_ATTR_ID_SHIFT) | sizeof(uint32_t));
    return 0;
}

void blob_buf_free(blob_buf *buf)
{
    if (!buf)
        return;
    // Swapping with an empty temporary releases the storage, which clear() would keep.
    blob_bytes().swap(buf->buf);
    std::vector<size_t>().swap(buf->open);
    buf->failed = false;
}

void blob_buf_settle(blob_buf *buf, size_t keep_bytes)
{
    // Judges by capacity, not size, since capacity is what stays allocated after a short message.
    if (buf && buf->buf.capacity() > keep_bytes)
        blob_buf_free(buf);
}

blob_attr *blob_head(blob_buf *buf)
{
    if (!buf || buf->buf.size() < sizeof(uint32_t))
        return nullptr;
    return reinterpret_cast<blob_attr *>(buf->buf.data());
}

const blob_attr *blob_head(const blob_buf *buf)
{
    if (!buf || buf->buf.size() < sizeof(uint32_t))
        return nullptr;
    return reinterpret_cast<const blob_attr *>(buf->buf.data());
}

// Offset 0 can mean failure because the top-level header always occupies it. With 4 bytes in the
// buffer, a 5-byte payload gets offset 4 and raw length 9; the buffer grows by 12 to 16, which
// becomes the top-level length.
size_t blob_buf_add_attr(blob_buf *buf, uint32_t id_and_flags, size_t payload_len)
{
    if (!buf || buf->buf.size() < sizeof(uint32_t))
        return 0;
    size_t old = buf->buf.size();
    if (payload_len > BLOB_ATTR_MAX_LEN - sizeof(uint32_t)) {
        buf->failed = true;
        return 0;
    }
    size_t raw = sizeof(uint32_t) + payload_len;
    // Every container lies inside the buffer, so capping the whole buffer keeps every
    // container's length within the 24-bit field.
    if (blob_pad(raw) > BLOB_ATTR_MAX_LEN - old) {
        buf->failed = true;
        return 0;
    }
    try {
        grow(buf, old + blob_pad(raw));
        // The zero fill supplies the padding, and any prefix bytes a caller asked for.
        buf->buf.resize(old + blob_pad(raw), 0);
    } catch (const std::bad_alloc &) {
        buf->failed = true;
        return 0;
    }
    store_be32(buf->buf.data() + old, (id_and_flags & ~uint32_t(BLOB_ATTR_LEN_MASK)) | raw);
    set_raw_len(buf, 0, buf->buf.size());
    return old;
}

blob_attr *blob_buf_attr_at(blob_buf *buf, size_t offset)
{
    if (!buf || offset + sizeof(uint32_t) > buf->buf.size())
        return nullptr;
    return reinterpret_cast<blob_attr *>(buf->buf.data() + offset);
}

// Copies len bytes to the given offset; the source may lie in the buffer's old storage, which
// the growth that made room for it has already released, so such sources are passed by offset.
static void copy_in(blob_buf *buf, size_t dst, const void *src, size_t src_off, bool from_self,
                    size_t len)
{
    if (!len)
        return;
    if (from_self)
        std::memmove(buf->buf.data() + dst, buf->buf.data() + src_off, len);
    else
        std::memcpy(buf->buf.data() + dst, src, len);
}

// True (and the offset) when p points into the buffer's current storage.
static bool inside(const blob_buf *buf, const void *p, size_t *off)
{
    const unsigned char *b = buf->buf.data();
    const unsigned char *q = static_cast<const unsigned char *>(p);
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    std::less<const unsigned char *> lt;
    if (!p || !b || lt(q, b) || !lt(q, b + buf->buf.size()))
        return false;
    *off = size_t(q - b);
    return true;
}

size_t blob_buf_add_bytes(blob_buf *buf, uint32_t id_and_flags, size_t prefix_len, const void *data,
                          size_t len)
{
    if (!buf || (len && !data))
        return 0;
    // Testing len first keeps the subtraction from wrapping.
    if (len > BLOB_ATTR_MAX_LEN || prefix_len > BLOB_ATTR_MAX_LEN - len) {
        if (buf)
            buf->failed = true;
        return 0;
    }
    size_t src_off = 0;
    // Must run before the append: growth may move the storage and leave data dangling, while its
    // offset stays valid.
    bool from_self = inside(buf, data, &src_off);
    size_t off = blob_buf_add_attr(buf, id_and_flags, prefix_len + len);
    if (!off)
        return 0;
    copy_in(buf, off + sizeof(uint32_t) + prefix_len, data, src_off, from_self, len);
    return off;
}

blob_attr *blob_put(blob_buf *buf, int id, const void *data, size_t len)
{
    // An id of 128 shifted by 24 would set the extended flag, so only 0 to 127 pass.
    if (id < 0 || id > int(BLOB_ATTR_ID_MASK >> BLOB_ATTR_ID_SHIFT))
        return nullptr;
    size_t off = blob_buf_add_bytes(buf, uint32_t(id) << BLOB_ATTR_ID_SHIFT, 0, data, len);
    // The pointer is worked out from the offset after the append, when the storage has its final
    // place.
    return off ? blob_buf_attr_at(buf, off) : nullptr;
}

blob_attr *blob_put_u8(blob_buf *buf, int id, uint8_t val)
{
    return blob_put(buf, id, &val, 1);
}

blob_attr *blob_put_u16(blob_buf *buf, int id, uint16_t val)
{
    unsigned char b[2];
    store_be(b, val, sizeof(b));
    return blob_put(buf, id, b, sizeof(b));
}

blob_attr *blob_put_u32(blob_buf *buf, int id, uint32_t val)
{
    unsigned char b[4];
    store_be(b, val, sizeof(b));
    return blob_put(buf, id, b, sizeof(b));
}

blob_attr *blob_put_u64(blob_buf *buf, int id, uint64_t val)
{
    unsigned char b[8];
    store_be(b, val, sizeof(b));
    return blob_put(buf, id, b, sizeof(b));
}

blob_attr *blob_put_string(blob_buf *buf, int id, const char *str)
{
    if (!str)
        str = "";
    // The terminator is part of the payload, so an empty or null string still takes 1 byte: raw
    // length 5, padded 8.
    return blob_put(buf, id, str, std::strlen(str) + 1);
}

int blob_put_raw(blob_buf *buf, const void *data, size_t len)
{
    if (!buf || buf->buf.size() < sizeof(uint32_t) || (len && !data))
        return -1;
    size_t old = buf->buf.size();
    // The second test catches a len so close to SIZE_MAX that padding it wraps to 0. The bytes
    // themselves are not checked for being well-formed attributes.
    if (blob_pad(len) > BLOB_ATTR_MAX_LEN - old || len > BLOB_ATTR_MAX_LEN) {
        buf->failed = true;
        return -1;
    }
    size_t src_off = 0;
    bool from_self = inside(buf, data, &src_off);
    try {
        grow(buf, old + blob_pad(len));
        buf->buf.resize(old + blob_pad(len), 0);
    } catch (const std::bad_alloc &) {
        buf->failed = true;
        return -1;
    }
    copy_in(buf, old, data, src_off, from_self, len);
    set_raw_len(buf, 0, buf->buf.size());
    return 0;
}

size_t blob_nest_start(blob_buf *buf, int id)
{
    if (id < 0 || id > int(BLOB_ATTR_ID_MASK >> BLOB_ATTR_ID_SHIFT))
        return 0;
    // The header starts with raw length 4, an empty container, and later appends leave it so until
    // the container is closed.
    size_t off = blob_buf_add_attr(buf, uint32_t(id) << BLOB_ATTR_ID_SHIFT, 0);
    if (!off)
        return 0;
    try {
        buf->open.push_back(off);
    } catch (const std::bad_alloc &) {
        // Unrecorded, the container is still closed correctly by its cookie.
        buf->failed = true;
    }
    return off;
}

// Offsets in open rise from outer to inner, so those above the cookie lie inside it. With an outer
// container at 4, an inner at 8 and a 32-bit value at 12, the size is 20: closing the outer alone
// sets the inner length to 12, then its own to 16.
void blob_nest_end(blob_buf *buf, size_t cookie)
{
    if (!buf || !cookie || cookie + sizeof(uint32_t) > buf->buf.size())
        return;
    // Containers left open inside this one end where it ends.
    while (!buf->open.empty() && buf->open.back() > cookie) {
        set_raw_len(buf, buf->open.back(), buf->buf.size() - buf->open.back());
        buf->open.pop_back();
    }
    if (!buf->open.empty() && buf->open.back() == cookie)
        buf->open.pop_back();
    // Done even when the cookie is not in the open list, as after a failed push in
    // blob_nest_start.
    set_raw_len(buf, cookie, buf->buf.size() - cookie);
}
