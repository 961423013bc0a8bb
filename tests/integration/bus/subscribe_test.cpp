// Subscriptions through the real broker: subscribers registered through the library and the
// `ubus subscribe` tool, notifications with and without answers, the owner told of its
// subscribers, and the notice that a watched object is gone.
#include "bus_test_env.h"
#include "bus_test_util.h"

#include "blob/blobmsg_json.h"
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string ubus()
{
    return bus_test_binary("tools/ubus/ubus");
}

// What the watcher's callbacks recorded, in order of arrival. The callbacks have no access to the
// fixture, so they reach this through the subscriber's priv pointer.
struct notes {
    std::vector<std::string> lines;
    std::vector<uint32_t> removed;
};

// Turns each notification into one comparable line: type, JSON body, and a suffix when the sender
// wanted no answer. A "late" notification without a body, sent with a timeout, becomes "late {}";
// one sent with timeout -1 ends in " (no reply)".
int keep_note(bus_context *, bus_subscriber *sub, bus_request_data *req, const char *type,
              const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    // A body that cannot be formatted is recorded as "?" so that the comparison fails visibly
    // instead of an empty result being dereferenced.
    static_cast<notes *>(sub->priv)->lines.push_back(
        std::string(type) + " " + (text ? *text : "?") + (req->no_reply ? " (no reply)" : ""));
    return 0;
}

// Keeps the ids in the order the objects vanished, which one test compares as a whole list.
void keep_removal(bus_context *, bus_subscriber *sub, uint32_t id)
{
    static_cast<notes *>(sub->priv)->removed.push_back(id);
}

// Fills the one-entry method table that published objects need here; the tests in this file never
// call it.
int m_none(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    return 0;
}
const bus_method methods[] = {{"none", m_none, nullptr, 0}};

// Called for a subscriber's arrival and for its departure alike, so the counter only grows: one
// subscribe followed by one unsubscribe gives 2. The has_subscribers flag tells which state the
// object is in.
void count_presence(bus_context *, bus_object *obj)
{
    ++*static_cast<int *>(obj->priv);
}

// One published object and its presence count.
struct watched {
    bus_object_type type{"watched_type", 0, methods, 1};
    int presence = 0;
    // Points at the type and the counter inside this same struct, so a copied watched would still
    // refer to the original's members. The name stays null until the constructor sets it.
    bus_object obj{nullptr, 0, &type, methods, 1, &presence};
    explicit watched(const char *name)
    {
        obj.name = name;
        obj.subscribe_cb = count_presence;
    }
};

// Searches everything printed so far, so text from an earlier moment still matches. Tests that
// need exact output compare the output itself.
bool printed(bus_test_proc &p, const std::string &text)
{
    return p.output().find(text) != std::string::npos;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Two connections in one process: owner publishes objects, watcher subscribes to them. Both hang
// on the same loop, so a test must drive that loop until the expected callback has happened before
// it looks at the results.
class SubscribeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(loop_init(), 0);
        ASSERT_TRUE(env.ok());
        owner.reset(bus_connect(nullptr));
        watcher.reset(bus_connect(nullptr));
        ASSERT_TRUE(owner && watcher);
        bus_add_loop(owner.get());
        bus_add_loop(watcher.get());
        // The callbacks and the place they write to are filled in before the subscriber is
        // registered, so no notification can meet a half-prepared subscriber.
        sub.cb = keep_note;
        sub.remove_cb = keep_removal;
        sub.priv = &seen;
        ASSERT_EQ(bus_register_subscriber(watcher.get(), &sub), 0);
    }
    void TearDown() override
    {
        // Both connections were added to the loop, so they are dropped before the loop is closed.
        // The subscriber and its notes are fixture members and outlive them.
        owner.reset();
        watcher.reset();
        loop_done();
    }

    bus_test_env env;
    bus_ctx_ptr owner, watcher;
    bus_subscriber sub;
    notes seen;
};

TEST_F(SubscribeTest, OwnerHearsOfSubscribersAndTheyGetNotifications)
{
    watched w("sobj");
    ASSERT_EQ(bus_add_object(owner.get(), &w.obj), 0);
    EXPECT_FALSE(w.obj.has_subscribers);
    ASSERT_EQ(bus_subscribe(watcher.get(), &sub, w.obj.id), 0);
    // The owner learns of the subscriber through its own connection, some time after bus_subscribe
    // has returned to the watcher, hence the wait.
    ASSERT_TRUE(bus_test_drive([&] { return w.presence == 1; }, 10000));
    EXPECT_TRUE(w.obj.has_subscribers);

    bus_test_body msg("{\"up\":true,\"n\":[1,2]}");
    // Timeout -1 sends without asking for answers, which is why the recorded line ends in " (no
    // reply)".
    EXPECT_EQ(bus_notify(owner.get(), &w.obj, "state", msg.head(), -1), 0);
    ASSERT_TRUE(bus_test_drive([&] { return !seen.lines.empty(); }, 10000));
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"state {\"up\":true,\"n\":[1,2]} (no reply)"}));

    ASSERT_EQ(bus_unsubscribe(watcher.get(), &sub, w.obj.id), 0);
    // The second call of the presence callback is the departure: the count goes from 1 to 2 while
    // the flag falls back to false.
    ASSERT_TRUE(bus_test_drive([&] { return w.presence == 2; }, 10000));
    EXPECT_FALSE(w.obj.has_subscribers);
    // Nobody is left to wait for.
    EXPECT_EQ(bus_notify(owner.get(), &w.obj, "state", nullptr, 5000), 0);
    EXPECT_EQ(bus_unsubscribe(watcher.get(), &sub, w.obj.id), BUS_STATUS_NOT_FOUND);
    // Ending a subscription oneself brings no removal notice; that is kept for objects that
    // disappear.
    EXPECT_TRUE(seen.removed.empty());
}

