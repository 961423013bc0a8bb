// Runs code that may never return in a forked copy of the test, so a test can report a call
// that hangs as a failure instead of hanging itself.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct bounded_result {
    bool finished = false; // the call returned within the bound
    int code = -1;         // what fn returned (its exit code)
};

// The pids listed one a line in file (the stand-in commands write their own there).
inline std::vector<pid_t> pids_in(const std::string &file)
{
    std::vector<pid_t> pids;
    std::ifstream f(file);
    long pid;
    while (f >> pid)
        if (pid > 1)
            pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// A process that no longer runs: gone, or a zombie waiting for whoever adopted it.
inline bool process_ended(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f)
        return true;
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    return p == std::string::npos || p + 2 >= all.size() || all[p + 2] == 'Z' || all[p + 2] == 'X';
}

inline bool all_ended(const std::string &pid_file, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool ended = true;
        for (pid_t pid : pids_in(pid_file))
            ended = ended && process_ended(pid);
        if (ended)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// fn runs in a child; when it has not returned after bound_ms the child is killed, and so is
// every process listed in pid_file (the stand-ins the call started), so nothing is left behind.
inline bounded_result call_within(int bound_ms, const std::function<int()> &fn,
                                  const std::string &pid_file = "")
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = fn();
        fflush(nullptr);
        _exit(code);
    }
    bounded_result r;
    if (pid < 0)
        return r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            r.finished = WIFEXITED(status);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return r;
        }
        if (w < 0 && errno != EINTR)
            return r;
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (!pid_file.empty())
        for (pid_t p : pids_in(pid_file))
            kill(p, SIGKILL);
    return r;
}
