// Transcripts of the uci binary for the commands scripts feed or read back: the change listing,
// empty sets, batch, import, and the override directory.  Expected texts are the platform's
// formats, written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "uci_test_util.h"

// Runs the uci binary as a child process under a private path root and compares its standard
// output, standard error and exit code with exact expected texts. A run leaves its results only in
// files, so the steps inside a test build on one another: a set or delete queues a line in a delta
// file under /tmp/.uci, later reads see that line applied, and a commit folds it into the package
// file. The tests therefore read both files back as well as the printed text. The fixture gives
// its tests the same starting package, while the empty-set test builds a new root for each case.
extern char **environ;

namespace
{
// Holds two named sections around an unnamed one, which can only be reached as @host[0] or by its
// generated name. The text lacks the blank line that a commit writes before a section, so a later
// byte-for-byte match with kNet also shows that the file was not rewritten.
const char *const kNet = "config interface 'lan'\n"
                         "\toption proto 'static'\n"
                         "\tlist dns '8.8.8.8'\n"
                         "\n"
                         "config host\n"
                         "\toption name 'a'\n"
                         "\n"
                         "config host 'dev1'\n"
                         "\toption name 'b'\n";

void expect_run(const run_result &got, const std::string &out, const std::string &err, int code,
                const std::string &what)
{
    // These are EXPECT checks, so a wrong output does not hide a wrong error text or exit code.
    // The label tells which case of a table failed.
    EXPECT_EQ(got.out, out) << what;
    EXPECT_EQ(got.err, err) << what;
    EXPECT_EQ(got.code, code) << what;
}

class Transcript : public ::testing::Test
{
  protected:
    void SetUp() override { root_.write("/etc/config/net", kNet); }
    // Runs a step that must succeed without a word on standard error. args must not be empty,
    // because the label is built from its first and last entries.
    void ok(const std::vector<std::string> &args, const std::string &out = "")
    {
        expect_run(run_uci(args), out, "", 0, args[0] + " " + args.back());
    }
    temp_root root_;
};

// The sequence and listing captured from the platform's tool, on a package whose sixth
// section is the one the sequence adds first.
TEST_F(Transcript, ChangesListTheCapturedSequence)
{
    // Five sections stand here, two of them unnamed, so newsec below becomes the sixth and the
    // added section the seventh.
    root_.write("/etc/config/wireless", "config wifi-device 'radio0'\n"
                                        "config wifi-iface 'guest2g'\n"
                                        "\toption ssid 'Guest'\n"
                                        "config wifi-iface\n"
                                        "config wifi-device 'radio1'\n"
                                        "config wifi-iface\n");
    ok({"set", "wireless.newsec=wifi-iface"});
    ok({"add_list", "wireless.newsec.maclist=AA"});
    ok({"del_list", "wireless.newsec.maclist=AA"});
    // The generated name starts with the section's position: the seventh section gets cfg07. In
    // the same way the second section of kNet is cfg02fe63, and a fourth one added to it is
    // cfg04fe63. Adding or removing a section in the setup therefore changes the expected names.
    ok({"add", "wireless", "wifi-iface"}, "cfg073579\n");
    ok({"rename", "wireless.newsec=renamed"});
    // The option does not exist, so this step leaves no line in either text below. The next two
    // steps set x to 1 and then empty it, and they leave two lines: the assignment and a deletion.
    ok({"set", "wireless.renamed.empty="});
    ok({"set", "wireless.renamed.x=1"});
    ok({"set", "wireless.renamed.x="});
    // Position 0 moves the section to the front, which is why the committed file starts with it
    // although it was created sixth.
    ok({"reorder", "wireless.renamed=0"});
    ok({"delete", "wireless.guest2g.ssid"});
    // The listing is lossy: an add, a rename and a reorder all print as plain assignments. Only
    // the list operations, shown as += and -=, and the deletion stay recognisable.
    ok({"changes", "wireless"}, "wireless.newsec='wifi-iface'\n"
                                "wireless.newsec.maclist+='AA'\n"
                                "wireless.newsec.maclist-='AA'\n"
                                "wireless.cfg073579='wifi-iface'\n"
                                "wireless.newsec='renamed'\n"
                                "wireless.renamed.x='1'\n"
                                "-wireless.renamed.x\n"
                                "wireless.renamed='0'\n"
                                "-wireless.guest2g.ssid\n");
    // The delta file keeps the operation as a prefix: | adds to a list, ~ removes from it, + adds
    // a section, @ renames, ^ reorders and - deletes. Lines stay in command order, and those from
    // before the rename keep the old section name.
    EXPECT_EQ(root_.read("/tmp/.uci/wireless"), "wireless.newsec='wifi-iface'\n"
                                                "|wireless.newsec.maclist='AA'\n"
                                                "~wireless.newsec.maclist='AA'\n"
                                                "+wireless.cfg073579='wifi-iface'\n"
                                                "@wireless.newsec='renamed'\n"
                                                "wireless.renamed.x='1'\n"
                                                "-wireless.renamed.x\n"
                                                "^wireless.renamed='0'\n"
                                                "-wireless.guest2g.ssid\n");
    ok({"commit", "wireless"});
    // The renamed section has no maclist, since AA was added and then removed, and a list left
    // empty is not written. The section from the add command is stored without its generated name.
    EXPECT_EQ(root_.read("/etc/config/wireless"), "\nconfig wifi-iface 'renamed'\n"
                                                  "\nconfig wifi-device 'radio0'\n"
                                                  "\nconfig wifi-iface 'guest2g'\n"
                                                  "\nconfig wifi-iface\n"
                                                  "\nconfig wifi-device 'radio1'\n"
                                                  "\nconfig wifi-iface\n"
                                                  "\nconfig wifi-iface\n\n");
    // After the commit nothing is pending, so the listing is empty.
    ok({"changes", "wireless"});
}

// Each delta line, in whatever directory it was found, as the listing writes it.
TEST_F(Transcript, ChangesFormOfEachDeltaLine)
{
    // Pairs one stored line with the line printed for it. The loop below joins the pairs into one
    // file and one listing, so the order of the output is checked too.
    struct form {
        const char *delta;
        const char *listed;
    };
    // Values are quoted afresh: "6" in double quotes comes out as '6'. A deletion drops its value,
    // so -net.lan.dns='0' is listed as -net.lan.dns. Some lines name sections that kNet lacks,
    // such as net.new, and they are listed all the same.
    const form forms[] = {
        {"net.lan.a='v'", "net.lan.a='v'"},
        {"net.lan.q='it'\\''s \"x\"'", "net.lan.q='it'\\''s \"x\"'"},
        {"net.lan.f=\"6\"", "net.lan.f='6'"},
        {"net.new='zone'", "net.new='zone'"},
        {"|net.lan.dns='1.1.1.1'", "net.lan.dns+='1.1.1.1'"},
        {"~net.lan.dns='8.8.8.8'", "net.lan.dns-='8.8.8.8'"},
        {"+net.cfg05fe63='host'", "net.cfg05fe63='host'"},
        {"-net.dev1", "-net.dev1"},
        {"-net.lan.dns='0'", "-net.lan.dns"},
        {"@net.lan.proto='mode'", "net.lan.proto='mode'"},
        {"@net.dev1='second'", "net.dev1='second'"},
        {"^net.lan='2'", "net.lan='2'"},
    };
    std::string file, listing;
    for (const form &f : forms) {
        file += std::string(f.delta) + "\n";
        listing += std::string(f.listed) + "\n";
    }
    // The file lies outside /tmp/.uci and is found only through the -p option of the run.
    root_.write("/var/state/net", file);
    expect_run(run_uci({"-p", "/var/state", "changes", "net"}), listing, "", 0, "changes");
}

// Without a package name the listing covers the changed packages in name order: alpha comes before
// net although net was changed first. The idle package has no delta and adds no line.
TEST_F(Transcript, ChangesOfEveryPackage)
{
    root_.write("/etc/config/alpha", "config a 'x'\n");
    root_.write("/etc/config/idle", "config i 'y'\n");
    ok({"set", "net.lan.mtu=1400"});
    // No shell is involved, so the quote reaches uci as typed. It is printed by closing the quoted
    // text, writing an escaped quote and opening it again.
    ok({"set", "alpha.x.k=it's"});
    ok({"changes"}, "alpha.x.k='it'\\''s'\nnet.lan.mtu='1400'\n");
}

// An empty value is never stored: it deletes what it names, or does nothing.
TEST(TranscriptEmptySet, DeletesOrDoesNothing)
{
    struct empty_case {
        const char *tuple;
        const char *err;
        int code;
        const char *delta; // nullptr: no delta file
        const char *shown; // "uci show net" afterwards
    };
    // The state of kNet without changes, expected wherever the set did nothing or failed.
    const char *const kShown = "net.lan=interface\nnet.lan.proto='static'\n"
                               "net.lan.dns='8.8.8.8'\nnet.@host[0]=host\n"
                               "net.@host[0].name='a'\nnet.dev1=host\nnet.dev1.name='b'\n";
    // The first three tuples name something that exists and queue its deletion: an option, a whole
    // list and a section. @host[0] is resolved before it is stored, so the delta holds cfg02fe63,
    // which does not depend on how many host sections precede it. A missing option or section
    // counts as success with no delta file, whereas a missing package is an error with exit code
    // 1.
    const empty_case cases[] = {
        {"net.lan.proto=", "", 0, "-net.lan.proto\n",
         "net.lan=interface\nnet.lan.dns='8.8.8.8'\nnet.@host[0]=host\n"
         "net.@host[0].name='a'\nnet.dev1=host\nnet.dev1.name='b'\n"},
        {"net.lan.dns=", "", 0, "-net.lan.dns\n",
         "net.lan=interface\nnet.lan.proto='static'\nnet.@host[0]=host\n"
         "net.@host[0].name='a'\nnet.dev1=host\nnet.dev1.name='b'\n"},
        {"net.@host[0]=", "", 0, "-net.cfg02fe63\n",
         "net.lan=interface\nnet.lan.proto='static'\nnet.lan.dns='8.8.8.8'\n"
         "net.dev1=host\nnet.dev1.name='b'\n"},
        {"net.lan.mtu=", "", 0, nullptr, kShown},
        {"net.wan.proto=", "", 0, nullptr, kShown},
        {"net.wan=", "", 0, nullptr, kShown},
        {"nothere.lan.proto=", "uci: Entry not found\n", 1, nullptr, kShown},
    };
    for (const empty_case &c : cases) {
        // A root per case keeps one deletion from showing up in the next case's listing.
        temp_root root;
        root.write("/etc/config/net", kNet);
        expect_run(run_uci({"set", c.tuple}), "", c.err, c.code, c.tuple);
        if (c.delta)
            EXPECT_EQ(root.read("/tmp/.uci/net"), c.delta) << c.tuple;
        else
            EXPECT_FALSE(root.exists("/tmp/.uci/net")) << c.tuple;
        EXPECT_EQ(run_uci({"show", "net"}).out, c.shown) << c.tuple;
        // A deletion line reads the same in the delta file and in the listing, so one expected
        // text serves for both.
        std::string listed = c.delta ? c.delta : "";
        EXPECT_EQ(run_uci({"changes", "net"}).out, listed) << c.tuple;
    }
}

TEST_F(Transcript, BatchFromStandardInput)
{
    // The comment line, the blank line and the comment after add_list must be skipped. The unknown
    // command and the failing get stand in the middle, so the output of the later commands proves
    // that the batch goes on after an error.
    const char *input = "# set up the LAN\n"
                        "set net.lan.q=\"it's\"\n"
                        "set net.lan.r='a\"b'\n"
                        "\n"
                        "get net.lan.q\n"
                        "get net.lan.r\n"
                        "frobnicate net\n"
                        "get net.wan.proto\n"
                        "add_list net.lan.dns=1.1.1.1  # a second server\n"
                        "show net.lan.dns\n"
                        "changes net\n"
                        "commit net\n"
                        "get net.lan.dns\n";
    // Exit code 0 is expected in spite of the two errors. The streams are captured separately, so
    // the order of lines between them is not checked. The show sees the second dns value before
    // the commit, and get then prints the list joined by a space.
    expect_run(run_uci_input({"batch"}, input),
               "it's\n"
               "a\"b\n"
               "net.lan.dns='8.8.8.8' '1.1.1.1'\n"
               "net.lan.q='it'\\''s'\n"
               "net.lan.r='a\"b'\n"
               "net.lan.dns+='1.1.1.1'\n"
               "8.8.8.8 1.1.1.1\n",
               "Unknown command\nuci: Entry not found\n", 0, "batch");
    // The added list value joins the existing list in its place, while the new options q and r go
    // to the end of their section.
    EXPECT_EQ(root_.read("/etc/config/net"), "\nconfig interface 'lan'\n"
                                             "\toption proto 'static'\n"
                                             "\tlist dns '8.8.8.8'\n"
                                             "\tlist dns '1.1.1.1'\n"
                                             "\toption q 'it'\\''s'\n"
                                             "\toption r 'a\"b'\n"
                                             "\nconfig host\n"
                                             "\toption name 'a'\n"
                                             "\nconfig host 'dev1'\n"
                                             "\toption name 'b'\n\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "");
}

// The input has no commit, so the get sees the new name while the package file stays as it was.
// The end of a batch does not commit by itself.
TEST_F(Transcript, BatchFromFileKeepsChangesPending)
{
    root_.write("/etc/batch.txt", "set net.dev1.name=c\ndelete net.lan.proto\nget net.dev1.name\n");
    expect_run(run_uci({"-f", "/etc/batch.txt", "batch"}), "c\n", "", 0, "batch -f");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "net.dev1.name='c'\n-net.lan.proto\n");
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
}

TEST_F(Transcript, BatchInputEdges)
{
    struct batch_case {
        const char *what;
        std::vector<std::string> args;
        const char *input, *out, *err;
    };
    // A closed quote may span lines, and the line break becomes part of the value. When the
    // closing quote is missing, only the line where it opened is dropped and the following get
    // still runs. Bytes count from 0: in set net.lan.x='open the quote is byte 14. With -q the
    // unknown command, the missing entry and the parse error are all silent.
    const batch_case cases[] = {
        {"value over two lines",
         {"batch"},
         "set net.lan.note='one\ntwo'\nget net.lan.note\n",
         "one\ntwo\n",
         ""},
        {"joined line", {"batch"}, "get \\\nnet.lan.proto\n", "static\n", ""},
        {"two commands on a line",
         {"batch"},
         "get 'net.lan.proto'; get net.dev1 ;get net.dev1.name\n",
         "static\nhost\nb\n",
         ""},
        {"last line without end", {"batch"}, "get net.dev1.name", "b\n", ""},
        {"unterminated quote drops its line",
         {"batch"},
         "set net.lan.x='open\nget net.lan.proto\n",
         "static\n",
         "uci: Parse error (unterminated quote) at line 1, byte 14\n"},
        {"no batch or import inside a batch",
         {"batch"},
         "batch\nimport net\nget net.dev1.name\n",
         "b\n",
         "Unknown command\nUnknown command\n"},
        {"quiet", {"-q", "batch"}, "frobnicate\nget net.wan.x\nset net.lan.x='\n", "", ""},
        {"empty input", {"batch"}, "", "", ""},
    };
    // The cases share one root, so the pending note from the first case is still there in the
    // later ones, and their outputs must not depend on it. Exit code 0 is expected for the failing
    // lines too.
    for (const batch_case &c : cases)
        expect_run(run_uci_input(c.args, c.input), c.out, c.err, 0, c.what);
}

TEST_F(Transcript, ImportReplacesThePackageFile)
{
    // The mode is set explicitly, so that the check below can tell a kept mode from a default one.
    root_.write("/etc/config/net", kNet, 0640);
    // A change pending from before the import must be dropped, or it would later be applied to the
    // new content.
    root_.write("/tmp/.uci/net", "net.lan.proto='dhcp'\n");
    // The name on the command line wins over the package line, so no file called other may appear.
    // Double-quoted and unquoted values are both written back in single quotes.
    const char *input = "package other\n"
                        "config interface 'wan'\n"
                        "\toption proto \"dhcp\"\n"
                        "\tlist dns 9.9.9.9\n"
                        "config host\n";
    expect_run(run_uci_input({"import", "net"}, input), "", "", 0, "import");
    EXPECT_EQ(root_.read("/etc/config/net"), "\nconfig interface 'wan'\n"
                                             "\toption proto 'dhcp'\n"
                                             "\tlist dns '9.9.9.9'\n"
                                             "\nconfig host\n\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "");
    EXPECT_FALSE(root_.exists("/etc/config/other"));
    struct stat st;
    // ASSERT stops the test here, as st holds nothing usable when stat fails.
    ASSERT_EQ(stat(root_.path("/etc/config/net").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ok({"show", "net"}, "net.wan=interface\nnet.wan.proto='dhcp'\nnet.wan.dns='9.9.9.9'\n"
                        "net.@host[0]=host\n");
}

TEST_F(Transcript, ImportWithoutNameTakesThePackageLines)
{
    root_.write("/etc/in.txt", "package alpha\n"
                               "\n"
                               "config a 'x'\n"
                               "\toption k 'v'\n"
                               "\n"
                               "package beta\n"
                               "\n"
                               "config b\n");
    // Each package line starts a new target file, and a package that the input does not name, here
    // net, is left alone.
    expect_run(run_uci({"-f", "/etc/in.txt", "import"}), "", "", 0, "import -f");
    EXPECT_EQ(root_.read("/etc/config/alpha"), "\nconfig a 'x'\n\toption k 'v'\n\n");
    EXPECT_EQ(root_.read("/etc/config/beta"), "\nconfig b\n\n");
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
    // What export writes, import reads back as it was.
    run_result all = run_uci({"export"});
    // Puts a file into /etc/copy so that the directory is there before the import writes to it.
    root_.write("/etc/copy/.keep", "");
    // The export covers alpha, beta and net with their package lines, without which an import that
    // is given no name could not split them up.
    expect_run(run_uci_input({"-c", "/etc/copy", "import"}, all.out), "", "", 0, "re-import");
    EXPECT_EQ(run_uci({"-c", "/etc/copy", "export"}).out, all.out);
}

TEST_F(Transcript, ImportErrorsWriteNothing)
{
    struct import_case {
        const char *what;
        std::vector<std::string> args;
        const char *input, *err;
    };
    const import_case cases[] = {
        {"parse error",
         {"import", "net"},
         "config a 'x'\n\tbogus line\n",
         "uci: Parse error (invalid command) at line 2, byte 1\n"},
        {"no name and no package line", {"import"}, "", "uci: Invalid argument\n"},
        {"section before the package line",
         {"import"},
         "config a 'x'\npackage net\n",
         "uci: Parse error (section found before the first package) at line 1, byte 0\n"},
        {"bad package line",
         {"import"},
         "package net.x\n",
         "uci: Parse error (invalid package name) at line 1, byte 8\n"},
        {"name with a dot", {"import", "net.lan"}, "config a 'x'\n", "uci: Invalid argument\n"},
        {"name leaving the directory",
         {"import", "../x"},
         "config a 'x'\n",
         "uci: Invalid argument\n"},
        {"merge into a missing package",
         {"-m", "import", "nothere"},
         "config a 'x'\n",
         "uci: Entry not found\n"},
    };
    for (const import_case &c : cases)
        expect_run(run_uci_input(c.args, c.input), "", c.err, 1, c.what);
    // The first case has a valid section before its bad line, so an import that wrote while it
    // parsed would show up here.
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
    EXPECT_FALSE(root_.exists("/etc/config/nothere"));
    EXPECT_FALSE(root_.exists("/etc/config/net.lan"));
    EXPECT_FALSE(root_.exists("/tmp/.uci/net"));
}

TEST_F(Transcript, ImportMergeQueuesChanges)
{
    // One section for each way of merging. lan exists, so its option is replaced and its list is
    // extended. The unnamed host becomes a new fourth section and is not matched with the existing
    // unnamed one. wan is created, and dev1 exists as a host and changes its type.
    const char *input = "config interface 'lan'\n"
                        "\toption proto 'dhcp'\n"
                        "\tlist dns '1.1.1.1'\n"
                        "config host\n"
                        "\toption name 'c'\n"
                        "config zone 'wan'\n"
                        "\toption input 'ACCEPT'\n"
                        "config device 'dev1'\n";
    expect_run(run_uci_input({"-m", "import", "net"}, input), "", "", 0, "import -m");
    ok({"changes", "net"}, "net.lan.proto='dhcp'\n"
                           "net.lan.dns+='1.1.1.1'\n"
                           "net.cfg04fe63='host'\n"
                           "net.cfg04fe63.name='c'\n"
                           "net.wan='zone'\n"
                           "net.wan.input='ACCEPT'\n"
                           "net.dev1='device'\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "net.lan.proto='dhcp'\n"
                                           "|net.lan.dns='1.1.1.1'\n"
                                           "+net.cfg04fe63='host'\n"
                                           "net.cfg04fe63.name='c'\n"
                                           "net.wan='zone'\n"
                                           "net.wan.input='ACCEPT'\n"
                                           "net.dev1='device'\n");
    // A merge only queues its changes; the package file waits for a commit. The get below already
    // sees them, with the old list value first.
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
    ok({"get", "net.lan.dns"}, "8.8.8.8 1.1.1.1\n");
}

TEST_F(Transcript, OverrideDirectoryIsReadAndWrittenInstead)
{
    // The override net is shorter than kNet on purpose: if the two files were merged, dns and the
    // host sections would show up in the listing below.
    root_.write("/var/run/uci/net", "config interface 'lan'\n\toption proto 'dhcp'\n");
    root_.write("/var/run/uci/extra", "config e 'x'\n");
    root_.write("/etc/alt/net", "config interface 'lan'\n\toption proto 'pppoe'\n");
    ok({"get", "net.lan.proto"}, "dhcp\n");
    // An empty directory name turns the override off. A directory without the package, such as
    // /etc/none, falls back to /etc/config.
    ok({"-C", "", "get", "net.lan.proto"}, "static\n");
    ok({"-C", "/etc/alt", "get", "net.lan.proto"}, "pppoe\n");
    ok({"-C", "/etc/none", "get", "net.lan.proto"}, "static\n");
    // The listing joins the packages of both directories, but net comes from the override file
    // alone.
    ok({"show"}, "extra.x=e\nnet.lan=interface\nnet.lan.proto='dhcp'\n");
    expect_run(run_uci({"-C", "", "get", "extra.x"}), "", "uci: Entry not found\n", 1, "-C ''");
    // A commit writes to the file the package was read from, so the option lands in the override
    // and /etc/config/net keeps its text.
    ok({"set", "net.lan.mtu=1400"});
    ok({"commit", "net"});
    EXPECT_EQ(root_.read("/var/run/uci/net"),
              "\nconfig interface 'lan'\n\toption proto 'dhcp'\n\toption mtu '1400'\n\n");
    EXPECT_EQ(root_.read("/etc/config/net"), kNet);
}
} // namespace
