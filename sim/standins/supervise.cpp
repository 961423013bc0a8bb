// supervise: keeps one program of the simulated node running, as the router's service manager
// does: a program that exits is started again after a short delay and its exit is logged; on
// SIGTERM, SIGINT or SIGHUP the program and everything it started are ended and the supervisor
// exits, leaving nothing behind.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
struct options {
    const char *name = nullptr;
    const char *log_path = nullptr;
    const char *output_path = "/dev/null";
    const char *pid_path = nullptr;
    const char *child_pid_path = nullptr;
    long delay_ms = 1000;
    long grace_ms = 3000;
    char **argv = nullptr;
};

options g_opt;
int g_log_fd = STDERR_FILENO;
char g_command[256]; // the command line as logged, cut to fit

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm tm {
    };
    if (gmtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    char line[640];
    int n = snprintf(line, sizeof line, "%s supervise[%s]: %s\n", stamp, g_opt.name, msg);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // One write per line: several supervisors append to the same log.
    ssize_t w = write(g_log_fd, line, len);
    (void)w;
}

// Pid files are read by the node's start and stop script: write them whole or not at all.
bool write_pid_file(const char *path, pid_t pid)
{
    if (!path)
        return true;
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(pid));
    bool ok = n > 0 && write(fd, buf, static_cast<size_t>(n)) == n;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

void remove_file(const char *path)
{
    if (path)
        unlink(path);
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

sigset_t g_handled;

pid_t spawn()
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The program must not outlive a supervisor that was killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open(g_opt.output_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(out, STDERR_FILENO) < 0)
            _exit(127);
        if (in > STDERR_FILENO)
            close(in);
        if (out > STDERR_FILENO)
            close(out);
        execvp(g_opt.argv[0], g_opt.argv);
        fprintf(stderr, "supervise: cannot run %s: %s\n", g_opt.argv[0], strerror(errno));
        _exit(127);
    }
    // Also set here, so the group exists before the parent may signal it.
    setpgid(pid, pid);
    return pid;
}

void describe_status(int status, char *out, size_t size)
{
    if (WIFEXITED(status))
        snprintf(out, size, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(out, size, "was killed by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else
        snprintf(out, size, "ended (wait status 0x%x)", status);
}

// Processes whose parent is this supervisor: the program, and whatever the program started and
// left behind (they are re-parented here, see PR_SET_CHILD_SUBREAPER); those of process group
// skip_group (0: none) are left out.
int signal_children(int sig, pid_t skip_group = 0)
{
    int count = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "re");
        if (!f)
            continue;
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        const char *p = strrchr(buf, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!p || sscanf(p + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || ppid != self)
            continue;
        if (skip_group > 0 && pgrp == skip_group)
            continue;
        if (kill(static_cast<pid_t>(pid), sig) == 0)
            count++;
    }
    closedir(d);
    return count;
}

// Reaps every child that has ended; returns true once no child is left.
bool reap_all(pid_t *child)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0)
            return false;
        if (pid < 0)
            return errno == ECHILD;
        if (pid == *child) {
            char what[96];
            describe_status(status, what, sizeof what);
            log_line("pid %d %s", static_cast<int>(pid), what);
            *child = 0;
            remove_file(g_opt.child_pid_path);
        }
    }
}

int stop_all(pid_t child, int sig)
{
    log_line("stopping on signal %d", sig);
    pid_t group = child;
    if (group > 0) {
        kill(-group, SIGTERM);
        kill(-group, SIGCONT);
    }
    // One SIGTERM each: a second one may land after the program has put back the default action
    // on its way out (its event loop's end) and kill it in the middle of its clean exit.
    signal_children(SIGTERM, group);
    int64_t deadline = now_ms() + g_opt.grace_ms;
    bool killed = false;
    while (!reap_all(&child)) {
        int64_t left = deadline - now_ms();
        if (left <= 0 && !killed) {
            log_line("still running after %ld ms, killing", g_opt.grace_ms);
            if (group > 0)
                kill(-group, SIGKILL);
            signal_children(SIGKILL);
            killed = true;
            deadline = now_ms() + 1000;
            continue;
        }
        if (left <= 0) {
            // Whatever is left was re-parented after the last sweep.
            signal_children(SIGKILL);
            left = 100;
        }
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        siginfo_t info{};
        sigtimedwait(&g_handled, &info, &ts);
    }
    remove_file(g_opt.child_pid_path);
    remove_file(g_opt.pid_path);
    log_line("stopped");
    return 0;
}

