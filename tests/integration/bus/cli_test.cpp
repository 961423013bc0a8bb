// Transcripts of the ubus tool against the real broker and a test object.
#include "bus_test_env.h"
#include "common/protocol_samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the command-line tool as a child process and compares its output, error text and exit code
// with exact expected values. One environment and one test object process are started for the
// whole suite and shared by the tests, together with the object's id and the usage text read from
// them. Table cases append their arguments to the tool's path and run one after the other.
// Separate code handles runs that need a terminal on stderr, another user, or a client that keeps
// waiting while a second object appears.
std::string ubus()
{
    return bus_test_binary("tools/ubus/ubus");
}

class CliTest : public ::testing::Test
{
  protected:
    // The environment must be up before the object process starts. A failed ASSERT returns at once
    // and leaves the later fields unset.
    static void SetUpTestSuite()
    {
        env = new bus_test_env;
        ASSERT_TRUE(env->ok());
        server = new bus_test_proc({bus_test_binary("tests/integration/bus/bus_test_server")});
        ASSERT_TRUE(server->wait_for_output("\n", 10000));
        // The wait for a line end ensures that the first line is complete. The id is the eight
        // characters after its first six, so a longer or shorter prefix in the server's output
        // would shift it and break the verbose listing.
        object_id = server->output().substr(6, 8);
        // Without arguments the tool prints its usage to stderr. Other tests expect this exact
        // text, so the check below keeps an empty capture from becoming the expected value.
        usage = bus_test_run({ubus()}).err;
        ASSERT_NE(usage.find("Usage:"), std::string::npos);
    }
    // Reverse order of the start: the object process goes before the environment it runs in. After
    // an early setup failure a pointer may still be null, which delete accepts.
    static void TearDownTestSuite()
    {
        delete server;
        delete env;
    }

    static bus_test_env *env;
    static bus_test_proc *server;
    static std::string object_id;
    static std::string usage;
};

bus_test_env *CliTest::env;
bus_test_proc *CliTest::server;
std::string CliTest::object_id;
std::string CliTest::usage;

// One run of the tool. args leaves out the program path, and exit_code is what the parent sees, 0
// to 255, so an exit with -1 is written as 255.
struct transcript {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
};

// Covers escaped quotes, nesting, a fraction and 4294967296, which is one more than 32 unsigned
// bits can hold.
const char echo_json[] =
    "{\"name\":\"pc \\\"1\\\"\",\"mac\":\"aa:bb\",\"up\":true,\"rx\":4294967296,"
    "\"ips\":[\"10.0.0.2\",\"fe80::1\"],\"meta\":{\"vendor\":\"x\",\"seen\":1.5}}";
const char echo_indented[] = "{\n"
                             "\t\"name\": \"pc \\\"1\\\"\",\n"
                             "\t\"mac\": \"aa:bb\",\n"
                             "\t\"up\": true,\n"
                             "\t\"rx\": 4294967296,\n"
                             "\t\"ips\": [\n"
                             "\t\t\"10.0.0.2\",\n"
                             "\t\t\"fe80::1\"\n"
                             "\t],\n"
                             "\t\"meta\": {\n"
                             "\t\t\"vendor\": \"x\",\n"
                             "\t\t\"seen\": 1.500000\n"
                             "\t}\n"
                             "}\n";

