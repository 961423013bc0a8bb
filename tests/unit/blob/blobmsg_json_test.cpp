// JSON text into blobmsg and back: type choices, both text layouts and their quirks, files.
#include "blob/blobmsg_json.h"
#include "common/protocol_samples.h"
#include "common/temp_root.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

namespace
{

std::string compact(const blob_buf &b)
{
    // The marker stands in when the formatter gives no text. It is not JSON, so it cannot match an
    // expected text by accident.
    return blobmsg_format_json(blob_head(&b), true).value_or("<no text>");
}

std::string indented(const blob_buf &b, int indent = 0)
{
    return blobmsg_format_json_indent(blob_head(&b), true, indent).value_or("<no text>");
}

// Types of the root's members, one letter each: n a t s L i h b d.
std::string member_types(const blob_buf &b)
{
    // Indexed by the type number, from 0 for null to 8 for double, so the order of the letters
    // must follow the type values.
    static const char letters[] = "nats"
                                  "Lihbd";
    std::string out;
    const blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, blob_head(&b), rem) out += letters[blobmsg_type(pos)];
    return out;
}

TEST(JsonToBlobmsg, TypeChoices)
{
    // types is checked with member_types, and text with the compact layout.
    struct tcase {
        const char *json;
        const char *types;
        const char *text;
        bool exact = true; // the compact text reads back into the same bytes
    };
    const tcase cases[] = {
        {R"({"a":1,"b":-2147483648,"c":2147483648,"f":1.5,"h":true,"j":null,"k":"x\"y\\z\/w","o":{}})",
         "iiLdbnst",
         R"({"a":1,"b":-2147483648,"c":2147483648,"f":1.500000,"h":true,"j":null,"k":"x\"y\\z/w","o":{}})"},
        {R"({"x":2147483647,"y":-2147483649,"z":9223372036854775807,"w":-9223372036854775808})",
         "iLLL",
         R"({"x":2147483647,"y":-2147483649,"z":9223372036854775807,"w":-9223372036854775808})"},
        {R"({"a":1.0,"b":1e2,"c":-0.0,"d":1e-7,"e":false})", "ddddb",
         R"({"a":1.000000,"b":100.000000,"c":-0.000000,"d":0.000000,"e":false})", false},
        {R"({"a":1,"b":2,"a":3})", "ii", R"({"a":3,"b":2})"},
        {R"({"s":"x\u0000y","l":[1,"two",{"ok":true},[]]})", "sa",
         R"({"s":"x","l":[1,"two",{"ok":true},[]]})"},
        {" \n{\"u\":\"caf\xc3\xa9\"}\n ", "s", "{\"u\":\"caf\xc3\xa9\"}"},
        {"{}", "", "{}"},
    };
    for (const tcase &c : cases) {
        blob_buf b;
        blob_buf_init(&b, 0);
        ASSERT_TRUE(blobmsg_add_json_from_string(&b, c.json)) << c.json;
        EXPECT_EQ(c.types, member_types(b)) << c.json;
        EXPECT_EQ(c.text, compact(b)) << c.json;

        // Doubles are printed with six decimals, so 1e-7 comes out as 0.000000 and cannot give the
        // same bytes again.
        if (!c.exact)
            continue;
        // Both layouts read back into the same bytes: other programs re-parse either text.
        for (const std::string &text : {compact(b), indented(b), indented(b, 3)}) {
            blob_buf again;
            blob_buf_init(&again, 0);
            ASSERT_TRUE(blobmsg_add_json_from_string(&again, text.c_str())) << text;
            EXPECT_EQ(b.buf, again.buf) << text;
        }
    }
}

// Compares whole buffers with fixed bytes, so a JSON integer must take the same form as
// blobmsg_add_u32 gives, and true the same as blobmsg_add_u8 with 1.
TEST(JsonToBlobmsg, SameBytesAsTheBuilders)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"a":1,"b":"x"})"));
    EXPECT_EQ(norm_hex("00 00 00 1c 85 00 00 0c 00 01 61 00 00 00 00 01"
                       "83 00 00 0a 00 01 62 00 78 00 00 00"),
              to_hex(b.buf.data(), b.buf.size()));
    blob_buf_init(&b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"k":true})"));
    // The offset of 4 skips the root's head and leaves the single element.
    EXPECT_EQ(norm_hex("87 00 00 09 00 01 6b 00 01 00 00 00"),
              to_hex(b.buf.data() + 4, b.buf.size() - 4));
}

