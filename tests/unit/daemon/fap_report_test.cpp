// What a range extender reports to the main AP: the comparison of its view with what the main
// AP was last told, and the checks on the main AP's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "check/fap_report.h"
#include "clients/client_entry.h"
#include "log/log.h"

namespace
{
// Checks two steps of the report to the main AP. check_re_client_action compares cur_client_list
// with last_client_list and leaves its verdict in the globals need_send, conn_index_list and
// disconn_index_list, which conns and disconns copy into vectors for comparison.
// sync_request_accept then judges the answer and clears send_failed only when it is confirmed.
// client builds a zeroed entry with fixed fields, so that two entries differ just where a case
// changes them.
client_entry client(const char *mac)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.ip, "192.168.1.30");
    copy_text_bounded(e.hostname, "pad");
    copy_text_bounded(e.connection_type, "band5");
    copy_text_bounded(e.device_id, "RE1");
    e.signal_level_5g = 4;
    return e;
}

// The values are slot numbers in cur_client_list. Only the first conn_index_count entries are
// valid; what lies behind them is not copied.
std::vector<int32_t> conns()
{
    return {conn_index_list, conn_index_list + conn_index_count};
}
// These are slot numbers in last_client_list, since a client that has left has no slot in the
// current list.
std::vector<int32_t> disconns()
{
    return {disconn_index_list, disconn_index_list + disconn_index_count};
}

// Both lists are globals that outlive a test, so they are zeroed before each one; a zeroed slot
// has in_use 0.
class FapReport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
    }
};

TEST_F(FapReport, OnlyTheReportedFieldsCount)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(client_entry &);
        bool sent;
    } cases[] = {
        {"nothing", [](client_entry &) {}, false},
        {"host name and address",
         [](client_entry &e) {
             copy_text_bounded(e.hostname, "renamed");
             copy_text_bounded(e.ip, "192.168.1.31");
             e.is_guest = 1;
             e.client_type = 5;
             copy_text_bounded(e.device_id, "RE2");
             copy_text_bounded(e.wire_type, "wired");
             e.source_type = 1;
         },
         false},
        {"2.4 GHz level by one", [](client_entry &e) { e.signal_level_2g = 1; }, true},
        {"5 GHz level by one", [](client_entry &e) { e.signal_level_5g = 5; }, true},
        {"6 GHz level by one", [](client_entry &e) { e.signal_level_6g = 1; }, true},
        {"network type", [](client_entry &e) { e.network_type = 1; }, true},
        {"connection type",
         [](client_entry &e) { copy_text_bounded(e.connection_type, "band2_4"); }, true},
        // Compared over all its bytes, also those after the terminator.
        {"connection type tail", [](client_entry &e) { e.connection_type[15] = 'x'; }, true},
    };
    for (const Case &c : cases) {
        // The client sits in slot 3 of the old list and slot 7 of the new one, so it has to be
        // matched by MAC and not by position, and a change must be reported as 7.
        last_client_list[3] = client("02-BB-00-00-00-01");
        // The whole entry is copied, including the bytes behind each terminator, so the only
        // difference is the one that change makes.
        cur_client_list[7] = last_client_list[3];
        c.change(cur_client_list[7]);
        check_re_client_action();
        EXPECT_EQ(need_send, c.sent ? 1 : 0) << c.what;
        EXPECT_EQ(conns(), c.sent ? std::vector<int32_t>{7} : std::vector<int32_t>{}) << c.what;
        // A changed client is reported again as a connection, never as a departure as well.
        EXPECT_EQ(disconns(), std::vector<int32_t>{}) << c.what;
    }
}

TEST_F(FapReport, JoinsAndDeparturesInSlotOrder)
{
    last_client_list[0] = client("02-BB-00-00-00-01");
    last_client_list[5] = client("02-BB-00-00-00-02");
    cur_client_list[0] = client("02-BB-00-00-00-03");
    cur_client_list[1] = client("02-BB-00-00-00-02");
    cur_client_list[2] = client("02-BB-00-00-00-04");
    // The clients ending in 03 and 04 are new, which gives 0 and 2. The one ending in 02 only
    // moved from slot 5 to slot 1 and is not reported. The one ending in 01 is gone, which gives
    // old slot 0.
    check_re_client_action();
    EXPECT_EQ(need_send, 1);
    EXPECT_EQ(conns(), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(disconns(), (std::vector<int32_t>{0}));

    memset(cur_client_list, 0, sizeof cur_client_list);
    // The second call starts its index lists afresh. Old slots 0 and 5 both count as departures,
    // which also shows that the first call did not overwrite last_client_list.
    check_re_client_action();
    EXPECT_EQ(conns(), std::vector<int32_t>{});
    EXPECT_EQ(disconns(), (std::vector<int32_t>{0, 5}));
}

TEST_F(FapReport, OnlyAConfirmedAnswerClearsTheFailure)
{
    struct Case {
        const char *what;
        const char *reply; // JSON of the answer; nullptr: no message at all
        int32_t failed;
        const char *logged; // nullptr: nothing at ERR
    } cases[] = {
        {"confirmed", "{\"success\":1,\"data\":{\"result\":{\"recv\":1}}}", 0, nullptr},
        {"not taken", "{\"success\":1,\"data\":{\"result\":{\"recv\":0}}}", 1, nullptr},
        {"no success", "{\"data\":{\"result\":{\"recv\":1}}}", 1, "Failed to get ubus return\n"},
        {"success 0", "{\"success\":0,\"data\":{\"result\":{\"recv\":1}}}", 1, nullptr},
        {"success as text", "{\"success\":\"1\",\"data\":{\"result\":{\"recv\":1}}}", 1, nullptr},
        {"no data", "{\"success\":1}", 1, "Failed to get data\n"},
        {"no result", "{\"success\":1,\"data\":{}}", 1, "Failed to get update client result\n"},
        {"no recv", "{\"success\":1,\"data\":{\"result\":{}}}", 1,
         "Failed to get update client result\n"},
        {"data of the wrong type", "{\"success\":1,\"data\":[1,2]}", 1,
         "Failed to get update client result\n"},
        {"empty", "{}", 1, "Failed to get ubus return\n"},
        {"no message", nullptr, 1, "error callback\n"},
    };
    for (const Case &c : cases) {
        // Starting from 1 makes the clearing visible; a reply that is not a confirmation has to
        // leave it at 1.
        send_failed = 1;
        // msg points into this buffer, so the buffer has to live until sync_request_accept has
        // returned.
        scoped_blob_buf reply;
        const blob_attr *msg = nullptr;
        if (c.reply) {
            ASSERT_TRUE(blobmsg_add_json_from_string(&reply.buf, c.reply)) << c.what;
            msg = blob_head(&reply.buf);
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        sync_request_accept(msg);
        std::string log = testing::internal::GetCapturedStderr();
        // Both streams are joined, so a case need not say which of them carries its message.
        log += testing::internal::GetCapturedStdout();
        EXPECT_EQ(send_failed, c.failed) << c.what;
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        else
            EXPECT_EQ(log.find("ERR"), std::string::npos) << c.what << "\n" << log;
    }
}
} // namespace
