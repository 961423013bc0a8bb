// A broker that stops reading (SIGSTOP): every wait of a client ends with an error within the
// wait limit, and a connection that can no longer be trusted is dropped.  Each wait runs in a
// child process of its own, so a wait that never ends fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bus/bus.h"
#include "bus_test_util.h"

namespace
{

// Long past the wait limit, short enough for a test.
constexpr int kGiveUpMs = 6 * BUS_WAIT_LIMIT_MS;

struct stall_case {
    const char *name;
    // Runs against a broker that is stopped; returns the status the wait ended with.
    int (*wait)(bus_context *ctx);
    int expected;
};

int lookup(bus_context *ctx)
{
    uint32_t id;
    return bus_lookup_id(ctx, "anything", &id);
}

int send_event(bus_context *ctx)
{
    return bus_send_event(ctx, "stall.test", nullptr);
}

int publish(bus_context *ctx)
{
    static bus_method methods[] = {{"m", nullptr, nullptr, 0}};
    static bus_object_type type = {"stall_type", 0, methods, 1};
    static bus_object obj = {"stall.obj", 0, &type, methods, 1, nullptr};
    return bus_add_object(ctx, &obj);
}

// Calls that ask for no wait of their own, each larger than the socket's buffer: the writes
// themselves have to wait for a reader.
int fill_socket(bus_context *ctx)
{
    bus_test_body body;
    std::string big(200 * 1024, 'x');
    blobmsg_add_string(&body.b, "fill", big.c_str());
    static bus_request reqs[64];
    for (bus_request &r : reqs) {
        int ret = bus_invoke_async(ctx, 12345, "m", body.head(), &r, 0);
        if (ret != BUS_STATUS_OK)
            return ret;
    }
    return BUS_STATUS_OK;
}

const stall_case kCases[] = {
    {"lookup", lookup, BUS_STATUS_TIMEOUT},
    {"event status", send_event, BUS_STATUS_TIMEOUT},
    {"publishing", publish, BUS_STATUS_TIMEOUT},
    {"write into a full socket", fill_socket, BUS_STATUS_CONNECTION_FAILED},
};

// Runs body in a child; its exit code, or -1 when it did not end within kGiveUpMs (it is then
// killed).  *took_ms gets how long it ran.
int in_child(const std::function<int()> &body, int64_t *took_ms)
{
    int64_t start = bus_test_now_ms();
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    int64_t end = start + kGiveUpMs;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (bus_test_now_ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *took_ms = bus_test_now_ms() - start;
            return -1;
        }
        usleep(10000);
    }
    *took_ms = bus_test_now_ms() - start;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BrokerStall, EveryWaitOnAStoppedBrokerEndsWithAnErrorAndDropsTheConnection)
{
    for (const stall_case &c : kCases) {
        SCOPED_TRACE(c.name);
        bus_test_env env;
        ASSERT_TRUE(env.ok());
        bus_ctx_ptr ctx(bus_connect(env.socket().c_str()));
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(env.signal_broker(SIGSTOP));
        int64_t took = 0;
        int code = in_child(
            [&] {
                int ret = c.wait(ctx.get());
                // The connection is given up: the next call fails at once.
                int again = bus_send_event(ctx.get(), "stall.after", nullptr);
                return ret == c.expected && again == BUS_STATUS_CONNECTION_FAILED ? 0 : 1;
            },
            &took);
        EXPECT_EQ(code, 0) << (code < 0 ? "the wait never ended" : "wrong status");
        printf("   %s on a stopped broker ended after %lld ms\n", c.name,
               static_cast<long long>(took));
        env.signal_broker(SIGCONT);
    }
}

TEST(BrokerStall, AGreetingThatNeverComesEndsTheConnect)
{
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    ASSERT_TRUE(env.signal_broker(SIGSTOP));
    int64_t took = 0;
    int code = in_child(
        [&] {
            bus_context *ctx = bus_connect(env.socket().c_str());
            return ctx ? 1 : 0;
        },
        &took);
    EXPECT_EQ(code, 0) << (code < 0 ? "the connect never ended" : "connected to a silent broker");
    printf("   connect to a stopped broker ended after %lld ms\n", static_cast<long long>(took));
    env.signal_broker(SIGCONT);
    // Once it reads again, connecting works as ever.
    bus_ctx_ptr ctx(bus_connect(env.socket().c_str()));
    EXPECT_TRUE(ctx);
}

TEST(BrokerStall, ACallAnsweredLateIsStillAnswered)
{
    // A broker that is only slow is not given up on: a lookup it answers within the limit
    // completes, and the connection stays.
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    bus_ctx_ptr ctx(bus_connect(env.socket().c_str()));
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(env.signal_broker(SIGSTOP));
    pid_t waker = fork();
    if (waker == 0) {
        usleep(BUS_WAIT_LIMIT_MS * 1000 / 4);
        kill(env.broker_pid(), SIGCONT);
        _exit(0);
    }
    uint32_t id;
    EXPECT_EQ(bus_lookup_id(ctx.get(), "nothing.here", &id), BUS_STATUS_NOT_FOUND);
    waitpid(waker, nullptr, 0);
    EXPECT_EQ(bus_send_event(ctx.get(), "still.here", nullptr), BUS_STATUS_OK);
}

} // namespace