TEST(JsonToBlobmsg, RejectsBadInputAndLeavesTheBufferAsItWas)
{
    // In an empty buffer, arrays nested exactly BLOBMSG_MAX_DEPTH deep are the deepest accepted,
    // and one more level is refused.
    std::string deep_ok =
        "{\"d\":" + std::string(BLOBMSG_MAX_DEPTH, '[') + std::string(BLOBMSG_MAX_DEPTH, ']') + "}";
    std::string deep_bad = "{\"d\":" + std::string(BLOBMSG_MAX_DEPTH + 1, '[') +
                           std::string(BLOBMSG_MAX_DEPTH + 1, ']') + "}";
    // So deep that code which followed the nesting to the bottom by recursion could run out of
    // stack.
    std::string very_deep = "{\"d\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The root must be one object with nothing after it. Strings and keys must be valid UTF-8:
    // \xc3 alone is a cut sequence and \xc0\xaf an overlong one. Integers may not leave the signed
    // 64-bit range, where 9223372036854775808 is one too many, nor doubles theirs, which 1e400
    // does. Both checks hold inside nested arrays too.
    const std::string bad[] = {
        "[1]",
        "\"s\"",
        "1",
        "null",
        "",
        "{",
        "{\"a\":1",
        "{\"a\":1}x",
        "{\"a\":1}{}",
        "{\"a\":0x10}",
        "{\"a\":\"\xff\xfe\"}",
        "{\"a\":\"\xc3\"}",
        "{\"\xc0\xaf\":1}",
        "{\"a\":12345678901234567890}",
        "{\"a\":9223372036854775808}",
        "{\"a\":-9223372036854775809}",
        "{\"a\":[1,123456789012345678901234567890]}",
        "{\"a\":1e400}",
        "{\"a\":-1e400}",
        "{\"a\":NaN}",
        "{\"a\":Infinity}",
        deep_bad,
        very_deep,
    };
    blob_buf b;
    blob_buf_init(&b, 0);
    // The texts are added inside an open table that already has a member, so a refusal has to
    // restore the state in the middle of a container. In the text with
    // [1,123456789012345678901234567890] the fault comes only after a good element.
    size_t t = blobmsg_open_table(&b, "keep");
    blobmsg_add_u32(&b, "x", 1);
    blob_bytes before = b.buf;
    for (const std::string &text : bad) {
        // Exactly sized so that a read past the text is caught.
        exact_bytes in(std::vector<unsigned char>(text.begin(), text.end()));
        // This variant takes a length, and the text it is given has no NUL at its end.
        EXPECT_FALSE(
            blobmsg_add_json_from_buffer(&b, reinterpret_cast<const char *>(in.data()), in.n))
            << text.substr(0, 60);
        EXPECT_EQ(before, b.buf) << text.substr(0, 60);
    }
    EXPECT_FALSE(blobmsg_add_json_from_string(&b, nullptr));
    EXPECT_FALSE(blobmsg_add_object(&b, nullptr));

    // Strings that merely look like big numbers are fine.
    EXPECT_TRUE(blobmsg_add_json_from_string(&b, R"({"s":"12345678901234567890","e":"\"1e400"})"));
    // Nesting counts from the top of the buffer: the open table takes one level.
    EXPECT_FALSE(blobmsg_add_json_from_string(&b, deep_ok.c_str()));
    // The table can still be closed properly after all the refusals, and it holds only "x" and the
    // two accepted strings.
    blobmsg_close_table(&b, t);
    EXPECT_EQ(R"({"keep":{"x":1,"s":"12345678901234567890","e":"\"1e400"}})", compact(b));
    blob_buf_init(&b, 0);
    // The text refused above now fits, because no open table takes up a level.
    EXPECT_TRUE(blobmsg_add_json_from_string(&b, deep_ok.c_str()));
    // The formatter must manage the same depth as the parser.
    EXPECT_NE("<no text>", compact(b));
}

