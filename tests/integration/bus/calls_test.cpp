// Calls through the real broker: timeouts, owners that vanish, calls made from inside a handler,
// asynchronous calls, many callers at once, and a broker that goes away.
#include "bus_test_env.h"
#include "bus_test_util.h"

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "bus/bus_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string ubus()
{
    return bus_test_binary("tools/ubus/ubus");
}
std::string server_bin()
{
    return bus_test_binary("tests/integration/bus/bus_test_server");
}

// Appends, so several data messages of one call end up joined in the string that priv points to. A
// message that can't be formatted shows as "?".
void keep_text(bus_request *req, int, const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    static_cast<std::string *>(req->priv)->append(text ? *text : "?");
}

// Each test gets its own broker, a test server in a separate process, and a client connection with
// the id of the server's "tobj". The broker is already running when SetUp starts, because env is
// built with the fixture.
class CallsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(loop_init(), 0);
        ASSERT_TRUE(env.ok());
        server = bus_test_proc({server_bin()});
        // The lookup below would fail if it ran before the server had published its object.
        ASSERT_TRUE(server.wait_for_output("ready", 10000));
        ctx.reset(bus_connect(nullptr));
        ASSERT_TRUE(ctx);
        ASSERT_EQ(bus_lookup_id(ctx.get(), "tobj", &tobj), BUS_STATUS_OK);
    }
    void TearDown() override
    {
        // The connection goes before the loop it may be attached to.
        ctx.reset();
        loop_done();
    }

    // Serves the loop until done() holds or timeout_ms passes.

    bus_test_env env;
    // Declared after env and so destroyed before it, which drops the server while the broker is
    // still there.
    bus_test_proc server;
    bus_ctx_ptr ctx;
    uint32_t tobj = 0;
};

TEST_F(CallsTest, SyncInvokeReturnsDataAndStatus)
{
    std::string text;
    bus_test_body msg("{\"a\":1,\"b\":\"x\"}");
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "echo", msg.head(), keep_text, &text, 5000), 0);
    EXPECT_EQ(text, "{\"a\":1,\"b\":\"x\"}");
    // The handler sends data as well, but without a data callback only the status is seen here.
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "fail", nullptr, nullptr, nullptr, 5000), -1);
    bus_test_body code("{\"code\":-7}");
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "status", code.head(), nullptr, nullptr, 5000), -7);
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "nosuch", nullptr, nullptr, nullptr, 5000),
              BUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(bus_invoke(ctx.get(), 12345678, "echo", nullptr, nullptr, nullptr, 5000),
              BUS_STATUS_NOT_FOUND);
}

TEST_F(CallsTest, SyncInvokeOnSilentObjectTimesOut)
{
    int64_t start = bus_test_now_ms();
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "hang", nullptr, nullptr, nullptr, 300),
              BUS_STATUS_TIMEOUT);
    int64_t took = bus_test_now_ms() - start;
    // The lower bound shows that the timeout did not fire early; the upper one is loose to allow
    // for a busy machine.
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 10000);
    // The connection stays usable and the late answer (there is none) is not mixed up with
    // the next call.
    std::string text;
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "echo", nullptr, keep_text, &text, 5000), 0);
    EXPECT_EQ(text, "{}");

    run_result r = bus_test_run({ubus(), "-t", "1", "call", "tobj", "hang"});
    EXPECT_EQ(r.err, "Command failed: ubus call tobj hang (Request timed out)\n");
    // An exit status keeps eight bits, so 249 is -7 (256 - 7).
    EXPECT_EQ(r.exit_code, 249);
}

TEST_F(CallsTest, OwnerLeavingMidCallEndsTheCallBeforeItsTimeout)
{
    int64_t start = bus_test_now_ms();
    // The server exits inside this handler. The long timeout makes it clear that the owner's
    // departure, not the clock, ended the call.
    int status = bus_invoke(ctx.get(), tobj, "die", nullptr, nullptr, nullptr, 20000);
    EXPECT_LT(bus_test_now_ms() - start, 20000);
    EXPECT_EQ(status, BUS_STATUS_NO_DATA);
    EXPECT_EQ(server.wait(5000), 0);

    // The first server is gone, so a new one publishes "tobj" for the command line tool, which
    // finds it by name.
    bus_test_proc again({server_bin()});
    ASSERT_TRUE(again.wait_for_output("ready", 10000));
    start = bus_test_now_ms();
    run_result r = bus_test_run({ubus(), "-t", "20", "call", "tobj", "die"});
    EXPECT_LT(bus_test_now_ms() - start, 20000);
    EXPECT_EQ(r.err, "Command failed: ubus call tobj die (No response)\n");
    // 251 is -5 in eight bits (256 - 5).
    EXPECT_EQ(r.exit_code, 251);
}

