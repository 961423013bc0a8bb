// Events through the real broker: ubus send/listen with exact and wildcard patterns, and event
// handlers registered through the library.
#include "bus_test_env.h"
#include "bus_test_util.h"

#include "blob/blobmsg_json.h"
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

std::string ubus()
{
    return bus_test_binary("tools/ubus/ubus");
}

struct seen_events {
    std::vector<std::string> lines;
};

void record(bus_context *, bus_event_handler *ev, const char *type, const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    std::string line = std::string(type) + " " + (text ? *text : "?");
    // Probes of sync_listeners may still trickle in; they are not what the tests look at.
    if (line != "foo.bar {\"probe\":1}")
        static_cast<seen_events *>(ev->priv)->lines.push_back(line);
}

class EventsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(loop_init(), 0);
        ASSERT_TRUE(env.ok());
        ctx.reset(bus_connect(nullptr));
        ASSERT_TRUE(ctx);
        bus_add_loop(ctx.get());
    }
    void TearDown() override
    {
        ctx.reset();
        loop_done();
    }

    // Sends a probe event every 50 ms until every listener printed one, so the events that
    // follow cannot race the listeners' registrations.  Returns how much output each had then.
    std::vector<size_t> sync_listeners(std::vector<bus_test_proc *> procs)
    {
        std::vector<size_t> mark(procs.size(), std::string::npos);
        int64_t end = bus_test_now_ms() + 10000;
        while (bus_test_now_ms() < end) {
            bus_test_run({ubus(), "send", "foo.bar", "{\"probe\":1}"});
            usleep(50000);
            bool all = true;
            for (size_t i = 0; i < procs.size(); i++) {
                const std::string &out = procs[i]->output();
                size_t last = out.rfind("{\"probe\":1} }\n");
                if (last == std::string::npos)
                    all = false;
                else
                    mark[i] = last + strlen("{\"probe\":1} }\n");
            }
            if (all) {
                // Let any probe still in flight arrive before the marks are final.
                usleep(100000);
                for (size_t i = 0; i < procs.size(); i++) {
                    const std::string &out = procs[i]->output();
                    mark[i] = out.rfind("{\"probe\":1} }\n") + strlen("{\"probe\":1} }\n");
                }
                return mark;
            }
        }
        ADD_FAILURE() << "listeners did not come up";
        return mark;
    }

    bus_test_env env;
    bus_ctx_ptr ctx;
};

TEST_F(EventsTest, ListenersSeeWhatTheirPatternsMatch)
{
    bus_test_proc exact({ubus(), "listen", "foo.bar"});
    bus_test_proc prefix({ubus(), "listen", "foo*"});
    bus_test_proc all({ubus(), "listen"});
    bus_test_proc both({ubus(), "listen", "foo.bar", "foo*"});
    std::vector<bus_test_proc *> procs = {&exact, &prefix, &all, &both};
    std::vector<size_t> mark = sync_listeners(procs);

    const std::vector<std::vector<std::string>> sends = {
        {"foo.bar", "{\"x\":1,\"s\":\"a \\\"q\\\"\",\"arr\":[1,true],\"t\":{\"d\":1.5}}"},
        {"foo"},
        {"food", "{}"},
        {"other", "{\"n\":null}"},
        // A '*' inside an event name is no pattern: only "*" listeners get it.
        {"fo*", "{}"},
    };
    for (const auto &s : sends) {
        std::vector<std::string> argv = {ubus(), "send"};
        argv.insert(argv.end(), s.begin(), s.end());
        EXPECT_EQ(bus_test_run(argv).exit_code, 0);
    }
    // A marker that everybody sees, sent last: once it is there, everything before it is too.
    bus_test_run({ubus(), "send", "foo.bar", "{\"end\":1}"});
    for (bus_test_proc *p : procs)
        EXPECT_TRUE(p->wait_for_output("{\"end\":1} }\n", 10000));

    const std::string foo_bar = "{ \"foo.bar\": {\"x\":1,\"s\":\"a "
                                "\\\"q\\\"\",\"arr\":[1,true],\"t\":{\"d\":1.500000}} }\n";
    const std::string end = "{ \"foo.bar\": {\"end\":1} }\n";
    const std::string foo = "{ \"foo\": {} }\n", food = "{ \"food\": {} }\n";
    const std::string other = "{ \"other\": {\"n\":null} }\n", star = "{ \"fo*\": {} }\n";
    EXPECT_EQ(exact.output().substr(mark[0]), foo_bar + end);
    EXPECT_EQ(prefix.output().substr(mark[1]), foo_bar + foo + food + end);
    EXPECT_EQ(all.output().substr(mark[2]), foo_bar + foo + food + other + star + end);
    // One object per pattern, so an event matching both comes twice.
    EXPECT_EQ(both.output().substr(mark[3]), foo_bar + foo_bar + foo + food + end + end);
    for (bus_test_proc *p : procs)
        EXPECT_EQ(p->stop(SIGTERM), 0);
}

