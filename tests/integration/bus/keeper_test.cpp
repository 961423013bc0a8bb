// The kept connection against a real broker that is killed and started again, or stopped and
// continued: the owner hears of the loss, gets a new connection, publishes and registers on it
// again, and its event handler hears events once more.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus_test_util.h"

namespace
{

// Answers with a fixed body that works_served later looks for in the tool's printed output, where
// it appears as "echo": 1 with a space after the colon.
int echo(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    bus_test_body body("{\"echo\":1}");
    bus_send_reply(ctx, req, body.head());
    return 0;
}

const bus_method kMethods[] = {{"echo", echo, nullptr, 0}};
bus_object_type g_type = {"keeper_test_type", 0, kMethods, 1};

// Both k.priv and ev.priv point back at this struct once start has run, so it has to stay at one
// address and outlive the keeper's use of it; the tests call bus_keeper_close before it goes out
// of scope.
struct owner {
    bus_keeper k;
    bus_object obj = {"keeper.test", 0, &g_type, kMethods, 1, nullptr};
    bus_event_handler ev;
    int losses = 0;
    std::vector<std::string> events;
};

// Serves the first connection, where start calls it by hand, and each later one as on_reconnect.
// The same obj and ev are registered again each time, on whichever ctx is passed in. The first
// failing status is returned, and the handler is not registered if publishing failed.
int set_up(bus_keeper *k, bus_context *ctx)
{
    owner *o = static_cast<owner *>(k->priv);
    int ret = bus_add_object(ctx, &o->obj);
    if (ret == BUS_STATUS_OK)
        ret = bus_register_event_handler(ctx, &o->ev, "keeper.*");
    return ret;
}

void start(owner &o, const bus_test_env &env)
{
    o.k.path = env.socket().c_str();
    o.k.priv = &o;
    o.k.on_reconnect = set_up;
    o.k.on_lost = [](bus_keeper *k) { static_cast<owner *>(k->priv)->losses++; };
    o.ev.priv = &o;
    o.ev.cb = [](bus_context *, bus_event_handler *ev, const char *type, const blob_attr *) {
        static_cast<owner *>(ev->priv)->events.push_back(type);
    };
    // Connecting does not publish anything by itself here: the first set_up is a separate step,
    // which is why reconnects is still 0 until an outage has ended.
    ASSERT_EQ(bus_keeper_connect(&o.k), BUS_STATUS_OK);
    ASSERT_EQ(set_up(&o.k, o.k.ctx), BUS_STATUS_OK);
}

// Another client finds the object answering, and an event sent by it reaches the owner's
// handler.  The tool runs in a child while the loop is served here.
bool works_served(owner &o, const bus_test_env &env, const char *event)
{
    // The object is served by this process, so a blocking bus_test_run in the parent would keep
    // the loop from answering the very call it waits for.
    pid_t pid = fork();
    if (pid == 0) {
        run_result r = bus_test_run({bus_test_binary("tools/ubus/ubus"), "-s", env.socket(), "-t",
                                     "2", "call", "keeper.test", "echo"});
        // _exit skips the destructors and exit handlers inherited from the test process, so the
        // child cannot tear down the parent's fixtures.
        _exit(r.exit_code == 0 && r.out.find("\"echo\": 1") != std::string::npos ? 0 : 1);
    }
    int status = -1;
    // WNOHANG makes the check return at once, which lets the loop run between checks and answer
    // the child's call.
    bool ended = bus_test_drive([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // Taken before the send, so events left from an earlier check cannot satisfy the wait. The
    // send can run in the parent because it needs no answer from the owner; the handler runs once
    // the loop is driven again.
    size_t before = o.events.size();
    bus_test_run({bus_test_binary("tools/ubus/ubus"), "-s", env.socket(), "send", event, "{}"});
    return bus_test_drive([&] { return o.events.size() > before; }, 5000) &&
           o.events.back() == event;
}

struct outage {
    const char *name;
    void (*begin)(bus_test_env &env);
    void (*end)(bus_test_env &env);
};

// SIGKILL cannot be caught, so the first case gives the broker no chance to clean up, while the
// second ends it through stop_broker.
const outage kOutages[] = {
    {"killed and started again", [](bus_test_env &env) { env.signal_broker(SIGKILL); },
     [](bus_test_env &env) { ASSERT_TRUE(env.start_broker()); }},
    {"ended by SIGTERM and started again", [](bus_test_env &env) { env.stop_broker(); },
     [](bus_test_env &env) { ASSERT_TRUE(env.start_broker()); }},
};

TEST(BusKeeper, ReconnectsAndSetsUpAgainAfterTheBrokerReturns)
{
    for (const outage &c : kOutages) {
        SCOPED_TRACE(c.name);
        bus_test_env env;
        ASSERT_TRUE(env.ok());
        ASSERT_EQ(loop_init(), 0);
        owner o;
        start(o, env);
        ASSERT_TRUE(works_served(o, env, "keeper.before"));

        c.begin(env);
        ASSERT_TRUE(bus_test_drive([&] { return o.losses == 1; }, 5000));
        EXPECT_EQ(o.k.ctx, nullptr);
        // Kept away for several attempts: the back-off grows to its ceiling.
        ASSERT_TRUE(bus_test_drive([&] { return o.k.retry_ms == BUS_RETRY_MAX_MS; }, 10000));
        // Failed attempts raise retry_ms but are not counted as reconnects.
        EXPECT_EQ(o.k.reconnects, 0u);

        c.end(env);
        int64_t back = bus_test_now_ms();
        ASSERT_TRUE(bus_test_drive([&] { return o.k.reconnects == 1; }, 10000));
        printf("   broker back -> set up again after %lld ms\n",
               static_cast<long long>(bus_test_now_ms() - back));
        EXPECT_NE(o.k.ctx, nullptr);
        EXPECT_EQ(o.k.retry_ms, BUS_RETRY_FIRST_MS);
        EXPECT_NE(o.obj.id, 0u);
        EXPECT_TRUE(works_served(o, env, "keeper.after"));
        EXPECT_EQ(o.losses, 1);
        bus_keeper_close(&o.k);
        loop_done();
    }
}

TEST(BusKeeper, StoppedBrokerIsGivenUpOnAndTakenBackWhenItReadsAgain)
{
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    ASSERT_EQ(loop_init(), 0);
    owner o;
    start(o, env);
    // A stopped process keeps its sockets open, so no end of file reports the loss; it takes a
    // wait that times out.
    ASSERT_TRUE(env.signal_broker(SIGSTOP));
    // A wait on the stopped broker ends with an error and gives the connection up.
    EXPECT_EQ(bus_send_event(o.k.ctx, "keeper.stalled", nullptr), BUS_STATUS_TIMEOUT);
    ASSERT_TRUE(bus_test_drive([&] { return o.losses == 1; }, 5000));
    EXPECT_EQ(o.k.ctx, nullptr);
    ASSERT_TRUE(env.signal_broker(SIGCONT));
    int64_t back = bus_test_now_ms();
    ASSERT_TRUE(bus_test_drive([&] { return o.k.reconnects == 1; }, 15000));
    printf("   broker reads again -> set up again after %lld ms\n",
           static_cast<long long>(bus_test_now_ms() - back));
    EXPECT_TRUE(works_served(o, env, "keeper.after"));
    bus_keeper_close(&o.k);
    loop_done();
}

TEST(BusKeeper, NoBrokerAtTheStartIsAFailureAndNothingIsRetried)
{
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    env.stop_broker();
    ASSERT_EQ(loop_init(), 0);
    owner o;
    o.k.path = env.socket().c_str();
    EXPECT_EQ(bus_keeper_connect(&o.k), BUS_STATUS_CONNECTION_FAILED);
    EXPECT_EQ(o.k.ctx, nullptr);
    // With no retry pending, a failed first connect is left to the caller to handle.
    EXPECT_FALSE(o.k.retry.pending);
    bus_keeper_close(&o.k);
    loop_done();
}

} // namespace