TEST_F(CliTest, CallTranscripts)
{
    // The exit code depends on where a call fails. A failed lookup gives 4 with or without -S.
    // After the lookup, the plain form exits with the negated status: 4 becomes -4, seen as 252,
    // and 12 becomes 244. With -S the status keeps its sign. A status of -1 therefore turns into
    // 1, which adds the "Invalid command" line, but is seen as 255 under -S. An empty table still
    // prints an indented blank line.
    const transcript cases[] = {
        {{"call", "tobj", "fixed"}, std::string(kFixedReplyIndented) + "\n", "", 0},
        {{"-S", "call", "tobj", "fixed"}, std::string(kFixedReplyCompact) + "\n", "", 0},
        {{"call", "tobj", "echo", echo_json}, echo_indented, "", 0},
        {{"call", "tobj", "echo"}, "{\n\t\n}\n", "", 0},
        {{"call", "tobj", "echo", "{\"o\":{}}"}, "{\n\t\"o\": {\n\t\t\n\t}\n}\n", "", 0},
        {{"call", "tobj", "noreply"}, "", "", 0},
        {{"call", "tobj", "multi"}, "{\n\t\"part\": 1\n}\n{\n\t\"part\": 2\n}\n", "", 0},
        {{"call", "nope", "m"}, "", "Command failed: Not found\n", 4},
        {{"-S", "call", "nope", "m"}, "", "", 4},
        {{"call", "tobj", "nosuch"},
         "",
         "Command failed: ubus call tobj nosuch (Method not found)\n",
         253},
        {{"call", "tobj", "status", "{\"code\":4}"},
         "",
         "Command failed: ubus call tobj status {\"code\":4} (Not found)\n",
         252},
        {{"-S", "call", "tobj", "status", "{\"code\":4}"}, "", "", 4},
        {{"call", "tobj", "status", "{\"code\":-1}"},
         "",
         "Command failed: ubus call tobj status {\"code\":-1} (Unknown error: -1)\n"
         "Command failed: Invalid command\n",
         1},
        {{"-S", "call", "tobj", "status", "{\"code\":-1}"}, "", "", 255},
        // A method that answers and still fails: the data is printed, then the status.
        {{"call", "tobj", "fail"},
         "{\n\t\"re\": 0\n}\n",
         "Command failed: ubus call tobj fail (Unknown error: -1)\n"
         "Command failed: Invalid command\n",
         1},
        {{"call", "tobj", "echo", "bad json"},
         "",
         "Command failed: ubus call tobj echo bad json (Parsing message data failed)\n",
         244},
        {{"call", "tobj", "echo", "[1,2]"},
         "",
         "Command failed: ubus call tobj echo [1,2] (Parsing message data failed)\n",
         244},
        {{"call", "tobj", "status", "{\"code\":0}"}, "", "", 0},
    };
    for (const transcript &t : cases) {
        std::vector<std::string> argv = {ubus()};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        run_result r = bus_test_run(argv);
        // Only the last argument labels a failure, so a case and its -S twin share a label.
        std::string what = t.args.back();
        EXPECT_EQ(r.out, t.out) << what;
        EXPECT_EQ(r.err, t.err) << what;
        EXPECT_EQ(r.exit_code, t.exit_code) << what;
    }
}

// The broker names the caller to the object by its credentials.
TEST_F(CliTest, CallerIdentityReachesTheObject)
{
    char user[256] = "", group[256] = "";
    // The tool inherits the user and group of the test process, so the test's own names are the
    // ones expected back.
    passwd *pw = getpwuid(getuid());
    struct group *gr = getgrgid(getgid());
    // An id without an entry in the user or group database yields null, which must stop the test
    // before the names are read.
    ASSERT_TRUE(pw && gr);
    snprintf(user, sizeof(user), "%s", pw->pw_name);
    snprintf(group, sizeof(group), "%s", gr->gr_name);
    run_result r = bus_test_run({ubus(), "call", "tobj", "whoami"});
    EXPECT_EQ(r.out,
              std::string("{\n\t\"user\": \"") + user + "\",\n\t\"group\": \"" + group + "\"\n}\n");
    EXPECT_EQ(r.exit_code, 0);
}

// Status 2 after the lookup takes the usage path as well (scripts see 254).
TEST_F(CliTest, InvalidArgumentStatusPrintsUsage)
{
    // The negated status is -2 here, seen as 254, the same code that wrong arguments give.
    run_result r = bus_test_run({ubus(), "call", "tobj", "status", "{\"code\":2}"});
    EXPECT_EQ(r.err,
              "Command failed: ubus call tobj status {\"code\":2} (Invalid argument)\n" + usage);
    EXPECT_EQ(r.exit_code, 254);
}

