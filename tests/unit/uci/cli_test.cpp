// The uci tool's command line: usage, messages and their prefix, options, output forms.
#include <gtest/gtest.h>

#include "uci_test_util.h"

namespace
{
// Runs the uci command-line tool against a small configuration in a temporary root and compares
// its stdout, stderr and exit code with literal text. Most of the checks are rows of one table,
// run in order against one root, so no row may leave a change behind for the next. The later tests
// write further files into the root to cover message prefixes, the listing of all packages,
// lenient parsing and raw output. The generated names in the expected text depend on the order and
// types of the sections below.
const char *const kNet = "config interface 'lan'\n"
                         "\toption proto 'static'\n"
                         "\tlist dns '8.8.8.8'\n"
                         "\tlist dns 'two words'\n"
                         "\n"
                         "config host\n"
                         "\toption name 'a'\n"
                         "\n"
                         "config host\n"
                         "\toption name 'b'\n";

// GoogleTest builds a new fixture object for every test, so files written by one test are not
// there for the next.
class Cli : public ::testing::Test
{
  protected:
    void SetUp() override { root_.write("/etc/config/net", kNet); }
    // run_uci is not handed this object, yet the tool reads the files written through it. It
    // therefore has to live as long as the test keeps running the tool.
    temp_root root_;
};

// Rows are filled by position, so the field order here is the column order of the table. stdout
// and the exit code are compared in full for every row, even where err is null.
struct cli_case {
    const char *what;
    std::vector<std::string> args;
    const char *out;
    const char *err; // nullptr: only the first line is compared ("Usage: ...")
    int code;
};

// With -X an unnamed section appears under its generated name. The two digits after cfg are the
// section's position with named sections counted: 'lan' is 1, so the hosts are 02 and 03. The last
// four digits are the same for both because they share the type host.
const char *const kShowX = "net.lan=interface\nnet.lan.proto='static'\n"
                           "net.lan.dns='8.8.8.8' 'two words'\nnet.cfg02fe63=host\n"
                           "net.cfg02fe63.name='a'\nnet.cfg03fe63=host\nnet.cfg03fe63.name='b'\n";
// Export puts a package line first and a blank line after each section, so the text ends in two
// newlines. The hosts stay unnamed unless -n is in force.
const char *const kExport = "package net\n\nconfig interface 'lan'\n\toption proto 'static'\n"
                            "\tlist dns '8.8.8.8'\n\tlist dns 'two words'\n\nconfig host\n"
                            "\toption name 'a'\n\nconfig host\n\toption name 'b'\n\n";

TEST_F(Cli, Cases)
{
    // Exit code 255 goes with the usage text, 1 with a command that was understood but failed. An
    // empty set of something missing inside an existing package succeeds silently, while a missing
    // package is still an error. Options work before or after the command, and of -n and -N the
    // later one wins. Indexes count from zero, so net.@host[1] is the second host, cfg03fe63. With
    // a delimiter, get quotes just the list item that contains a space, whereas show quotes both.
    const cli_case cases[] = {
        {"no command", {}, "", nullptr, 255},
        {"get without tuple", {"get"}, "", nullptr, 255},
        {"get with two tuples", {"get", "net.lan", "net.wan"}, "", nullptr, 255},
        {"add with one argument", {"add", "net"}, "", nullptr, 255},
        {"unknown command", {"frobnicate"}, "", nullptr, 255},
        {"unknown option", {"-Z", "get", "net.lan"}, "", nullptr, 255},
        {"quiet missing", {"-q", "get", "net.wan.proto"}, "", "", 1},
        {"quiet bad name", {"-q", "get", "net.bad-name"}, "", "", 1},
        {"delimiter", {"-d", ",", "get", "net.lan.dns"}, "8.8.8.8,'two words'\n", "", 0},
        {"get package", {"get", "net"}, "", "", 0},
        {"show section by index uses real name",
         {"show", "net.@host[1]"},
         "net.cfg03fe63=host\nnet.cfg03fe63.name='b'\n",
         "",
         0},
        {"show option", {"show", "net.lan.dns"}, "net.lan.dns='8.8.8.8' 'two words'\n", "", 0},
        {"show generated names", {"-X", "show", "net"}, kShowX, "", 0},
        {"options after the command", {"show", "-X", "net"}, kShowX, "", 0},
        {"show list delimiter",
         {"-d", ",", "show", "net.lan.dns"},
         "net.lan.dns='8.8.8.8','two words'\n",
         "",
         0},
        {"show generated names and delimiter",
         {"show", "-X", "-d", ", ", "net.cfg02fe63"},
         "net.cfg02fe63=host\nnet.cfg02fe63.name='a'\n",
         "",
         0},
        {"export", {"export", "net"}, kExport, "", 0},
        {"export keeping unnamed sections unnamed", {"-n", "-N", "export", "net"}, kExport, "", 0},
        {"export naming unnamed sections",
         {"export", "-n", "net"},
         "package net\n\nconfig interface 'lan'\n\toption proto 'static'\n\tlist dns '8.8.8.8'\n"
         "\tlist dns 'two words'\n\nconfig host 'cfg02fe63'\n\toption name 'a'\n\n"
         "config host 'cfg03fe63'\n\toption name 'b'\n\n",
         "",
         0},
        {"changes with nothing pending", {"changes", "net"}, "", "", 0},
        {"empty set of a missing option", {"set", "net.lan.mtu="}, "", "", 0},
        {"empty set in a missing section", {"set", "net.wan.proto="}, "", "", 0},
        {"empty set in a missing package",
         {"set", "nothere.a.b="},
         "",
         "uci: Entry not found\n",
         1},
        {"batch with an argument", {"batch", "net"}, "", nullptr, 255},
        {"import with two packages", {"import", "net", "other"}, "", nullptr, 255},
        {"unknown option after the command", {"show", "-Z", "net"}, "", nullptr, 255},
        {"batch input missing",
         {"-f", "/etc/none", "batch"},
         "",
         "uci: cannot read /etc/none: No such file or directory\n",
         1},
        {"import input missing",
         {"-f", "/etc/none", "import", "net"},
         "",
         "uci: cannot read /etc/none: No such file or directory\n",
         1},
        {"import under a name with a dot", {"import", "net.lan"}, "", "uci: Invalid argument\n", 1},
        {"missing package", {"show", "nothere"}, "", "uci: Entry not found\n", 1},
        {"package name leaving the directory",
         {"get", "../etc.x"},
         "",
         "uci: Invalid argument\n",
         1},
        {"set without value", {"set", "net.lan.proto"}, "", "uci: Invalid argument\n", 1},
        {"set on missing section", {"set", "net.wan.proto=dhcp"}, "", "uci: Entry not found\n", 1},
        {"delete missing option", {"delete", "net.lan.mtu"}, "", "uci: Entry not found\n", 1},
        {"add with bad type", {"add", "net", "two words"}, "", "uci: Invalid argument\n", 1},
        {"add to a section", {"add", "net.lan", "host"}, "", "uci: Invalid argument\n", 1},
        {"export of a section", {"export", "net.lan"}, "", "uci: Invalid argument\n", 1},
    };
    for (const cli_case &c : cases) {
        run_result r = run_uci(c.args);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        // For usage errors the comparison stops at the first newline, so the option help that may
        // follow can change without touching the table.
        if (c.err)
            EXPECT_EQ(r.err, c.err) << c.what;
        else
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                      "Usage: uci [<options>] <command> [<arguments>]")
                << c.what;
    }
    // None of the failed changes above may have queued anything.
    EXPECT_FALSE(root_.exists("/tmp/.uci/net"));
}

