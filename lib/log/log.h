// The log convention of all programs: kinds ERR/WARN/NOTE/INFO/dbg, console lines and system log.
#pragma once

// Current level; a kind of priority P reaches the console when g_log_level >= P.
extern int g_log_level;
// Identity printed at the head of every console line.
extern const char *g_log_ident;

enum log_kind {
    LOG_KIND_ERR = 3,
    LOG_KIND_WARN = 4,
    LOG_KIND_NOTE = 5,
    LOG_KIND_INFO = 6,
    LOG_KIND_DBG = 7
};

// Opens the system-log channel: facility daemon, no identity of its own.  Entries are datagrams
// to "<root>/dev/log" framed as syslog(3) frames them.
void log_open();
void log_close();
// Entries of a priority above the threshold are dropped by the system-log channel.
void log_set_threshold(int threshold);
int log_threshold();

// One message.  The text is written as given (the caller supplies any line end).
void log_write(log_kind kind, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Debug line; tag is the name of the operation that logs.
void log_dbg(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether debug lines go anywhere at the current level: a pass may take a shorter way to the same
// result when the lines its longer way would log are dropped anyway.
bool log_dbg_enabled();

// Reopens standard error, then standard output, on "<root>/dev/console" in append mode.  On a
// failure the second is not tried and "<ident>: Failed to redirect stdout/stderr to
// /dev/console: <error>" goes to the standard error the process started with.  Returns 0 or -1.
int log_console_reopen();

// How every program starts its log: identity ident, the system-log channel with its threshold
// at the current level (before the options, so -d raises what the console shows, not what the
// system log keeps), then the console streams.  The result of log_console_reopen.
int log_start(const char *ident);

// Inside a catch block: one ERR line "<where>: <what was caught>\n", so a failure that is
// stopped at a boundary (a handler, a cycle, the entry point) still leaves a trace.
void log_caught_exception(const char *where);