TEST(JsonToBlobmsg, ObjectsAndFiles)
{
    // json_object_object_add hands the values over to obj, so json_ref has only the outer object
    // to release.
    json_ref obj(json_object_new_object());
    json_object_object_add(obj.get(), "n", json_object_new_int(5));
    // The largest unsigned 64-bit value does not fit a signed one, so the whole object is refused.
    // "n" was fine and comes first, yet it must not stay behind, hence the "{}" below.
    json_object_object_add(obj.get(), "big", json_object_new_uint64(18446744073709551615ull));
    blob_buf b;
    blob_buf_init(&b, 0);
    EXPECT_FALSE(blobmsg_add_object(&b, obj.get()));
    EXPECT_EQ("{}", compact(b));
    json_object_object_del(obj.get(), "big");
    // blobmsg_add_object puts the members straight into the root, while blobmsg_add_json_element
    // wraps them in a table with the given name.
    EXPECT_TRUE(blobmsg_add_object(&b, obj.get()));
    EXPECT_TRUE(blobmsg_add_json_element(&b, "again", obj.get()));
    EXPECT_EQ(R"({"n":5,"again":{"n":5}})", compact(b));
    json_ref arr(json_object_new_array());
    // The root of a blobmsg takes named members, so an array is refused as an object.
    EXPECT_FALSE(blobmsg_add_object(&b, arr.get()));

    temp_root dir(temp_root::no_env);
    dir.write("/work_mode", "{\n\t\"level\": 2,\n\t\"mode\": \"RE\"\n}\n");
    dir.write("/broken", "{\"level\": ");
    std::string good = dir.path("/work_mode"), bad = dir.path("/broken");

    blob_buf_init(&b, 0);
    EXPECT_TRUE(blobmsg_add_json_from_file(&b, good.c_str()));
    EXPECT_EQ(R"({"level":2,"mode":"RE"})", compact(b));
    // A text cut short, a missing file and a directory all return false, and what the good file
    // put into the buffer stays.
    EXPECT_FALSE(blobmsg_add_json_from_file(&b, bad.c_str()));
    EXPECT_FALSE(blobmsg_add_json_from_file(&b, dir.path("/missing").c_str()));
    EXPECT_FALSE(blobmsg_add_json_from_file(&b, dir.dir().c_str()));
    EXPECT_EQ(R"({"level":2,"mode":"RE"})", compact(b));
}

// The reply of a method that returns one of everything, built with the builders.
void fill_fixed_reply(blob_buf *b)
{
    // Initialises the buffer itself, so callers pass one that is merely declared.
    blob_buf_init(b, 0);
    // Covers quote, backslash, tab, newline, a control byte, slash and UTF-8. The space after \x01
    // ends the hex escape, which would otherwise swallow any hex digits that follow.
    blobmsg_add_string(b, "s", "say \"hi\"\\ tab\there\nnl\x01 / caf\xc3\xa9");
    // The builders take unsigned values, so negative numbers go in as two's complement; -7 as 16
    // bits is 0xfff9.
    blobmsg_add_u32(b, "i32", uint32_t(-42));
    blobmsg_add_u64(b, "i64", 5000000000ull);
    blobmsg_add_u16(b, "i16", uint16_t(-7));
    blobmsg_add_u8(b, "b1", 1);
    blobmsg_add_u8(b, "b0", 0);
    // A value other than 0 and 1 in the type that also carries booleans.
    blobmsg_add_u8(b, "b5", 5);
    blobmsg_add_double(b, "d", 3.25);
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
    size_t tbl = blobmsg_open_table(b, "tbl");
    blobmsg_add_string(b, "k", "v");
    size_t inner = blobmsg_open_table(b, "inner");
    blobmsg_add_u32(b, "x", 1);
    blobmsg_close_table(b, inner);
    blobmsg_close_table(b, blobmsg_open_table(b, "empty"));
    blobmsg_close_table(b, tbl);
    size_t arr = blobmsg_open_array(b, "arr");
    blobmsg_add_u32(b, nullptr, 1);
    blobmsg_add_string(b, nullptr, "two");
    // Containers are closed from the inside out: this table first, then the empty array in one
    // step, then "arr".
    size_t ok = blobmsg_open_table(b, nullptr);
    blobmsg_add_u8(b, "ok", 1);
    blobmsg_close_table(b, ok);
    blobmsg_close_array(b, blobmsg_open_array(b, nullptr));
    blobmsg_close_array(b, arr);
}

