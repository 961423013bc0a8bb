// blobmsg: element building, bounded accessors, validation and policy parsing.
#include "blob/blobmsg.h"

#include <cstring>
#include <string>

namespace
{

// Adds names and value types to extended blob attributes. An element's payload starts with a
// two-byte name length, the name, a NUL and padding to 4, and the value follows. The add functions
// funnel into add_element, which uses the blob buffer for space and size limits; containers are
// opened as empty elements and get their length on closing. On the reading side name_len decides
// whether the name header is well formed, and the accessors locate the value through it.
// Validation and parsing share value_ok, which checks a value against its type and descends into
// containers.
const size_t HDR = sizeof(uint32_t);

const unsigned char *payload(const blob_attr *attr)
{
    return static_cast<const unsigned char *>(blob_data(attr));
}

uint64_t load_be(const unsigned char *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Name length of a well-formed extended element, or -1.
long name_len(const blob_attr *attr)
{
    if (!blob_is_extended(attr))
        return -1;
    size_t len = blob_len(attr);
    if (len < 2)
        return -1;
    const unsigned char *p = payload(attr);
    size_t nl = size_t(load_be(p, 2));
    // The header takes two length bytes, the name and a NUL, padded: a 3-character name needs 6,
    // so 8. Once that fits in the payload, the NUL at 2 + nl can be read.
    if (blob_pad(nl + 3) > len || p[2 + nl] != 0)
        return -1;
    return long(nl);
}

bool value_ok(const blob_attr *attr, bool name, int depth, bool deep = true);

// depth: the nesting level of the container whose members these are.
bool list_ok(const void *data, size_t len, bool names, int depth)
{
    // Tested before any member is looked at, so the recursion is bounded and even an empty
    // container one level too deep fails.
    if (depth > BLOBMSG_MAX_DEPTH)
        return false;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, data, len, rem)
    {
        // One bad member fails the whole list. Bytes after the last attribute that fits are not
        // examined, because the iteration ends there.
        if (!value_ok(pos, names, depth))
            return false;
    }
    return true;
}

// depth: the number of containers around the element (0 for a member of a message's root).
bool value_ok(const blob_attr *attr, bool name, int depth, bool deep)
{
    long nl = name_len(attr);
    // A zero-length name is well formed but counts as missing where names are required, as in
    // tables.
    if (nl < 0 || (name && nl == 0))
        return false;
    unsigned type = blob_id(attr);
    // Ids run to 127, so the type is checked before it is cast to the enumeration.
    if (type > unsigned(BLOBMSG_TYPE_LAST))
        return false;
    size_t len = blobmsg_data_len(attr);
    const unsigned char *d = static_cast<const unsigned char *>(blobmsg_data(attr));
    switch (static_cast<enum blobmsg_type>(type)) {
    case BLOBMSG_TYPE_UNSPEC:
        return true;
    case BLOBMSG_TYPE_STRING:
        return len >= 1 && d[len - 1] == 0;
    case BLOBMSG_TYPE_INT8:
        return len == 1;
    case BLOBMSG_TYPE_INT16:
        return len == 2;
    case BLOBMSG_TYPE_INT32:
        return len == 4;
    case BLOBMSG_TYPE_INT64:
        return len == 8;
    case BLOBMSG_TYPE_DOUBLE:
        return len >= 8;
    case BLOBMSG_TYPE_ARRAY:
        // Array members may be unnamed, table members must be named. Without deep the contents are
        // not visited and only the container's own header has been checked.
        return !deep || list_ok(d, len, false, depth + 1);
    case BLOBMSG_TYPE_TABLE:
        return !deep || list_ok(d, len, true, depth + 1);
    }
    return false;
}

// Returns the element's offset, or 0 on failure. A bad type or an overlong name is refused before
// the buffer is touched and does not set failed.
size_t add_element(blob_buf *buf, int type, const char *name, const void *data, size_t len)
{
    if (!buf || type < 0 || type > BLOBMSG_TYPE_LAST)
        return 0;
    if (!name)
        name = "";
    size_t nl = std::strlen(name);
    if (nl > BLOBMSG_MAX_NAME_LEN)
        return 0;
    // For the name "if" this is 5 rounded up to 8, so the value begins 12 bytes after the
    // element's offset.
    size_t hdrlen = blob_pad(nl + 3);
    uint32_t hdr = BLOB_ATTR_EXTENDED | (uint32_t(type) << BLOB_ATTR_ID_SHIFT);
    size_t off = blob_buf_add_bytes(buf, hdr, hdrlen, data, len);
    if (!off)
        return 0;
    // The address is taken only after the append, which may have moved the storage. The name's NUL
    // and padding are already zero from the append.
    unsigned char *p = buf->buf.data() + off + HDR;
    p[0] = static_cast<unsigned char>(nl >> 8);
    p[1] = static_cast<unsigned char>(nl);
    std::memcpy(p + 2, name, nl);
    return off;
}

size_t open_container(blob_buf *buf, int type, const char *name)
{
    // Starts with a header and name but no value; members appended later fall inside it once
    // closing stretches its length over them.
    size_t off = add_element(buf, type, name, nullptr, 0);
    if (!off)
        return 0;
    try {
        buf->open.push_back(off);
    } catch (...) {
        // Unrecorded, the container is still closed correctly by its cookie.
        buf->failed = true;
    }
    return off;
}

} // namespace

