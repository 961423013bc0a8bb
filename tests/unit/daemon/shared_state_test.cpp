// The state every module shares: the reply buffer's hold and the daemon clock.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "api/reply.h"
#include "blob/blobmsg_json.h"
#include "core/clock.h"
#include "core/reply_buf.h"
#include "log/log.h"

namespace
{
std::string reply_json()
{
    // Reads the global reply_buf and not a hold, so a test sees what is really in the shared
    // buffer, including anything a refused hold might have written.
    std::optional<std::string> text = blobmsg_format_json(blob_head(&reply_buf), true);
    return text ? *text : "(none)";
}

// An event built from inside a handler that is still building its reply is refused, and the
// reply goes out whole.
TEST(ReplyBuf, SecondHoldIsRefusedAndLeavesTheFirstMessageWhole)
{
    reply_buf_hold reply("handler");
    ASSERT_TRUE(reply.held());
    reply_start(reply);
    EXPECT_EQ(reply_add_u32(reply, "re", 0), 0);
    {
        // Capture starts before the constructor because the refusal is logged there, and ends
        // before the checks so that their own output stays out of err.
        testing::internal::CaptureStderr();
        reply_buf_hold event("send_upload_event");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(event.held());
        EXPECT_EQ(event.buf(), nullptr);
        EXPECT_EQ(err, "lanroster: ERR: send_upload_event: reply buffer already in use, message "
                       "not built\n");
        // A caller that ignores held() must do no harm: on a refused hold the adds return nonzero,
        // opening a table gives 0 and sending reports an error.
        reply_start(event);
        EXPECT_NE(reply_add_string(event, "file_name", "x"), 0);
        EXPECT_NE(reply_add_u32(event, "upload_num", 1), 0);
        EXPECT_EQ(reply_open_table(event), 0u);
        EXPECT_EQ(reply_send(event, nullptr, nullptr), BUS_STATUS_UNKNOWN_ERROR);
    }
    // The refused hold has been destroyed by now; its destructor must not release the buffer that
    // the outer hold still owns.
    EXPECT_TRUE(reply_buf_in_use());
    EXPECT_EQ(reply_add_string(reply, "mac", "00-1A-2B-3C-4D-5E"), 0);
    EXPECT_EQ(reply_json(), "{\"re\":0,\"mac\":\"00-1A-2B-3C-4D-5E\"}");
}

TEST(ReplyBuf, HoldsOneAfterAnother)
{
    {
        // The inner scope ends the first hold, which is what frees the buffer for the second.
        reply_buf_hold first("a");
        ASSERT_TRUE(first.held());
        reply_start(first);
        reply_add_u32(first, "re", 1);
    }
    EXPECT_FALSE(reply_buf_in_use());
    reply_buf_hold second("b");
    ASSERT_TRUE(second.held());
    reply_start(second);
    reply_add_u32(second, "re", 2);
    EXPECT_EQ(reply_json(), "{\"re\":2}") << "each message starts from an empty buffer";
}

// A large message keeps its memory for as long as it is held, also past a refused hold taken
// meanwhile and a settle asked for meanwhile (a cycle's end inside a handler); the memory goes
// back only at a settle outside any hold, and each message starts afresh either way.
TEST(ReplyBuf, ALargeMessageIsGivenBackOnlyWhenSettledOutsideAHold)
{
    const std::string fill(200 * 1024, 'x');
    {
        reply_buf_hold reply("get");
        ASSERT_TRUE(reply.held());
        reply_start(reply);
        ASSERT_EQ(reply_add_string(reply, "fill", fill.c_str()), 0);
        {
            testing::internal::CaptureStderr();
            reply_buf_hold event("send_upload_event");
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(event.held());
        }
        reply_buf_settle();
        EXPECT_EQ(reply_json(), "{\"fill\":\"" + fill + "\"}");
    }
    {
        reply_buf_hold again("get");
        ASSERT_TRUE(again.held());
        reply_start(again);
        reply_add_u32(again, "re", 2);
        EXPECT_EQ(reply_json(), "{\"re\":2}") << "a kept buffer starts afresh";
    }
    reply_buf_settle();
    EXPECT_LE(reply_buf.buf.capacity(), 16u * 1024);
    reply_buf_hold next("get_myself");
    ASSERT_TRUE(next.held());
    reply_start(next);
    reply_add_u32(next, "re", 3);
    EXPECT_EQ(reply_json(), "{\"re\":3}");
}

TEST(DaemonClock, SteeredAndReleased)
{
    // Wall clock 1700000000.25 s and monotonic clock 42 s, both given in microseconds.
    clock_steer(int64_t{1700000000} * 1000000 + 250000, int64_t{42} * 1000000);
    EXPECT_EQ(clock_wall_seconds(), 1700000000);
    EXPECT_EQ(clock_wall_micros(), int64_t{1700000000} * 1000000 + 250000);
    EXPECT_EQ(clock_monotonic_seconds(), 42);
    // 59.75 s carries the wall clock to exactly 1700000060 s, while the monotonic clock reaches
    // 101.75 s and reads 101: fractions are dropped, not rounded.
    clock_advance(int64_t{59} * 1000000 + 750000);
    EXPECT_EQ(clock_wall_seconds(), 1700000060);
    EXPECT_EQ(clock_monotonic_seconds(), 101);
    clock_release();
    EXPECT_GT(clock_wall_seconds(), 1700000000) << "the system clock again";
}
// A failure stopped at a boundary leaves one ERR line naming where and what.
TEST(CaughtException, OneErrLine)
{
    struct Case {
        void (*raise)();
        const char *want;
    } cases[] = {
        {[] { throw std::runtime_error("lease file vanished"); },
         "lanroster: ERR: get: lease file vanished\n"},
        {[] { throw std::bad_alloc(); }, "lanroster: ERR: get: out of memory\n"},
        {[] { throw 7; }, "lanroster: ERR: get: unknown exception\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        try {
            c.raise();
        } catch (...) {
            // Gets no exception argument, so it has to run inside the handler, where the exception
            // is still current.
            log_caught_exception("get");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}
} // namespace