TEST_F(SubscribeTest, RefusedSubscriptionsAndNotifications)
{
    watched w("sobj");
    ASSERT_EQ(bus_add_object(owner.get(), &w.obj), 0);
    EXPECT_EQ(bus_subscribe(watcher.get(), &sub, 12345678), BUS_STATUS_NOT_FOUND);
    // The system's own event object is refused with the same status as an id that does not exist.
    EXPECT_EQ(bus_subscribe(watcher.get(), &sub, BUS_SYSTEM_OBJECT_EVENT), BUS_STATUS_NOT_FOUND);
    // Watching one's own object is refused.
    bus_subscriber own;
    ASSERT_EQ(bus_register_subscriber(owner.get(), &own), 0);
    EXPECT_EQ(bus_subscribe(owner.get(), &own, w.obj.id), BUS_STATUS_INVALID_ARGUMENT);
    // Only the owner notifies for an object.
    watched other("other");
    ASSERT_EQ(bus_add_object(watcher.get(), &other.obj), 0);
    // The copy carries the id given to the watcher's connection, so the owner's connection is
    // naming an object that is not its own.
    bus_object borrowed = other.obj;
    EXPECT_EQ(bus_notify(owner.get(), &borrowed, "x", nullptr, 5000), BUS_STATUS_PERMISSION_DENIED);
}

TEST_F(SubscribeTest, WatchedObjectGoingAwayEndsTheSubscription)
{
    watched w("sobj");
    ASSERT_EQ(bus_add_object(owner.get(), &w.obj), 0);
    // Saved first, so that the checks after the removal do not depend on what the removal leaves
    // in the object.
    uint32_t id = w.obj.id;
    ASSERT_EQ(bus_subscribe(watcher.get(), &sub, id), 0);
    ASSERT_EQ(bus_remove_object(owner.get(), &w.obj), 0);
    ASSERT_TRUE(bus_test_drive([&] { return !seen.removed.empty(); }, 10000));
    EXPECT_EQ(seen.removed, std::vector<uint32_t>{id});
    EXPECT_EQ(bus_unsubscribe(watcher.get(), &sub, id), BUS_STATUS_NOT_FOUND);

    // The same when the owner's program ends.
    bus_test_proc server({bus_test_binary("tests/integration/bus/bus_test_server")});
    ASSERT_TRUE(server.wait_for_output("ready", 10000));
    uint32_t tobj = 0;
    ASSERT_EQ(bus_lookup_id(watcher.get(), "tobj", &tobj), 0);
    ASSERT_EQ(bus_subscribe(watcher.get(), &sub, tobj), 0);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // The first removal is still in the list, so the server's object makes the size 2 and the
    // order is id, then tobj.
    ASSERT_TRUE(bus_test_drive([&] { return seen.removed.size() == 2; }, 10000));
    EXPECT_EQ(seen.removed, (std::vector<uint32_t>{id, tobj}));
}

// A notification that asks for answers returns once every subscriber has answered; one that
// does not answer in time makes it time out.
TEST_F(SubscribeTest, NotifyWaitsForEverySubscriber)
{
    watched w("sobj");
    ASSERT_EQ(bus_add_object(owner.get(), &w.obj), 0);
    bus_test_proc first({ubus(), "subscribe", "sobj"});
    bus_test_proc second({ubus(), "subscribe", "sobj"});
    // Probes until both tools print one: then both are subscribed.
    const std::string probe = "{ \"probe\": {} }\n";
    int64_t end = bus_test_now_ms() + 10000;
    // Each round waits for the answers of whichever tools are subscribed by then, and returns at
    // once while there are none. The number of probes printed therefore differs from run to run
    // and between the two tools.
    while (!(printed(first, probe) && printed(second, probe)) && bus_test_now_ms() < end) {
        ASSERT_EQ(bus_notify(owner.get(), &w.obj, "probe", nullptr, 5000), 0);
        usleep(20000);
    }
    // Everything before these marks is probes. Comparing only what follows shows that the event
    // was printed exactly once by each tool.
    size_t mark1 = first.output().size(), mark2 = second.output().size();

    bus_test_body msg("{\"n\":1}");
    EXPECT_EQ(bus_notify(owner.get(), &w.obj, "ev", msg.head(), 5000), 0);
    // Both printed it before they answered.
    EXPECT_TRUE(printed(first, "{ \"ev\": {\"n\":1} }\n"));
    EXPECT_TRUE(printed(second, "{ \"ev\": {\"n\":1} }\n"));
    EXPECT_EQ(first.output().substr(mark1), "{ \"ev\": {\"n\":1} }\n");
    EXPECT_EQ(second.output().substr(mark2), "{ \"ev\": {\"n\":1} }\n");

    // A subscriber in this process cannot answer while the owner waits.
    ASSERT_EQ(bus_subscribe(watcher.get(), &sub, w.obj.id), 0);
    // Both tools answer, but one missing answer out of three is enough for the timeout. The
    // notification has still been sent, and the watcher receives it once the loop is driven.
    EXPECT_EQ(bus_notify(owner.get(), &w.obj, "late", nullptr, 200), BUS_STATUS_TIMEOUT);
    ASSERT_TRUE(bus_test_drive([&] { return !seen.lines.empty(); }, 10000));
    EXPECT_EQ(seen.lines, std::vector<std::string>{"late {}"});
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_EQ(second.stop(SIGTERM), 0);
}

