#include "loop.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace
{

constexpr int kBatch = 32;

int64_t (*g_clock)() = nullptr;

unique_fd g_epoll;
// Self-pipe: the signal handlers write a byte so that a sleeping epoll_wait wakes up.
unique_fd g_wake_rd;
unique_fd g_wake_wr;
bool g_end_installed = false;
bool g_chld_installed = false;
struct sigaction g_old_int, g_old_term, g_old_chld;
// The process that installed the handlers: a forked child that never runs the loop must still
// die of SIGTERM/SIGINT rather than set a flag nobody reads.
volatile pid_t g_owner_pid = 0;

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child_check = 0;
bool g_ended = false;

loop_timeout *g_timer_head = nullptr;
loop_timeout *g_timer_tail = nullptr;
uint64_t g_timer_seq = 0;

loop_fd *g_fd_head = nullptr;
loop_process *g_proc_head = nullptr;

// The events a round is dispatching.  Rounds may nest (a callback driving the loop itself), so
// each round keeps its batch on its own stack and links it here; deleting a watcher clears it
// from every batch that is still being dispatched.
struct event_batch {
    epoll_event *events;
    int count;
    event_batch *outer;
};
event_batch *g_batch = nullptr;

// Tags the self-pipe's epoll entry; a null tag is a watcher deleted during its round.
char g_wake_tag;

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void wake()
{
    if (g_wake_wr.get() < 0)
        return;
    char c = 0;
    // A full pipe already guarantees a wake-up.
    ssize_t r = write(g_wake_wr.get(), &c, 1);
    (void)r;
}

void on_end_signal(int signo)
{
    if (getpid() != g_owner_pid) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    int saved = errno;
    g_signal = signo;
    wake();
    errno = saved;
}

void on_child_signal(int)
{
    if (getpid() != g_owner_pid)
        return;
    int saved = errno;
    g_child_check = 1;
    wake();
    errno = saved;
}

int install(int signo, void (*handler)(int), struct sigaction *old)
{
    struct sigaction sa {
    };
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Restarting keeps blocking calls made inside callbacks from failing with EINTR; epoll_wait
    // is never restarted, so the loop itself still notices at once.
    sa.sa_flags = SA_RESTART | (signo == SIGCHLD ? SA_NOCLDSTOP : 0);
    return sigaction(signo, &sa, old);
}

int ensure_core()
{
    if (g_epoll.get() >= 0)
        return 0;
    unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
    if (ep.get() < 0)
        return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
        return -1;
    unique_fd rd(p[0]), wr(p[1]);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &g_wake_tag;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, rd.get(), &ev) < 0)
        return -1;
    g_epoll.reset(ep.release());
    g_wake_rd.reset(rd.release());
    g_wake_wr.reset(wr.release());
    return 0;
}

void drain_wake_pipe()
{
    char buf[64];
    while (read(g_wake_rd.get(), buf, sizeof buf) > 0) {
    }
}

void timer_unlink(loop_timeout *t)
{
    if (t->prev)
        t->prev->next = t->next;
    else
        g_timer_head = t->next;
    if (t->next)
        t->next->prev = t->prev;
    else
        g_timer_tail = t->prev;
    t->prev = t->next = nullptr;
    t->pending = false;
}

// Sorted by due time; a new timer goes after every timer due at the same time, so ties fire in
// arming order.  Searching from the tail is short because new timers are usually the latest.
void timer_link(loop_timeout *t)
{
    loop_timeout *after = g_timer_tail;
    while (after && after->due_ms > t->due_ms)
        after = after->prev;
    t->prev = after;
    t->next = after ? after->next : g_timer_head;
    if (t->next)
        t->next->prev = t;
    else
        g_timer_tail = t;
    if (after)
        after->next = t;
    else
        g_timer_head = t;
    t->pending = true;
}

void fd_unlink(loop_fd *u)
{
    if (u->prev)
        u->prev->next = u->next;
    else
        g_fd_head = u->next;
    if (u->next)
        u->next->prev = u->prev;
    u->prev = u->next = nullptr;
}

void proc_unlink(loop_process *p)
{
    if (p->prev)
        p->prev->next = p->next;
    else
        g_proc_head = p->next;
    if (p->next)
        p->next->prev = p->prev;
    p->prev = p->next = nullptr;
    p->pending = false;
}

bool cancelled()
{
    return g_ended || g_signal != 0;
}

