#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "paths/paths.h"

int g_log_level = 3;
const char *g_log_ident = "lanroster";

extern char *program_invocation_short_name;

namespace
{
constexpr int kFacilityDaemon = 3 << 3;

int g_syslog_fd = -1;
bool g_syslog_open = false;
int g_threshold = 7;

const char *const kPrefix[] = {"ERR", "WARN", "NOTE", "INFO", "dbg"};

void syslog_connect()
{
    if (g_syslog_fd >= 0)
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A cut path would name some other socket; a root too long for the address has no log.
    if (path_of("/dev/log").size() >= sizeof sa.sun_path)
        return;
    path_into(sa.sun_path, sizeof sa.sun_path, "/dev/log");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return;
    }
    g_syslog_fd = fd;
}

// "<PRI>Mmm dd hh:mm:ss ident: text", the frame syslog(3) sends; the process name stands in
// for the identity the channel was opened without.
void syslog_send(int prio, const char *fmt, va_list ap)
{
    syslog_connect();
    if (g_syslog_fd < 0)
        return;
    char buf[2048];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    int n = snprintf(buf, sizeof buf, "<%d>", kFacilityDaemon | prio);
    n += static_cast<int>(strftime(buf + n, sizeof buf - n, "%b %e %T ", &tmv));
    n += snprintf(buf + n, sizeof buf - n, "%s: ", program_invocation_short_name);
    if (n < static_cast<int>(sizeof buf)) {
        int m = vsnprintf(buf + n, sizeof buf - n, fmt, ap);
        if (m > 0)
            n += m;
    }
    if (n >= static_cast<int>(sizeof buf))
        n = sizeof buf - 1;
    // A log reader that falls behind costs it entries, never the (single-threaded) program's
    // progress: a full socket drops the entry instead of blocking.
    if (send(g_syslog_fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // The log socket may have been recreated; try once more on a fresh connection.
        close(g_syslog_fd);
        g_syslog_fd = -1;
        syslog_connect();
        if (g_syslog_fd >= 0 && send(g_syslog_fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            close(g_syslog_fd);
            g_syslog_fd = -1;
        }
    }
}

void vlog(log_kind kind, const char *tag, const char *fmt, va_list ap)
{
    int prio = static_cast<int>(kind);
    if (kind == LOG_KIND_DBG && !log_dbg_enabled())
        return;
    if (g_syslog_open && prio <= g_threshold) {
        va_list cp;
        va_copy(cp, ap);
        syslog_send(prio, fmt, cp);
        va_end(cp);
    }
    if (g_log_level > prio - 1) {
        FILE *out = kind == LOG_KIND_ERR ? stderr : stdout;
        if (kind == LOG_KIND_DBG)
            fprintf(out, "%s: dbg: [%s] ", g_log_ident, tag ? tag : "");
        else
            fprintf(out, "%s: %s: ", g_log_ident, kPrefix[prio - 3]);
        vfprintf(out, fmt, ap);
        fflush(out);
    }
}
} // namespace

void log_open()
{
    g_syslog_open = true;
    syslog_connect();
}

void log_close()
{
    if (g_syslog_fd >= 0)
        close(g_syslog_fd);
    g_syslog_fd = -1;
    g_syslog_open = false;
}

void log_set_threshold(int threshold)
{
    g_threshold = threshold;
}
int log_threshold()
{
    return g_threshold;
}

void log_write(log_kind kind, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(kind, tag, fmt, ap);
    va_end(ap);
}

#define LR_LOG_FN(name, kind)                                                                      \
    void name(const char *fmt, ...)                                                                \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vlog(kind, nullptr, fmt, ap);                                                              \
        va_end(ap);                                                                                \
    }
LR_LOG_FN(log_err, LOG_KIND_ERR)
LR_LOG_FN(log_warn, LOG_KIND_WARN)
LR_LOG_FN(log_note, LOG_KIND_NOTE)
LR_LOG_FN(log_info, LOG_KIND_INFO)
#undef LR_LOG_FN

bool log_dbg_enabled()
{
    return g_log_level > 6;
}

void log_dbg(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_KIND_DBG, tag, fmt, ap);
    va_end(ap);
}

int log_console_reopen()
{
    // dup2 onto the standard descriptors keeps the FILE streams valid when an open fails, and
    // keeps the original error output for the failure message.
    std::string console = path_of("/dev/console");
    const struct {
        int fd;
        FILE *stream;
    } targets[2] = {{STDERR_FILENO, stderr}, {STDOUT_FILENO, stdout}};
    for (const auto &target : targets) {
        // What was written before the switch belongs to the old destination.
        fflush(target.stream);
        int fd = open(console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, target.fd) < 0) {
            int err = errno;
            if (fd >= 0)
                close(fd);
            fflush(stderr);
            fprintf(stderr, "%s: Failed to redirect stdout/stderr to %s: %s", g_log_ident,
                    "/dev/console", strerror(err));
            fflush(stderr);
            return -1;
        }
        // A process started with the standard descriptor closed gets it back from open itself;
        // it must stay open, and be inherited by the commands the program runs.
        if (fd == target.fd)
            fcntl(fd, F_SETFD, 0);
        else
            close(fd);
    }
    return 0;
}

int log_start(const char *ident)
{
    if (ident)
        g_log_ident = ident;
    log_open();
    log_set_threshold(g_log_level);
    return log_console_reopen();
}

void log_caught_exception(const char *where)
{
    const char *what = "unknown exception";
    try {
        std::exception_ptr e = std::current_exception();
        if (e)
            std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        what = "out of memory";
    } catch (const std::exception &e) {
        what = e.what();
        log_err("%s: %s\n", where ? where : "lanroster", what);
        return;
    } catch (...) {
    }
    log_err("%s: %s\n", where ? where : "lanroster", what);
}
