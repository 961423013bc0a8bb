// What a child process writes into a pipe, for tests that run a program and read its answer.
#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Reads fd until every writer has closed it, closes it and waits for pid.  *exit_code (when
// given) is the child's exit status, -1 when it did not exit normally.
inline std::string child_output(int fd, pid_t pid, int *exit_code = nullptr)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            status = -1;
            break;
        }
    if (exit_code)
        *exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
