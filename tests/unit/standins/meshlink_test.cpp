// The mesh link of the simulated nodes: its bounded line reads over a real socket pair, the
// node file, and each node's answers with its files in a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "common/temp_root.h"
#include "meshlink.h"

namespace
{
// Checks the mesh link in three layers: reading one bounded line from a socket, parsing a line of
// the node file, and turning a request line into a JSON reply. The answer function is called
// directly, without a socket, with the request, this node's address and the peer's address. Both
// addresses are looked up in the node file that the fixture writes, so they decide who is asking
// and what this node may do.
struct read_case {
    const char *name;
    // A std::string with a length, so that one case can carry a NUL byte inside its four bytes.
    std::string sent;
    bool close_after;
    // Counts the bytes before the newline: 64 and a newline pass, 65 do not. 200 bytes without a
    // newline are already too long, so the reader need not wait for the end of the line.
    size_t max;
    line_status want;
    // Null in an ok case means the expected line is taken from the sent bytes; in the other cases
    // the line is not compared.
    const char *want_line;
};

TEST(MeshLink, ReadLineIsBoundedAndWhole)
{
    const read_case cases[] = {
        {"one line", "{\"op\":\"clients\"}\n", false, 64, line_status::ok, "{\"op\":\"clients\"}"},
        {"only the first line", "a\nb\n", false, 64, line_status::ok, "a"},
        {"empty line", "\n", false, 64, line_status::ok, ""},
        {"exactly the bound", std::string(64, 'x') + "\n", false, 64, line_status::ok, nullptr},
        {"one over the bound", std::string(65, 'x') + "\n", false, 64, line_status::too_long,
         nullptr},
        {"long and unfinished", std::string(200, 'x'), false, 64, line_status::too_long, nullptr},
        {"cut off by the end", "{\"op\"", true, 64, line_status::closed, nullptr},
        {"nothing at all", "", true, 64, line_status::closed, nullptr},
        {"a NUL inside", std::string("a\0b\n", 4), false, 64, line_status::failed, nullptr},
        {"silence", "", false, 64, line_status::timed_out, nullptr},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        unique_fd reader(sv[0]), writer(sv[1]);
        // Everything is written before the read starts. That cannot block, because the longest
        // case is 200 bytes and fits the socket buffer.
        ASSERT_EQ(write(writer.get(), c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        // Closing the writer ends the stream, which turns an unfinished line into closed. While it
        // stays open, silence has to end at the deadline instead.
        if (c.close_after)
            writer.reset();
        // Old content shows that a read replaces the string and does not append; the empty line
        // must leave it empty.
        std::string line = "left over";
        // The third argument is a point in time, not a duration: now plus 200 ms.
        EXPECT_EQ(mesh_read_line(reader.get(), c.max, mesh_now_ms() + 200, &line), c.want);
        if (c.want == line_status::ok) {
            EXPECT_EQ(line, c.want_line ? std::string(c.want_line) : c.sent.substr(0, c.max));
        }
    }
}

TEST(MeshLink, NodeLines)
{
    const char *const id = "0123456789ABCDEF0123456789ABCDEF01234567";
    // The first two lines are good, with and without a final newline. Each of the others spoils
    // one thing: the role, a capital in the name, dashes in the MAC address, an octet of 256, a
    // path as identifier, a level of 99, a missing field or one too many.
    const struct {
        std::string line;
        bool ok;
    } cases[] = {
        {std::string("re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 1 1\n", true},
        {std::string("main CAP 02:aa:bb:cc:dd:ee 192.168.1.1 ") + id + " 0 0", true},
        {std::string("re1 AP 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 1 1", false},
        {std::string("Re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 1 1", false},
        {std::string("re1 RE 02-aa-bb-cc-dd-ee 192.168.1.2 ") + id + " 1 1", false},
        {std::string("re1 RE 02:aa:bb:cc:dd:ee 192.168.1.256 ") + id + " 1 1", false},
        {"re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ../x 1 1", false},
        {std::string("re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 99 1", false},
        {std::string("re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 1", false},
        {std::string("re1 RE 02:aa:bb:cc:dd:ee 192.168.1.2 ") + id + " 1 1 more", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        mesh_node n{};
        EXPECT_EQ(mesh_node_parse(c.line.c_str(), &n), c.ok);
    }
    mesh_node n{};
    // Asserted, because the fields below mean nothing after a failed parse.
    ASSERT_TRUE(mesh_node_parse(cases[0].line.c_str(), &n));
    EXPECT_STREQ(n.name, "re1");
    EXPECT_STREQ(n.role, "RE");
    EXPECT_STREQ(n.ip, "192.168.1.2");
    EXPECT_STREQ(n.device_id, id);
    EXPECT_EQ(n.level, 1);
}

class MeshAnswer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The line of 300 x between the two nodes is too long for a node and has to be passed over
        // whole; the tests below still need re1 from the line after it.
        root.write(kMeshNodesFile, "main CAP 02:00:00:00:01:01 192.168.1.1 MAINID 0 1\n" +
                                       std::string(300, 'x') + " RE\n" +
                                       "re1 RE 02:00:00:00:02:01 192.168.1.2 REONE 1 1\n");
        // The directories exist from the start, so a missing report or flag file later means that
        // nothing was written, not that the write had no place to go.
        root.make_dirs("/var/run/sim/sync");
        root.make_dirs("/tmp/lanroster");
    }
    temp_root root;
};

TEST_F(MeshAnswer, Refusals)
{
    // A well-formed report, so the three refusals that use it come from the addresses alone.
    const std::string report = "{\"op\":\"report\",\"report\":{\"opcode\":50226}}";
    const struct {
        std::string line;
        const char *self;
        const char *peer;
        const char *want;
    } cases[] = {
        {"garbage", "192.168.1.1", "192.168.1.2", "{\"error\":\"not a JSON object\"}"},
        {"[\"op\"]", "192.168.1.1", "192.168.1.2", "{\"error\":\"not a JSON object\"}"},
        {"{\"op\":\"clients\"} trailing", "192.168.1.1", "192.168.1.2",
         "{\"error\":\"not a JSON object\"}"},
        {"{\"op\":5}", "192.168.1.1", "192.168.1.2", "{\"error\":\"no op\"}"},
        {"{\"op\":\"frob\"}", "192.168.1.1", "192.168.1.2", "{\"error\":\"unknown op\"}"},
        {"{\"op\":\"clients\"}", "192.168.1.7", "192.168.1.2",
         "{\"error\":\"this node is no mesh node\"}"},
        {report, "192.168.1.2", "192.168.1.1", "{\"error\":\"not the main AP\"}"},
        {report, "192.168.1.1", "192.168.1.9", "{\"error\":\"not a range extender of this mesh\"}"},
        {report, "192.168.1.1", "192.168.1.1", "{\"error\":\"not a range extender of this mesh\"}"},
        {"{\"op\":\"report\",\"report\":\"x\"}", "192.168.1.1", "192.168.1.2",
         "{\"error\":\"no report\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mesh_answer(c.line, c.self, c.peer), c.want);
    }
    // A refused request must leave no trace: neither a recorded report nor the flag file that an
    // accepted one creates.
    EXPECT_FALSE(root.exists("/var/run/sim/sync/reports"));
    EXPECT_FALSE(root.exists("/tmp/lanroster/get_client_list_again"));
}

TEST_F(MeshAnswer, ReportIsRecordedUnderTheSendersIdentifier)
{
    std::string line =
        "{\"op\":\"report\",\"from\":\"FORGED\",\"report\":{\"opcode\":50226,"
        "\"data\":{\"params\":{\"conn_list\":[{\"mac\":\"AA-BB\",\"ip\":\"1/2\"}]}}}}";
    EXPECT_EQ(mesh_answer(line, "192.168.1.1", "192.168.1.2"), "{\"recv\":1}");
    EXPECT_EQ(mesh_answer(line, "192.168.1.1", "192.168.1.2"), "{\"recv\":1}");
    std::string one =
        "{\"from\":\"REONE\",\"node\":\"re1\",\"report\":{\"opcode\":50226,"
        "\"data\":{\"params\":{\"conn_list\":[{\"mac\":\"AA-BB\",\"ip\":\"1/2\"}]}}}}\n";
    // The same report sent twice gives two lines: records are appended and repeats are kept. The
    // op and the claimed sender are gone, and the slash in "1/2" stays unescaped.
    EXPECT_EQ(root.read("/var/run/sim/sync/reports"), one + one);
    EXPECT_TRUE(root.exists("/tmp/lanroster/get_client_list_again"));
}

TEST_F(MeshAnswer, ClientList)
{
    const struct {
        // A missing file and an empty one differ: the first means no clients, the second is not
        // valid JSON and gives an error.
        const char *file; // nullptr: no file
        const char *want;
    } cases[] = {
        {nullptr, "{\"clients\":[]}"},
        {"[]\n", "{\"clients\":[]}"},
        {"[\n {\"mac\": \"AA\", \"hostname\": \"a/b\", \"n\": [1, null]}\n]\n",
         "{\"clients\":[{\"mac\":\"AA\",\"hostname\":\"a/b\",\"n\":[1,null]}]}"},
        {"{\"mac\":\"AA\"}", "{\"error\":\"client list is no JSON array\"}"},
        {"[{\"mac\":", "{\"error\":\"client list is no JSON array\"}"},
        {"", "{\"error\":\"client list is no JSON array\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        // Removes the file of the case before, so that a null entry really runs without one. The
        // result is ignored because the first case has nothing to remove.
        unlink(root.path("/tmp/lanroster/myself_client_list").c_str());
        if (c.file)
            root.write("/tmp/lanroster/myself_client_list", c.file);
        EXPECT_EQ(mesh_answer("{\"op\":\"clients\"}", "192.168.1.2", "192.168.1.1"), c.want);
    }
    // A list bigger than a line can carry is refused rather than cut.
    root.write("/tmp/lanroster/myself_client_list",
               "[\"" + std::string(kMeshLinkMaxLine, 'x') + "\"]");
    // With its brackets and quotes the list is four bytes over kMeshLinkMaxLine before the reply
    // adds its own wrapping. It is valid JSON, so the error differs from the one for a malformed
    // list.
    EXPECT_EQ(mesh_answer("{\"op\":\"clients\"}", "192.168.1.2", "192.168.1.1"),
              "{\"error\":\"client list unreadable\"}");
}
} // namespace
