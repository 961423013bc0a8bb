// Byte layouts written by the blob and blobmsg builders, compared with hand-written vectors.
#include "blob/blobmsg.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace
{

// Members of the head of a fresh id-0 buffer after `fill` ran, padding included.
std::string members_hex(const std::function<void(blob_buf *)> &fill)
{
    blob_buf b;
    // EXPECT and not ASSERT, because a googletest ASSERT can only return from a void function.
    EXPECT_EQ(0, blob_buf_init(&b, 0));
    fill(&b);
    EXPECT_FALSE(b.failed);
    const blob_attr *h = blob_head(&b);
    // The head's length has to cover the whole buffer, so a member written without updating it
    // shows up here for each vector.
    EXPECT_EQ(b.buf.size(), blob_raw_len(h));
    // blob_data skips the 4 bytes of the head, so expected vectors start at the first member.
    return to_hex(blob_data(h), blob_len(h));
}

TEST(BlobEncoding, WorkedExampleDataAttribute)
{
    // Element "a" takes 4 bytes of head, 4 of name header (length, letter, NUL) and 4 of value, 12
    // in all. Element "b" takes 4 + 4 + 2 = 10 and is padded to 12. With the root's own 4 bytes
    // that gives 28, or 0x1c: a container's length counts the padding of its members.
    blob_buf body;
    blob_buf_init(&body, 0);
    blobmsg_add_u32(&body, "a", 1);
    blobmsg_add_string(&body, "b", "x");
    EXPECT_EQ(norm_hex("00 00 00 1c"), to_hex(blob_head(&body), 4));

    blob_buf msg;
    blob_buf_init(&msg, 0);
    const blob_attr *h = blob_head(&body);
    // The 24 payload bytes of body, without its head, become the payload of an attribute with id
    // 7. Its length is again 24 + 4 = 0x1c, and the root of msg comes to 28 + 4 = 0x20.
    blob_attr *data = blob_put(&msg, 7, blob_data(h), blob_len(h));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(norm_hex("07 00 00 1c"
                       "85 00 00 0c 00 01 61 00 00 00 00 01"
                       "83 00 00 0a 00 01 62 00 78 00 00 00"),
              attr_hex(data));
    EXPECT_EQ(norm_hex("00 00 00 20"), to_hex(blob_head(&msg), 4));
}

// One vector: fill writes into a fresh id-0 buffer, hex is what must follow the root's head,
// trailing padding included, and what names the case when it fails.
struct element_case {
    const char *what;
    std::function<void(blob_buf *)> fill;
    const char *hex;
};

TEST(BlobEncoding, ElementsOfEveryTypeAndNameLength)
{
    // The first byte is 0x80 plus the type, and the next three are the length without trailing
    // padding. The name header holds a 2-byte name length, the name and a NUL, padded to a
    // multiple of 4. A name of 5 needs 2 + 5 + 1 = 8 bytes, while a name of 6 needs 9 and so takes
    // 12, which makes the length of a one-byte value 4 + 12 + 1 = 0x11.
    const element_case cases[] = {
        {"bool true", [](blob_buf *b) { blobmsg_add_u8(b, "k", 1); },
         "87 00 00 09 00 01 6b 00 01 00 00 00"},
        {"int8 5", [](blob_buf *b) { blobmsg_add_u8(b, "k", 5); },
         "87 00 00 09 00 01 6b 00 05 00 00 00"},
        {"int16 -7", [](blob_buf *b) { blobmsg_add_u16(b, "i", uint16_t(-7)); },
         "86 00 00 0a 00 01 69 00 ff f9 00 00"},
        {"int32 -1", [](blob_buf *b) { blobmsg_add_u32(b, "i", 0xffffffffu); },
         "85 00 00 0c 00 01 69 00 ff ff ff ff"},
        {"int64 5e9", [](blob_buf *b) { blobmsg_add_u64(b, "i", 5000000000ull); },
         "84 00 00 10 00 01 69 00 00 00 00 01 2a 05 f2 00"},
        {"double 3.25", [](blob_buf *b) { blobmsg_add_double(b, "d", 3.25); },
         "88 00 00 10 00 01 64 00 40 0a 00 00 00 00 00 00"},
        {"null", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0); },
         "80 00 00 08 00 01 6e 00"},
        {"empty string, empty name", [](blob_buf *b) { blobmsg_add_string(b, "", ""); },
         "83 00 00 09 00 00 00 00 00 00 00 00"},
        {"null name is the empty name", [](blob_buf *b) { blobmsg_add_u8(b, nullptr, 0); },
         "87 00 00 09 00 00 00 00 00 00 00 00"},
        {"name of 2: header 8", [](blob_buf *b) { blobmsg_add_u8(b, "ab", 1); },
         "87 00 00 0d 00 02 61 62 00 00 00 00 01 00 00 00"},
        {"name of 5: header 8", [](blob_buf *b) { blobmsg_add_u8(b, "abcde", 1); },
         "87 00 00 0d 00 05 61 62 63 64 65 00 01 00 00 00"},
        {"name of 6: header 12", [](blob_buf *b) { blobmsg_add_u8(b, "abcdef", 1); },
         "87 00 00 11 00 06 61 62 63 64 65 66 00 00 00 00 01 00 00 00"},
        {"string of 4 needs 3 pad bytes", [](blob_buf *b) { blobmsg_add_string(b, "s", "abcd"); },
         "83 00 00 0d 00 01 73 00 61 62 63 64 00 00 00 00"},
        {"empty table", [](blob_buf *b) { blobmsg_close_table(b, blobmsg_open_table(b, "t")); },
         "82 00 00 08 00 01 74 00"},
        {"empty unnamed array",
         [](blob_buf *b) { blobmsg_close_array(b, blobmsg_open_array(b, nullptr)); },
         "81 00 00 08 00 00 00 00"},
        {"table named data",
         [](blob_buf *b) {
             // The head and the padded name header take 4 + 8 bytes and each member takes 12, so
             // the table is 36 bytes long, 0x24. The last member says 9 for itself, but its 3 pad
             // bytes count in the table.
             size_t t = blobmsg_open_table(b, "data");
             blobmsg_add_u32(b, "a", 1);
             blobmsg_add_u8(b, "k", 1);
             blobmsg_close_table(b, t);
         },
         "82 00 00 24 00 04 64 61 74 61 00 00"
         "85 00 00 0c 00 01 61 00 00 00 00 01"
         "87 00 00 09 00 01 6b 00 01 00 00 00"},
        {"array of int, string, table, empty array",
         [](blob_buf *b) {
             // The sum is 12 for head and name header, 12 for the integer, 12 for "two" with its
             // NUL, 24 for the table and 8 for the empty array: 68, or 0x44. Elements with a null
             // name still carry a 4-byte name header of zeros.
             size_t a = blobmsg_open_array(b, "arr");
             blobmsg_add_u32(b, nullptr, 1);
             blobmsg_add_string(b, nullptr, "two");
             size_t t = blobmsg_open_table(b, nullptr);
             blobmsg_add_u8(b, "ok", 1);
             blobmsg_close_table(b, t);
             blobmsg_close_array(b, blobmsg_open_array(b, nullptr));
             blobmsg_close_array(b, a);
         },
         "81 00 00 44 00 03 61 72 72 00 00 00"
         "85 00 00 0c 00 00 00 00 00 00 00 01"
         "83 00 00 0c 00 00 00 00 74 77 6f 00"
         "82 00 00 18 00 00 00 00"
         " 87 00 00 0d 00 02 6f 6b 00 00 00 00 01 00 00 00"
         "81 00 00 08 00 00 00 00"},
    };
    // Each case gets its own buffer, so one failing does not disturb the next.
    for (const element_case &c : cases)
        EXPECT_EQ(norm_hex(c.hex), members_hex(c.fill)) << c.what;
}