TEST_F(CliTest, ListTranscripts)
{
    // Built at run time because it contains the object's id. It lists the methods and their
    // arguments in the order shown by the tool, so a change to the test object's methods must be
    // repeated here.
    std::string verbose =
        "'tobj' @" + object_id +
        "\n"
        "\t\"echo\":{\"i32\":\"Integer\",\"str\":\"String\",\"flag\":\"Boolean\",\"arr\":"
        "\"Array\",\"tbl\":\"Table\",\"i64\":\"(unknown)\",\"dbl\":\"(unknown)\",\"i16\":\"("
        "unknown)\",\"any\":\"(unknown)\"}\n"
        "\t\"fixed\":{}\n"
        "\t\"status\":{\"code\":\"Integer\"}\n"
        "\t\"fail\":{}\n"
        "\t\"noreply\":{}\n"
        "\t\"hang\":{}\n"
        "\t\"die\":{}\n"
        "\t\"slow\":{\"ms\":\"Integer\"}\n"
        "\t\"multi\":{}\n"
        "\t\"whoami\":{}\n";
    // -v works before or after the command, but -S reduces it to bare names. A pattern without a
    // match fails just like a missing name.
    const transcript cases[] = {
        {{"list"}, "tobj\n", "", 0},
        {{"list", "tobj"}, "tobj\n", "", 0},
        {{"list", "t*"}, "tobj\n", "", 0},
        {{"list", "*"}, "tobj\n", "", 0},
        {{"-v", "list"}, verbose, "", 0},
        {{"list", "-v", "tobj"}, verbose, "", 0},
        {{"-S", "-v", "list"}, "tobj\n", "", 0},
        {{"list", "nothere"}, "", "Command failed: Not found\n", 4},
        {{"list", "x*"}, "", "Command failed: Not found\n", 4},
        {{"-S", "list", "nothere"}, "", "", 4},
        {{"list", "a", "b"}, "", usage, 254},
    };
    for (const transcript &t : cases) {
        std::vector<std::string> argv = {ubus()};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        run_result r = bus_test_run(argv);
        std::string what = t.args.back();
        EXPECT_EQ(r.out, t.out) << what;
        EXPECT_EQ(r.err, t.err) << what;
        EXPECT_EQ(r.exit_code, t.exit_code) << what;
    }
}

TEST_F(CliTest, UsageSendAndConnectionErrors)
{
    // Bad message data gives 12 for send, not the 244 seen for call. wait_for returns at once for
    // tobj, which is already published, while "never" does not appear and runs into the one-second
    // limit.
    const transcript cases[] = {
        {{"frobnicate"}, "", usage, 254},
        {{"call", "tobj"}, "", usage, 254},
        {{"send"}, "", usage, 254},
        {{"wait_for"}, "", usage, 254},
        {{"send", "ubus.x", "{}"}, "", "Command failed: Permission denied\n", 6},
        {{"send", "x", "notjson"}, "", "Command failed: Parsing message data failed\n", 12},
        {{"-S", "send", "x", "notjson"}, "", "", 12},
        {{"send", "x", "{\"a\":1}"}, "", "", 0},
        {{"send", "x"}, "", "", 0},
        {{"-s", "/missing", "list"}, "", "Failed to connect to ubus\n", 255},
        {{"-S", "-s", "/missing", "list"}, "", "", 255},
        {{"wait_for", "tobj"}, "", "", 0},
        {{"-t", "1", "wait_for", "tobj", "never"}, "", "Command failed: Request timed out\n", 7},
    };
    for (const transcript &t : cases) {
        std::vector<std::string> argv = {ubus()};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        run_result r = bus_test_run(argv);
        std::string what = t.args.back();
        EXPECT_EQ(r.out, t.out) << what;
        EXPECT_EQ(r.err, t.err) << what;
        EXPECT_EQ(r.exit_code, t.exit_code) << what;
    }
    run_result none = bus_test_run({ubus()});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
}

