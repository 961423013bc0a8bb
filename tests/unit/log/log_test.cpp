/*
 * Checks what a log call leaves on stdout, stderr and the system log socket, and what reopening
 * the console does to the two streams. The fixture works under a private root where a datagram
 * socket plays the system log, and files stand in for fds 1 and 2 while a message is logged. One
 * helper sets level and threshold, logs a message and gathers the results, which two checkers
 * compare with a table row for that kind. Level and threshold outlive a test, so the fixture saves
 * and restores them. Reopening replaces fds 1 and 2 for good, so those tests fork a child and then
 * read the files it left.
 */
#include "log/log.h"
#include "common/temp_root.h"
#include "paths/paths.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Supplied by glibc. parse_entry expects this name in a system log entry, whereas the console
// lines carry the fixed prefix "lanroster".
extern char *program_invocation_short_name;

namespace
{

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private router file system with its /dev, LANROSTER_ROOT pointing at it.
class log_root : public temp_root
{
  public:
    log_root() { make_dirs("/dev"); }
};

// The system log's end: a datagram socket bound at <root>/dev/log.
class syslog_sink
{
  public:
    explicit syslog_sink(const std::string &path) : path_(path) { bind_fresh(); }
    // Each call gives a new socket with an empty queue. The old file is unlinked first because
    // bind fails on a path that already exists.
    void bind_fresh()
    {
        sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        unlink(path_.c_str());
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // snprintf keeps room for the ending NUL, so on Linux a path of up to 107 characters is
        // bound under its own name and a longer one is cut.
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        if (bind(sock_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            ADD_FAILURE() << "bind " << path_ << ": " << strerror(errno);
    }
    // Leaves neither a socket nor a file at the path; bind_fresh brings both back.
    void shut()
    {
        sock_.reset();
        unlink(path_.c_str());
    }
    // One recv takes one datagram, so each element is one whole entry. MSG_DONTWAIT makes recv
    // fail once the queue is empty, which ends the loop instead of blocking the test.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    std::string path_;
    unique_fd sock_;
};

// Points fds 1 and 2 at files for the lifetime of the object.
class console_capture
{
  public:
    explicit console_capture(const std::string &dir)
        : out_path_(dir + "/out"), err_path_(dir + "/err")
    {
        // Text buffered earlier belongs to the original streams, so it is flushed before the
        // descriptors change.
        fflush(stdout);
        fflush(stderr);
        saved_out_.reset(dup(STDOUT_FILENO));
        saved_err_.reset(dup(STDERR_FILENO));
        // o and e close when the constructor returns; the files stay open through the dup2 copies
        // at fds 1 and 2.
        unique_fd o(open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        unique_fd e(open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        dup2(o.get(), STDOUT_FILENO);
        dup2(e.get(), STDERR_FILENO);
    }
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;
    ~console_capture() { restore(); }
    // May be called early and again by the destructor: the reset at the end leaves saved_out_
    // negative, which turns a second call into a no-op.
    void restore()
    {
        if (saved_out_.get() < 0)
            return;
        // Flushed while fds 1 and 2 still point at the files, or the captured text would come out
        // on the real streams.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_.get(), STDOUT_FILENO);
        dup2(saved_err_.get(), STDERR_FILENO);
        saved_out_.reset();
        saved_err_.reset();
    }
    // stdio may still hold the text in its buffer, so it is flushed before the file is read. This
    // works while the capture is active.
    std::string out()
    {
        fflush(stdout);
        return slurp(out_path_);
    }
    std::string err()
    {
        fflush(stderr);
        return slurp(err_path_);
    }

  private:
    std::string out_path_, err_path_;
    unique_fd saved_out_, saved_err_;
};

// What to expect of one kind. prio serves three ways: as the severity in the entry, as the lowest
// level that shows the kind on the console, and as the lowest threshold that lets its entry
// through.
struct kind_info {
    log_kind kind;
    const char *name;
    int prio;
    bool to_stderr;
    const char *prefix;
};

// ERR has to stay first, as ClosedChannelSendsNothing takes it by index.
const kind_info kKinds[] = {
    {LOG_KIND_ERR, "ERR", 3, true, "lanroster: ERR: "},
    {LOG_KIND_WARN, "WARN", 4, false, "lanroster: WARN: "},
    {LOG_KIND_NOTE, "NOTE", 5, false, "lanroster: NOTE: "},
    {LOG_KIND_INFO, "INFO", 6, false, "lanroster: INFO: "},
    {LOG_KIND_DBG, "dbg", 7, false, "lanroster: dbg: [check_client_info] "},
};

// Through the function a caller of that kind uses.
void log_one(log_kind kind, int value)
{
    switch (kind) {
    case LOG_KIND_ERR:
        log_err("value=%d\n", value);
        break;
    case LOG_KIND_WARN:
        log_warn("value=%d\n", value);
        break;
    case LOG_KIND_NOTE:
        log_note("value=%d\n", value);
        break;
    case LOG_KIND_INFO:
        log_info("value=%d\n", value);
        break;
    case LOG_KIND_DBG:
        log_dbg("check_client_info", "value=%d\n", value);
        break;
    }
}

// "<PRI>Mmm dd hh:mm:ss name: text"; yields PRI and the text.
bool parse_entry(const std::string &e, int *pri, std::string *text)
{
    // [\s\S]* is used since a plain dot would stop at the newline that ends the text. In a program
    // named t, "<27>Jan  5 10:00:00 t: value=42\n" yields 27 and "value=42\n".
    static const std::regex frame(
        R"(^<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d ([^:]+): ([\s\S]*)$)");
    std::smatch m;
    if (!std::regex_match(e, m, frame) || m[3] != program_invocation_short_name)
        return false;
    *pri = std::stoi(m[1]);
    *text = m[4];
    return true;
}

struct outcome {
    std::string out, err;
    std::vector<std::string> entries;
};

// The members are built before SetUp runs, so the socket is already bound when the channel is
// opened.
class Log : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_level_ = g_log_level;
        saved_threshold_ = log_threshold();
        // Drops a channel left open by earlier code, so that log_open starts afresh under this
        // test's root.
        log_close();
        log_open();
    }
    void TearDown() override
    {
        log_close();
        g_log_level = saved_level_;
        log_set_threshold(saved_threshold_);
    }

    // One message of the given kind, with what reached each console stream and the system log.
    outcome logged(log_kind kind, int level, int threshold)
    {
        g_log_level = level;
        log_set_threshold(threshold);
        outcome o;
        {
            // The inner scope gives the real streams back before the caller's expectations run, so
            // their failure messages are not captured.
            console_capture cap(root_.dir());
            log_one(kind, 42);
            o.out = cap.out();
            o.err = cap.err();
        }
        o.entries = sink_.drain();
        return o;
    }

    // Has to be declared before sink_, whose initialiser takes its path from here.
    log_root root_;
    syslog_sink sink_{root_.path("/dev/log")};
    int saved_level_ = 0;
    int saved_threshold_ = 0;
};

// Checks both streams, so a line on the wrong one fails too. A shown WARN means "lanroster: WARN:
// value=42\n" on stdout and nothing on stderr.
void expect_console(const outcome &o, const kind_info &k, bool shown)
{
    std::string line = shown ? std::string(k.prefix) + "value=42\n" : "";
    EXPECT_EQ(o.err, k.to_stderr ? line : "");
    EXPECT_EQ(o.out, k.to_stderr ? "" : line);
}

void expect_entry(const outcome &o, const kind_info &k, bool sent)
{
    // ASSERT leaves the function on a wrong count, which protects the access to entries[0] below.
    ASSERT_EQ(o.entries.size(), sent ? 1u : 0u);
    if (!sent)
        return;
    int pri = -1;
    std::string text;
    ASSERT_TRUE(parse_entry(o.entries[0], &pri, &text)) << o.entries[0];
    // A syslog PRI is facility times 8 plus severity. Facility 3 (daemon) gives 24, so ERR arrives
    // as 27 and dbg as 31.
    EXPECT_EQ(pri, 24 + k.prio);
    EXPECT_EQ(text, "value=42\n") << "the entry carries the text alone";
}

TEST_F(Log, EveryKindAtEveryLevel)
{
    for (const kind_info &k : kKinds) {
        for (int level = 0; level <= 7; ++level) {
            SCOPED_TRACE(std::string(k.name) + " at level " + std::to_string(level));
            outcome o = logged(k.kind, level, 7);
            expect_console(o, k, level >= k.prio);
            // The console level does not hold back entries except for dbg: ERR is sent even at
            // level 0, while dbg needs level 7.
            expect_entry(o, k, k.kind != LOG_KIND_DBG || level > 6);
        }
    }
}

TEST_F(Log, ThresholdDropsEntriesAboveIt)
{
    for (const kind_info &k : kKinds) {
        for (int threshold = 0; threshold <= 7; ++threshold) {
            SCOPED_TRACE(std::string(k.name) + " with threshold " + std::to_string(threshold));
            // Level 7 shows every kind on the console, so the threshold alone decides about the
            // entry: NOTE, priority 5, is dropped at 0 to 4 and sent at 5 to 7.
            outcome o = logged(k.kind, 7, threshold);
            expect_console(o, k, true);
            expect_entry(o, k, k.prio <= threshold);
        }
    }
}

TEST_F(Log, DefaultLevelWritesOnlyErrorsAnywhere)
{
    for (const kind_info &k : kKinds) {
        SCOPED_TRACE(k.name);
        // ERR has priority 3 and meets both limits exactly; WARN at 4 already misses both.
        outcome o = logged(k.kind, 3, 3);
        expect_console(o, k, k.kind == LOG_KIND_ERR);
        expect_entry(o, k, k.kind == LOG_KIND_ERR);
    }
}

TEST_F(Log, WriteTakesTheKindAndTag)
{
    g_log_level = 7;
    log_set_threshold(7);
    console_capture cap(root_.dir());
    // log_write adds no newline, so the next prefix follows directly after "n=x". A null tag gives
    // empty brackets, and a tag passed with ERR is not printed.
    log_write(LOG_KIND_DBG, "get_neigh_table", "n=%s", "x");
    log_write(LOG_KIND_DBG, nullptr, "no tag\n");
    log_write(LOG_KIND_ERR, "ignored", "e\n");
    EXPECT_EQ(cap.out(), "lanroster: dbg: [get_neigh_table] n=xlanroster: dbg: [] no tag\n");
    EXPECT_EQ(cap.err(), "lanroster: ERR: e\n");
    cap.restore();
    EXPECT_EQ(sink_.drain().size(), 3u);
}

TEST_F(Log, ClosedChannelSendsNothing)
{
    log_close();
    // logged() does not reopen the channel, so it stays closed here while the console still gets
    // its line.
    outcome o = logged(LOG_KIND_ERR, 3, 7);
    expect_console(o, kKinds[0], true);
    EXPECT_TRUE(o.entries.empty());
}

// A reader that falls behind loses entries; the program logging goes on at once.
TEST_F(Log, FullLogSocketDropsEntriesInsteadOfBlocking)
{
    // Level 0 keeps the burst off the console; ERR entries are sent regardless of the level.
    g_log_level = 0;
    log_set_threshold(7);
    // Nobody reads during the loop, since the reader is this same thread. A send that waited for
    // room would hang the test here.
    for (int i = 0; i < 20000; ++i)
        log_err("entry %d of a burst the reader never keeps up with\n", i);
    std::vector<std::string> got = sink_.drain();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 20000u) << "the socket's queue is smaller than the burst";
    log_err("after the burst\n");
    got = sink_.drain();
    ASSERT_EQ(got.size(), 1u) << "the channel still works once there is room";
    EXPECT_NE(got[0].find("after the burst"), std::string::npos);
}

TEST_F(Log, LongTextIsCutToOneBoundedEntry)
{
    g_log_level = 0;
    log_set_threshold(7);
    std::string text(5000, 'a');
    log_err("%s", text.c_str());
    auto entries = sink_.drain();
    ASSERT_EQ(entries.size(), 1u);
    // The bound covers the whole entry with its frame, so fewer than 2047 of the 5000 characters
    // arrive.
    EXPECT_EQ(entries[0].size(), 2047u);
    int pri;
    std::string got;
    ASSERT_TRUE(parse_entry(entries[0], &pri, &got));
    EXPECT_EQ(got, text.substr(0, got.size()));
}

// The log socket may appear after the channel was opened, or be recreated by a restarted
// logger; entries then reach whichever socket is there.
TEST_F(Log, ReachesALogSocketThatAppearsOrIsRecreated)
{
    g_log_level = 0;
    log_set_threshold(7);
    log_close();
    sink_.shut();
    // Opened while nothing is bound at the path. The single entry found after the next message
    // shows that "lost" was not kept for later delivery.
    log_open();
    log_err("lost\n");

    sink_.bind_fresh();
    log_err("first\n");
    auto entries = sink_.drain();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("first\n"), std::string::npos);

