// Commands that never end: every caller gets its failure result within the limit, the stand-in
// and everything it started are gone afterwards, and a tool that hung once in a pass is not
// waited for again in that pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "base/owned.h"
#include "bounded_call.h"
#include "check/re_clients.h"
#include "common/temp_root.h"
#include "core/command.h"
#include "core/dev_id.h"
#include "core/run_limit.h"
#include "core/work_mode.h"
#include "legacy/assoc_list.h"
#include "legacy/bridge_tables.h"
#include "mesh/mesh_dev.h"
#include "path_scripts.h"
#include "paths/paths.h"

namespace
{
// kBoundMs adds 4000 to this value, so changing it moves both the limit under test and the time a
// call may take: 1000 gives a bound of 5000.
constexpr int kLimitMs = 1000;
// The call's own limit plus room for a loaded machine; a hang runs into it.
constexpr int kBoundMs = kLimitMs + 4000;

class CommandLimit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The members are built before SetUp runs, so the temporary root already exists when the
        // path root is loaded again.
        path_root_reload();
        root.make_dirs("/tmp");
        root.make_dirs("/usr/sbin");
        set_run_limit_ms(kLimitMs);
    }
    void TearDown() override
    {
        // The limit is set through a free function, not held in the fixture, so it would outlast
        // this test if it were not put back here.
        set_run_limit_ms(0);
        path_root_reload();
    }
    // A command body that first lists its shell's pid, so the test can see it end.
    std::string listed(const std::string &body) const
    {
        // $$ is the pid of the shell itself. A body that ends in exec keeps that pid, so for kHang
        // the listed pid is that of the sleep. The append lets several runs share one file.
        return "echo $$ >> '" + pids + "'\n" + body;
    }

    // Members are initialised in the order they are declared, and both path and pids are made from
    // root, so root has to stay first.
    temp_root root;
    path_scripts path{root};
    std::string pids = root.path("/tmp/pids");
};

// exec replaces the shell instead of starting a child, so there is one process to stop. Its 1000
// seconds are far beyond the 5 seconds of kBoundMs.
const char kHang[] = "exec sleep 1000\n";

// A last line without a line end counts too. A file that cannot be opened gives 0, which reads as
// a tool that never ran.
int count_lines(const std::string &file)
{
    std::ifstream f(file);
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        ++n;
    return n;
}

// The callers report failure in different ways (-1, 0, 1 or false), so each row turns its own
// failure value into 0 and one comparison serves for the whole table.
TEST_F(CommandLimit, EveryCallerFailsWithinTheLimitWhenItsToolNeverReturns)
{
    struct Case {
        const char *tool; // the program on PATH, or the script's platform path
        bool script;      // placed under the root instead of on PATH
        // A plain function pointer takes only lambdas without a capture, so a row cannot use the
        // fixture's members.
        int (*call)();    // 0 when the caller gave its failure result
    } cases[] = {
        {"brctl", false, [] { return get_bridge_port("eth1") == -1 ? 0 : 1; }},
        {"brctl", false,
         [] {
             unbind_entry *list = static_cast<unbind_entry *>(calloc(4, sizeof *list));
             int capacity = 4;
             // The callee gets the address of both the pointer and the capacity and may change
             // them, so free is given whatever list holds after the call.
             int n = get_unbind_list(&list, &capacity, 1, 2);
             free(list);
             return n == 0 ? 0 : 1;
         }},
        {"ubus", false, [] { return update_mesh_dev() == 0 ? 0 : 1; }},
        {"ps", false, [] { return check_peerscan_is_running() == -1 ? 0 : 1; }},
        {"uci", false, [] { return get_sysmode() == 1 ? 0 : 1; }},
        {"unitinfo", false,
         [] {
             char id[kDevIdLen] = {};
             return read_unitinfo_dev_id(id) ? 1 : 0;
         }},
        {"get_re_client_list", false,
         [] { return run_shell_command("get_re_client_list") == -1 ? 0 : 1; }},
        {"/usr/sbin/updateassoclist.sh", true,
         [] {
             assoc_entry *list = static_cast<assoc_entry *>(calloc(4, sizeof *list));
             int capacity = 4;
             int n = get_assoc_list(&list, &capacity);
             free(list);
             return n == -1 ? 0 : 1;
         }},
        {"/usr/sbin/updateneigh.sh", true,
         [] { return run_shell_script("/usr/sbin/updateneigh.sh") == -1 ? 0 : 1; }},
    };
    for (const Case &c : cases) {
        unlink(pids.c_str());
        if (c.script)
            root.write(c.tool, listed(kHang), 0755);
        else
            path.add(c.tool, listed(kHang));
        bounded_result r = call_within(kBoundMs, c.call, pids);
        EXPECT_TRUE(r.finished) << c.tool << " held the caller past the limit";
        EXPECT_EQ(r.code, 0) << c.tool << ": not the failure result";
        EXPECT_TRUE(all_ended(pids)) << c.tool << " still runs";
        if (c.script)
            unlink(root.path(c.tool).c_str());
        else
            path.add(c.tool, "exit 1\n");
    }
}