TEST_F(Cli, MessagePrefixIsArgvZeroAsInvoked)
{
    // The second argument is the name the tool is started under, and it comes back unshortened in
    // front of the message, directory included.
    run_result r = run_uci({"get", "net.wan"}, uci_binary());
    EXPECT_EQ(r.err, uci_binary() + ": Entry not found\n");
    EXPECT_EQ(r.code, 1);
    // A hyphen is not allowed in an option name, so the tuple itself fails to parse. No file line
    // is involved, hence the message carries no line or byte.
    r = run_uci({"get", "net.lan.bad-opt"}, "/usr/bin/uci");
    EXPECT_EQ(r.err, "/usr/bin/uci: Parse error\n");
}

TEST_F(Cli, ShowAllListsPackagesInNameOrder)
{
    root_.write("/etc/config/alpha", "config a 'x'\n");
    root_.write("/etc/config/net.bak", "config stale 'y'\n"); // a '.' keeps a file out
    run_result r = run_uci({"show"});
    // The 28 characters are the two expected lines, 10 for alpha and 18 for net, newlines
    // included. Comparing this prefix pins the order without repeating the rest of net.
    EXPECT_EQ(r.out.compare(0, 28, "alpha.x=a\nnet.lan=interface\n"), 0) << r.out;
    // "stale" is the section type in net.bak, so it would show up in the listing if that file were
    // loaded.
    EXPECT_EQ(r.out.find("stale"), std::string::npos);
    EXPECT_EQ(r.code, 0);
}

TEST_F(Cli, ConfigDirectoryOptionIsUnderTheRoot)
{
    root_.write("/etc/profile.d/profile", "config profile 'iot'\n\toption support 'yes'\n");
    run_result r = run_uci({"-c", "/etc/profile.d", "get", "profile.iot.support"});
    EXPECT_EQ(r.out, "yes\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Cli, LenientParsingReportsEachBadLineWithoutPrefix)
{
    root_.write("/etc/config/bad", "config t 'a'\n"
                                   "junk line\n"
                                   "\toption ok '1'\n"
                                   "\toption x 'y' 'z'\n"
                                   "config t 'b'\n"
                                   "\toption ok '2'\n");
    run_result r = run_uci({"-S", "show", "bad"});
    EXPECT_EQ(r.out, "bad.a=t\nbad.a.ok='1'\nbad.b=t\nbad.b.ok='2'\n");
    EXPECT_EQ(r.err, "Parse error (invalid command) at line 2, byte 0\n"
                     "Parse error (too many arguments) at line 4, byte 14\n");
    EXPECT_EQ(r.code, 0);
    r = run_uci({"-S", "-q", "show", "bad"});
    EXPECT_EQ(r.err, "");
    r = run_uci({"show", "bad"});
    EXPECT_EQ(r.err, "uci: Parse error (invalid command) at line 2, byte 0\n");
    EXPECT_EQ(r.code, 1);
}

TEST_F(Cli, LenientTypeChangeOnReopenedSection)
{
    // Both lines name section x. In lenient mode the second reopens it and its type b replaces a;
    // a strict load treats the same text as a parse error.
    root_.write("/etc/config/re", "config a 'x'\nconfig b 'x'\n\toption k 'v'\n");
    EXPECT_EQ(run_uci({"-S", "show", "re"}).out, "re.x=b\nre.x.k='v'\n");
}

TEST_F(Cli, GetPrintsValuesRaw)
{
    // The file closes the quote, adds an escaped one and opens it again, which reads as it's. get
    // prints the resulting value without quoting or escaping, unlike show.
    root_.write("/etc/config/raw", "config t 's'\n\toption v 'it'\\''s \"x\" y'\n");
    EXPECT_EQ(run_uci({"get", "raw.s.v"}).out, "it's \"x\" y\n");
}
} // namespace