int blobmsg_buf_init(blob_buf *buf)
{
    // The root carries the table id but not the extended flag, so it has no name header and its
    // members start right after the 4-byte header.
    return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, size_t len)
{
    return add_element(buf, type, name, data, len) ? 0 : -1;
}

int blobmsg_add_string(blob_buf *buf, const char *name, const char *str)
{
    if (!str)
        str = "";
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, str, std::strlen(str) + 1);
}

// Writes the low n bytes of v in big-endian order; n must not exceed the 8 bytes of b.
static int add_be(blob_buf *buf, int type, const char *name, uint64_t v, size_t n)
{
    unsigned char b[8];
    for (size_t i = n; i-- > 0;) {
        b[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
    return blobmsg_add_field(buf, type, name, b, n);
}

int blobmsg_add_u8(blob_buf *buf, const char *name, uint8_t val)
{
    return add_be(buf, BLOBMSG_TYPE_INT8, name, val, 1);
}

int blobmsg_add_u16(blob_buf *buf, const char *name, uint16_t val)
{
    return add_be(buf, BLOBMSG_TYPE_INT16, name, val, 2);
}

int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t val)
{
    return add_be(buf, BLOBMSG_TYPE_INT32, name, val, 4);
}

int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t val)
{
    return add_be(buf, BLOBMSG_TYPE_INT64, name, val, 8);
}

int blobmsg_add_double(blob_buf *buf, const char *name, double val)
{
    uint64_t bits;
    // Copies the bit pattern, not the numeric value, so blobmsg_get_double gets back exactly the
    // same bits.
    std::memcpy(&bits, &val, sizeof(bits));
    return add_be(buf, BLOBMSG_TYPE_DOUBLE, name, bits, 8);
}

// Rebuilds the element from its name, type and value instead of copying it whole. Containers are
// copied with their contents as raw bytes, without validating them.
int blobmsg_add_blob(blob_buf *buf, const blob_attr *attr)
{
    if (!attr || name_len(attr) < 0)
        return -1;
    // The name is copied out first: attr may lie in buf, whose storage the add can move.
    long nl = name_len(attr);
    std::string name;
    try {
        name.assign(blobmsg_name(attr), size_t(nl));
    } catch (...) {
        return -1;
    }
    // add_element measures names with strlen, so a name with a NUL inside would be cut short:
    // length 3 holding a, NUL, b would become "a". Such elements are refused.
    if (name.size() != std::strlen(name.c_str()))
        return -1;
    // The value may still point into buf, because blob_buf_add_bytes turns such a source into an
    // offset before growing.
    return blobmsg_add_field(buf, int(blob_id(attr)), name.c_str(), blobmsg_data(attr),
                             blobmsg_data_len(attr));
}

