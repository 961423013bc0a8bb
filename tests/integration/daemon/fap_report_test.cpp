// A range extender's report to the main AP through a real broker, to a "sync" object that a
// child process publishes: the bytes it receives, the retries, and how its answers steer the
// RE cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "check/check_cycle.h"
#include "check/fap_report.h"
#include "clients/client_entry.h"
#include "core/clock.h"
#include "harness.h"
#include "log/log.h"
#include "loop/loop.h"
#include "path_scripts.h"
#include "paths/paths.h"
#include "sources/wireless_ifaces.h"

using namespace lrtest;

namespace
{
// The child's "request": appends the message's members, as the broker delivered them, to
// <dir>/requests (each preceded by its length as four bytes), then answers as <dir>/reply says:
// a JSON object to send back, "none" for no message, "status N" to fail with status N.
std::string g_dir;
// Starts zeroed and lives as long as the process, so each blob_buf_init in sync_request starts
// over in the same buffer.
blob_buf g_reply{};

// Runs in the forked child, where the test's memory is out of reach, so both directions go through
// files in g_dir. The return value is the status of the call: 0 with or without a reply message,
// or the number that the reply file asks for.
int sync_request(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                 const blob_attr *msg)
{
    std::string bytes;
    // A request without a message is still recorded, as a length of 0 with no bytes after it, so
    // that it counts in requests().
    if (msg)
        bytes.assign(static_cast<const char *>(blob_data(msg)), blob_len(msg));
    uint32_t n = static_cast<uint32_t>(bytes.size());
    // The stream is a temporary, closed at the end of the statement. The record is therefore in
    // the file before any answer leaves, and the test may read it as soon as its call has
    // returned. The length is in host byte order, which is how requests() copies it back.
    std::ofstream(g_dir + "/requests", std::ios::app | std::ios::binary)
        .write(reinterpret_cast<const char *>(&n), 4)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Read afresh for each request, so set_reply changes the answers of a child that is already
    // running.
    std::string how = read_file(g_dir + "/reply");
    // "status 9" has its number after seven characters, so atoi sees "9" and the call fails with
    // 9.
    if (how.rfind("status ", 0) == 0)
        return atoi(how.c_str() + 7);
    // Success without bus_send_reply: the caller gets status 0 and no data to look at.
    if (how == "none")
        return 0;
    blob_buf_init(&g_reply, 0);
    if (!blobmsg_add_json_from_string(&g_reply, how.c_str()))
        return BUS_STATUS_UNKNOWN_ERROR;
    bus_send_reply(ctx, req, blob_head(&g_reply));
    return 0;
}

const bus_method kSyncMethods[] = {{"request", sync_request, nullptr, 0}};
bus_object_type g_sync_type = {"sync", 0, kSyncMethods, 1};

// The parent returns at once with the handle, before the object exists on the broker; serve() does
// the waiting. The child stays in this function until it exits.
child start_sync(const std::string &socket, const std::string &dir)
{
    pid_t pid = fork();
    if (pid != 0)
        return child(pid);
    // Set after the fork, so only the child's copy of g_dir changes.
    g_dir = dir;
    loop_init();
    bus_context *ctx = bus_connect(socket.c_str());
    if (!ctx)
        _exit(1);
    bus_add_loop(ctx);
    static bus_object obj{"sync", 0, &g_sync_type, kSyncMethods, 1, nullptr};
    if (bus_add_object(ctx, &obj) != 0)
        _exit(2);
    loop_run();
    // Leaving with _exit skips destructors and exit handlers. A normal return would carry the
    // child on into the parent's test, with its own copies of the root and broker handles to clean
    // up.
    _exit(0);
}

// The members of a blobmsg message, encoded here from the format's rules alone.
std::string be32(uint32_t v)
{
    // Most significant byte first: 50226 is 0xC432 and becomes 00 00 C4 32.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string pad4(std::string s)
{
    // Rounds the size up to a multiple of four and fills with NULs: 5 becomes 8, 8 stays 8.
    s.resize((s.size() + 3) & ~size_t{3}, '\0');
    return s;
}
std::string element(int type, const std::string &name, const std::string &value)
{
    std::string hdr = pad4(std::string{char(name.size() >> 8), char(name.size())} + name + '\0');
    // Counts the padding inside the header but not the padding after the value, which is why it is
    // taken before the outer pad4.
    uint32_t len = static_cast<uint32_t>(4 + hdr.size() + value.size());
    return pad4(be32(0x80000000u | uint32_t(type) << 24 | len) + hdr + value);
}
std::string str(const std::string &name, const std::string &v)
{
    // The closing NUL belongs to the value and is counted in the element's length.
    return element(3, name, v + '\0');
}
std::string i32(const std::string &name, int32_t v)
{
    // The cast keeps the two's complement bits, so -2 is sent as FF FF FF FE.
    return element(5, name, be32(static_cast<uint32_t>(v)));
}
std::string table(const std::string &name, const std::string &members)
{
    return element(2, name, members);
}
std::string array(const std::string &name, const std::string &members)
{
    // Differs from a table only in the type number. The entries inside are built with an empty
    // name, whose header is 2 + 0 + 1 bytes padded to 4.
    return element(1, name, members);
}

// Every client has the same values but for its MAC. The -2 shows that a negative number keeps its
// sign, and 200 would not fit a signed byte. No device level is set here; the layout test gets its
// 2 from /tmp/work_mode.
client_entry client(const char *mac)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.ip, "192.168.1.30");
    copy_text_bounded(e.hostname, "pad");
    copy_text_bounded(e.connection_type, "band5");
    copy_text_bounded(e.device_id, "RE1DEVICE");
    e.is_guest = 1;
    e.network_type = -2;
    e.source_type = 1;
    e.signal_level_2g = 1;
    e.signal_level_5g = 200;
    e.signal_level_6g = 3;
    e.client_type = 6;
    return e;
}

class FapReportBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        broker = root.start_broker();
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        saved_level = g_log_level;
        g_log_level = 7;
        clock_steer(int64_t{1700000000} * 1000000, 1000000);
    }
    void TearDown() override
    {
        clock_release();
        g_log_level = saved_level;
        path_root_reload();
    }
    void serve(const std::string &reply)
    {
        set_reply(reply);
        sync = start_sync(root.socket_path(), root.path(""));
        ASSERT_TRUE(root.wait_for_object("sync"));
    }
    void set_reply(const std::string &reply) const { std::ofstream(root.path("/reply")) << reply; }
    // Each message the sync object received, as its members' bytes.
    std::vector<std::string> requests() const
    {
        std::string all = read_file(root.path("/requests"));
        std::vector<std::string> out;
        for (size_t p = 0; p + 4 <= all.size();) {
            uint32_t n;
            memcpy(&n, all.data() + p, 4);
            out.push_back(all.substr(p + 4, n));
            p += 4 + n;
        }
        return out;
    }
    // The node as a range extender: its mode, an empty bridge and mesh list, its state folder.
    void be_range_extender(path_scripts &path) const
    {
        path.printing("uci", "RE\n");
        path.add("brctl", "printf 'port no\\tmac addr\\t\\tis local?\\tageing timer\\n'\n");
        path.printing("ubus", "{\n\t\"devices\": [\n\t]\n}\n");
        root.write("/tmp/lanroster/.keep", "");
        use_dhcp_hook = 0;
        prev_sysmode = 0;
    }
    // What step printed.
    template <class F> static std::string captured(F &&step)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        step();
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    std::string send()
    {
        return captured([] {
            check_re_client_action();
            ubus_send_client_info_to_fap();
        });
    }

    // Members are destroyed in reverse order: the sync child goes first, then the broker, and the
    // directory that both use goes last.
    router_root root{temp_root::set_env};
    child broker, sync;
    int saved_level = 0;
};

// Both success and recv must be 1; the cases with either one 0 or absent leave send_failed set.
const char kConfirmed[] = "{\"success\":1,\"data\":{\"result\":{\"recv\":1}}}";

