// Reading blob and blobmsg data: id and policy lookups, accessors, and malformed input.
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(BlobParse, PlainAttributesByIdWithTypeChecks)
{
    // The enum values are the attribute ids themselves: the parse uses the id to index both the
    // info table and tb. A_STR is 0 and matches the leading 00 in the vectors, and id 07 equals
    // A_MAX, the first one past the table.
    enum { A_STR, A_U8, A_U16, A_U32, A_U64, A_DBL, A_BIN, A_MAX };
    const blob_attr_info info[A_MAX] = {
        {BLOB_ATTR_STRING}, {BLOB_ATTR_INT8},   {BLOB_ATTR_INT16},  {BLOB_ATTR_INT32},
        {BLOB_ATTR_INT64},  {BLOB_ATTR_DOUBLE}, {BLOB_ATTR_BINARY},
    };
    struct tcase {
        const char *what;
        const char *hex;
        int id;          // id expected in tb, or -1 when every slot stays empty
        const char *hit; // hex of the payload that must be found
    };
    // Integers must have exactly their own size, a double needs at least 8 bytes, and a string
    // must end in a NUL. So "ab" with its NUL passes at length 7, while "abc" without one fails at
    // the same length.
    const tcase cases[] = {
        {"string", "00 00 00 07 61 62 00 00", A_STR, "61 62 00"},
        {"string without NUL", "00 00 00 07 61 62 63 00", -1, nullptr},
        {"empty payload is not a string", "00 00 00 04", -1, nullptr},
        {"u8", "01 00 00 05 07 00 00 00", A_U8, "07"},
        {"u8 of two bytes", "01 00 00 06 07 08 00 00", -1, nullptr},
        {"u16", "02 00 00 06 01 02 00 00", A_U16, "01 02"},
        {"u32", "03 00 00 08 01 02 03 04", A_U32, "01 02 03 04"},
        {"u32 of three bytes", "03 00 00 07 01 02 03 00", -1, nullptr},
        {"u64", "04 00 00 0c 01 02 03 04 05 06 07 08", A_U64, "01 02 03 04 05 06 07 08"},
        {"double may be longer", "05 00 00 10 01 02 03 04 05 06 07 08 09 0a 0b 0c", A_DBL,
         "01 02 03 04 05 06 07 08 09 0a 0b 0c"},
        {"double too short", "05 00 00 0b 01 02 03 04 05 06 07 00", -1, nullptr},
        {"binary unchecked", "06 00 00 05 ff 00 00 00", A_BIN, "ff"},
        {"id past the table", "07 00 00 08 01 02 03 04", -1, nullptr},
        {"last of two wins", "03 00 00 08 00 00 00 01 03 00 00 08 00 00 00 02", A_U32,
         "00 00 00 02"},
        {"a failing duplicate leaves the good one",
         "03 00 00 08 00 00 00 01 03 00 00 05 09 00 00 00", A_U32, "00 00 00 01"},
    };
    for (const tcase &c : cases) {
        exact_bytes in(from_hex(c.hex));
        // The slots are left uninitialised on purpose of the check below: the parse itself has to
        // null those it does not fill.
        blob_attr *tb[A_MAX];
        // The input is a bare run of attributes with no root header around it, so it goes to
        // blob_parse and not to blob_parse_attr.
        int n = blob_parse(in.data(), in.n, tb, info, A_MAX);
        for (int i = 0; i < A_MAX; i++) {
            if (i == c.id) {
                ASSERT_NE(nullptr, tb[i]) << c.what;
                EXPECT_EQ(norm_hex(c.hit), to_hex(blob_data(tb[i]), blob_len(tb[i]))) << c.what;
            } else {
                EXPECT_EQ(nullptr, tb[i]) << c.what << " slot " << i;
            }
        }
        // The result counts filled slots, not attributes seen. Two valid attributes with id 3
        // share one slot and give 1.
        EXPECT_EQ(c.id < 0 ? 0 : 1, n) << c.what;
    }
}