// Runs the tool with stderr on a terminal; returns what the terminal showed and the exit code.
std::pair<std::string, int> run_with_tty_stderr(const std::vector<std::string> &args)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
        return {"", -1};
    std::vector<char *> argv;
    // execv takes writable pointers, so prog and copy own the strings and must stay unchanged
    // until the child has started. Building the array before the fork leaves the child with plain
    // system calls only.
    std::string prog = ubus();
    argv.push_back(&prog[0]);
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        // Only stderr may be the terminal, so input and output go to the null device.
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(slave, 2);
        close(master);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process.
        _exit(127);
    }
    // With the parent's copy closed, the master side reports a hangup once the child is gone,
    // instead of leaving the loop below to its timeout.
    close(slave);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    char buf[1024];
    pollfd p{master, POLLIN, 0};
    // Ends on a hangup, a read error or 100 ms without data.
    while (poll(&p, 1, 100) > 0) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(master);
    // A child ended by a signal has no exit code and counts as -1.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// On a terminal the status is shown by its text alone, and a negative one not at all.
TEST_F(CliTest, CallErrorsOnATerminal)
{
    // The terminal turns each line end into "\r\n". The status keeps its sign here, so 3 exits as
    // 3, where the plain run above gives 253.
    auto r = run_with_tty_stderr({"call", "tobj", "status", "{\"code\":3}"});
    EXPECT_EQ(r.first, "Command failed: Method not found\r\n");
    EXPECT_EQ(r.second, 3);
    r = run_with_tty_stderr({"call", "tobj", "status", "{\"code\":-1}"});
    EXPECT_EQ(r.first, "");
    EXPECT_EQ(r.second, 255);
    r = run_with_tty_stderr({"-t", "1", "call", "tobj", "hang"});
    EXPECT_EQ(r.first, "Command failed: Request timed out\r\n");
    EXPECT_EQ(r.second, 7);
}

// Without access rules, users other than root and the broker's own are refused.
TEST_F(CliTest, OtherUsersAreRefused)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // The other user runs a copy inside the test root: the build tree need not be open to it.
    ASSERT_EQ(chmod(env->root().c_str(), 0755), 0);
    std::string copy = env->root() + "/ubus";
    ASSERT_EQ(system(("cp " + ubus() + " " + copy + " && chmod 755 " + copy).c_str()), 0);
    // Changing the user and group ids alone would keep the supplementary groups, so these are
    // cleared too.
    std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", copy};
    // The object is hidden rather than reported as forbidden: list succeeds with no output, and
    // call fails as for an unknown name.
    const transcript cases[] = {
        {{"list"}, "", "", 0},
        {{"call", "tobj", "echo"}, "", "Command failed: Not found\n", 4},
        {{"send", "x", "{}"}, "", "Command failed: Permission denied\n", 6},
        {{"listen", "x"}, "", "Error while registering for event 'x': Permission denied\n", 255},
    };
    for (const transcript &t : cases) {
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        run_result r = bus_test_run(argv);
        std::string what = t.args.front();
        EXPECT_EQ(r.out, t.out) << what;
        EXPECT_EQ(r.err, t.err) << what;
        EXPECT_EQ(r.exit_code, t.exit_code) << what;
    }
    // The same command under the test's own user still finds the object, so the empty list above
    // came from the change of user.
    EXPECT_EQ(bus_test_run({ubus(), "list"}).out, "tobj\n");
}

TEST_F(CliTest, WaitForSeesObjectPublishedLater)
{
    // tobj exists already, so only "late" holds the waiter back. Its 20-second limit leaves room
    // for the 10 seconds the second server may take to start.
    bus_test_proc waiter({ubus(), "-t", "20", "wait_for", "tobj", "late"});
    usleep(200000);
    // A result of -2 with no waiting time means the process is still running.
    EXPECT_EQ(waiter.wait(0), -2) << "wait_for ended before the object existed";
    bus_test_proc late({bus_test_binary("tests/integration/bus/bus_test_server"), "-n", "late"});
    ASSERT_TRUE(late.wait_for_output("ready", 10000));
    // Success must come from the new object, as running out of time would exit with 7.
    EXPECT_EQ(waiter.wait(15000), 0);
}

} // namespace