// Plain attributes have neither the 0x80 flag nor a name header, only id, length and payload. The
// length leaves out the attribute's own padding: the string "ab" with its NUL gives 4 + 3 = 7 and
// takes 8 bytes.
TEST(BlobEncoding, PlainAttributesAreBigEndianAndPadded)
{
    std::string hex = members_hex([](blob_buf *b) {
        blob_put_u8(b, 1, 0xab);
        blob_put_u16(b, 2, 0x0102);
        blob_put_u32(b, 3, 0x01020304);
        blob_put_u64(b, 4, 0x0102030405060708ull);
        blob_put_string(b, 5, "ab");
        // The value from blob_nest_start has to go back to blob_nest_end, which settles the
        // length: 4 + 8 = 0x0c here, and just 4 for the empty nest below.
        size_t n = blob_nest_start(b, 6);
        blob_put_u32(b, 3, 7);
        blob_nest_end(b, n);
        blob_nest_end(b, blob_nest_start(b, 8));
    });
    EXPECT_EQ(norm_hex("01 00 00 05 ab 00 00 00"
                       "02 00 00 06 01 02 00 00"
                       "03 00 00 08 01 02 03 04"
                       "04 00 00 0c 01 02 03 04 05 06 07 08"
                       "05 00 00 07 61 62 00 00"
                       "06 00 00 0c 03 00 00 08 00 00 00 07"
                       "08 00 00 04"),
              hex);
}