// A handler that makes a synchronous call of its own: the call that arrives while it waits is
// served after the handler has returned, and both callers get their answers.
struct relay_state {
    // The order of the entries is what the test checks: "ping" must not appear between the start
    // and the end of the relay.
    std::vector<std::string> log;
    uint32_t target = 0;
    std::string relayed;
    bool queued = false;
    std::unique_ptr<bus_test_proc> second;
};
// Handlers get no user pointer, so they reach the test's state through this. It is set only while
// that test runs.
relay_state *g_relay;

int m_relay(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    g_relay->log.push_back("relay start");
    // Started from within the handler, so its call can only arrive while the relay is still busy.
    g_relay->second.reset(new bus_test_proc({ubus(), "call", "relay", "ping"}));
    // Calls of our own until the second caller's call has come in meanwhile (and been put
    // aside), however long that process takes to start.
    bus_test_body msg("{\"ms\":100}");
    std::string text;
    // A value no call here is expected to return, so it would show in the reply if the loop below
    // made no call.
    int status = -100;
    // Each round waits about 100 ms in the nested call, so 100 rounds allow some 10 seconds for
    // the second program to get its call in.
    for (int i = 0; i < 100 && ctx->backlog.empty(); i++) {
        // keep_text appends, so without this the text would hold the answers of all rounds instead
        // of the last one.
        text.clear();
        status = bus_invoke(ctx, g_relay->target, "slow", msg.head(), keep_text, &text, 5000);
    }
    // Has to be read before returning, because the calls put aside are served once the handler is
    // done.
    g_relay->queued = !ctx->backlog.empty();
    g_relay->relayed = text;
    bus_test_body reply(("{\"inner\":" + std::to_string(status) + "}").c_str());
    bus_send_reply(ctx, req, reply.head());
    g_relay->log.push_back("relay end");
    return 0;
}

int m_ping(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    g_relay->log.push_back("ping");
    bus_test_body reply("{\"pong\":true}");
    bus_send_reply(ctx, req, reply.head());
    return 0;
}

TEST_F(CallsTest, SyncCallInsideHandlerQueuesIncomingCalls)
{
    relay_state st;
    st.target = tobj;
    g_relay = &st;
    static const bus_method methods[] = {{"relay", m_relay, nullptr, 0},
                                         {"ping", m_ping, nullptr, 0}};
    bus_object_type type{"relay_type", 0, methods, 2};
    bus_object obj{"relay", 0, &type, methods, 2, nullptr};
    bus_add_loop(ctx.get());
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);

    bus_test_proc first({ubus(), "call", "relay", "relay"});
    // Three entries mean that both handlers have run: relay start, relay end and ping.
    ASSERT_TRUE(bus_test_drive([&] { return st.log.size() >= 3; }, 20000));
    EXPECT_EQ(st.log, (std::vector<std::string>{"relay start", "relay end", "ping"}));
    EXPECT_TRUE(st.queued);
    EXPECT_EQ(st.relayed, "{\"slept\":100}");
    // wait(0) gives -2 while the program still runs. Polling it from the drive loop keeps our side
    // of the bus served until the caller has finished.
    ASSERT_TRUE(bus_test_drive([&] { return first.wait(0) != -2; }, 10000));
    EXPECT_EQ(first.output(), "{\n\t\"inner\": 0\n}\n");
    ASSERT_TRUE(bus_test_drive([&] { return st.second->wait(0) != -2; }, 10000));
    EXPECT_EQ(st.second->output(), "{\n\t\"pong\": true\n}\n");
    // st is about to go out of scope.
    g_relay = nullptr;
}

// The outcome of one asynchronous call. The status starts at a value the test does not expect, and
// done tells a finished call from one that has merely received data.
struct async_result {
    std::string data;
    int status = -100;
    bool done = false;
};

void async_data(bus_request *req, int, const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    static_cast<async_result *>(req->priv)->data += text ? *text : "?";
}

void async_done(bus_request *req, int status)
{
    auto *r = static_cast<async_result *>(req->priv);
    r->status = status;
    r->done = true;
}

int m_zero(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    return 0;
}

void keep_type(bus_context *, const bus_object_data *o, void *priv)
{
    *static_cast<uint32_t *>(priv) = o->type_id;
}

