/*
 * Starts sh with an argument vector and the daemon's own environment, then blocks until that child
 * ends; the two entry points differ in the vector they build.
 */
#include "core/command.h"

#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>

#include "paths/paths.h"

extern char **environ;

namespace
{
int spawn_shell_and_wait(char **argv)
{
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again and the
    // child is reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // This is the raw wait status, so a caller needs WIFEXITED and WEXITSTATUS to get the exit
    // code.
    return status;
}
} // namespace

int run_shell_script(const char *abs_path)
{
    if (!abs_path)
        return -1;
    std::string script = path_of(abs_path);
    char sh[] = "sh";
    char *argv[] = {sh, &script[0], nullptr};
    return spawn_shell_and_wait(argv);
}

int run_shell_command(const char *line)
{
    if (!line)
        return -1;
    std::string text = line;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, &text[0], nullptr};
    return spawn_shell_and_wait(argv);
}