TEST_F(FapReportBus, TheMessageBytesFollowTheLayout)
{
    serve(kConfirmed);
    root.write("/tmp/work_mode", "{\"level\":2}");
    // One client is only in the current list and the other only in the last one, so the report has
    // one arrival and one departure. The empty slots around them must add nothing.
    cur_client_list[4] = client("02-BB-00-00-00-01");
    last_client_list[9] = client("02-BB-00-00-00-09");
    std::string log = send();
    EXPECT_EQ(send_failed, 0) << log;
    std::vector<std::string> got = requests();
    ASSERT_EQ(got.size(), 1u) << log;
    // The comparison is byte for byte, so the order of these members matters as much as their
    // types and values.
    const std::string conn =
        table("", str("mac", "02-BB-00-00-00-01") + str("wire_type", "wireless") +
                      str("ip", "192.168.1.30") + str("hostname", "pad") + i32("is_guest", 1) +
                      i32("network_type", -2) + str("connection_type", "band5") +
                      str("device_id", "RE1DEVICE") + i32("source_type", 1) +
                      i32("signal_level_2g", 1) + i32("signal_level_5g", 200) +
                      i32("signal_level_6g", 3) + i32("device_level", 2) + i32("client_type", 6));
    const std::string gone =
        table("", str("mac", "02-BB-00-00-00-09") + str("device_id", "RE1DEVICE"));
    const std::string expected =
        i32("opcode", 50226) + str("target_type", "AP") +
        table("data", table("params", array("conn_list", conn) + array("disconn_list", gone)));
    EXPECT_EQ(got[0], expected);
    EXPECT_NE(log.find("[ubus_send_client_info_to_fap] Request opcode = 50226\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("[ubus_send_request_call] sending information times 1:\n {\"opcode\":50226,"),
        std::string::npos)
        << log;
}

TEST_F(FapReportBus, DeparturesAloneCarryNoConnList)
{
    serve(kConfirmed);
    last_client_list[0] = client("02-BB-00-00-00-09");
    send();
    std::vector<std::string> got = requests();
    ASSERT_EQ(got.size(), 1u);
    // With no arrivals conn_list is left out altogether, not sent as an empty array.
    EXPECT_EQ(
        got[0],
        i32("opcode", 50226) + str("target_type", "AP") +
            table("data", table("params", array("disconn_list",
                                                table("", str("mac", "02-BB-00-00-00-09") +
                                                              str("device_id", "RE1DEVICE"))))));
}

TEST_F(FapReportBus, UnconfirmedAnswersAndMissingPeersLeaveTheReportFailed)
{
    struct Case {
        const char *what;
        const char *reply; // nullptr: no sync object at all
        size_t requests;
        const char *logged;
        size_t times;
    } cases[] = {
        {"recv 0", "{\"success\":1,\"data\":{\"result\":{\"recv\":0}}}", 1,
         "sending information times 1", 1},
        {"no success", "{\"data\":{}}", 1, "Failed to get ubus return\n", 1},
        {"success 0", "{\"success\":0}", 1, "sending information times 1", 1},
        {"garbage", "{\"success\":[1,{\"x\":null}],\"data\":\"recv\"}", 1,
         "sending information times 1", 1},
        {"no message", "none", 1, "sending information times 1", 1},
        // A failed invoke is tried once more, a (steered) second later.
        {"error status", "status 9", 2, "Failed to ubus invoke.\n", 2},
        {"no sync object", nullptr, 0, "Failed to look up stats object\n", 2},
    };
    for (const Case &c : cases) {
        // Assigning an empty child stops and reaps the previous one, so it can neither answer this
        // case nor write to the file removed next.
        sync = child();
        unlink(root.path("/requests").c_str());
        // Without a reply the case needs the object gone, so it waits until the broker no longer
        // lists the one from the case before.
        if (c.reply)
            serve(c.reply);
        else
            ASSERT_TRUE(wait_until([&] { return root.ubus({"list", "sync"}).exit_code != 0; }));
        memset(last_client_list, 0, sizeof last_client_list);
        cur_client_list[0] = client("02-BB-00-00-00-01");
        int64_t before = clock_monotonic_micros();
        std::string log = send();
        EXPECT_EQ(send_failed, 1) << c.what << "\n" << log;
        EXPECT_EQ(requests().size(), c.requests) << c.what;
        EXPECT_EQ(count_of(log, c.logged), c.times) << c.what << "\n" << log;
        // Only the error status, with its two requests, costs a second. A missing object is also
        // looked up twice, but the clock does not move.
        EXPECT_EQ(clock_monotonic_micros() - before, c.requests == 2 ? 1000000 : 0) << c.what;
    }
}

// The RE cycle itself: the same differences go out until a reply confirms them, and only then
// does what the main AP was told advance.
TEST_F(FapReportBus, TheRangeExtenderResendsUntilConfirmed)
{
    path_scripts path{root.files()};
    be_range_extender(path);
    myself_client_list[0] = client("02-BB-00-00-00-01");
    serve("{\"success\":1,\"data\":{\"result\":{\"recv\":0}}}");
    auto cycle = [] { return captured([] { check_client_info(); }); };
    for (int i = 0; i < 2; ++i) {
        std::string log = cycle();
        EXPECT_NE(log.find("Failed to send client info to FAP, need to resent again\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(last_client_list[0].in_use, 0);
    }
    set_reply(kConfirmed);
    std::string log = cycle();
    EXPECT_NE(log.find("!!!sucess to send , update last_client_list!!!\n"), std::string::npos)
        << log;
    EXPECT_STREQ(last_client_list[0].mac, "02-BB-00-00-00-01");
    log = cycle();
    EXPECT_NE(log.find("!!!no need to send to FAP, update last_client_list!!!\n"),
              std::string::npos);
    std::vector<std::string> got = requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
}
} // namespace

// A station that joins and leaves between two of the extender's cycles: both are told at once,
// the leave against the join the main AP was told, not against the cycle's older table.
TEST_F(FapReportBus, ReportsBetweenCyclesTellALeaveOfAJoinToldBetweenCycles)
{
    path_scripts path{root.files()};
    be_range_extender(path);
    serve(kConfirmed);
    ASSERT_EQ(loop_init(), 0);
    auto report_soon = [&] {
        size_t before = requests().size();
        return captured([&] {
            check_report_soon();
            wait_until(
                [&] {
                    loop_run_once(50);
                    return requests().size() > before;
                },
                5000);
        });
    };
    captured([] { check_client_info(); }); // nothing to tell: what the main AP knows is empty
    ASSERT_EQ(requests().size(), 0u);

    myself_client_list[0] = client("02-BB-00-00-00-01");
    std::string log = report_soon();
    ASSERT_EQ(requests().size(), 1u) << log;
    EXPECT_NE(requests()[0].find("conn_list"), std::string::npos);

    memset(&myself_client_list[0], 0, sizeof myself_client_list[0]);
    log = report_soon();
    ASSERT_EQ(requests().size(), 2u) << log;
    EXPECT_NE(requests()[1].find("disconn_list"), std::string::npos);
    EXPECT_NE(requests()[1].find("02-BB-00-00-00-01"), std::string::npos);
    // The cycle's own table is as it was: the cycle tells nothing new, as before.
    EXPECT_EQ(last_client_list[0].in_use, 0);
    loop_done();
}