// Fires the timers that were due, and armed, when the round began; one re-armed for 0 ms from
// its own callback waits for the next round instead of starving the descriptors.
int run_timers()
{
    int ran = 0;
    int64_t now = loop_now_ms();
    uint64_t seq_limit = g_timer_seq;
    while (!cancelled()) {
        loop_timeout *t = g_timer_head;
        if (!t || t->due_ms > now || t->armed_seq >= seq_limit)
            break;
        timer_unlink(t);
        if (t->cb) {
            t->cb(t);
            ++ran;
        }
    }
    return ran;
}

int run_processes()
{
    int ran = 0;
    g_child_check = 0;
    loop_process *p = g_proc_head;
    while (p && !cancelled()) {
        int status = 0;
        pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            p = p->next;
            continue;
        }
        // r < 0 (ECHILD): someone else reaped it; report that rather than wait forever.
        if (r < 0)
            status = -1;
        proc_unlink(p);
        if (p->cb) {
            p->cb(p, status);
            ++ran;
        }
        // The callback may have changed the list; start over.
        p = g_proc_head;
    }
    // Children not looked at because the loop was ended may have finished already, and their
    // SIGCHLD has been consumed: the next round must look again.
    if (g_proc_head && cancelled())
        g_child_check = 1;
    return ran;
}

int wait_budget(int max_wait_ms)
{
    if (g_child_check || cancelled())
        return 0;
    if (!g_timer_head)
        return max_wait_ms < 0 ? -1 : max_wait_ms;
    int64_t left = g_timer_head->due_ms - loop_now_ms();
    if (left < 0)
        left = 0;
    if (left > INT_MAX)
        left = INT_MAX;
    if (max_wait_ms >= 0 && left > max_wait_ms)
        left = max_wait_ms;
    return static_cast<int>(left);
}

int run_fds(int wait_ms)
{
    epoll_event events[kBatch];
    int n = epoll_wait(g_epoll.get(), events, kBatch, wait_ms);
    if (n <= 0)
        return 0;
    event_batch batch{events, n, g_batch};
    g_batch = &batch;
    int ran = 0;
    for (int i = 0; i < n && !cancelled(); ++i) {
        void *tag = events[i].data.ptr;
        uint32_t e = events[i].events;
        if (tag == &g_wake_tag) {
            drain_wake_pipe();
            continue;
        }
        if (!tag)
            continue;
        auto *u = static_cast<loop_fd *>(tag);
        unsigned ev = 0;
        if (e & EPOLLIN)
            ev |= LOOP_READ;
        if (e & EPOLLOUT)
            ev |= LOOP_WRITE;
        if (e & (EPOLLHUP | EPOLLRDHUP))
            u->eof = true;
        if (e & EPOLLERR)
            u->error = true;
        // A hang-up or error alone still reaches the handler so it can read the rest and close.
        if (!ev && (u->eof || u->error))
            ev = u->flags & (LOOP_READ | LOOP_WRITE);
        if (u->cb) {
            u->cb(u, ev);
            ++ran;
        }
    }
    g_batch = batch.outer;
    return ran;
}

} // namespace

int64_t loop_now_ms()
{
    return g_clock ? g_clock() : monotonic_ms();
}

void loop_set_clock(int64_t (*now_ms)())
{
    g_clock = now_ms;
}

int loop_init()
{
    if (ensure_core() < 0)
        return -1;
    g_owner_pid = getpid();
    if (!g_end_installed) {
        if (install(SIGINT, on_end_signal, &g_old_int) < 0)
            return -1;
        if (install(SIGTERM, on_end_signal, &g_old_term) < 0) {
            sigaction(SIGINT, &g_old_int, nullptr);
            return -1;
        }
        g_end_installed = true;
    }
    return 0;
}

int loop_run_once(int max_wait_ms)
{
    if (ensure_core() < 0)
        return -1;
    int ran = run_timers();
    if (!cancelled())
        ran += run_fds(wait_budget(max_wait_ms));
    if (g_child_check && !cancelled())
        ran += run_processes();
    return ran;
}

int loop_run()
{
    if (ensure_core() < 0)
        return -1;
    g_ended = false;
    while (!cancelled()) {
        if (loop_run_once(-1) < 0)
            break;
    }
    return g_signal;
}