TEST(BlobEncoding, RawCopyOfAListIsPadded)
{
    // The list is 10 bytes long and ends without padding. The copy must be filled up to 12, or the
    // attribute added after it would not start on a multiple of 4.
    std::vector<unsigned char> list = from_hex("83 00 00 0a 00 01 62 00 78 00");
    std::string hex = members_hex([&](blob_buf *b) {
        ASSERT_EQ(0, blob_put_raw(b, list.data(), list.size()));
        blob_put_u8(b, 1, 2);
    });
    EXPECT_EQ(norm_hex("83 00 00 0a 00 01 62 00 78 00 00 00 01 00 00 05 02 00 00 00"), hex);
}

TEST(BlobEncoding, TableRootedBufferUsesIdTwo)
{
    // Here the root itself is a table, with id 2 and no 0x80 flag, and its length is 4 + 12 =
    // 0x10. Initialising the same buffer again drops the contents and leaves a bare 4-byte head.
    blob_buf b;
    ASSERT_EQ(0, blobmsg_buf_init(&b));
    blobmsg_add_u8(&b, "k", 1);
    EXPECT_EQ(norm_hex("02 00 00 10 87 00 00 09 00 01 6b 00 01 00 00 00"),
              to_hex(b.buf.data(), b.buf.size()));
    blob_buf_init(&b, 0);
    EXPECT_EQ(norm_hex("00 00 00 04"), to_hex(b.buf.data(), b.buf.size()));
}

TEST(BlobBuffer, CookiesSurviveGrowthAndCloseInnerContainers)
{
    // The containers are held as size_t values and not as pointers, so they stay usable while 5000
    // additions make the storage grow and move.
    blob_buf b;
    blob_buf_init(&b, 0);
    size_t outer = blobmsg_open_table(&b, "outer");
    size_t list = blobmsg_open_array(&b, "list");
    for (int i = 0; i < 5000; i++)
        blobmsg_add_u32(&b, nullptr, uint32_t(i));
    size_t inner = blobmsg_open_table(&b, nullptr);
    blobmsg_add_string(&b, "k", "v");
    // inner and list are still open: closing outer ends them too.
    (void)inner;
    (void)list;
    blobmsg_close_table(&b, outer);
    // This must land in the root, beside "outer", which the count of 2 below confirms.
    blobmsg_add_u8(&b, "after", 1);
    ASSERT_FALSE(b.failed);

    const blob_attr *h = blob_head(&b);
    EXPECT_TRUE(blobmsg_check_array(h, BLOBMSG_TYPE_UNSPEC) == 2);
    const blob_attr *o = static_cast<const blob_attr *>(blob_data(h));
    ASSERT_TRUE(blobmsg_check_attr(o, true));
    EXPECT_STREQ("outer", blobmsg_name(o));
    const blob_attr *l = static_cast<const blob_attr *>(blobmsg_data(o));
    EXPECT_STREQ("list", blobmsg_name(l));
    // The 5000 integers and the one table. BLOBMSG_TYPE_UNSPEC lets elements of different types
    // pass the check.
    EXPECT_EQ(5001, blobmsg_check_array(l, BLOBMSG_TYPE_UNSPEC));
    // "list" is the only member of "outer", so its padded length must fill the data of "outer"
    // exactly.
    EXPECT_EQ(blob_pad_len(l), blobmsg_data_len(o));
    const blob_attr *after = blob_next(o);
    EXPECT_STREQ("after", blobmsg_name(after));
}

