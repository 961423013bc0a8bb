/*
 * Drives the event loop through timers, descriptor watchers, ending signals and child processes.
 * Timer and descriptor tests use an injected clock that moves when a test or callback changes it,
 * so due times are exact. Signal and child tests need real time, and many arm a ten-second timer
 * that ends a hung loop. A callback receives a pointer to the loop's own struct; where a test
 * needs more data, it embeds that struct first in a larger one and casts back. loop_init has to
 * precede any registration, and loop_done drops what is still registered and gives back the signal
 * handlers.
 */
#include "loop/loop.h"

#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// In milliseconds, the unit of the timer calls.
int64_t g_fake_now = 0;
int64_t fake_now()
{
    return g_fake_now;
}

// Every test runs on a fresh loop; the timer tests steer the injected clock.
class Loop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The clock is set and installed before loop_init, so the loop runs on fake time from the
        // start.
        g_fake_now = 1000;
        loop_set_clock(fake_now);
        ASSERT_EQ(loop_init(), 0);
    }
    void TearDown() override
    {
        loop_done();
        // Null puts the real clock back, on which the LoopRealClock tests rely.
        loop_set_clock(nullptr);
    }
};

// Runs on the real clock, for tests that wait for the kernel (signals, children).
class LoopRealClock : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(loop_init(), 0); }
    void TearDown() override { loop_done(); }

    // Ends a hung loop so a fault fails the test instead of stalling the run.
    static void give_up(loop_timeout *) { loop_end(); }
    void arm_safety_net() { loop_timeout_set(&safety_, 10000); }
    // A timer that fired is no longer pending. Neither is one that was never armed or was dropped
    // by loop_done, so ask after arm_safety_net and before TearDown.
    bool safety_fired() const { return !safety_.pending; }

    loop_timeout safety_{give_up};
};

// t has to stay the first member: record casts the timer's address back to the whole struct.
struct tagged_timer {
    loop_timeout t;
    char name;
};

// Collects one letter per fired timer, so a string comparison checks both which timers ran and in
// what order. Tests clear it before use.
std::string g_fired;
void record(loop_timeout *t)
{
    g_fired += reinterpret_cast<tagged_timer *>(t)->name;
}

// Two connected ends, so a write to one makes the other readable. If socketpair fails, both stay
// unset.
struct sock_pair {
    unique_fd a, b;
    sock_pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a.reset(sv[0]);
            b.reset(sv[1]);
        }
    }
};

// ---- timers ----

TEST_F(Loop, TimersFireInDueOrderWithTiesInArmingOrder)
{
    g_fired.clear();
    tagged_timer t[] = {
        {{record}, 'a'}, {{record}, 'b'}, {{record}, 'c'}, {{record}, 'd'}, {{record}, 'e'}};
    loop_timeout_set(&t[0].t, 30);
    loop_timeout_set(&t[1].t, 10);
    loop_timeout_set(&t[2].t, 20);
    loop_timeout_set(&t[3].t, 10);
    loop_timeout_set(&t[4].t, 0);

    loop_run_once(0);
    EXPECT_EQ(g_fired, "e") << "only the 0 ms timer is due at once";

    // The clock now reads 1015. b and d, both due at 1010, fire in arming order; c is due at 1020
    // and has 5 ms left.
    g_fake_now += 15;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "ebd");
    EXPECT_EQ(loop_timeout_remaining(&t[2].t), 5);
    // A timer that has fired reports -1, which keeps it apart from one that is due now.
    EXPECT_EQ(loop_timeout_remaining(&t[1].t), -1);

    // c was due at 1020 and a at 1030, so c goes first although a was armed before it.
    g_fake_now += 100;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "ebdca");
    for (auto &x : t)
        EXPECT_FALSE(x.t.pending);
}