bool loop_sleep_us(int64_t us)
{
    if (ensure_core() < 0)
        return !cancelled();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + us;
    while (!cancelled()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline - (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
        if (left <= 0)
            break;
        // The signal handlers write to the self-pipe, so a signal that lands between the test
        // above and the wait still wakes it.
        pollfd p{g_wake_rd.get(), POLLIN, 0};
        timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        if (ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN))
            drain_wake_pipe();
    }
    return !cancelled();
}

void loop_end()
{
    g_ended = true;
}

bool loop_cancelled()
{
    return cancelled();
}

void loop_done()
{
    while (g_timer_head)
        timer_unlink(g_timer_head);
    while (g_fd_head) {
        loop_fd *u = g_fd_head;
        fd_unlink(u);
        u->registered = false;
        u->flags = 0;
    }
    while (g_proc_head)
        proc_unlink(g_proc_head);
    if (g_end_installed) {
        sigaction(SIGINT, &g_old_int, nullptr);
        sigaction(SIGTERM, &g_old_term, nullptr);
        g_end_installed = false;
    }
    if (g_chld_installed) {
        sigaction(SIGCHLD, &g_old_chld, nullptr);
        g_chld_installed = false;
    }
    g_epoll.reset();
    g_wake_rd.reset();
    g_wake_wr.reset();
    g_signal = 0;
    g_child_check = 0;
    g_ended = false;
}

int loop_timeout_set(loop_timeout *t, int ms)
{
    if (!t)
        return -1;
    if (t->pending)
        timer_unlink(t);
    if (ms < 0)
        ms = 0;
    t->due_ms = loop_now_ms() + ms;
    t->armed_seq = g_timer_seq++;
    timer_link(t);
    return 0;
}

void loop_timeout_cancel(loop_timeout *t)
{
    if (t && t->pending)
        timer_unlink(t);
}

int64_t loop_timeout_remaining(const loop_timeout *t)
{
    if (!t || !t->pending)
        return -1;
    int64_t left = t->due_ms - loop_now_ms();
    return left < 0 ? 0 : left;
}

int loop_fd_add(loop_fd *u, unsigned flags)
{
    if (!u || u->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!(flags & (LOOP_READ | LOOP_WRITE))) {
        loop_fd_delete(u);
        return 0;
    }
    if (ensure_core() < 0)
        return -1;
    if (!(flags & LOOP_BLOCKING)) {
        int fl = fcntl(u->fd, F_GETFL);
        if (fl < 0 || fcntl(u->fd, F_SETFL, fl | O_NONBLOCK) < 0)
            return -1;
    }
    epoll_event ev{};
    if (flags & LOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & LOOP_WRITE)
        ev.events |= EPOLLOUT;
    ev.data.ptr = u;
    if (epoll_ctl(g_epoll.get(), u->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, u->fd, &ev) < 0)
        return -1;
    if (!u->registered) {
        u->eof = false;
        u->error = false;
        u->registered = true;
        u->prev = nullptr;
        u->next = g_fd_head;
        if (g_fd_head)
            g_fd_head->prev = u;
        g_fd_head = u;
    }
    u->flags = flags;
    return 0;
}

void loop_fd_delete(loop_fd *u)
{
    if (!u || !u->registered)
        return;
    for (event_batch *b = g_batch; b; b = b->outer)
        for (int i = 0; i < b->count; ++i)
            if (b->events[i].data.ptr == u)
                b->events[i].data.ptr = nullptr;
    // Fails harmlessly when the owner closed the descriptor first (the kernel dropped it then).
    if (g_epoll.get() >= 0)
        epoll_ctl(g_epoll.get(), EPOLL_CTL_DEL, u->fd, nullptr);
    fd_unlink(u);
    u->registered = false;
    u->flags = 0;
}

int loop_process_add(loop_process *p)
{
    if (!p || p->pid <= 0)
        return -1;
    if (ensure_core() < 0)
        return -1;
    if (!g_chld_installed) {
        if (install(SIGCHLD, on_child_signal, &g_old_chld) < 0)
            return -1;
        g_chld_installed = true;
        if (!g_owner_pid)
            g_owner_pid = getpid();
    }
    if (!p->pending) {
        p->prev = nullptr;
        p->next = g_proc_head;
        if (g_proc_head)
            g_proc_head->prev = p;
        g_proc_head = p;
        p->pending = true;
    }
    // The child may have ended before the handler was there.
    g_child_check = 1;
    return 0;
}

void loop_process_delete(loop_process *p)
{
    if (p && p->pending)
        proc_unlink(p);
}