// The getters look at the payload and not at the id. They read from its front, so asking an 8-byte
// value for 32 bits gives the first four bytes, 0x01020304, and not the low half of the number.
TEST(BlobParse, GettersReadBigEndianAndStayInsideShortPayloads)
{
    exact_bytes in(from_hex("04 00 00 0c 01 02 03 04 05 06 07 08"));
    const blob_attr *a = blob_attr_from_buffer(in.data(), in.n);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0x0102030405060708ull, blob_get_u64(a));
    EXPECT_EQ(0x01020304u, blob_get_u32(a));
    EXPECT_EQ(0x0102u, blob_get_u16(a));
    EXPECT_EQ(0x01u, blob_get_u8(a));
    // The payload does not end in a NUL, so the getter returns an empty string instead of a
    // pointer that would be read too far.
    EXPECT_STREQ("", blob_get_string(a));

    exact_bytes shorter(from_hex("04 00 00 06 01 02"));
    a = blob_attr_from_buffer(shorter.data(), shorter.n);
    ASSERT_NE(nullptr, a);
    // With two payload bytes the wider getters return 0 and do not build a value from the part
    // that is there. The 16-bit one has just enough.
    EXPECT_EQ(0u, blob_get_u64(a));
    EXPECT_EQ(0u, blob_get_u32(a));
    EXPECT_EQ(0x0102u, blob_get_u16(a));
    // A null attribute gives a null pointer, unlike an unterminated payload, which gives "".
    EXPECT_EQ(nullptr, blob_get_string(nullptr));
}

// The order must match the policy table below, because the parse puts the match for policy entry i
// into slot i. BLOBMSG_TYPE_UNSPEC in an entry accepts a value of whatever type.
enum { P_NAME, P_COUNT, P_ANY, P_LIST, P_MAX };
const blobmsg_policy policy[P_MAX] = {
    {"name", BLOBMSG_TYPE_STRING},
    {"count", BLOBMSG_TYPE_INT32},
    {"any", BLOBMSG_TYPE_UNSPEC},
    {"list", BLOBMSG_TYPE_ARRAY},
};

// The slots in tb point into the storage of b, so the two are kept together. The slots hold good
// as long as b lives and nothing more is written to it.
struct parsed {
    int rc;
    blob_attr *tb[P_MAX];
    blob_buf b;
};

// Returns void because ASSERT_TRUE leaves its function with a plain return. The JSON goes through
// the builder first, so the parse sees the same layout as a real message.
void parse_json(parsed *p, const char *json)
{
    blob_buf_init(&p->b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&p->b, json)) << json;
    p->rc = blobmsg_parse_attr(policy, P_MAX, p->tb, blob_head(&p->b));
}

TEST(BlobmsgParse, FindsMembersByNameAndTreatsWrongTypesAsMissing)
{
    parsed p;
    // Member "x" has no policy entry and is skipped without an error. The members come in another
    // order than the policy, which must not matter.
    parse_json(&p, R"({"x":1,"count":7,"name":"pc","any":[1],"list":[1,2]})");
    ASSERT_EQ(0, p.rc);
    EXPECT_STREQ("pc", blobmsg_get_string(p.tb[P_NAME]));
    EXPECT_EQ(7u, blobmsg_get_u32(p.tb[P_COUNT]));
    EXPECT_EQ(BLOBMSG_TYPE_ARRAY, blobmsg_type(p.tb[P_ANY]));
    EXPECT_EQ(2, blobmsg_check_array(p.tb[P_LIST], BLOBMSG_TYPE_INT32));

    parsed q;
    // Here "name", "count" and "list" have the wrong type. Each leaves its slot null, yet the
    // return code stays 0, so a caller has to check the slots and not just the code. A JSON null
    // is an element of type UNSPEC, so "any" is found.
    parse_json(&q, R"({"name":5,"count":"7","list":{"a":1},"any":null})");
    ASSERT_EQ(0, q.rc);
    EXPECT_EQ(nullptr, q.tb[P_NAME]);
    EXPECT_EQ(nullptr, q.tb[P_COUNT]);
    EXPECT_EQ(nullptr, q.tb[P_LIST]);
    EXPECT_EQ(BLOBMSG_TYPE_UNSPEC, blobmsg_type(q.tb[P_ANY]));

    // A big integer arrives as INT64, which is not what an INT32 field accepts.
    parsed r;
    // The number is 2 to the power 32, too large for 32 bits.
    parse_json(&r, R"({"count":4294967296})");
    EXPECT_EQ(nullptr, r.tb[P_COUNT]);

    parsed empty;
    parse_json(&empty, "{}");
    EXPECT_EQ(0, empty.rc);
    for (blob_attr *a : empty.tb)
        EXPECT_EQ(nullptr, a);
}