TEST_F(Loop, RearmingAPendingTimerMovesIt)
{
    g_fired.clear();
    tagged_timer a{{record}, 'a'}, b{{record}, 'b'};
    loop_timeout_set(&a.t, 10);
    loop_timeout_set(&b.t, 20);
    // Replaces the due time instead of adding a second one: a moves from 1010 to 1030, so at 1025
    // b alone has fired and a has 5 ms left.
    loop_timeout_set(&a.t, 30);
    g_fake_now += 25;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "b");
    EXPECT_EQ(loop_timeout_remaining(&a.t), 5);
    g_fake_now += 5;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "ba") << "a fires once, at its last arming";
}

// The daemon's periodic timer: a cycle that takes 4 s inside the callback pushes the next start
// to 19 s after the previous one.
struct cycle_timer {
    // First member, since run_cycle casts from it.
    loop_timeout t;
    std::vector<int64_t> starts;
};
void run_cycle(loop_timeout *t)
{
    auto *c = reinterpret_cast<cycle_timer *>(t);
    c->starts.push_back(g_fake_now);
    // Stands for 4 s of work. The rearming below has to read the clock anew; a time taken at the
    // start of the round would make the next start 4 s early.
    g_fake_now += 4000;
    loop_timeout_set(t, 15000);
}

TEST_F(Loop, RearmInOwnCallbackMeasuresFromTheEndOfTheCallback)
{
    cycle_timer c{{run_cycle}, {}};
    int64_t start = g_fake_now;
    loop_timeout_set(&c.t, 15000);

    g_fake_now = start + 14999;
    loop_run_once(0);
    EXPECT_TRUE(c.starts.empty());
    g_fake_now = start + 15000;
    loop_run_once(0);
    ASSERT_EQ(c.starts.size(), 1u);
    // The full 15 s remain because the clock already stands at the end of the callback.
    EXPECT_EQ(loop_timeout_remaining(&c.t), 15000);

    // The first cycle began at start + 15000 and ended at start + 19000, so the next is due at
    // start + 34000. This is 1 ms before it.
    g_fake_now = start + 15000 + 18999;
    loop_run_once(0);
    EXPECT_EQ(c.starts.size(), 1u);
    g_fake_now = start + 15000 + 19000;
    loop_run_once(0);
    ASSERT_EQ(c.starts.size(), 2u);
    EXPECT_EQ(c.starts[1] - c.starts[0], 19000);
}

// Due again at once. If the loop ran it in the same round, that round would never end.
void rearm_zero(loop_timeout *t)
{
    g_fired += 'z';
    loop_timeout_set(t, 0);
}

TEST_F(Loop, ZeroRearmWaitsForTheNextRound)
{
    g_fired.clear();
    loop_timeout z{rearm_zero};
    loop_timeout_set(&z, 0);
    EXPECT_EQ(loop_run_once(0), 1);
    EXPECT_EQ(g_fired, "z");
    EXPECT_EQ(loop_run_once(0), 1);
    EXPECT_EQ(g_fired, "zz");
    // z is a local variable, so it is unlinked before it goes out of scope.
    loop_timeout_cancel(&z);
}

// Tells cancel_victim which timer to cancel, as the callback receives nothing but its own timer.
tagged_timer *g_victim;
void cancel_victim(loop_timeout *t)
{
    record(t);
    loop_timeout_cancel(&g_victim->t);
}
// Cancels the timer whose callback is running, which the loop has to tolerate.
void cancel_self(loop_timeout *t)
{
    record(t);
    loop_timeout_cancel(t);
}

TEST_F(Loop, CancelledTimersNeverFire)
{
    g_fired.clear();
    tagged_timer before{{record}, 'x'};
    tagged_timer killer{{cancel_victim}, 'k'};
    tagged_timer victim{{record}, 'v'};
    tagged_timer self{{cancel_self}, 's'};
    tagged_timer later{{record}, 'l'};
    g_victim = &victim;

    loop_timeout_set(&before.t, 5);
    loop_timeout_cancel(&before.t);
    loop_timeout_cancel(&before.t); // twice is harmless
    loop_timeout_set(&killer.t, 10);
    loop_timeout_set(&victim.t, 10); // due in the same round, after the killer
    loop_timeout_set(&self.t, 10);
    loop_timeout_set(&later.t, 20);

    // By 1050 the four armed timers are due. k, v and s share 1010 and run in arming order; k
    // cancels v before its turn, s cancels itself after recording, and l follows from 1020, which
    // gives "ksl".
    g_fake_now += 50;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "ksl");
    EXPECT_EQ(loop_timeout_remaining(&before.t), -1);
    EXPECT_FALSE(victim.t.pending);
}