int run()
{
    pid_t child = 0;
    int64_t respawn_at = 0;
    for (;;) {
        if (child == 0 && now_ms() >= respawn_at) {
            child = spawn();
            if (child < 0) {
                log_line("cannot start %s: %s", g_opt.argv[0], strerror(errno));
                child = 0;
                respawn_at = now_ms() + g_opt.delay_ms;
            } else {
                log_line("started pid %d: %s", static_cast<int>(child), g_command);
                if (!write_pid_file(g_opt.child_pid_path, child))
                    log_line("cannot write %s: %s", g_opt.child_pid_path, strerror(errno));
            }
        }
        timespec ts{3600, 0};
        if (child == 0) {
            int64_t left = respawn_at - now_ms();
            if (left < 0)
                left = 0;
            ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        }
        siginfo_t info{};
        int sig = sigtimedwait(&g_handled, &info, &ts);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)
            return stop_all(child, sig);
        if (sig == SIGCHLD) {
            pid_t old = child;
            reap_all(&child);
            if (old != 0 && child == 0) {
                // Helpers the program left running belong to the run that just ended.
                kill(-old, SIGTERM);
                respawn_at = now_ms() + g_opt.delay_ms;
                log_line("restarting in %ld ms", g_opt.delay_ms);
            }
        }
    }
}

void usage()
{
    fprintf(stderr,
            "usage: supervise [-n name] [-l log] [-o output] [-p pidfile] [-c child-pidfile]\n"
            "                 [-d respawn-delay-ms] [-k stop-grace-ms] -- program [args...]\n");
}

bool parse_ms(const char *text, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < 0 || v > 3600000)
        return false;
    *out = v;
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "+n:l:o:p:c:d:k:h")) != -1) {
        switch (c) {
        case 'n':
            g_opt.name = optarg;
            break;
        case 'l':
            g_opt.log_path = optarg;
            break;
        case 'o':
            g_opt.output_path = optarg;
            break;
        case 'p':
            g_opt.pid_path = optarg;
            break;
        case 'c':
            g_opt.child_pid_path = optarg;
            break;
        case 'd':
            if (!parse_ms(optarg, &g_opt.delay_ms)) {
                fprintf(stderr, "supervise: bad delay '%s'\n", optarg);
                return 2;
            }
            break;
        case 'k':
            if (!parse_ms(optarg, &g_opt.grace_ms)) {
                fprintf(stderr, "supervise: bad grace '%s'\n", optarg);
                return 2;
            }
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 2;
        }
    }
    if (optind >= argc) {
        usage();
        return 2;
    }
    g_opt.argv = argv + optind;
    size_t used = 0;
    for (char **a = g_opt.argv; *a && used + 1 < sizeof g_command; a++) {
        int n = snprintf(g_command + used, sizeof g_command - used, "%s%s", used ? " " : "", *a);
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (!g_opt.name) {
        const char *slash = strrchr(g_opt.argv[0], '/');
        g_opt.name = slash ? slash + 1 : g_opt.argv[0];
    }
    if (g_opt.log_path) {
        g_log_fd = open(g_opt.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_log_fd < 0) {
            fprintf(stderr, "supervise: cannot open %s: %s\n", g_opt.log_path, strerror(errno));
            return 1;
        }
    }
    // Orphans of the program become our children, so stopping can find and end them all.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        log_line("cannot become a subreaper: %s", strerror(errno));
    // A shell starts background jobs with SIGINT and SIGQUIT ignored, and ignored signals
    // would stay ignored in the program: give it the defaults.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
        signal(sig, SIG_DFL);
    sigemptyset(&g_handled);
    sigaddset(&g_handled, SIGCHLD);
    sigaddset(&g_handled, SIGTERM);
    sigaddset(&g_handled, SIGINT);
    sigaddset(&g_handled, SIGHUP);
    sigprocmask(SIG_BLOCK, &g_handled, nullptr);
    if (!write_pid_file(g_opt.pid_path, getpid())) {
        log_line("cannot write %s: %s", g_opt.pid_path, strerror(errno));
        return 1;
    }
    return run();
}
