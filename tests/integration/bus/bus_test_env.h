// Test environment for the bus: a private root with a real broker, and helpers to run programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/temp_root.h"

// Path of a built program under LR_BINARY_DIR (e.g. "tools/ubus/ubus").
std::string bus_test_binary(const char *rel);

// A temporary root (LANROSTER_ROOT is pointed at it) with ubusd listening on its default socket.
class bus_test_env
{
  public:
    bus_test_env();
    // prepare fills the root (access rules, say) before the broker starts; extra_args go to it.
    explicit bus_test_env(const std::function<void(const temp_root &)> &prepare,
                          const std::vector<std::string> &extra_args = {});
    ~bus_test_env();
    bus_test_env(const bus_test_env &) = delete;
    bus_test_env &operator=(const bus_test_env &) = delete;

    bool ok() const { return broker_pid_ > 0; }
    const std::string &root() const { return root_.dir(); }
    // Absolute socket path (already under the root).
    const std::string &socket() const { return socket_; }
    pid_t broker_pid() const { return broker_pid_; }
    // Stops the broker (SIGTERM, also when signal_broker stopped it) and waits; returns its wait
    // status.
    int stop_broker();
    // Sends sig to the running broker (SIGSTOP, SIGCONT, SIGKILL...); a broker that dies of it
    // is reaped.  False when there is none.
    bool signal_broker(int sig);
    // Starts the broker again (after stop_broker or a fatal signal) with the same arguments and
    // waits until it accepts connections.  False when it does not come up.
    bool start_broker();
    // What the broker wrote to stderr so far; taken text no longer fails the test.
    std::string take_broker_stderr();

  private:
    temp_root root_;
    std::string socket_;
    std::string log_;
    std::vector<std::string> args_;
    pid_t broker_pid_ = -1;
    bool stopped_ = false; // held by signal_broker(SIGSTOP)
};

struct run_result {
    std::string out;
    std::string err;
    int exit_code = -1; // -1 when it did not exit normally
};

// Runs argv to completion, stdout and stderr captured (pipes, so stderr is not a terminal).
run_result bus_test_run(const std::vector<std::string> &argv);

// A program left running in the background, its stdout captured in a pipe.
class bus_test_proc
{
  public:
    bus_test_proc() = default;
    explicit bus_test_proc(const std::vector<std::string> &argv);
    ~bus_test_proc();
    bus_test_proc(bus_test_proc &&o) noexcept;
    bus_test_proc &operator=(bus_test_proc &&o) noexcept;
    bus_test_proc(const bus_test_proc &) = delete;
    bus_test_proc &operator=(const bus_test_proc &) = delete;

    pid_t pid() const { return pid_; }
    // Reads stdout until it holds `text` or timeout_ms passes; true when found.
    bool wait_for_output(const std::string &text, int timeout_ms);
    // Everything read so far (plus whatever is available now).
    const std::string &output();
    // Sends sig (if still running), waits and returns the exit code (-1 if killed by a signal).
    int stop(int sig);
    // Waits at most timeout_ms for a normal end; returns the exit code, or -2 on timeout.
    int wait(int timeout_ms);
    bool running() const { return pid_ > 0; }

  private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    int status_ = 0;
};

// Monotonic milliseconds.
int64_t bus_test_now_ms();