TEST(BlobBuffer, CopiesFromItsOwnStorage)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "name", std::string(100, 'x').c_str());
    // Copying the first element makes the buffer grow while the source lies inside it.
    for (int i = 0; i < 8; i++) {
        // Fetched anew on each pass, because the copy made before may have moved the storage and
        // left the old pointer dangling.
        const blob_attr *first = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
        ASSERT_EQ(0, blobmsg_add_blob(&b, first));
    }
    const blob_attr *pos;
    size_t rem;
    int n = 0;
    blobmsg_for_each_attr(pos, blob_head(&b), rem)
    {
        EXPECT_STREQ("name", blobmsg_name(pos));
        EXPECT_EQ(std::string(100, 'x'), blobmsg_get_string(pos));
        n++;
    }
    // The original and its 8 copies.
    EXPECT_EQ(9, n);

    const blob_attr *first = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
    // The same again for a plain attribute whose payload lies in the buffer, this time with the
    // element's padding included.
    ASSERT_NE(nullptr, blob_put(&b, 9, first, blob_pad_len(first)));
}

TEST(BlobBuffer, RefusesWhatCannotBeEncoded)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_u8(&b, "keep", 1);
    // A snapshot of the bytes, since a refused write must leave nothing behind, not even a changed
    // length in the head.
    blob_bytes before = b.buf;

    // A name of 65536 bytes is one more than the 16-bit name length can hold. Type 9 is one past
    // double, the last type, and id 128 would run into the bit that marks blobmsg elements.
    EXPECT_EQ(-1, blobmsg_add_u8(&b, std::string(65536, 'n').c_str(), 1));
    EXPECT_EQ(-1, blobmsg_add_field(&b, 9, "t", nullptr, 0));
    EXPECT_EQ(nullptr, blob_put_u8(&b, 128, 1));
    EXPECT_EQ(0u, blob_nest_start(&b, -1));
    EXPECT_EQ(before, b.buf);
    // A bad argument is refused without marking the buffer as failed; running out of room, below,
    // does mark it.
    EXPECT_FALSE(b.failed);

    // The 24-bit length field bounds the whole buffer.
    std::vector<unsigned char> big(BLOB_ATTR_MAX_LEN, 'x');
    EXPECT_EQ(nullptr, blob_put(&b, 1, big.data(), big.size()));
    // With 8 bytes of head and name header this element would stay 8 below the limit by itself.
    // The buffer already holds 20 bytes, 4 for the root and 16 for "keep", and that takes the
    // total 12 over.
    EXPECT_EQ(-1, blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, "s", big.data(), big.size() - 16));
    EXPECT_TRUE(b.failed);
    EXPECT_EQ(before, b.buf);
    // The largest attribute that still fits is accepted.
    size_t room = BLOB_ATTR_MAX_LEN - b.buf.size() - 4;
    // Rounded down to a multiple of 4, so that padding cannot push the attribute over the limit.
    // The failed flag set above does not keep this write out.
    room &= ~size_t(3);
    EXPECT_NE(nullptr, blob_put(&b, 1, big.data(), room));
    EXPECT_EQ(b.buf.size(), blob_raw_len(blob_head(&b)));

    // Writing into no buffer at all, or one that was never initialised, does nothing.
    EXPECT_EQ(nullptr, blob_put(nullptr, 1, "x", 1));
    EXPECT_EQ(nullptr, blob_put_string(nullptr, 1, "x"));
    EXPECT_EQ(nullptr, blob_put_u32(nullptr, 1, 7));
    EXPECT_EQ(-1, blob_put_raw(nullptr, "abcd", 4));
    EXPECT_EQ(0u, blob_nest_start(nullptr, 1));
    EXPECT_EQ(-1, blobmsg_add_string(nullptr, "k", "v"));
    blob_buf none;
    EXPECT_EQ(-1, blobmsg_add_u8(&none, "k", 1));
    EXPECT_EQ(0u, blobmsg_open_table(&none, "t"));
    // Zero is what a failed open returns, so handing it on to the close must leave the buffer
    // empty.
    blobmsg_close_table(&none, 0);
    EXPECT_EQ(nullptr, blob_head(&none));
    EXPECT_TRUE(none.buf.empty());
}

} // namespace