TEST(BlobmsgToJson, FixedReplyInBothLayouts)
{
    blob_buf b;
    fill_fixed_reply(&b);
    EXPECT_EQ(kFixedReplyIndented, indented(b));
    EXPECT_EQ(kFixedReplyCompact, compact(b));
}

TEST(BlobmsgToJson, EchoedRequestsInTheIndentedLayout)
{
    // 4294967296 is one past the 32-bit range, so "rx" travels as an int64 and must be printed in
    // full.
    blob_buf b;
    blob_buf_init(&b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(
        &b,
        R"({"name":"pc \"1\"","mac":"aa:bb","up":true,"rx":4294967296,"ips":["10.0.0.2","fe80::1"],"meta":{"vendor":"x","seen":1.5}})"));
    // This layout gives each member its own line with one tab per level and puts a space after the
    // colon. The compact layout has neither.
    EXPECT_EQ("{\n"
              "\t\"name\": \"pc \\\"1\\\"\",\n"
              "\t\"mac\": \"aa:bb\",\n"
              "\t\"up\": true,\n"
              "\t\"rx\": 4294967296,\n"
              "\t\"ips\": [\n"
              "\t\t\"10.0.0.2\",\n"
              "\t\t\"fe80::1\"\n"
              "\t],\n"
              "\t\"meta\": {\n"
              "\t\t\"vendor\": \"x\",\n"
              "\t\t\"seen\": 1.500000\n"
              "\t}\n"
              "}",
              indented(b));

    blob_buf_init(&b, 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"j":null,"o":{}})"));
    // An empty table still gets its inner line, with nothing on it but the tabs of that level.
    EXPECT_EQ("{\n\t\"j\": null,\n\t\"o\": {\n\t\t\n\t}\n}", indented(b));

    blob_buf_init(&b, 0);
    EXPECT_EQ("{\n\t\n}", indented(b));
    EXPECT_EQ("{}", compact(b));
    // With a start level of 2 the inner line has three tabs and the closing brace two. The opening
    // brace is not indented, so the text can follow a name already written on the line.
    EXPECT_EQ("{\n\t\t\t\n\t\t}", indented(b, 2));
}

// The flag of blobmsg_format_json picks what is printed: true gives the contents of a container in
// its brackets, false gives one element with its name in front.
TEST(BlobmsgToJson, ListAndElementModes)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    size_t arr = blobmsg_open_array(&b, "arr");
    // Names inside arrays are never printed.
    blobmsg_add_u32(&b, "ignored", 1);
    blobmsg_add_string(&b, nullptr, "x");
    blobmsg_close_array(&b, arr);
    size_t a = blobmsg_open_table(&b, "a");
    blobmsg_add_u32(&b, nullptr, 1);
    blobmsg_close_table(&b, a);
    blobmsg_add_string(&b, "s", "v");

    // Walks the root's members in the order they were added: "arr", "a", "s".
    const blob_attr *first = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
    const blob_attr *second = blob_next(first);
    const blob_attr *third = blob_next(second);
    EXPECT_EQ(R"([1,"x"])", blobmsg_format_json(first, true).value_or("?"));
    EXPECT_EQ(R"("arr":[1,"x"])", blobmsg_format_json(first, false).value_or("?"));
    EXPECT_EQ("\"arr\": [\n\t1,\n\t\"x\"\n]",
              blobmsg_format_json_indent(first, false, 0).value_or("?"));
    // With -1 as the indent the element comes out compact and without its name.
    EXPECT_EQ(R"([1,"x"])", blobmsg_format_element(first, -1).value_or("?"));
    // An unnamed table member prints as a bare value, as the platform's formatter does.
    EXPECT_EQ(R"({"arr":[1,"x"],"a":{1},"s":"v"})", compact(b));
    EXPECT_EQ(R"("s":"v")", blobmsg_format_json(third, false).value_or("?"));
    // A string has no members to list, so there is no text at all, which is not the same as an
    // empty text.
    EXPECT_FALSE(blobmsg_format_json(third, true).has_value());
    EXPECT_FALSE(blobmsg_format_json(nullptr, true).has_value());

    // A list reply: unnamed tables in the root, each on its own lines.
    blob_buf_init(&b, 0);
    for (int i = 0; i < 2; i++) {
        size_t t = blobmsg_open_table(&b, nullptr);
        blobmsg_add_u32(&b, "mask", uint32_t(24 + i));
        blobmsg_close_table(&b, t);
    }
    EXPECT_EQ("{\n\t{\n\t\t\"mask\": 24\n\t},\n\t{\n\t\t\"mask\": 25\n\t}\n}", indented(b));
    // Both members are tables, so the root also passes as an array of tables with 2 elements.
    EXPECT_EQ(2, blobmsg_check_array(blob_head(&b), BLOBMSG_TYPE_TABLE));
}

