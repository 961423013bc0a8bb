// The online pass's announcement of an upload file, received from a real broker by a second
// connection of the test process.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "clients/client_entry.h"
#include "core/bus_link.h"
#include "core/clock.h"
#include "harness.h"
#include "hooks/online_pass.h"
#include "legacy/client_list.h"
#include "loop/loop.h"
#include "paths/paths.h"

using namespace lrtest;

namespace
{
// Runs check_online_clients on hand-filled client lists and compares the events that reach a
// listening connection. The pass sends through the global ubus_ctx, which SetUp points at the
// sender connection; the handlers on the listener append "type json" strings to events.
// pass_and_collect ends a pass with an event of this type as an end mark and strips it from the
// result. The client lists, the clock and ubus_ctx are process-wide, so SetUp resets them before
// each test.
const char kSentinel[] = "upload_test_sentinel";

client_entry online(const char *mac)
{
    // Value-initialised, so fields not set here are zero. The tests vary nothing but the MAC.
    client_entry e{};
    e.in_use = 1;
    e.is_online = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.hostname, "host");
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.ip, "192.168.1.20");
    return e;
}

class UploadEvent : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        broker = root.start_broker();
        ASSERT_EQ(loop_init(), 0);
        listener.reset(bus_connect(root.socket_path().c_str()));
        sender.reset(bus_connect(root.socket_path().c_str()));
        ASSERT_TRUE(listener && sender);
        // The listener alone is served by the loop, since it is the end that has to receive.
        bus_add_loop(listener.get());
        ubus_ctx = sender.get();
        for (bus_event_handler *h : {&upload, &sentinel}) {
            h->priv = this;
            h->cb = [](bus_context *, bus_event_handler *ev, const char *type,
                       const blob_attr *msg) {
                auto text = blobmsg_format_json(msg, true);
                static_cast<UploadEvent *>(ev->priv)->events.push_back(std::string(type) + " " +
                                                                       (text ? *text : "?"));
            };
        }
        ASSERT_EQ(bus_register_event_handler(listener.get(), &upload, kUploadEvent), 0);
        ASSERT_EQ(bus_register_event_handler(listener.get(), &sentinel, kSentinel), 0);
        // With the previous list empty, the clients a test enters count as new in its first pass.
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        client_list_reset();
        // Fixes the time at 1700000000 seconds, given in microseconds. The upload file is named
        // after it, which makes the expected path predictable.
        clock_steer(int64_t{1700000000} * 1000000, 1000000);
    }
    void TearDown() override
    {
        clock_release();
        // Cleared before the sender is destroyed, so the global never points at a closed
        // connection. Both connections go before the loop is shut down.
        ubus_ctx = nullptr;
        sender.reset();
        listener.reset();
        loop_done();
        path_root_reload();
    }
    // Runs one pass, then sends a sentinel event on the same connection: everything the pass
    // sent has arrived once the sentinel has.
    std::vector<std::string> pass_and_collect()
    {
        events.clear();
        // The pass's own output is captured and thrown away; the events are what is judged.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        check_online_clients();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        scoped_blob_buf empty;
        EXPECT_EQ(bus_send_event(sender.get(), kSentinel, blob_head(&empty.buf)), 0);
        // The limit on rounds ends the wait even if the sentinel never arrives.
        for (int round = 0; round < 2000; ++round) {
            if (!events.empty() && events.back().rfind(kSentinel, 0) == 0)
                break;
            loop_run_once(10);
        }
        EXPECT_FALSE(events.empty());
        if (!events.empty())
            events.pop_back();
        return events;
    }

    void mark_uploaded(const std::string &mac) const
    {
        // The pass looks up marked clients in this file. Writing it anew replaces an earlier mark,
        // so one MAC at a time can be marked.
        const std::string dir = root.path("/tmp/tmp-device-config");
        mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/access_client") << "config client\n\toption mac '" << mac << "'\n";
    }

    router_root root{temp_root::set_env};
    child broker;
    bus_ctx_ptr listener, sender;
    bus_event_handler upload, sentinel;
    std::vector<std::string> events;
};

TEST_F(UploadEvent, AnnouncesTheFileWithItsRecordCount)
{
    // Of three online clients the one ending in 03 is already marked, so 01 and 02 remain and
    // upload_num is 2.
    mark_uploaded("AA-BB-CC-DD-EE-03");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01");
    cur_client_list[1] = online("AA-BB-CC-DD-EE-02");
    cur_client_list[2] = online("AA-BB-CC-DD-EE-03");
    EXPECT_EQ(pass_and_collect(),
              std::vector<std::string>{"cloudpush_message {\"upload_num\":2,\"file_name\":"
                                       "\"/tmp/1700000000_upload_message\"}"});
    // The file is the bare records one after the other: two records, no header or trailer.
    EXPECT_EQ(read_file(root.path("/tmp/1700000000_upload_message")).size(),
              2 * sizeof(upload_record));
}

TEST_F(UploadEvent, NothingIsAnnouncedWhenTheOnlyNewClientIsMarked)
{
    mark_uploaded("AA-BB-CC-DD-EE-03");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-03");
    // A pass with nothing to upload must send no event at all, not one with a count of 0.
    EXPECT_EQ(pass_and_collect(), std::vector<std::string>{});
}
} // namespace