size_t blobmsg_open_table(blob_buf *buf, const char *name)
{
    return open_container(buf, BLOBMSG_TYPE_TABLE, name);
}

size_t blobmsg_open_array(blob_buf *buf, const char *name)
{
    return open_container(buf, BLOBMSG_TYPE_ARRAY, name);
}

void blobmsg_close_table(blob_buf *buf, size_t cookie)
{
    blob_nest_end(buf, cookie);
}

void blobmsg_close_array(blob_buf *buf, size_t cookie)
{
    blob_nest_end(buf, cookie);
}

const char *blobmsg_name(const blob_attr *attr)
{
    // A null attribute gives nullptr, a malformed name header gives "", so callers can tell the
    // two apart.
    if (!attr)
        return nullptr;
    if (name_len(attr) < 0)
        return "";
    return reinterpret_cast<const char *>(payload(attr) + 2);
}

int blobmsg_type(const blob_attr *attr)
{
    return attr ? int(blob_id(attr)) : BLOBMSG_TYPE_UNSPEC;
}

size_t blobmsg_hdrlen(const blob_attr *attr)
{
    // A plain attribute, such as a message root, has no name header, so its whole payload counts
    // as data.
    if (!attr || !blob_is_extended(attr))
        return 0;
    long nl = name_len(attr);
    // A malformed header claims the entire payload, leaving a data length of 0, so readers find no
    // value instead of misreading one.
    if (nl < 0)
        return blob_len(attr);
    return blob_pad(size_t(nl) + 3);
}

const void *blobmsg_data(const blob_attr *attr)
{
    if (!attr)
        return nullptr;
    return payload(attr) + blobmsg_hdrlen(attr);
}

size_t blobmsg_data_len(const blob_attr *attr)
{
    if (!attr)
        return 0;
    // Cannot wrap: blobmsg_hdrlen is 0, the whole payload, or a padded size that name_len has
    // checked against the payload.
    return blob_len(attr) - blobmsg_hdrlen(attr);
}

const char *blobmsg_get_string(const blob_attr *attr)
{
    if (!attr)
        return nullptr;
    size_t len = blobmsg_data_len(attr);
    const char *d = static_cast<const char *>(blobmsg_data(attr));
    // The terminator must be the last byte of the value, so the returned pointer can be used as a
    // C string without leaving the element.
    if (len < 1 || d[len - 1] != 0)
        return "";
    return d;
}

// The type is not consulted, only the size. A longer value yields its leading bytes, so a 64-bit 5
// read as 32 bits gives 0.
static uint64_t get_be(const blob_attr *attr, size_t n)
{
    if (!attr || blobmsg_data_len(attr) < n)
        return 0;
    return load_be(static_cast<const unsigned char *>(blobmsg_data(attr)), n);
}

uint8_t blobmsg_get_u8(const blob_attr *attr)
{
    return static_cast<uint8_t>(get_be(attr, 1));
}

bool blobmsg_get_bool(const blob_attr *attr)
{
    return blobmsg_get_u8(attr) != 0;
}

uint16_t blobmsg_get_u16(const blob_attr *attr)
{
    return static_cast<uint16_t>(get_be(attr, 2));
}

uint32_t blobmsg_get_u32(const blob_attr *attr)
{
    return static_cast<uint32_t>(get_be(attr, 4));
}

uint64_t blobmsg_get_u64(const blob_attr *attr)
{
    return get_be(attr, 8);
}

