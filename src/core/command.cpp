#include "core/command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/run_limit.h"
#include "log/log.h"
#include "paths/paths.h"

extern char **environ;

namespace
{
// The name a tool is remembered by when it hangs: the program of a command line (every command
// of the daemon starts with it), the path of a script.
struct tool_name {
    char text[128];
};

tool_name tool_of_line(const char *line)
{
    tool_name t{};
    while (*line == ' ' || *line == '\t')
        ++line;
    size_t n = strcspn(line, " \t|;&<>");
    copy_text_bounded(t.text, line, n + 1 < sizeof t.text ? n + 1 : sizeof t.text);
    return t;
}

// The child and its whole group killed, the child reaped: nothing of it is left running.
void stop_group(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int remaining_ms(int64_t deadline_us)
{
    int64_t left = deadline_us - run_limit_now_us();
    if (left <= 0)
        return 0;
    return static_cast<int>((left + 999) / 1000);
}

// Reaps pid by the deadline.  False when it is still running then; true with its status
// otherwise (-1 when it cannot be waited for).
bool reap_by(pid_t pid, int64_t deadline_us, int *status)
{
    // No timed wait for a child exists; a short, growing nap keeps the cost of a quick command
    // to a few milliseconds at most.
    long nap_us = 500;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        int64_t left = deadline_us - run_limit_now_us();
        if (left <= 0)
            return false;
        long us = left < nap_us ? static_cast<long>(left) : nap_us;
        timespec ts{us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        if (nap_us < 10000)
            nap_us *= 2;
    }
}

// Starts argv[0] (found on PATH) as the leader of a new process group, its standard output on
// out_fd when that is not -1.  The pid, or -1.
pid_t spawn_in_group(char **argv, int out_fd)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    pid_t pid = -1;
    bool ready = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP) == 0 &&
                 posix_spawnattr_setpgroup(&attr, 0) == 0 &&
                 (out_fd < 0 || posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0);
    if (!ready || posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

void report_stopped(const char *tool)
{
    log_err("%s did not finish within %d ms: stopped\n", tool, run_limit_ms());
    run_mark_stalled(tool);
}

int spawn_and_wait(char **argv, const char *tool)
{
    if (run_stalled(tool))
        return -1;
    int64_t deadline = run_limit_now_us() + static_cast<int64_t>(run_limit_ms()) * 1000;
    pid_t pid = spawn_in_group(argv, -1);
    if (pid < 0)
        return -1;
    int status = 0;
    if (reap_by(pid, deadline, &status))
        return status;
    stop_group(pid);
    report_stopped(tool);
    return -1;
}

// Everything read from fd until its end, or false when the deadline or kCommandOutputMax came
// first (or reading failed).
bool read_all_by(int fd, int64_t deadline_us, unique_text &data, size_t &size)
{
    size_t capacity = 0;
    size = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(deadline_us));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready == 0)
            return false;
        if (size == capacity) {
            if (capacity >= kCommandOutputMax)
                return false;
            size_t grown = capacity ? capacity * 2 : 4096;
            void *p2 = realloc(data.get(), grown);
            if (!p2)
                return false;
            data.release();
            data.reset(static_cast<char *>(p2));
            capacity = grown;
        }
        ssize_t n = read(fd, data.get() + size, capacity - size);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        size += static_cast<size_t>(n);
    }
}

// The captured bytes as a stream read from the start; fmemopen owns its copy.  One byte more
// than the data: a full buffer would lose its last byte to the terminator fmemopen keeps.
unique_file stream_of(const char *data, size_t size)
{
    unique_file f(fmemopen(nullptr, size + 1, "w+"));
    if (!f)
        return f;
    if ((size && fwrite(data, 1, size, f.get()) != size) || fseek(f.get(), 0, SEEK_SET) != 0)
        f.reset();
    return f;
}
} // namespace

int run_shell_script(const char *abs_path)
{
    if (!abs_path)
        return -1;
    std::string script = path_of(abs_path);
    char sh[] = "sh";
    char *argv[] = {sh, &script[0], nullptr};
    return spawn_and_wait(argv, abs_path);
}

int run_shell_command(const char *line)
{
    if (!line)
        return -1;
    std::string text = line;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, &text[0], nullptr};
    return spawn_and_wait(argv, tool_of_line(line).text);
}

command_output run_command_output(const char *line)
{
    command_output result;
    if (!line)
        return result;
    const tool_name tool = tool_of_line(line);
    if (run_stalled(tool.text))
        return result;
    int64_t deadline = run_limit_now_us() + static_cast<int64_t>(run_limit_ms()) * 1000;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return result;
    unique_fd read_end(ends[0]);
    pid_t pid = -1;
    {
        unique_fd write_end(ends[1]);
        std::string text = line;
        char sh[] = "sh";
        char dash_c[] = "-c";
        char *argv[] = {sh, dash_c, &text[0], nullptr};
        pid = spawn_in_group(argv, write_end.get());
    }
    if (pid < 0)
        return result;
    unique_text data;
    size_t size = 0;
    int status = 0;
    bool whole = read_all_by(read_end.get(), deadline, data, size);
    read_end = unique_fd();
    if (!whole || !reap_by(pid, deadline, &status)) {
        stop_group(pid);
        report_stopped(tool.text);
        return result;
    }
    result.out = stream_of(data.get(), size);
    result.status = result.out ? status : -1;
    return result;
}