TEST_F(EventsTest, LibraryHandlerGetsOneCopyAndNoLoopBack)
{
    seen_events seen;
    bus_event_handler ev;
    ev.cb = record;
    ev.priv = &seen;
    ASSERT_EQ(bus_register_event_handler(ctx.get(), &ev, "net.*"), 0);
    ASSERT_EQ(bus_register_event_handler(ctx.get(), &ev, "*"), 0);

    bus_test_proc all({ubus(), "listen"});
    sync_listeners({&all});

    // Our own event reaches the other listener but not ourselves.
    blob_buf b;
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "k", 7);
    EXPECT_EQ(bus_send_event(ctx.get(), "net.up", blob_head(&b)), 0);
    EXPECT_TRUE(all.wait_for_output("{ \"net.up\": {\"k\":7} }\n", 5000));

    EXPECT_EQ(bus_test_run({ubus(), "send", "net.down", "{\"why\":\"cable\"}"}).exit_code, 0);
    ASSERT_TRUE(bus_test_drive([&] { return !seen.lines.empty(); }, 5000));
    loop_run_once(100);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"net.down {\"why\":\"cable\"}"}));

    // Publishing and removing an object is announced to everyone, ourselves included.
    static const bus_method methods[] = {{"m", nullptr, nullptr, 0}};
    bus_object_type type{"evobj_type", 0, methods, 1};
    bus_object obj{"evobj", 0, &type, methods, 1, nullptr};
    seen.lines.clear();
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);
    uint32_t id = obj.id;
    ASSERT_EQ(bus_remove_object(ctx.get(), &obj), 0);
    ASSERT_TRUE(bus_test_drive([&] { return seen.lines.size() >= 2; }, 5000));
    std::string sid = std::to_string(int32_t(id));
    EXPECT_EQ(seen.lines, (std::vector<std::string>{
                              "ubus.object.add {\"id\":" + sid + ",\"path\":\"evobj\"}",
                              "ubus.object.remove {\"id\":" + sid + ",\"path\":\"evobj\"}"}));
    EXPECT_TRUE(all.wait_for_output(
        "{ \"ubus.object.remove\": {\"id\":" + sid + ",\"path\":\"evobj\"} }\n", 5000));
    EXPECT_EQ(all.stop(SIGTERM), 0);
    blob_buf_free(&b);
}

TEST_F(EventsTest, RegistrationErrorsAndTimedListen)
{
    run_result r = bus_test_run({ubus(), "listen", ""});
    EXPECT_EQ(r.err, "Error while registering for event '': Permission denied\n");
    EXPECT_EQ(r.exit_code, 255);

    int64_t start = bus_test_now_ms();
    r = bus_test_run({ubus(), "-t", "1", "listen", "x"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(bus_test_now_ms() - start, 900);

    bus_event_handler ev;
    ev.cb = record;
    EXPECT_EQ(bus_register_event_handler(ctx.get(), &ev, ""), BUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(bus_send_event(ctx.get(), "ubus.fake", nullptr), BUS_STATUS_PERMISSION_DENIED);
}

} // namespace
