// Deltas through the real binary: where changes are kept, the order they overlay in, commit,
// state mode and revert.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "uci_test_util.h"

namespace
{
// Checks through the uci tool how changes are stored as deltas, overlaid on a configuration file
// and finally written into it. A change is appended to a file named after the package in the save
// directory, /tmp/.uci unless an option moves it, and later runs read it back on top of the
// configuration. The tests either make changes with commands or write delta files by hand, then
// look at both the tool's output and the files themselves. Every command is a separate run, so
// state passes from one to the next through files alone, and the order of commands within a test
// matters.
const char *const kNet = "config interface 'lan'\n"
                         "\toption ipaddr '192.168.1.1'\n"
                         "\tlist dns '8.8.8.8'\n"
                         "config host\n"
                         "\toption name 'h1'\n"
                         "config host 'dev1'\n"
                         "\toption type 'x'\n"
                         "config host\n";

// Gives the names in a directory, or an empty list if it cannot be opened. Other dot files are
// kept in the result, so a hidden temporary file would be noticed too.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so the names are sorted to allow comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets up two packages: net for sections, lists and unnamed entries, and repacd for the
// state-directory tests.
class Delta : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_.write("/etc/config/net", kNet);
        root_.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    }
    // Expects success with nothing on stderr and exactly the given stdout, which is empty by
    // default. The last argument labels a failure, so args must not be empty.
    void ok(const std::vector<std::string> &args, const std::string &out = "")
    {
        run_result r = run_uci(args);
        EXPECT_EQ(r.err, "") << args.back();
        EXPECT_EQ(r.code, 0) << args.back();
        EXPECT_EQ(r.out, out) << args.back();
    }
    // Folds the result into one string so that a single comparison covers both outcomes: stdout on
    // exit code 0, otherwise text such as "exit 1: uci: Entry not found". After a success stderr
    // is not looked at; use ok() where it must be empty.
    std::string get(const std::vector<std::string> &args)
    {
        run_result r = run_uci(args);
        return r.code == 0 ? r.out : "exit " + std::to_string(r.code) + ": " + r.err;
    }
    temp_root root_;
};