TEST(BlobmsgParse, LastValidDuplicateWinsAndPositionalArrays)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "count", 1);
    blobmsg_add_u32(&b, "count", 2);
    // The last "count" has the wrong type and must not displace the good one before it, so the
    // result is 2.
    blobmsg_add_string(&b, "count", "not a number");
    blob_attr *tb[P_MAX];
    ASSERT_EQ(0, blobmsg_parse_attr(policy, P_MAX, tb, blob_head(&b)));
    EXPECT_EQ(2u, blobmsg_get_u32(tb[P_COUNT]));

    blob_buf_init(&b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"l":["a",2,3]})"));
    const blob_attr *l = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
    // In a positional parse, entry i describes array element i and names play no part, so they are
    // null.
    const blobmsg_policy pos[3] = {{nullptr, BLOBMSG_TYPE_STRING},
                                   {nullptr, BLOBMSG_TYPE_STRING},
                                   {nullptr, BLOBMSG_TYPE_INT32}};
    blob_attr *at[3];
    ASSERT_EQ(0, blobmsg_parse_array(pos, 3, at, blobmsg_data(l), blobmsg_data_len(l)));
    EXPECT_STREQ("a", blobmsg_get_string(at[0]));
    // Element 2 is a number where a string is wanted. It leaves its slot empty but still uses up
    // its position, so the 3 is matched with the third entry.
    EXPECT_EQ(nullptr, at[1]);
    EXPECT_EQ(3u, blobmsg_get_u32(at[2]));
}

// Malformed input, each given in a block of exactly its size.  `from_buffer` says whether the
// outer attribute is accepted; `members` is what the policy parse of its payload returns;
// `text` the compact rendering of it as a list (nullptr: no text).
struct bad_case {
    const char *what;
    const char *hex;
    bool from_buffer;
    int parse_rc;
    const char *text;
};