TEST(BlobmsgToJson, StringEscapes)
{
    struct tcase {
        const char *in;
        const char *out;
    };
    const tcase cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b", R"("\b")"},
        {"\n", R"("\n")"},
        {"\t", R"("\t")"},
        {"\r", R"("\r")"},
        {"\f", R"("\u000c")"},
        {"\x01", R"("\u0001")"},
        {"\x1f", R"("\u001f")"},
        {"/", R"("/")"},
        {"\x7f", "\"\x7f\""},
        {"\x80\xff", "\"\x80\xff\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const tcase &c : cases) {
        blob_buf b;
        blob_buf_init(&b, 0);
        // The same text serves as name and value, so one comparison shows that both are escaped
        // alike.
        blobmsg_add_string(&b, c.in, c.in);
        const blob_attr *e = static_cast<const blob_attr *>(blob_data(blob_head(&b)));
        EXPECT_EQ(std::string(c.out) + ":" + c.out, blobmsg_format_json(e, false).value_or("?"))
            << c.out;
    }
}

TEST(BlobmsgToJson, Numbers)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    // Integers are printed as signed whatever the builder was given: all ones become -1 in 32 and
    // 64 bits, and 0x8000 becomes -32768.
    blobmsg_add_u32(&b, "u32max", 0xffffffffu);
    blobmsg_add_u64(&b, "u64max", ~0ull);
    blobmsg_add_u16(&b, "i16", 0x8000);
    // Infinity and not-a-number print as the bare words inf and nan.
    blobmsg_add_double(&b, "inf", std::numeric_limits<double>::infinity());
    blobmsg_add_double(&b, "nan", std::nan(""));
    blobmsg_add_double(&b, "neg", -2.5);
    EXPECT_EQ(R"({"u32max":-1,"u64max":-1,"i16":-32768,"inf":inf,"nan":nan,"neg":-2.500000})",
              compact(b));

    blob_buf_init(&b, 0);
    // Printed without an exponent, 1e300 has 301 digits before the point, so the whole text is 5 +
    // 301 + 8 = 314 characters. A formatter with a short fixed buffer would cut it. Only the first
    // digit is compared, since a double does not hold 1e300 exactly.
    blobmsg_add_double(&b, "d", 1e300);
    std::string text = compact(b);
    ASSERT_EQ(0u, text.find("{\"d\":1"));
    EXPECT_EQ(text.size(), std::string("{\"d\":").size() + 301 + std::string(".000000}").size());
    EXPECT_EQ(".000000}", text.substr(text.size() - 8));
}

TEST(BlobmsgToJson, TabsStopAtSixteen)
{
    blob_buf b;
    blob_buf_init(&b, 0);
    // Used as a stack, so that the tables are closed in the reverse order of their opening.
    std::vector<size_t> open;
    for (int i = 0; i < 20; i++)
        open.push_back(blobmsg_open_table(&b, "t"));
    blobmsg_add_u32(&b, "x", 1);
    while (!open.empty()) {
        blobmsg_close_table(&b, open.back());
        open.pop_back();
    }
    std::string text = indented(b);
    // "x" lies 21 levels deep, counting the root and the 20 tables, but its line starts with 16
    // tabs. The next check finds no longer run of tabs anywhere in the text.
    EXPECT_NE(std::string::npos, text.find("\n" + std::string(16, '\t') + "\"x\": 1\n"));
    EXPECT_EQ(std::string::npos, text.find(std::string(17, '\t')));
    // Compact text of the same has no white space at all.
    EXPECT_EQ(std::string::npos, compact(b).find_first_of(" \t\n"));

    // An indent that starts past the cap gives the same text as one at the cap.
    EXPECT_EQ(indented(b, 16), indented(b, 1000));
}

} // namespace