TEST_F(Loop, DoneUnlinksEverything)
{
    loop_timeout t{record};
    loop_timeout_set(&t, 10);
    sock_pair sp;
    loop_fd u{sp.a.get()};
    ASSERT_EQ(loop_fd_add(&u, LOOP_READ), 0);
    loop_done();
    EXPECT_FALSE(t.pending);
    EXPECT_FALSE(u.registered);
    // Starts a new loop to show that nothing carried over: the timer's due time passes and it does
    // not fire.
    ASSERT_EQ(loop_init(), 0);
    g_fired.clear();
    g_fake_now += 100;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "");
}

// ---- descriptors ----

struct pipe_peer {
    // Has to stay first, because the descriptor callbacks cast from it to pipe_peer.
    loop_fd u;
    std::string got = std::string();
    unsigned events = 0;
    int calls = 0;
};

// Takes at most 64 bytes per call. At eof it removes itself, since a descriptor whose peer has
// hung up stays readable and would be served in every round.
void read_some(loop_fd *u, unsigned events)
{
    auto *p = reinterpret_cast<pipe_peer *>(u);
    p->events |= events;
    ++p->calls;
    char buf[64];
    ssize_t n = read(u->fd, buf, sizeof buf);
    if (n > 0)
        p->got.append(buf, static_cast<size_t>(n));
    if (u->eof)
        loop_fd_delete(u);
}

// A socket with free buffer space is always writable, so the watcher deletes itself to be called
// just once.
void write_ping_once(loop_fd *u, unsigned events)
{
    auto *p = reinterpret_cast<pipe_peer *>(u);
    p->events |= events;
    ++p->calls;
    ASSERT_EQ(write(u->fd, "ping", 4), 4);
    loop_fd_delete(u);
}

TEST_F(Loop, ReadAndWriteWatchersAreServed)
{
    sock_pair sp;
    pipe_peer reader{{sp.a.get(), read_some}};
    pipe_peer writer{{sp.b.get(), write_ping_once}};
    ASSERT_EQ(loop_fd_add(&reader.u, LOOP_READ), 0);
    ASSERT_EQ(loop_fd_add(&writer.u, LOOP_WRITE), 0);
    EXPECT_TRUE(reader.u.registered);

    // The ping may need more than one round, as the reader can be looked at before the writer has
    // run. The limit of ten keeps a fault from looping forever.
    for (int i = 0; i < 10 && reader.got.size() < 4; ++i)
        loop_run_once(1000);
    EXPECT_EQ(writer.calls, 1) << "a watcher that deleted itself is not called again";
    EXPECT_EQ(writer.events, LOOP_WRITE);
    EXPECT_FALSE(writer.u.registered);
    EXPECT_EQ(reader.got, "ping");
    EXPECT_EQ(reader.events, LOOP_READ);
    EXPECT_FALSE(reader.u.eof);

    // The peer hangs up: the reader sees eof and removes itself.
    sp.b.reset();
    for (int i = 0; i < 10 && reader.u.registered; ++i)
        loop_run_once(1000);
    EXPECT_TRUE(reader.u.eof);
    EXPECT_FALSE(reader.u.registered);
}