TEST(BlobMalformed, FailsCleanlyWithoutReadingPastTheInput)
{
    // The return code tells three kinds of damage apart. A child whose length does not fit ends
    // the walk, with 0. A bad name part, a missing name or a plain attribute gives -1. An unknown
    // type or a value of the wrong size is skipped, again with 0. For example, a name length of
    // 0x10 in an element of 8 bytes gives -1.
    const bad_case cases[] = {
        {"shorter than a header", "00 00", false, 0, nullptr},
        {"length below the header size", "00 00 00 02", false, 0, nullptr},
        {"zero length", "00 00 00 00 00 00 00 00", false, 0, nullptr},
        {"length past the buffer", "00 00 00 20 83 00 00 0a 00 01 62 00", false, 0, nullptr},
        {"child length past its parent", "00 00 00 0c 85 00 00 0c 00 01 61 00", true, 0, "{}"},
        {"child shorter than a header", "00 00 00 0c 85 00 00 02 00 01 61 00", true, 0, "{}"},
        {"child of zero length", "00 00 00 0c 00 00 00 00 00 00 00 00", true, 0, "{}"},
        // The last child is not padded inside its parent, so its padded length does not fit.
        {"unpadded last child", "00 00 00 0e 83 00 00 0a 00 01 62 00 78 00", true, 0, "{}"},
        {"name length past the element", "00 00 00 0c 83 00 00 08 00 10 61 00", true, -1, "{}"},
        {"name without NUL", "00 00 00 10 83 00 00 0c 00 01 61 62 78 00 00 00", true, -1, "{}"},
        {"element without room for the name length", "00 00 00 0c 83 00 00 05 00 00 00 00", true,
         -1, "{}"},
        {"unnamed table member", "00 00 00 10 85 00 00 0c 00 00 00 00 00 00 00 01", true, -1,
         "{1}"},
        {"plain attribute among elements", "00 00 00 0c 05 00 00 08 00 00 00 01", true, -1, "{}"},
        {"type id past DOUBLE", "00 00 00 0c 89 00 00 08 00 01 61 00", true, 0, "{}"},
        {"string without NUL", "00 00 00 10 83 00 00 0b 00 01 61 00 78 79 7a 00", true, 0, "{}"},
        {"int32 of two bytes", "00 00 00 10 85 00 00 0a 00 01 61 00 00 01 00 00", true, 0, "{}"},
        {"broken element between good ones: its comma stays",
         "00 00 00 28 85 00 00 0c 00 01 61 00 00 00 00 01"
         "85 00 00 0a 00 01 62 00 00 01 00 00 85 00 00 0c 00 01 63 00 00 00 00 02",
         true, 0, R"({"a":1,,"c":2})"},
        {"broken first element",
         "00 00 00 18 89 00 00 08 00 01 61 00 87 00 00 09 00 01 62 00 01 00 00 00", true, 0,
         R"({,"b":true})"},
        {"table whose member runs past it",
         "00 00 00 1c 82 00 00 14 00 01 74 00 85 00 00 20 00 01 61 00 00 00 00 01 00 00 00 00",
         true, 0, R"({"t":{}})"},
    };
    enum { F_A, F_T, F_MAX };
    // Entry "a" takes values of all types, so a case that fails on it does so for its structure
    // and not for a type mismatch.
    const blobmsg_policy pol[F_MAX] = {{"a", BLOBMSG_TYPE_UNSPEC}, {"t", BLOBMSG_TYPE_TABLE}};
    for (const bad_case &c : cases) {
        exact_bytes in(from_hex(c.hex));
        const blob_attr *a = blob_attr_from_buffer(in.data(), in.n);
        EXPECT_EQ(c.from_buffer, a != nullptr) << c.what;
        blob_attr *tb[F_MAX];
        if (!a) {
            // A raw payload view of what is there must also be safe.
            size_t len = in.n > 4 ? in.n - 4 : 0;
            // The outer header is stepped over when more than 4 bytes are there; otherwise the
            // view is empty. For the 8 zero bytes this leaves a child of length 0, at which the
            // walk must stop instead of turning in place.
            EXPECT_EQ(0, blobmsg_parse(pol, F_MAX, tb, in.data() + (in.n > 4 ? 4 : 0), len))
                << c.what;
            continue;
        }
        EXPECT_EQ(c.parse_rc, blobmsg_parse_attr(pol, F_MAX, tb, a)) << c.what;
        blob_attr *plain[8];
        // Without an info table no types are checked, so ids below 8 fill their slots whatever
        // they hold. The result is a count, so it must not be negative.
        EXPECT_LE(0, blob_parse_attr(a, plain, nullptr, 8)) << c.what;
        std::optional<std::string> text = blobmsg_format_json(a, true);
        // Broken children do not make the rendering fail: it leaves them out and still returns
        // text.
        ASSERT_TRUE(text.has_value()) << c.what;
        EXPECT_EQ(c.text, *text) << c.what;
        // Accessors on every child that is iterated stay inside it.
        const blob_attr *pos;
        size_t rem;
        // The walk stops at the first child that does not fit, so the accessors see children with
        // sound lengths whose names and values may still be broken.
        blob_for_each_attr(pos, a, rem)
        {
            (void)blobmsg_name(pos);
            (void)blobmsg_get_string(pos);
            (void)blobmsg_get_u64(pos);
            (void)blobmsg_check_attr(pos, true);
            (void)blobmsg_format_json_indent(pos, false, 0);
        }
    }
}