double blobmsg_get_double(const blob_attr *attr)
{
    uint64_t bits = get_be(attr, 8);
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

bool blobmsg_check_attr(const blob_attr *attr, bool name)
{
    return attr && value_ok(attr, name, 0);
}

bool blobmsg_check_attr_shallow(const blob_attr *attr, bool name)
{
    // Skips the members of a container, so they still need a check of their own before use.
    return attr && value_ok(attr, name, 0, false);
}

// Returns the number of members, or -1 if one is invalid or of another type; BLOBMSG_TYPE_UNSPEC
// as type accepts a mix.
int blobmsg_check_array(const blob_attr *attr, int type)
{
    if (!attr)
        return -1;
    // A message root may hold unnamed tables (list replies), so only TABLE elements demand names.
    bool names = blob_is_extended(attr) && blob_id(attr) == BLOBMSG_TYPE_TABLE;
    // An extended element must be a well-formed table or array; a plain attribute is taken as a
    // message root.
    if (blob_is_extended(attr) && (name_len(attr) < 0 || (blob_id(attr) != BLOBMSG_TYPE_TABLE &&
                                                          blob_id(attr) != BLOBMSG_TYPE_ARRAY)))
        return -1;
    int count = 0;
    const blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, attr, rem)
    {
        // Members of an element are one container deep and those of a root at 0, the same counting
        // value_ok uses when it descends.
        if (!value_ok(pos, names, blob_is_extended(attr) ? 1 : 0))
            return -1;
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != type)
            return -1;
        count++;
    }
    return count;
}

// Matches elements to policy entries by name and stores pointers into data. Entries with no
// acceptable element stay null and the result is still 0, so callers must test the slots they
// need.
int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, const void *data,
                  size_t len)
{
    if (!tb || policy_len < 0 || (policy_len > 0 && !policy))
        return -1;
    for (int i = 0; i < policy_len; i++)
        tb[i] = nullptr;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, data, len, rem)
    {
        long nl = name_len(pos);
        // An unnamed or malformed element rejects the whole list, and the slots filled so far are
        // cleared so no partial result remains.
        if (nl <= 0) {
            for (int i = 0; i < policy_len; i++)
                tb[i] = nullptr;
            return -1;
        }
        const char *name = blobmsg_name(pos);
        for (int i = 0; i < policy_len; i++) {
            const char *want = policy[i].name;
            // The scan stops at nl + 1 characters, enough to show that the policy name is longer:
            // "ifname" against "if" gives 3, not 2. Comparing the first characters rejects most
            // entries cheaply.
            if (!want || want[0] != name[0] || strnlen(want, size_t(nl) + 1) != size_t(nl) ||
                std::memcmp(want, name, size_t(nl)) != 0)
                continue;
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != policy[i].type)
                continue;
            // A value that fails its check is skipped like one of the wrong type, leaving an
            // earlier match in place.
            if (!value_ok(pos, true, 0))
                continue;
            // The loop goes on after a match, so several entries may share a name, for example
            // with different types. Of repeated elements the last acceptable one wins.
            tb[i] = const_cast<blob_attr *>(pos);
        }
    }
    return 0;
}

int blobmsg_parse_attr(const blobmsg_policy *policy, int policy_len, blob_attr **tb,
                       const blob_attr *attr)
{
    if (!attr)
        return blobmsg_parse(policy, policy_len, tb, nullptr, 0);
    return blobmsg_parse(policy, policy_len, tb, blobmsg_data(attr), blobmsg_data_len(attr));
}

// Matches by position instead of name: element i is judged by policy[i], whose name is ignored,
// and unnamed elements are accepted.
int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb,
                        const void *data, size_t len)
{
    if (!tb || policy_len < 0 || (policy_len > 0 && !policy))
        return -1;
    for (int i = 0; i < policy_len; i++)
        tb[i] = nullptr;
    int i = 0;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, data, len, rem)
    {
        if (name_len(pos) < 0) {
            for (int k = 0; k < policy_len; k++)
                tb[k] = nullptr;
            return -1;
        }
        if (i >= policy_len)
            break;
        // An element that does not match leaves its slot null but still uses up the position, so
        // later elements keep lining up with their entries.
        if ((policy[i].type == BLOBMSG_TYPE_UNSPEC || blobmsg_type(pos) == policy[i].type) &&
            value_ok(pos, false, 0))
            tb[i] = const_cast<blob_attr *>(pos);
        i++;
    }
    return 0;
}