    // Same path but a different socket, so a connection to the earlier one is of no use and the
    // channel has to reach the new one.
    sink_.shut();
    sink_.bind_fresh();
    log_err("second\n");
    entries = sink_.drain();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("second\n"), std::string::npos);
}

// A root so long that "<root>/dev/log" does not fit a socket address must not send the entries
// to whatever socket the cut address names.
TEST(LogRoot, TooLongRootSendsNoEntryToACutAddress)
{
    log_root base;
    std::string root = base.path("/");
    // On Linux sun_path holds 108 bytes, so the root is grown to 100 characters. "/dev/log" then
    // makes 108 with no room for the NUL, while "/dev/lo" makes 107 and fits.
    sockaddr_un sa{};
    // "<root>/dev/log" fills the address with no room for its end; the cut is "<root>/dev/lo".
    root.append(sizeof sa.sun_path - root.size() - 8, 'r');
    fs::create_directories(root + "/dev");
    // Listens at the very address a cut would produce, so a misdirected entry would be seen.
    syslog_sink cut(root + "/dev/lo");
    setenv("LANROSTER_ROOT", root.c_str(), 1);
    path_root_reload();

    int saved_level = g_log_level;
    g_log_level = 0;
    log_close();
    log_open();
    log_err("misdelivered\n");
    log_close();
    g_log_level = saved_level;
    EXPECT_TRUE(cut.drain().empty());
}