// A program that reconnects publishes its objects again with the type it kept from the first
// connection; the broker forgot that type with its last object.
TEST_F(CallsTest, ObjectPublishedAgainOnANewConnectionIsListed)
{
    // The object is only looked up, never called; the handler just gives its type a method to
    // list.
    static const bus_method table[] = {{"zero", m_zero, nullptr, 0}};
    bus_object_type type{"again_type", 0, table, 1};
    // Both live outside the first connection's scope, so the ids stored in them carry over to the
    // second.
    bus_object obj{"again", 0, &type, table, 1, nullptr};
    {
        bus_ctx_ptr first(bus_connect(nullptr));
        ASSERT_TRUE(first);
        ASSERT_EQ(bus_add_object(first.get(), &obj), BUS_STATUS_OK);
        ASSERT_NE(type.id, 0u);
    }
    // Starts nonzero, so the check for 0 after the loop passes only if a failed lookup has written
    // it.
    uint32_t id = 1;
    int64_t end = bus_test_now_ms() + 5000;
    // The broker notices the closed connection in its own time, so this polls until the name is
    // gone, for at most 5 seconds.
    while (bus_lookup_id(ctx.get(), "again", &id) == BUS_STATUS_OK && bus_test_now_ms() < end)
        usleep(10000);
    ASSERT_EQ(id, 0u) << "the first connection's object is still there";

    bus_ctx_ptr second(bus_connect(nullptr));
    ASSERT_TRUE(second);
    ASSERT_EQ(bus_add_object(second.get(), &obj), BUS_STATUS_OK);
    uint32_t type_id = 0;
    EXPECT_EQ(bus_lookup(ctx.get(), "again", keep_type, &type_id), BUS_STATUS_OK);
    // The listed type must be the one type.id holds now, whether or not the broker gave it a new
    // id.
    EXPECT_EQ(type_id, type.id);
    ASSERT_EQ(bus_lookup_id(ctx.get(), "again", &id), BUS_STATUS_OK);
    EXPECT_EQ(id, obj.id);
}

TEST_F(CallsTest, AsyncInvokeCompletesFromTheLoop)
{
    bus_add_loop(ctx.get());
    async_result ok, slow, hung;
    // The requests are in use until their completion callbacks run, so they must outlive the loop
    // below.
    bus_request r1, r2, r3;
    for (auto p :
         {std::make_pair(&r1, &ok), std::make_pair(&r2, &slow), std::make_pair(&r3, &hung)}) {
        p.first->data_cb = async_data;
        p.first->complete_cb = async_done;
        p.first->priv = p.second;
    }
    bus_test_body m1("{\"n\":1}"), m2("{\"ms\":200}");
    // All three calls are open at once on one connection: the first is answered directly, the
    // second after 200 ms, and the third runs into its 300 ms timeout.
    ASSERT_EQ(bus_invoke_async(ctx.get(), tobj, "echo", m1.head(), &r1, 5000), 0);
    ASSERT_EQ(bus_invoke_async(ctx.get(), tobj, "slow", m2.head(), &r2, 5000), 0);
    ASSERT_EQ(bus_invoke_async(ctx.get(), tobj, "hang", nullptr, &r3, 300), 0);
    ASSERT_TRUE(bus_test_drive([&] { return ok.done && slow.done && hung.done; }, 10000));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.data, "{\"n\":1}");
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.data, "{\"slept\":200}");
    EXPECT_EQ(hung.status, BUS_STATUS_TIMEOUT);
    EXPECT_EQ(hung.data, "");
}

TEST_F(CallsTest, HundredConcurrentCallersAllGetAnswers)
{
    std::vector<bus_test_proc> callers;
    // Each caller is a process with its own connection, and its own number in the message, so an
    // answer delivered to the wrong caller would show. -S prints the JSON on one line.
    for (int i = 0; i < 100; i++)
        callers.emplace_back(std::vector<std::string>{ubus(), "-S", "call", "tobj", "echo",
                                                      "{\"n\":" + std::to_string(i) + "}"});
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(callers[size_t(i)].wait(30000), 0) << i;
        EXPECT_EQ(callers[size_t(i)].output(), "{\"n\":" + std::to_string(i) + "}\n");
    }
}

// A global because the callback gets only the context.
bool g_lost;
void on_lost(bus_context *)
{
    g_lost = true;
}

TEST_F(CallsTest, BrokerGoingAwayFailsTheWaitingCallAndReportsTheLoss)
{
    g_lost = false;
    bus_set_connection_lost(ctx.get(), on_lost);
    bus_add_loop(ctx.get());
    // The kill comes from another process since this one is blocked in bus_invoke by then. The
    // pause lets the call get under way, and SIGKILL gives the broker no chance to end it in an
    // orderly way.
    bus_test_proc killer(
        {"/bin/sh", "-c", "sleep 0.3; kill -KILL " + std::to_string(env.broker_pid())});
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "hang", nullptr, nullptr, nullptr, 20000),
              BUS_STATUS_CONNECTION_FAILED);
    // The loss is reported through a callback, so the loop is served until it has run.
    ASSERT_TRUE(bus_test_drive([] { return g_lost; }, 5000));
    // The connection is not restored by itself, so later calls fail the same way.
    EXPECT_EQ(bus_invoke(ctx.get(), tobj, "echo", nullptr, nullptr, nullptr, 1000),
              BUS_STATUS_CONNECTION_FAILED);
    EXPECT_EQ(killer.wait(5000), 0);
}

} // namespace