TEST_F(CommandLimit, EveryWayOfNotEndingIsStopped)
{
    // Output and exit can each fail to come. A grandchild that inherited the output keeps the pipe
    // open after the shell has exited, while "exec >&-" ends the output at once and leaves the
    // process running. Rows with a background child also list $!, so that the child is checked as
    // well as the shell.
    struct Case {
        const char *why;
        std::string body;
    } cases[] = {
        {"writes nothing, never exits", kHang},
        {"writes part of its output, then hangs", "printf 'br-lan\\n eth1 (1'\nexec sleep 1000\n"},
        {"exits, a grandchild holds the output",
         "sleep 1000 &\necho $! >> '" + pids + "'\nprintf 'eth1 (1)\\n'\nexit 0\n"},
        {"closes its output, keeps running", "exec >&-\nexec sleep 1000\n"},
        {"waits for a child of its own", "sleep 1000 &\necho $! >> '" + pids + "'\nwait\n"},
        {"writes without end", "exec yes 'eth1 (1)'\n"},
    };
    for (const Case &c : cases) {
        unlink(pids.c_str());
        path.add("brctl", listed(c.body));
        // Some rows print text that looks like bridge output before they hang. The result must
        // still be -1, so partial output does not count as an answer.
        bounded_result r = call_within(
            kBoundMs, [] { return get_bridge_port("eth1") == -1 ? 0 : 1; }, pids);
        EXPECT_TRUE(r.finished) << c.why;
        EXPECT_EQ(r.code, 0) << c.why << ": not the failure result";
        EXPECT_TRUE(all_ended(pids)) << c.why << ": something it started still runs";
    }
}

TEST_F(CommandLimit, ATimedOutToolFailsAtOnceForTheRestOfThePass)
{
    const std::string brctl_runs = root.path("/tmp/brctl_runs");
    const std::string ps_runs = root.path("/tmp/ps_runs");
    // The run is noted before the hang begins, so a brctl that is stopped later has still been
    // counted.
    path.add("brctl", "echo run >> '" + brctl_runs + "'\n" + listed(kHang));
    path.add("ps", "echo run >> '" + ps_runs + "'\necho 0\n");
    bounded_result r = call_within(
        kBoundMs,
        [] {
            // The pass lasts as long as this object, so the four calls below share it.
            run_pass pass;
            int port = get_bridge_port("eth1");
            int again = get_bridge_port("ath04");
            unbind_entry *list = static_cast<unbind_entry *>(calloc(4, sizeof *list));
            int capacity = 4;
            int unbound = get_unbind_list(&list, &capacity, 1, 2);
            free(list);
            // ps answers 0 straight away, so a result of 0 and not -1 shows that the failure of
            // brctl does not spread to other tools.
            int peerscan = check_peerscan_is_running();
            return port == -1 && again == -1 && unbound == 0 && peerscan == 0 ? 0 : 1;
        },
        pids);
    ASSERT_TRUE(r.finished) << "the pass waited for brctl more than once";
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_lines(brctl_runs), 1) << "brctl was started again in the same pass";
    EXPECT_EQ(count_lines(ps_runs), 1) << "another tool is still run";
    // The next pass tries the tool afresh.
    r = call_within(
        kBoundMs,
        [] {
            run_pass pass;
            return get_bridge_port("eth1") == -1 ? 0 : 1;
        },
        pids);
    EXPECT_TRUE(r.finished);
    // The run file was not cleared between the passes: one line from the first and one from the
    // second make 2.
    EXPECT_EQ(count_lines(brctl_runs), 2);
    EXPECT_TRUE(all_ended(pids));
}
TEST_F(CommandLimit, OutputIsReadWholeWithTheExitStatus)
{
    // The command lines use ";" and "|", so they need a shell. In the last row the exit status is
    // that of tr, the end of the pipeline.
    struct Case {
        const char *line;
        std::string want;
        int code;
    } cases[] = {
        {"printf 'FOO\\n'", "FOO\n", 0},
        {"printf 'no line end'", "no line end", 0},
        {"exit 3", "", 3},
        {"printf 'said\\n'; exit 2", "said\n", 2},
        // More than a pipe holds: the command is never stalled by a reader that waits.
        {"head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x'), 0},
    };
    for (const Case &c : cases) {
        command_output run = run_command_output(c.line);
        ASSERT_TRUE(run.out) << c.line;
        std::string got;
        char chunk[4096];
        size_t n;
        // fread returns 0 at the end of the output. With chunks of 4096 bytes, the 300000-byte row
        // takes at least 74 reads.
        while ((n = fread(chunk, 1, sizeof chunk, run.out.get())) > 0)
            got.append(chunk, n);
        EXPECT_EQ(got, c.want) << c.line;
        // WEXITSTATUS has a meaning only for a process that exited by itself, so this has to hold
        // before the code is compared.
        ASSERT_TRUE(WIFEXITED(run.status)) << c.line;
        EXPECT_EQ(WEXITSTATUS(run.status), c.code) << c.line;
    }
}
} // namespace
