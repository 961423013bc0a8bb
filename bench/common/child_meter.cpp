/*
 * Each wrapped call goes on to the real one; a successful start takes a slot stamped with the
 * time, and the matching end finds it by pid or stream and adds the elapsed time to a running
 * total.
 */
#include "child_meter.h"

#include <cstdio>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace
{
child_tally g_tally;
// The code under measure waits for one child at a time; a few slots cover any overlap.
struct pending {
    // 0 for a child from popen, which is known by its stream alone.
    pid_t pid;
    FILE *pipe;
    int64_t start;
};
pending g_pending[8];

void note_start(pid_t pid, FILE *pipe)
{
    // Counted before a slot is sought: with all eight taken, the start still counts but its wall
    // time is never added.
    ++g_tally.started;
    for (pending &p : g_pending)
        if (p.pid == 0 && !p.pipe) {
            p = {pid, pipe, wall_now_ns()};
            return;
        }
}

void note_end(pid_t pid, FILE *pipe)
{
    // Free slots hold 0 and null, so an absent key must be kept from matching them.
    for (pending &p : g_pending)
        if ((pid && p.pid == pid) || (pipe && p.pipe == pipe)) {
            g_tally.wall_ns += wall_now_ns() - p.start;
            p = {};
            return;
        }
}
} // namespace

child_tally child_meter_read()
{
    return g_tally;
}

extern "C" {
int __real_posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *,
                        const posix_spawnattr_t *, char *const[], char *const[]);
pid_t __real_waitpid(pid_t, int *, int);
FILE *__real_popen(const char *, const char *);
int __real_pclose(FILE *);

int __wrap_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    int rc = __real_posix_spawnp(pid, file, fa, attr, argv, envp);
    if (rc == 0)
        note_start(*pid, nullptr);
    return rc;
}

pid_t __wrap_waitpid(pid_t pid, int *status, int options)
{
    pid_t got = __real_waitpid(pid, status, options);
    // 0 (WNOHANG, no change yet) or -1 leaves the slot open for a later wait.
    if (got > 0)
        note_end(got, nullptr);
    return got;
}

FILE *__wrap_popen(const char *cmd, const char *mode)
{
    FILE *f = __real_popen(cmd, mode);
    if (f)
        note_start(0, f);
    return f;
}

int __wrap_pclose(FILE *f)
{
    note_end(0, f);
    return __real_pclose(f);
}
}