// One run of the tool and what it must leave behind; args holds what follows the program path.
struct transcript {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

TEST_F(SubscribeTest, SubscribeToolTranscripts)
{
    watched one("sobj"), two("sobj2");
    ASSERT_EQ(bus_add_object(owner.get(), &one.obj), 0);
    ASSERT_EQ(bus_add_object(owner.get(), &two.obj), 0);
    // Taken from a run without arguments, so the first case only requires that a bare "subscribe"
    // prints the same usage.
    std::string usage = bus_test_run({ubus()}).err;
    ASSERT_NE(usage.find(" - subscribe <path> [<path>...]"), std::string::npos);
    // With -S the error text disappears but the exit code stays 4. The last two rows both reach
    // sobj, each adding an arrival and a departure, so its count ends at 4; only the last row
    // reaches sobj2, which ends at 2.
    const transcript cases[] = {
        {{"subscribe"}, "", usage, 254},
        {{"subscribe", "nope"}, "", "Command failed: Not found\n", 4},
        {{"-S", "subscribe", "nope"}, "", "", 4},
        {{"subscribe", "sobj", "nope"}, "", "Command failed: Not found\n", 4},
        {{"-t", "1", "subscribe", "sobj", "sobj2"}, "", "", 0},
    };
    for (const transcript &t : cases) {
        std::vector<std::string> argv = {ubus()};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        run_result r = bus_test_run(argv);
        std::string what = ::testing::PrintToString(t.args);
        EXPECT_EQ(r.out, t.out) << what;
        EXPECT_EQ(r.err, t.err) << what;
        EXPECT_EQ(r.exit_code, t.exit_code) << what;
    }

    // Each tool above came and went: the owner heard of both.
    ASSERT_TRUE(bus_test_drive([&] { return one.presence == 4 && two.presence == 2; }, 10000));
    EXPECT_FALSE(one.obj.has_subscribers || two.obj.has_subscribers);

    // Left running: every notification of either object is printed, also after one of them
    // went away, until the tool is stopped.
    std::string err = env.root() + "/subscribe.err";
    // The shell takes the tool's path as $0 and the rest as "$@", and exec replaces the shell, so
    // the later SIGTERM goes to the tool itself. Its error stream goes to a file, apart from the
    // output compared below.
    bus_test_proc tool({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err + "'", ubus(), "subscribe",
                        "sobj", "sobj2"});
    // One more arrival on each object, from 4 to 5 and from 2 to 3, means both subscriptions are
    // in place before anything is sent.
    ASSERT_TRUE(bus_test_drive([&] { return one.presence == 5 && two.presence == 3; }, 10000));
    bus_test_body a("{\"a\":[1,true],\"s\":\"x \\\"q\\\"\",\"t\":{\"d\":1.5}}"), n("{\"n\":null}");
    EXPECT_EQ(bus_notify(owner.get(), &one.obj, "ev.one", a.head(), 5000), 0);
    EXPECT_EQ(bus_notify(owner.get(), &two.obj, "ev.two", nullptr, 5000), 0);
    EXPECT_EQ(bus_notify(owner.get(), &one.obj, "ev.three", n.head(), -1), 0);
    ASSERT_EQ(bus_remove_object(owner.get(), &one.obj), 0);
    // This waits for the tool's answer, and the tool prints before it answers, so the last line is
    // out before the tool is stopped.
    EXPECT_EQ(bus_notify(owner.get(), &two.obj, "ev.four", nullptr, 5000), 0);
    EXPECT_EQ(tool.stop(SIGTERM), 0);
    EXPECT_EQ(tool.output(),
              "{ \"ev.one\": {\"a\":[1,true],\"s\":\"x \\\"q\\\"\",\"t\":{\"d\":1.500000}} }\n"
              "{ \"ev.two\": {} }\n"
              "{ \"ev.three\": {\"n\":null} }\n"
              "{ \"ev.four\": {} }\n");
    EXPECT_EQ(read_file(err), "");
}

} // namespace