TEST_F(Delta, StateValueSeenOnlyWithTheStateDirectory)
{
    ok({"-P", "/var/state", "set", "repacd.repacd.DeviceType=RE"});
    EXPECT_EQ(root_.read("/var/state/repacd"), "repacd.repacd.DeviceType='RE'\n");
    EXPECT_EQ(get({"-p", "/var/state", "get", "repacd.repacd.DeviceType"}), "RE\n");
    // Without the state directory among the paths, the value comes from the configuration file
    // again.
    EXPECT_EQ(get({"get", "repacd.repacd.DeviceType"}), "AP\n");
    // The configuration itself is untouched, and commit in state mode keeps it so.
    ok({"-P", "/var/state", "commit", "repacd"});
    EXPECT_EQ(root_.read("/etc/config/repacd"),
              "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    EXPECT_EQ(root_.read("/var/state/repacd"), "repacd.repacd.DeviceType='RE'\n");
}

// -p only adds a directory to read; -P moves the save directory there.  Either way the default
// directory is still read, and a state-mode commit bakes in nothing, not even its lines.
TEST_F(Delta, ReadPathIsNeverWrittenAndDefaultStaysInTheSearch)
{
    // Although /var/state is named, -p leaves the save directory where it was, so the change lands
    // in /tmp/.uci and a plain get sees it.
    ok({"-p", "/var/state", "set", "repacd.repacd.DeviceType=RE"});
    EXPECT_FALSE(root_.exists("/var/state/repacd"));
    EXPECT_EQ(root_.read("/tmp/.uci/repacd"), "repacd.repacd.DeviceType='RE'\n");
    EXPECT_EQ(get({"get", "repacd.repacd.DeviceType"}), "RE\n");
    // Clears the change just queued, so the second half starts without it.
    ok({"-p", "/var/state", "revert", "repacd"});

    root_.write("/tmp/.uci/repacd", "repacd.repacd.Role='default'\n");
    ok({"-P", "/var/state", "set", "repacd.repacd.DeviceType=RE"});
    EXPECT_EQ(get({"-P", "/var/state", "get", "repacd.repacd.Role"}), "default\n");
    // The default directory is listed before the save directory, which is the order in which they
    // are overlaid.
    EXPECT_EQ(get({"-P", "/var/state", "changes", "repacd"}),
              "repacd.repacd.Role='default'\nrepacd.repacd.DeviceType='RE'\n");
    // No package is named here, and the state-mode rule holds all the same: the configuration and
    // both delta files keep their content.
    ok({"-P", "/var/state", "commit"});
    EXPECT_EQ(root_.read("/etc/config/repacd"),
              "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    EXPECT_EQ(root_.read("/tmp/.uci/repacd"), "repacd.repacd.Role='default'\n");
    EXPECT_EQ(root_.read("/var/state/repacd"), "repacd.repacd.DeviceType='RE'\n");
}

TEST_F(Delta, SaveFileHasOneLinePerChange)
{
    ok({"set", "net.lan.ipaddr=10.0.0.1"});
    ok({"set", "net.lan.desc=x'y"});
    ok({"add_list", "net.lan.dns=9.9.9.9"});
    ok({"del_list", "net.lan.dns=8.8.8.8"});
    // The configuration holds four sections, two of them unnamed, so the added one is number 5.
    // The command prints the new name for the caller to use.
    ok({"add", "net", "host"}, "cfg05fe63\n");
    ok({"delete", "net.dev1.type"});
    // The index is resolved before saving: the line written names cfg02fe63, not @host[0], so it
    // still points at the same section if the order changes later.
    ok({"rename", "net.@host[0]=first"});
    ok({"reorder", "net.first=0"});
    // One line per command, in the order they were run. The first character tells the operation: |
    // adds to a list, ~ removes from it by value, + adds a section, - deletes, @ renames, ^
    // reorders, and no prefix is a plain set.
    const char *lines = "net.lan.ipaddr='10.0.0.1'\n"
                        "net.lan.desc='x'\\''y'\n"
                        "|net.lan.dns='9.9.9.9'\n"
                        "~net.lan.dns='8.8.8.8'\n"
                        "+net.cfg05fe63='host'\n"
                        "-net.dev1.type\n"
                        "@net.cfg02fe63='first'\n"
                        "^net.first='0'\n";
    EXPECT_EQ(root_.read("/tmp/.uci/net"), lines);
    // The listing names the operation at the '=' instead of with a prefix.
    EXPECT_EQ(get({"changes", "net"}), "net.lan.ipaddr='10.0.0.1'\n"
                                       "net.lan.desc='x'\\''y'\n"
                                       "net.lan.dns+='9.9.9.9'\n"
                                       "net.lan.dns-='8.8.8.8'\n"
                                       "net.cfg05fe63='host'\n"
                                       "-net.dev1.type\n"
                                       "net.cfg02fe63='first'\n"
                                       "net.first='0'\n");
    // The renamed host has moved to position 0. Indexes for unnamed sections count named ones of
    // the same type as well: first is 0, dev1 is 1, so the remaining two are 2 and 3. An option
    // that existed keeps its place, while the new desc comes last.
    EXPECT_EQ(get({"show", "net"}), "net.first=host\n"
                                    "net.first.name='h1'\n"
                                    "net.lan=interface\n"
                                    "net.lan.ipaddr='10.0.0.1'\n"
                                    "net.lan.dns='9.9.9.9'\n"
                                    "net.lan.desc='x'\\''y'\n"
                                    "net.dev1=host\n"
                                    "net.@host[2]=host\n"
                                    "net.@host[3]=host\n");
    // Up to a commit the configuration file stays byte for byte as it was.
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
    struct stat st;
    ASSERT_EQ(stat(root_.path("/tmp/.uci/net").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // values may be keys
}

TEST_F(Delta, SearchOrderExtraPathsThenDefaultThenSaveDirectory)
{
    // All four files set ipaddr, so its final value shows which was read last. The options a, b
    // and c occur in one file each and show that the earlier files are still applied.
    root_.write("/p1/net", "net.lan.ipaddr='1.1.1.1'\nnet.lan.a='p1'\n");
    root_.write("/p2/net", "net.lan.ipaddr='2.2.2.2'\nnet.lan.b='p2'\n");
    root_.write("/tmp/.uci/net", "net.lan.ipaddr='3.3.3.3'\nnet.lan.c='default'\n");
    root_.write("/save/net", "net.lan.ipaddr='4.4.4.4'\n");
    std::vector<std::string> base = {"-p", "/p1", "-p", "/p2", "-t", "/save"};
    // Puts the path options in front of a command and its arguments, working on a copy so base can
    // be reused.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = base;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(get(with({"get", "net.lan.ipaddr"})), "4.4.4.4\n");
    EXPECT_EQ(get(with({"get", "net.lan.a"})), "p1\n");
    EXPECT_EQ(get(with({"get", "net.lan.c"})), "default\n");
    // Without -t the file in /save is not read, and the default directory, coming after both -p
    // paths, decides.
    EXPECT_EQ(get({"-p", "/p1", "-p", "/p2", "get", "net.lan.ipaddr"}), "3.3.3.3\n");
    EXPECT_EQ(get({"-p", "/p2", "-p", "/p1", "-t", "/elsewhere", "get", "net.lan.b"}), "p2\n");
    // A save directory that does not exist is no error, and the default directory is read even
    // though -t points elsewhere.
    EXPECT_EQ(get({"-p", "/p2", "-p", "/p1", "-t", "/none", "get", "net.lan.ipaddr"}), "3.3.3.3\n");
    // The listing keeps values that a later file overrides, so ipaddr appears four times, in
    // overlay order.
    EXPECT_EQ(get(with({"changes", "net"})),
              "net.lan.ipaddr='1.1.1.1'\nnet.lan.a='p1'\nnet.lan.ipaddr='2.2.2.2'\n"
              "net.lan.b='p2'\nnet.lan.ipaddr='3.3.3.3'\nnet.lan.c='default'\n"
              "net.lan.ipaddr='4.4.4.4'\n");
}

TEST_F(Delta, BadLinesAreSkippedOneByOne)
{
    // In order: a good line, one without '=', another package, an index instead of a name, a bad
    // option name, an unknown prefix, an open quote, two good lines in other quoting styles, and a
    // deletion of something absent. A quoted value may span lines, yet the open quote must not
    // swallow the lines after it.
    root_.write("/tmp/.uci/net", "net.lan.a='1'\n"
                                 "garbage without equals\n"
                                 "other.lan.b='2'\n"
                                 "net.@host[0].c='3'\n"
                                 "net.lan.bad-name='4'\n"
                                 "?net.lan.d='5'\n"
                                 "net.lan.e='unterminated\n"
                                 "net.lan.f=\"6\"\n"
                                 "net.lan.g=7\n"
                                 "-net.nosuch.x\n");
    EXPECT_EQ(get({"show", "net.lan"}), "net.lan=interface\n"
                                        "net.lan.ipaddr='192.168.1.1'\n"
                                        "net.lan.dns='8.8.8.8'\n"
                                        "net.lan.a='1'\n"
                                        "net.lan.f='6'\n"
                                        "net.lan.g='7'\n");
}

TEST_F(Delta, DeltaOperationsApply)
{
    root_.write("/tmp/.uci/net", "|net.lan.dns='1.1.1.1'\n"
                                 "|net.lan.dns='8.8.8.8'\n"
                                 "|net.lan.ipaddr='10.0.0.2'\n"
                                 "-net.lan.dns='1'\n"
                                 "net.new='zone'\n"
                                 "net.new.x='multi\nline'\n"
                                 "@net.new.x='y'\n"
                                 "-net.dev1\n"
                                 "^net.new='0'\n"
                                 "net.lan.ipaddr=''\n");
    // cfg04fe63 keeps its number although dev1, the third section, is gone: names are given at
    // load time, before the deltas apply.
    EXPECT_EQ(get({"-X", "show", "net"}), "net.new=zone\n"
                                          "net.new.y='multi\nline'\n"
                                          "net.lan=interface\n"
                                          "net.lan.dns='8.8.8.8' '8.8.8.8'\n"
                                          "net.cfg02fe63=host\n"
                                          "net.cfg02fe63.name='h1'\n"
                                          "net.cfg04fe63=host\n");
    // Removing the last item of a list removes the option with it, so get finds no entry rather
    // than an empty value.
    root_.write("/tmp/.uci/net", "~net.lan.dns='8.8.8.8'\n");
    EXPECT_EQ(get({"get", "net.lan.dns"}), "exit 1: uci: Entry not found\n");
}

TEST_F(Delta, CommitBakesInAllDeltasAndKeepsMode)
{
    // The file is written again with mode 0640 so that the check after the commit can tell a kept
    // mode from a default one.
    root_.write("/etc/config/net", kNet, 0640);
    root_.write("/p/net", "net.lan.from_p='p'\n");
    ok({"set", "net.lan.proto=static"});
    ok({"set", "net.lan.note=it's\nmulti"});
    ok({"-p", "/p", "commit", "net"});
    // from_p comes before proto and note because the -p path is overlaid ahead of the saved
    // changes. The file is written anew with a blank line before each section and one at the end,
    // and unnamed hosts stay unnamed.
    EXPECT_EQ(root_.read("/etc/config/net"), "\nconfig interface 'lan'\n"
                                             "\toption ipaddr '192.168.1.1'\n"
                                             "\tlist dns '8.8.8.8'\n"
                                             "\toption from_p 'p'\n"
                                             "\toption proto 'static'\n"
                                             "\toption note 'it'\\''s\nmulti'\n"
                                             "\nconfig host\n"
                                             "\toption name 'h1'\n"
                                             "\nconfig host 'dev1'\n"
                                             "\toption type 'x'\n"
                                             "\nconfig host\n\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "");
    // A -p directory is a source to read, so its delta stays in place even though its value is now
    // in the configuration.
    EXPECT_EQ(root_.read("/p/net"), "net.lan.from_p='p'\n");
    struct stat st;
    ASSERT_EQ(stat(root_.path("/etc/config/net").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(get({"get", "net.lan.note"}), "it's\nmulti\n");
    // No temporary file is left beside the configuration.
    EXPECT_EQ(dir_entries(root_.path("/etc/config")), (std::vector<std::string>{"net", "repacd"}));
}

TEST_F(Delta, CommitWithoutChangesLeavesTheFileAsWritten)
{
    ok({"commit", "net"});
    ok({"commit"});
    // The original text has no blank lines between sections, so a needless rewrite in the tool's
    // own layout would show here.
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
}

TEST_F(Delta, CommitRoundTripsAwkwardTypes)
{
    // In a configuration file '#' starts a comment and ';' ends a command. The type survives the
    // commit only if it is written quoted; get on a section prints its type.
    ok({"set", "net.odd=we#ird;type"});
    ok({"commit", "net"});
    EXPECT_EQ(get({"get", "net.odd"}), "we#ird;type\n");
}

TEST_F(Delta, RevertDropsOnlyWhatItNames)
{
    ok({"set", "net.lan.ipaddr=10.0.0.1"});
    ok({"set", "net.lan.proto=dhcp"});
    ok({"set", "net.dev1.type=y"});
    ok({"delete", "net.lan.dns"});
    // Drops the queued deletion, so the value from the configuration shows through again.
    ok({"revert", "net.lan.dns"});
    EXPECT_EQ(get({"get", "net.lan.dns"}), "8.8.8.8\n");
    ok({"revert", "net.lan.ipaddr"});
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "net.lan.proto='dhcp'\nnet.dev1.type='y'\n");
    // Naming a section drops the changes to its options as well, here proto, and leaves dev1
    // alone.
    ok({"revert", "net.lan"});
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "net.dev1.type='y'\n");
    ok({"revert", "net"});
    // Once the whole package is reverted, the delta file itself is gone.
    EXPECT_FALSE(root_.exists("/tmp/.uci/net"));
    EXPECT_EQ(get({"get", "net.dev1.type"}), "x\n");
}

TEST_F(Delta, ListEditsAndItemDelete)
{
    // type starts as a plain string. Adding to it turns it into a list with the old value x as the
    // first item.
    ok({"add_list", "net.dev1.type=second"});
    ok({"add_list", "net.dev1.type=third"});
    EXPECT_EQ(get({"get", "net.dev1.type"}), "x second third\n");
    // With delete the value is an index from zero, so 1 takes out "second". An index past the end,
    // as below, is an error.
    ok({"delete", "net.dev1.type=1"});
    EXPECT_EQ(get({"get", "net.dev1.type"}), "x third\n");
    EXPECT_EQ(get({"delete", "net.dev1.type=5"}), "exit 1: uci: Entry not found\n");
    ok({"del_list", "net.dev1.type=x"});
    // Removing by value from an option that does not exist succeeds quietly, in contrast to
    // deleting by index.
    ok({"del_list", "net.dev1.absent=x"});
    EXPECT_EQ(get({"show", "net.dev1.type"}), "net.dev1.type='third'\n");
    ok({"set", "net.dev1.type="});
    EXPECT_EQ(get({"get", "net.dev1.type"}), "exit 1: uci: Entry not found\n");
}
} // namespace
