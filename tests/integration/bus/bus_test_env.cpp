#include "bus_test_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so the child keeps only 0, 1 and 2 of the
        // descriptors opened with O_CLOEXEC. A negative out_fd or err_fd discards that stream.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(out_fd >= 0 ? out_fd : devnull, 1);
        dup2(err_fd >= 0 ? err_fd : devnull, 2);
        execv(args[0], args.data());
        // Reached only if execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    return pid;
}

bool can_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

int exit_code_of(int status)
{
    // exit(3) gives 3; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int64_t bus_test_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic, so deadlines survive clock changes: 2 s and 345678901 ns give 2345.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string bus_test_binary(const char *rel)
{
    const char *dir = getenv("LR_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + rel;
}

bus_test_env::bus_test_env() : bus_test_env([](const temp_root &) {}) {}

bus_test_env::bus_test_env(const std::function<void(const temp_root &)> &prepare,
                           const std::vector<std::string> &extra_args)
{
    signal(SIGPIPE, SIG_IGN);
    prepare(root_);
    socket_ = root_.path("/var/run/ubus.sock");
    // The broker's own stderr is kept: it says nothing unless something went wrong (a sanitizer
    // report, for one), and then the test that ran it fails.
    log_ = root_.path("/ubusd.stderr");
    args_ = {bus_test_binary("tools/ubusd/ubusd")};
    args_.insert(args_.end(), extra_args.begin(), extra_args.end());
    start_broker();
}

bool bus_test_env::start_broker()
{
    if (broker_pid_ > 0)
        return false;
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    broker_pid_ = spawn(args_, -1, log);
    if (log >= 0)
        close(log);
    int64_t end = bus_test_now_ms() + 10000;
    while (!can_connect(socket_)) {
        if (bus_test_now_ms() > end) {
            stop_broker();
            return false;
        }
        usleep(5000);
    }
    return true;
}

bool bus_test_env::signal_broker(int sig)
{
    if (broker_pid_ <= 0 || kill(broker_pid_, sig) < 0)
        return false;
    if (sig == SIGSTOP || sig == SIGCONT)
        stopped_ = sig == SIGSTOP;
    if (sig == SIGKILL) {
        waitpid(broker_pid_, nullptr, 0);
        broker_pid_ = -1;
    }
    return true;
}

int bus_test_env::stop_broker()
{
    if (broker_pid_ <= 0)
        return -1;
    // A broker held by SIGSTOP is let go first.  Never after SIGTERM: a SIGCONT then could
    // cancel the stop of the leak checker's attach at exit and hang the broker for good.
    if (stopped_)
        kill(broker_pid_, SIGCONT);
    stopped_ = false;
    kill(broker_pid_, SIGTERM);
    int status = 0;
    waitpid(broker_pid_, &status, 0);
    broker_pid_ = -1;
    return status;
}

std::string bus_test_env::take_broker_stderr()
{
    std::string text;
    if (log_.empty())
        return text;
    FILE *f = fopen(log_.c_str(), "r");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    // The broker appends, so what it writes later starts the file afresh.
    if (truncate(log_.c_str(), 0) < 0)
        ADD_FAILURE() << "cannot empty " << log_;
    return text;
}

bus_test_env::~bus_test_env()
{
    // Stop first, so that anything written during shutdown is in the log when it is read. Tests
    // that expect stderr text must take it beforehand.
    stop_broker();
    std::string text = take_broker_stderr();
    if (!text.empty())
        ADD_FAILURE() << "ubusd wrote to stderr:\n" << text;
}

run_result bus_test_run(const std::vector<std::string> &argv)
{
    run_result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return r;
    pid_t pid = spawn(argv, out[1], err[1]);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    // Both pipes are drained together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    while (open_count > 0) {
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            } else {
                close(p[i].fd);
                // poll ignores negative descriptors, so the other stream carries on alone.
                p[i].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = exit_code_of(status);
    return r;
}

bus_test_proc::bus_test_proc(const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return;
    pid_ = spawn(argv, out[1], -1);
    close(out[1]);
    out_fd_ = out[0];
}

bus_test_proc::bus_test_proc(bus_test_proc &&o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), out_(std::move(o.out_)), status_(o.status_)
{
    // The source gives up the process, so its destructor neither kills it nor closes the pipe.
    o.pid_ = -1;
    o.out_fd_ = -1;
}

bus_test_proc &bus_test_proc::operator=(bus_test_proc &&o) noexcept
{
    if (this != &o) {
        // The process held so far is killed and reaped before its pid is overwritten.
        stop(SIGKILL);
        if (out_fd_ >= 0)
            close(out_fd_);
        pid_ = o.pid_;
        out_fd_ = o.out_fd_;
        out_ = std::move(o.out_);
        status_ = o.status_;
        o.pid_ = -1;
        o.out_fd_ = -1;
    }
    return *this;
}

bus_test_proc::~bus_test_proc()
{
    stop(SIGKILL);
    if (out_fd_ >= 0)
        close(out_fd_);
}

// Does at most one read of up to 4096 bytes; end of file or a read error closes the pipe, and
// out_fd_ of -1 marks that for the callers.
void bus_test_proc::pump(int timeout_ms)
{
    if (out_fd_ < 0)
        return;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n > 0)
        out_.append(buf, size_t(n));
    else {
        close(out_fd_);
        out_fd_ = -1;
    }
}

bool bus_test_proc::wait_for_output(const std::string &text, int timeout_ms)
{
    int64_t end = bus_test_now_ms() + timeout_ms;
    // Searches everything gathered so far, so text split over two reads is found, and text seen
    // before an earlier call matches at once.
    while (out_.find(text) == std::string::npos) {
        int64_t left = end - bus_test_now_ms();
        if (left <= 0 || out_fd_ < 0)
            return out_.find(text) != std::string::npos;
        pump(int(left));
    }
    return true;
}

// Takes what is ready without waiting for more.
const std::string &bus_test_proc::output()
{
    while (out_fd_ >= 0) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        pump(0);
    }
    return out_;
}

int bus_test_proc::stop(int sig)
{
    if (pid_ <= 0)
        return exit_code_of(status_);
    kill(pid_, sig);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    // Bytes written before the exit remain in the pipe and are collected here.
    output();
    return exit_code_of(status_);
}

// Returns -2 if the process is still running at the deadline, leaving it to be waited for again or
// stopped.
int bus_test_proc::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return exit_code_of(status_);
    int64_t end = bus_test_now_ms() + timeout_ms;
    for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            while (out_fd_ >= 0)
                pump(100);
            return exit_code_of(status_);
        }
        if (bus_test_now_ms() > end)
            return -2;
        // Reading while waiting keeps the child from blocking on a full pipe and never exiting.
        pump(10);
    }
}
