// The event loop: timers, descriptor watchers, child reaping and the signals that end it.
#pragma once

#include <cstdint>
#include <sys/types.h>

// One loop per process, driven from a single thread.  Timers, watchers and processes are
// records owned by their users (usually a member of a larger record); the loop links them into
// intrusive lists and never allocates.  Zero-initialise a record (`loop_timeout t{};`), set its
// callback and hand it over; it must stay in place while it is pending or registered.
//
// Every callback may add, re-arm, cancel or delete any record, itself included, while the loop
// dispatches.

struct loop_timeout;
struct loop_fd;
struct loop_process;

typedef void (*loop_timeout_handler)(loop_timeout *t);
typedef void (*loop_fd_handler)(loop_fd *u, unsigned events);
typedef void (*loop_process_handler)(loop_process *p, int wait_status);

// Watch flags for loop_fd_add, and the events handed to a loop_fd_handler (LOOP_READ,
// LOOP_WRITE).
enum : unsigned {
    LOOP_READ = 1u << 0,
    LOOP_WRITE = 1u << 1,
    // Leave the descriptor's O_NONBLOCK flag alone (otherwise loop_fd_add sets it).
    LOOP_BLOCKING = 1u << 2,
};

struct loop_timeout {
    loop_timeout_handler cb = nullptr;
    bool pending = false;

    // Owned by the loop.
    int64_t due_ms = 0;
    uint64_t armed_seq = 0;
    loop_timeout *prev = nullptr;
    loop_timeout *next = nullptr;
};

struct loop_fd {
    int fd = -1;
    loop_fd_handler cb = nullptr;
    // Set by the loop when the peer hung up / the descriptor reported an error; the handler is
    // still called (with LOOP_READ when reading was watched) so it can read the rest and close.
    bool eof = false;
    bool error = false;
    bool registered = false;

    // Owned by the loop.
    unsigned flags = 0;
    loop_fd *prev = nullptr;
    loop_fd *next = nullptr;
};

struct loop_process {
    pid_t pid = 0;
    loop_process_handler cb = nullptr;
    bool pending = false;

    // Owned by the loop.
    loop_process *prev = nullptr;
    loop_process *next = nullptr;
};

// Sets up the loop and installs the SIGINT/SIGTERM handlers that end it.  0, or -1 with errno.
int loop_init();
// Runs until loop_end() or SIGINT/SIGTERM.  Returns the number of the signal that ended it, 0
// when loop_end() did, -1 when the loop could not be set up.
int loop_run();
// Serves one round: due timers, then descriptors ready within max_wait_ms (0: do not wait;
// -1: wait until the next timer or descriptor), then finished children.  Returns the number of
// callbacks run.  Meant for tests and for callers that drive the loop themselves.
int loop_run_once(int max_wait_ms);
// Makes loop_run return once the current callback has finished.
void loop_end();
// True after loop_end() (until loop_run starts again) or after SIGINT/SIGTERM (until loop_done:
// a signal that arrives before loop_run is not lost).
bool loop_cancelled();
// Unlinks everything, closes the loop's descriptors and restores the previous signal handlers.
void loop_done();

// Arms (or re-arms) t to fire ms from now, "now" being the clock reading taken by this call.
// Timers due at the same time fire in the order they were armed.  0, or -1 when t is null.
int loop_timeout_set(loop_timeout *t, int ms);
// Disarms t; a cancelled timer never fires.  Harmless when t is not pending.
void loop_timeout_cancel(loop_timeout *t);
// Milliseconds until t fires (0 when overdue), or -1 when it is not pending.
int64_t loop_timeout_remaining(const loop_timeout *t);

// Watches u->fd for flags (LOOP_READ and/or LOOP_WRITE, optionally LOOP_BLOCKING); on a
// descriptor already added it changes the flags.  0, or -1 with errno.
int loop_fd_add(loop_fd *u, unsigned flags);
// Stops watching u; harmless when it is not registered.  The descriptor is not closed.
void loop_fd_delete(loop_fd *u);

// Calls p->cb with the wait status once child p->pid has ended, and reaps it.  Only the
// registered children are waited for, so other code may wait for its own children; a child that
// cannot be waited for (not ours, or reaped elsewhere) is reported with wait_status -1.
// 0, or -1 when p is null or its pid is not positive.
int loop_process_add(loop_process *p);
void loop_process_delete(loop_process *p);

// Sleeps us microseconds in real time inside a callback, ending early once SIGINT/SIGTERM (or
// loop_end) has asked the loop to end, so a long wait never delays the program's exit.  False
// when the loop was asked to end, before or during the sleep.
bool loop_sleep_us(int64_t us);

// Monotonic milliseconds, from the injected clock when one is set.
int64_t loop_now_ms();
// Replaces the clock behind loop_now_ms and the timers (tests steer time with it); null restores
// the monotonic clock.  The loop still sleeps in real time, so a test driving an injected clock
// advances it and calls loop_run_once(0).
void loop_set_clock(int64_t (*now_ms)());