TEST_F(Loop, AddingAgainChangesTheFlags)
{
    sock_pair sp;
    pipe_peer p{{sp.a.get(), read_some}};
    ASSERT_EQ(loop_fd_add(&p.u, LOOP_READ), 0);
    loop_run_once(0);
    EXPECT_EQ(p.calls, 0) << "nothing to read yet";

    // The callback is exchanged while the watcher is registered, and the loop has to use the new
    // one.
    p.u.cb = [](loop_fd *u, unsigned events) {
        auto *q = reinterpret_cast<pipe_peer *>(u);
        q->events |= events;
        ++q->calls;
    };
    // The new flags replace the old ones instead of joining them, so the event recorded below is
    // LOOP_WRITE alone.
    ASSERT_EQ(loop_fd_add(&p.u, LOOP_WRITE), 0);
    loop_run_once(0);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.events, LOOP_WRITE);

    ASSERT_EQ(loop_fd_add(&p.u, 0), 0) << "no flags removes the watcher";
    EXPECT_FALSE(p.u.registered);
}

TEST_F(Loop, BlockingFlagLeavesTheDescriptorBlocking)
{
    sock_pair sp;
    loop_fd blocking{sp.a.get(), read_some};
    loop_fd plain{sp.b.get(), read_some};
    ASSERT_EQ(loop_fd_add(&blocking, LOOP_READ | LOOP_BLOCKING), 0);
    ASSERT_EQ(loop_fd_add(&plain, LOOP_READ), 0);
    // loop_fd_add switches a descriptor to non-blocking unless LOOP_BLOCKING is given. The two
    // ends of a pair have separate status flags, so one does not affect the other.
    EXPECT_EQ(fcntl(sp.a.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sp.b.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Loop, AddRejectsAClosedDescriptor)
{
    // Registration is refused with -1, and the struct stays marked as not registered.
    loop_fd none{-1, read_some};
    EXPECT_EQ(loop_fd_add(&none, LOOP_READ), -1);
    EXPECT_FALSE(none.registered);
}

// Two watchers ready in the same round; whichever runs first deletes and frees the other.
struct doomed {
    loop_fd u;
    // Points at the owning pointer and not at the object, so the handler can tell from a null that
    // the other is already gone.
    std::unique_ptr<doomed> *other;
    int *calls;
};
// Unregisters the other watcher before freeing it, as the loop must not keep a pointer to freed
// memory. The byte is left unread, so the survivor is ready again in the next round.
void delete_other(loop_fd *u, unsigned)
{
    auto *d = reinterpret_cast<doomed *>(u);
    ++*d->calls;
    if (*d->other) {
        loop_fd_delete(&(*d->other)->u);
        d->other->reset();
    }
}

TEST_F(Loop, HandlerMayDeleteAndFreeAnotherReadyWatcher)
{
    sock_pair s1, s2;
    ASSERT_EQ(write(s1.b.get(), "x", 1), 1);
    ASSERT_EQ(write(s2.b.get(), "x", 1), 1);
    int calls = 0;
    std::unique_ptr<doomed> one(new doomed{{s1.a.get(), delete_other}, nullptr, &calls});
    std::unique_ptr<doomed> two(new doomed{{s2.a.get(), delete_other}, nullptr, &calls});
    one->other = &two;
    two->other = &one;
    ASSERT_EQ(loop_fd_add(&one->u, LOOP_READ), 0);
    ASSERT_EQ(loop_fd_add(&two->u, LOOP_READ), 0);

    // Both are ready in this round. A count of 2 would mean that the loop still served the watcher
    // deleted by the first handler.
    loop_run_once(0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(!one != !two) << "exactly one survives";
    loop_run_once(0);
    EXPECT_EQ(calls, 2) << "the survivor is still watched and still readable";
    // The survivor is unregistered before its unique_ptr frees it.
    if (one)
        loop_fd_delete(&one->u);
    if (two)
        loop_fd_delete(&two->u);
}

// Lets a descriptor callback reach a timer; u comes first for the cast.
struct fd_and_timer {
    loop_fd u;
    loop_timeout *timer;
};
void cancel_timer_from_fd(loop_fd *u, unsigned)
{
    auto *f = reinterpret_cast<fd_and_timer *>(u);
    loop_timeout_cancel(f->timer);
    loop_fd_delete(u);
}

TEST_F(Loop, DescriptorHandlerMayCancelATimer)
{
    g_fired.clear();
    sock_pair sp;
    ASSERT_EQ(write(sp.b.get(), "x", 1), 1);
    tagged_timer t{{record}, 't'};
    loop_timeout_set(&t.t, 10);
    fd_and_timer f{{sp.a.get(), cancel_timer_from_fd}, &t.t};
    ASSERT_EQ(loop_fd_add(&f.u, LOOP_READ), 0);
    // The descriptor is served while the timer still has 10 ms to go. The later jump of 100 ms
    // would fire the timer if the cancelling had failed.
    loop_run_once(0);
    g_fake_now += 100;
    loop_run_once(0);
    EXPECT_EQ(g_fired, "");
}

// ---- signals ----

class LoopSignal : public LoopRealClock, public ::testing::WithParamInterface<int>
{
};

void raise_param(loop_timeout *t);
// Passes the test's parameter to raise_param, a plain function that cannot call GetParam.
int g_signo;
void raise_param(loop_timeout *)
{
    raise(g_signo);
}

// loop_run returns the number of the signal that ended it, and loop_cancelled stays true
// afterwards.
TEST_P(LoopSignal, SignalRaisedInACallbackEndsTheLoop)
{
    g_signo = GetParam();
    loop_timeout t{raise_param};
    loop_timeout_set(&t, 0);
    arm_safety_net();
    EXPECT_EQ(loop_run(), GetParam());
    EXPECT_TRUE(loop_cancelled());
    EXPECT_FALSE(safety_fired());
}

// The signal may come before the loop starts waiting or during the wait, and must end it in both
// cases. A missed signal would leave the loop waiting for the safety timer.
TEST_P(LoopSignal, SignalFromAnotherProcessWakesAWaitingLoop)
{
    arm_safety_net();
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not carry on with the runner's remaining tests.
    if (child == 0) {
        kill(parent, GetParam());
        _exit(0);
    }
    EXPECT_EQ(loop_run(), GetParam());
    EXPECT_FALSE(safety_fired());
    int st;
    waitpid(child, &st, 0);
}

// The signal is remembered from loop_init on: loop_run must return it at once instead of clearing
// it on entry.
TEST_P(LoopSignal, SignalBeforeRunIsNotLost)
{
    raise(GetParam());
    EXPECT_TRUE(loop_cancelled());
    EXPECT_EQ(loop_run(), GetParam());
}

// Holds what loop_sleep_us returned: true after the full time, false when a signal cut the sleep
// short.
bool g_slept_whole = true;
void sleep_long(loop_timeout *)
{
    // Long enough that a sleep the signal did not end would stand out as a hung case.
    g_slept_whole = loop_sleep_us(int64_t{30} * 1000000);
}

TEST_P(LoopSignal, SignalEndsASleepInACallback)
{
    loop_timeout t{sleep_long};
    loop_timeout_set(&t, 0);
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Gives the parent 100 ms to get into the sleep, so that the signal interrupts it.
        usleep(100000);
        kill(parent, GetParam());
        _exit(0);
    }
    EXPECT_EQ(loop_run(), GetParam());
    EXPECT_FALSE(g_slept_whole);
    int st;
    waitpid(child, &st, 0);
}

// No further signal will come to interrupt this sleep, so the loop has to look for an earlier one
// before it waits.
TEST_P(LoopSignal, SleepAfterTheSignalReturnsAtOnce)
{
    raise(GetParam());
    EXPECT_FALSE(loop_sleep_us(int64_t{30} * 1000000));
}

// The lambda names the cases after the signals instead of by index.
INSTANTIATE_TEST_SUITE_P(EndingSignals, LoopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

void end_now(loop_timeout *)
{
    loop_end();
}

// A sleep of zero also counts as having run to its end.
TEST_F(LoopRealClock, ShortSleepRunsToItsEnd)
{
    EXPECT_TRUE(loop_sleep_us(1000));
    EXPECT_TRUE(loop_sleep_us(0));
}

// Ending through loop_end gives 0, unlike the signal number a signal gives. The cancelled state
// left by the first run must not keep loop_run from being used again.
TEST_F(LoopRealClock, LoopEndReturnsZeroAndRunCanStartAgain)
{
    loop_timeout t{end_now};
    loop_timeout_set(&t, 0);
    EXPECT_EQ(loop_run(), 0);
    EXPECT_TRUE(loop_cancelled());
    loop_timeout_set(&t, 0);
    EXPECT_EQ(loop_run(), 0);
}

// Counts the signals that reach the handler installed before the loop's own.
int g_old_hits;
void old_handler(int)
{
    ++g_old_hits;
}

TEST(LoopSignals, DoneRestoresThePreviousHandlers)
{
    g_old_hits = 0;
    struct sigaction mine = {}, saved_int = {}, saved_term = {};
    mine.sa_handler = old_handler;
    sigemptyset(&mine.sa_mask);
    // The runner's own handlers are saved here and put back at the end, as the signals would
    // otherwise stay redirected for later tests.
    ASSERT_EQ(sigaction(SIGINT, &mine, &saved_int), 0);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &saved_term), 0);

    ASSERT_EQ(loop_init(), 0);
    raise(SIGTERM);
    EXPECT_EQ(g_old_hits, 0) << "the loop's handler is in place";
    loop_done();
    // loop_done also forgets the SIGTERM raised above, so the state does not leak into the next
    // loop.
    EXPECT_FALSE(loop_cancelled());
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(g_old_hits, 2);

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

// fork copies the handlers set by loop_init. A child that never runs the loop would merely note
// SIGTERM and live on, so the signal has to kill it as it would by default.
TEST(LoopSignals, ForkedChildThatNeverRunsTheLoopStillDiesOfSigterm)
{
    ASSERT_EQ(loop_init(), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must drop its own copy of the write end, or its read could never see end of
        // file.
        close(go[1]);
        char c;
        // Blocks until the parent has sent the signal and closed its end.
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(go[0]);
    kill(child, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    close(go[1]);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_FALSE(loop_cancelled()) << "the parent's loop is not ended by its child's signal";
    loop_done();
}

// ---- child processes ----

struct child_case {
    const char *name;
    int exit_code;   // -1: the child kills itself with SIGKILL
    bool exit_first; // the child has ended before it is registered
};

// p comes first so that child_done can cast back. calls shows a missing or repeated report.
struct watched_child {
    loop_process p;
    int status = 0;
    int calls = 0;
};
// Ends the loop at each completion, so a run with two finished children reports one of them and
// leaves the other for the next run.
void child_done(loop_process *p, int status)
{
    auto *w = reinterpret_cast<watched_child *>(p);
    w->status = status;
    ++w->calls;
    loop_end();
}

// Returns -1 if fork fails, which callers catch by checking for a pid above 0. With a negative
// exit_code the child dies at raise, since SIGKILL cannot be caught.
pid_t spawn(int exit_code)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (exit_code < 0)
            raise(SIGKILL);
        _exit(exit_code);
    }
    return pid;
}

class LoopChild : public LoopRealClock, public ::testing::WithParamInterface<child_case>
{
};

TEST_P(LoopChild, CompletionIsReportedWithTheWaitStatus)
{
    const child_case &c = GetParam();
    watched_child w{{spawn(c.exit_code), child_done}};
    ASSERT_GT(w.p.pid, 0);
    if (c.exit_first) {
        siginfo_t si{};
        // WNOWAIT waits for the child's end but leaves its status to be collected. The child is
        // thus finished before it is registered, and the loop cannot count on a SIGCHLD still to
        // come.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(w.p.pid), &si, WEXITED | WNOWAIT), 0);
    }
    ASSERT_EQ(loop_process_add(&w.p), 0);
    EXPECT_TRUE(w.p.pending);
    arm_safety_net();
    loop_run();
    EXPECT_FALSE(safety_fired());
    ASSERT_EQ(w.calls, 1);
    EXPECT_FALSE(w.p.pending);
    if (c.exit_code < 0) {
        ASSERT_TRUE(WIFSIGNALED(w.status));
        EXPECT_EQ(WTERMSIG(w.status), SIGKILL);
    } else {
        ASSERT_TRUE(WIFEXITED(w.status));
        EXPECT_EQ(WEXITSTATUS(w.status), c.exit_code);
    }
    // waitpid fails because the status can be collected just once and the loop has done so.
    EXPECT_EQ(waitpid(w.p.pid, nullptr, WNOHANG), -1) << "the loop reaped it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopChild,
    ::testing::Values(child_case{"exit0", 0, false}, child_case{"exit7", 7, false},
                      child_case{"killed", -1, false}, child_case{"endedBeforeAdd", 3, true}),
    [](const ::testing::TestParamInfo<child_case> &i) { return std::string(i.param.name); });

// The first completion ends the loop; the other child, already gone by then, must still be
// reported by the next run although no further SIGCHLD will come for it.
TEST_F(LoopRealClock, CompletionLeftWhenTheLoopEndedIsReportedByTheNextRun)
{
    watched_child w[2] = {{{spawn(1), child_done}}, {{spawn(2), child_done}}};
    for (watched_child &c : w) {
        ASSERT_GT(c.p.pid, 0);
        siginfo_t si{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c.p.pid), &si, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(loop_process_add(&c.p), 0);
    }
    arm_safety_net();
    loop_run();
    // The order of the two reports is not fixed, so the sum is checked here and the exit codes are
    // matched by pid below.
    EXPECT_EQ(w[0].calls + w[1].calls, 1);
    loop_run();
    EXPECT_FALSE(safety_fired());
    for (watched_child &c : w) {
        EXPECT_EQ(c.calls, 1);
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), c.p.pid == w[0].p.pid ? 1 : 2);
    }
}

