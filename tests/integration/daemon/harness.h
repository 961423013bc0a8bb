// Test harness for the daemon: a private router root with console and system log, child
// processes (broker, stand-ins, the daemon itself) and the ubus command-line tool.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/temp_root.h"

namespace lrtest
{

inline std::string binary_dir()
{
    const char *d = getenv("LR_BINARY_DIR");
    return d ? d : ".";
}
inline std::string bin(const std::string &rel)
{
    return binary_dir() + "/" + rel;
}

inline bool wait_until(const std::function<bool()> &pred, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// A child process, ended (SIGTERM, then SIGKILL) and reaped when the owner goes.
class child
{
  public:
    child() = default;
    explicit child(pid_t pid) : pid_(pid) {}
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    child(child &&o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    child &operator=(child &&o) noexcept
    {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    ~child() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Waits for the exit; true with the wait status when it came within timeout_ms.
    bool wait(int timeout_ms, int *status)
    {
        if (pid_ <= 0)
            return false;
        bool done = wait_until(
            [&] {
                int st;
                pid_t r = waitpid(pid_, &st, WNOHANG);
                if (r == pid_) {
                    if (status)
                        *status = st;
                    pid_ = -1;
                    return true;
                }
                return false;
            },
            timeout_ms);
        return done;
    }
    // Sends sig and waits; the wait status, or -1 when it had to be killed.
    int stop(int sig = SIGTERM, int timeout_ms = 5000)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        int st = 0;
        if (wait(timeout_ms, &st))
            return st;
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

struct env_var {
    std::string name, value;
};

// Starts argv with the extra environment; stdout/stderr to the given files ("" keeps them).
inline child spawn(const std::vector<std::string> &argv, const std::vector<env_var> &env,
                   const std::string &out_file = "", const std::string &err_file = "")
{
    pid_t pid = fork();
    if (pid == 0) {
        for (const env_var &e : env)
            setenv(e.name.c_str(), e.value.c_str(), 1);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (!out_file.empty()) {
            int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
        }
        if (!err_file.empty()) {
            int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child(pid);
}

struct run_result {
    int exit_code = -1; // -1 when it did not end normally in time
    std::string out, err;
};

// Runs argv to completion (at most timeout_ms), capturing both streams.
inline run_result run(const std::vector<std::string> &argv, const std::vector<env_var> &env,
                      int timeout_ms = 20000)
{
    temp_root streams(temp_root::no_env);
    std::string out = streams.path("/out"), err = streams.path("/err");
    child c = spawn(argv, env, out, err);
    run_result r;
    int st = 0;
    if (c.wait(timeout_ms, &st) && WIFEXITED(st))
        r.exit_code = WEXITSTATUS(st);
    else
        c.stop(SIGKILL);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

inline int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// A private router file system: <root>/dev/console (a file), <root>/dev/log (a bound datagram
// socket read by the test), <root>/var/run for the broker's socket.  The children get the root
// through env(); with temp_root::set_env this process resolves its own paths there too.
class router_root
{
  public:
    explicit router_root(temp_root::env_mode mode = temp_root::no_env) : root_(mode)
    {
        for (const char *d : {"/dev", "/var/run", "/var/state", "/etc/config", "/tmp"})
            root_.make_dirs(d);
        root_.write("/dev/console", "");
        log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string p = path("/dev/log");
        strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
        if (bind(log_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
            close(log_fd_);
            log_fd_ = -1;
        }
    }
    ~router_root()
    {
        if (log_fd_ >= 0)
            close(log_fd_);
    }
    router_root(const router_root &) = delete;
    router_root &operator=(const router_root &) = delete;

    const std::string &dir() const { return root_.dir(); }
    std::string path(const std::string &abs) const { return root_.path(abs); }
    void write(const std::string &abs, const std::string &text) const { root_.write(abs, text); }
    // The plain temporary root underneath, for fixtures that take one.
    const temp_root &files() const { return root_; }
    std::string console() const { return read_file(path("/dev/console")); }
    std::string socket_path() const { return path("/var/run/ubus.sock"); }

    // Every system-log entry received so far, in order.
    const std::vector<std::string> &syslog()
    {
        char buf[4096];
        ssize_t n;
        while (log_fd_ >= 0 && (n = recv(log_fd_, buf, sizeof buf, 0)) >= 0)
            entries_.emplace_back(buf, static_cast<size_t>(n));
        return entries_;
    }
    bool syslog_has(const std::string &text)
    {
        for (const std::string &e : syslog())
            if (e.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<env_var> env() const
    {
        const char *path = getenv("PATH");
        return {{"LANROSTER_ROOT", dir()},
                {"PATH", bin("tools/uci") + ":" + bin("tools/ubus") + ":" +
                             std::string(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")}};
    }

    // ubus CLI against this root's broker.
    run_result ubus(const std::vector<std::string> &args, int timeout_ms = 20000) const
    {
        std::vector<std::string> argv{bin("tools/ubus/ubus")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env(), timeout_ms);
    }

    // Starts the broker and waits until it accepts connections.
    child start_broker(const std::vector<std::string> &prefix = {}) const
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(bin("tools/ubusd/ubusd"));
        child c = spawn(argv, env(), "", path("/ubusd.err"));
        wait_until([&] {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, socket_path().c_str(), sizeof sa.sun_path - 1);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            close(fd);
            return ok;
        });
        return c;
    }

    // Starts the daemon with args; its streams go to files in the root.
    child start_daemon(const std::vector<std::string> &args = {},
                       const std::vector<std::string> &prefix = {}) const
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(bin("src/lanroster"));
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, env(), path("/daemon.out"), path("/daemon.err"));
    }

    bool wait_for_object(const std::string &name, int timeout_ms = 15000) const
    {
        return wait_until([&] { return ubus({"list", name}, 2000).exit_code == 0; }, timeout_ms);
    }

    // Check cycles the daemon (run with -d) has finished: each one's last line, logged once its
    // events have gone out.  Earlier lines of a cycle's end carry the same tag (one without a
    // neighbour dump says so first), so the tag alone may show a cycle still telling its events.
    size_t cycles_ended() const
    {
        const std::string text = console();
        const std::string tag = "[roster_cycle_end] ", last = " changed\n";
        size_t n = 0;
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            size_t end = text.find('\n', at);
            if (end != std::string::npos &&
                text.compare(end + 1 - last.size(), last.size(), last) == 0)
                ++n;
        }
        return n;
    }
    // Has the daemon run one check cycle now (trigger_check) and waits until it has finished.
    bool run_cycle(int timeout_ms = 10000) const
    {
        size_t before = cycles_ended();
        if (ubus({"call", "lanroster", "trigger_check"}).exit_code != 0)
            return false;
        return wait_until([&] { return cycles_ended() > before; }, timeout_ms);
    }

  private:
    temp_root root_;
    int log_fd_ = -1;
    std::vector<std::string> entries_;
};

} // namespace lrtest
