// The main AP's list of its range extenders' clients as the sync stand-in changes it from a
// taken report: the reporter's elements only, the others' as they were, one writer at a time.
#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"
#include "common/temp_root.h"
#include "re_list.h"

namespace
{
// Feeds report lines to re_list_apply_report together with the reporter's device id, then checks
// the result, the log text and the list file character by character. The builders give both forms
// of a client, as a report carries it and as the list must hold it, and a fixture supplies the
// directories under a temporary root. An applied report rewrites the list, while a failed or busy
// one must leave the file exactly as it was.
const char kList[] = "/tmp/lanroster/re_client_list";

// One client of a report's conn_list, as an extender's daemon sends it.
std::string sent(const char *mac, const char *ip, const char *claimed_id = "FORGED")
{
    // The claimed id is deliberately not the reporter's, and device_level has no place in the
    // expected element; a plain copy of what was sent would therefore fail the comparison.
    return std::string("{\"mac\":\"") + mac + "\",\"wire_type\":\"wireless\",\"ip\":\"" + ip +
           "\",\"hostname\":\"h\",\"is_guest\":0,\"network_type\":0,\"connection_type\":\"5G\","
           "\"device_id\":\"" +
           claimed_id +
           "\",\"source_type\":0,\"signal_level_2g\":0,\"signal_level_5g\":40,"
           "\"signal_level_6g\":0,\"device_level\":1,\"client_type\":7}";
}

// That client's element of the list, the reporter's device id in it.
std::string listed(const char *mac, const char *ip, const char *id)
{
    // The files are compared as text, so the order of keys matters: source_type stands before
    // connection_type here but after device_id in what is sent.
    return std::string("{\"mac\":\"") + mac + "\",\"wire_type\":\"wireless\",\"ip\":\"" + ip +
           "\",\"hostname\":\"h\",\"is_guest\":0,\"network_type\":0,\"source_type\":0,"
           "\"connection_type\":\"5G\",\"device_id\":\"" +
           id +
           "\",\"signal_level_2g\":0,\"signal_level_5g\":40,\"signal_level_6g\":0,"
           "\"client_type\":7}";
}

// A gathered element of another extender, as the gathering wrote it.
const std::string kOthers =
    "{\"mac\":\"AA-00-00-00-02-01\",\"wire_type\":\"wired\",\"ip\":\"192.168.1.202\","
    "\"hostname\":\"two\",\"device_id\":\"RETWO\",\"extra\":[1]}";

// An empty argument leaves its key out altogether instead of giving an empty array, and the comma
// is written only when both lists are there.
std::string report(const std::string &conn, const std::string &disconn)
{
    std::string params;
    if (!conn.empty())
        params = "\"conn_list\":[" + conn + "]";
    if (!disconn.empty())
        params += (params.empty() ? "" : ",") + std::string("\"disconn_list\":[") + disconn + "]";
    return "{\"op\":\"report\",\"report\":{\"opcode\":50226,\"target_type\":\"AP\","
           "\"data\":{\"params\":{" +
           params + "}}}}";
}

class ReList : public ::testing::Test
{
  protected:
    // Googletest builds a new fixture object for each test, so no test sees a list written by
    // another one.
    void SetUp() override
    {
        root.make_dirs("/var/run/sim/sync");
        root.make_dirs("/tmp/lanroster");
    }
    temp_root root;
};

TEST_F(ReList, ReportChangesOnlyTheReportersElements)
{
    const std::string one = listed("AA-00-00-00-01-01", "192.168.1.201", "REONE");
    const struct {
        const char *name;
        bool had_list; // the other extender's element and one of the reporter's
        std::string line;
        // The list's text without its final newline, which the comparison adds.
        std::string want;
        // The counts follow the reporter's own clients. The departure row names two MACs but
        // counts 1 gone, since the second belongs to RETWO; the row of bad clients counts 3 left
        // out: an object lacking most of its texts, one whose mac is a number, and a bare 7.
        const char *log;
    } cases[] = {
        {"a new client goes after the others", true,
         report(sent("AA-00-00-00-01-02", "1.2.3.4"), ""),
         "[" + kOthers + "," + one + "," + listed("AA-00-00-00-01-02", "1.2.3.4", "REONE") + "]",
         "1 in place, 0 gone, 0 left out"},
        {"a known one is replaced where it is", true,
         report(sent("AA-00-00-00-01-01", "192.168.1.9"), ""),
         "[" + kOthers + "," + listed("AA-00-00-00-01-01", "192.168.1.9", "REONE") + "]",
         "1 in place, 0 gone, 0 left out"},
        {"a departure takes none of the other extender's elements", true,
         report("", "{\"mac\":\"AA-00-00-00-01-01\",\"device_id\":\"X\"},"
                    "{\"mac\":\"AA-00-00-00-02-01\",\"device_id\":\"RETWO\"}"),
         "[" + kOthers + "]", "0 in place, 1 gone, 0 left out"},
        {"a client without its texts is left out", true,
         report("{\"mac\":\"AA-00-00-00-01-03\",\"ip\":\"1.2.3.5\"},{\"mac\":5},7", ""),
         "[" + kOthers + "," + one + "]", "0 in place, 0 gone, 3 left out"},
        {"no list yet: the report's clients alone", false,
         report(sent("AA-00-00-00-01-02", "1.2.3.4"), ""),
         "[" + listed("AA-00-00-00-01-02", "1.2.3.4", "REONE") + "]",
         "1 in place, 0 gone, 0 left out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, so that a row without a list really starts without
        // the file.
        unlink(root.path(kList).c_str());
        if (c.had_list)
            root.write(kList, "[" + kOthers + "," + one + "]\n");
        std::string log;
        // The id is an argument of its own, apart from the line, and it is the one the written
        // elements must carry.
        EXPECT_EQ(re_list_apply_report(c.line, "REONE", &log), apply_result::applied);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(root.read(kList), c.want + "\n");
    }
}

TEST_F(ReList, FailuresLeaveTheListAsItWas)
{
    // The first two rows fail on the report line with a good list in place, the other two on the
    // list with a good report.
    const struct {
        const char *name;
        const char *file;
        std::string line;
        const char *log;
    } cases[] = {
        {"no report", "[]\n", "{\"op\":\"report\",\"report\":[]}", "no report"},
        {"not JSON", "[]\n", "{\"op\":", "no report"},
        {"a list that is no array", "{\"mac\":1}\n",
         report(sent("AA-00-00-00-01-02", "1.2.3.4"), ""), "re_client_list is no JSON array"},
        {"a list cut short", "[{\"mac\":", report(sent("AA-00-00-00-01-02", "1.2.3.4"), ""),
         "re_client_list is no JSON array"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kList, c.file);
        std::string log;
        EXPECT_EQ(re_list_apply_report(c.line, "REONE", &log), apply_result::failed);
        EXPECT_EQ(log, c.log);
        // Even a broken list must stay as it is, neither repaired nor replaced by the report's
        // clients.
        EXPECT_EQ(root.read(kList), c.file);
    }
}

TEST_F(ReList, WaitsForTheGatheringThatHoldsTheList)
{
    root.write(kList, "[" + kOthers + "]\n");
    const std::string line = report(sent("AA-00-00-00-01-02", "1.2.3.4"), "");
    std::string log;
    {
        // The lock lasts as long as this descriptor, so the braces set the moment of release:
        // without them the second attempt below would still find the list held.
        unique_fd gathering = re_list_lock(true);
        ASSERT_TRUE(gathering.valid());
        // A second request from the same process is refused too, and with false it returns at once
        // with an invalid descriptor.
        EXPECT_FALSE(re_list_lock(false).valid());
        EXPECT_EQ(re_list_apply_report(line, "REONE", &log), apply_result::busy);
        EXPECT_EQ(root.read(kList), "[" + kOthers + "]\n");
    }
    // The very same line goes through once the lock is gone: busy means the report was not used up
    // and can be given again.
    EXPECT_EQ(re_list_apply_report(line, "REONE", &log), apply_result::applied);
    EXPECT_EQ(root.read(kList),
              "[" + kOthers + "," + listed("AA-00-00-00-01-02", "1.2.3.4", "REONE") + "]\n");
}
} // namespace