TEST_F(LoopRealClock, UnregisteredChildrenAreLeftToTheirOwner)
{
    pid_t mine = spawn(5);
    watched_child w{{spawn(0), child_done}};
    ASSERT_GT(mine, 0);
    ASSERT_EQ(loop_process_add(&w.p), 0);
    arm_safety_net();
    // The unregistered child may end first; the loop must not take its status.
    siginfo_t si{};
    // Makes sure that the unregistered child can be collected while the loop runs. A loop that
    // waited for any child, not just the registered pids, would take its status and make the
    // waitpid below fail.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(mine), &si, WEXITED | WNOWAIT), 0);
    loop_run();
    ASSERT_EQ(w.calls, 1);
    int st = 0;
    ASSERT_EQ(waitpid(mine, &st, 0), mine);
    EXPECT_EQ(WEXITSTATUS(st), 5);
}

TEST_F(LoopRealClock, DeletedProcessIsNotReported)
{
    watched_child w{{spawn(0), child_done}};
    ASSERT_EQ(loop_process_add(&w.p), 0);
    loop_process_delete(&w.p);
    EXPECT_FALSE(w.p.pending);
    siginfo_t si{};
    // The child has ended for certain, so the round below would report it if it were still
    // registered.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(w.p.pid), &si, WEXITED | WNOWAIT), 0);
    loop_run_once(0);
    EXPECT_EQ(w.calls, 0);
    int st;
    // Deleting hands the child back: its status is still there for the test to collect.
    EXPECT_EQ(waitpid(w.p.pid, &st, 0), w.p.pid);
}

TEST_F(LoopRealClock, ProcessThatIsNotOurChildIsReportedAsUnwaitable)
{
    // The parent process exists but is not a child, so waiting for it fails. The loop has to
    // report -1 instead of keeping it pending forever.
    watched_child w{{getppid(), child_done}};
    ASSERT_EQ(loop_process_add(&w.p), 0);
    arm_safety_net();
    loop_run();
    ASSERT_EQ(w.calls, 1);
    EXPECT_EQ(w.status, -1);
    EXPECT_EQ(loop_process_add(nullptr), -1);
    // For waitpid a pid of 0 means any child in the process group, so it is refused at
    // registration, as a null pointer is.
    loop_process zero{0, child_done};
    EXPECT_EQ(loop_process_add(&zero), -1);
}

} // namespace