TEST(BlobMalformed, MisalignedInputIsReadBytewise)
{
    // The extra leading byte moves the attribute to an odd offset, so lengths and values have to
    // be put together from single bytes.
    std::vector<unsigned char> v = from_hex("00 85 00 00 0c 00 01 61 00 ff ff ff fe");
    exact_bytes in(v);
    const blob_attr *a = blob_attr_from_buffer(in.data() + 1, in.n - 1);
    ASSERT_NE(nullptr, a);
    ASSERT_TRUE(blobmsg_check_attr(a, true));
    EXPECT_EQ(0xfffffffeu, blobmsg_get_u32(a));
    // The same four bytes print as -2, because the text form treats INT32 as signed.
    EXPECT_EQ(R"("a":-2)", blobmsg_format_json(a, false).value_or("?"));
}

// n nested unnamed arrays around one INT32, as raw bytes.
std::vector<unsigned char> nested_arrays(int n)
{
    std::vector<unsigned char> v;
    for (int i = 0; i < n; i++) {
        // The outermost array comes first, and its length can be computed up front: 12 for the
        // leaf plus 8 for each array from this one inwards. With n = 2 the lengths are 28, 20 and
        // 12.
        size_t len = 12 + 8 * size_t(n - i);
        // Type array with the name bit, a 24-bit length, a name length of 0, the NUL and one pad
        // byte.
        const unsigned char hdr[8] = {
            0x81, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 0};
        v.insert(v.end(), hdr, hdr + 8);
    }
    std::vector<unsigned char> leaf = from_hex("85 00 00 0c 00 00 00 00 00 00 00 01");
    v.insert(v.end(), leaf.begin(), leaf.end());
    return v;
}

TEST(BlobMalformed, DeepNestingIsRefusedAtTheLimit)
{
    // Both sides of the limit are tried, and then a depth at which one stack frame per level could
    // exhaust the stack if the descent were not cut off.
    for (int depth : {1, BLOBMSG_MAX_DEPTH, BLOBMSG_MAX_DEPTH + 1, 200000}) {
        exact_bytes in(nested_arrays(depth));
        // Taking the attribute from the buffer checks its own length and not its contents, so it
        // succeeds at all four depths. The refusal comes from the check and the two formatters.
        const blob_attr *a = blob_attr_from_buffer(in.data(), in.n);
        ASSERT_NE(nullptr, a);
        bool ok = depth <= BLOBMSG_MAX_DEPTH;
        EXPECT_EQ(ok, blobmsg_check_attr(a, false)) << depth;
        EXPECT_EQ(ok, blobmsg_format_json(a, false).has_value()) << depth;
        EXPECT_EQ(ok, blobmsg_format_json_indent(a, true, 0).has_value()) << depth;
    }
    // The vector is a temporary that lives to the end of the full expression, long enough for the
    // formatter to read it. Two headers of 8 and a leaf of 12 make the 28 bytes.
    EXPECT_EQ("[[1]]",
              blobmsg_format_json(blob_attr_from_buffer(nested_arrays(2).data(), 28), false)
                  .value_or("?"));

    // The same depth as a table member, looked up by policy: too deep counts as missing.
    blob_buf b;
    blob_buf_init(&b, 0);
    std::vector<unsigned char> deep = nested_arrays(BLOBMSG_MAX_DEPTH + 1);
    // The payload of the outermost array is put under a new header named "list", so the nesting is
    // as deep as before.
    blobmsg_add_field(&b, BLOBMSG_TYPE_ARRAY, "list",
                      blobmsg_data(reinterpret_cast<const blob_attr *>(deep.data())),
                      blobmsg_data_len(reinterpret_cast<const blob_attr *>(deep.data())));
    blob_attr *tb[P_MAX];
    // The return code stays 0, as it does for a member of the wrong type.
    EXPECT_EQ(0, blobmsg_parse_attr(policy, P_MAX, tb, blob_head(&b)));
    EXPECT_EQ(nullptr, tb[P_LIST]);
}

} // namespace