// ---- console reopening, always in a child so the runner's own streams stay as they are ----

// Runs body in a child whose fds 1 and 2 point at <dir>/out and <dir>/err; returns the child's
// exit status (the body's result), or -1 when it did not exit normally.
int in_child(const std::string &dir, int (*body)())
{
    // Unflushed text would be copied into the child by fork and end up in its output files as
    // well.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int o = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 100 stays apart from the small numbers the bodies return, so a failed setup can
        // be told from a failed check.
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0)
            _exit(100);
        close(o);
        close(e);
        int rc = body();
        // _exit does not flush stdio, so buffered text is written here. It also skips exit
        // handlers inherited from the runner.
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// Both streams write to the same file, and O_APPEND keeps one from overwriting the other. A failed
// fcntl counts as not appending.
bool appends(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_APPEND);
}

TEST(LogConsole, ReopensStderrThenStdoutInAppendMode)
{
    log_root root;
    {
        // The earlier content must survive the reopening, which shows that the file is not
        // truncated.
        std::ofstream(root.path("/dev/console")) << "old\n";
    }
    int rc = in_child(root.dir(), [] {
        printf("before\n"); // still buffered: belongs to the old stdout
        if (log_console_reopen() != 0)
            return 1;
        if (!appends(STDOUT_FILENO) || !appends(STDERR_FILENO))
            return 2;
        // Flushed before stderr is written, so the order of the two lines in the shared file is
        // fixed.
        printf("out\n");
        fflush(stdout);
        fprintf(stderr, "err\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(root.path("/dev/console")), "old\nout\nerr\n");
    EXPECT_EQ(slurp(root.path("/out")), "before\n");
    EXPECT_EQ(slurp(root.path("/err")), "");
}

TEST(LogConsole, FailureIsReportedOnTheOriginalStderrAndStdoutIsLeftAlone)
{
    log_root root;
    // Without the directory the console can be neither opened nor created.
    fs::remove_all(root.path("/dev"));
    int rc = in_child(root.dir(), [] {
        if (log_console_reopen() != -1)
            return 1;
        printf("still here\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(root.path("/err")),
              "lanroster: Failed to redirect stdout/stderr to /dev/console: No such file or "
              "directory");
    EXPECT_EQ(slurp(root.path("/out")), "still here\n");
    EXPECT_FALSE(fs::exists(root.path("/dev/console")));
}

// A daemon may be started with its standard error closed; the reopened one must stay open and
// be handed on to the commands the program runs.
TEST(LogConsole, ClosedStderrIsReopenedAndInherited)
{
    log_root root;
    int rc = in_child(root.dir(), [] {
        // With fd 2 free, open may hand out 2 itself. dup2 onto the same number does nothing, so a
        // close-on-exec flag would stay set, and closing the "temporary" descriptor would close
        // stderr. The checks below catch both.
        close(STDERR_FILENO);
        if (log_console_reopen() != 0)
            return 1;
        int fdflags = fcntl(STDERR_FILENO, F_GETFD);
        if (fdflags < 0)
            return 2;
        if (fdflags & FD_CLOEXEC)
            return 3;
        if (write(STDERR_FILENO, "e\n", 2) != 2)
            return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(root.path("/dev/console")), "e\n");
}

} // namespace
