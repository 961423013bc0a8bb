// The library as the daemon uses it: contexts, the lookups it makes, element types, bounded
// reads, parse errors and the package-name rules.
#include <cstring>
#include <gtest/gtest.h>

#include "uci/uci.h"
#include "uci_test_util.h"

namespace
{
// Exercises the library directly, in the way a program linked to it would, with files placed in a
// temporary root. A test allocates a context, optionally sets its directories, loads a package or
// looks up a tuple, and then follows the returned pointers into the package that the context
// holds. This guard owns the context, so those pointers must not be used once it goes out of
// scope. The tests move from lookups and reads through parsing and naming rules to changes, which
// go from pending to saved to committed. The last test covers the command splitter, which needs
// neither context nor root.
struct ctx_guard {
    uci_context_ptr ctx{uci_alloc_context()};
    uci_context *get() const { return ctx.get(); }
};

// Reads a tuple the way the daemon's value reader does: the configuration directory and the
// state directory "/var/state".
int read_value(const char *tuple, char *dst, size_t size, int *type = nullptr)
{
    // Returns 0 with the value copied, -1 if the lookup fails, -2 if the tuple names a package or
    // section, and -3 for a list. Each call has its own context, so it sees what is on disk at
    // that moment.
    ctx_guard c;
    uci_set_confdir(c.get(), "/etc/config");
    uci_set_savedir(c.get(), "/var/state");
    uci_ptr ptr;
    if (uci_lookup_ptr(c.get(), &ptr, tuple, true) != UCI_OK)
        return -1;
    // Stored after the lookup has succeeded, so on -1 the caller's variable keeps its old content.
    if (type)
        *type = ptr.last_type;
    if (ptr.last_type != UCI_TYPE_OPTION)
        return -2;
    // For an option the kind of element is replaced by the kind of value, which lets the caller
    // tell a list from a string.
    if (type)
        *type = ptr.o->type;
    if (ptr.o->type != UCI_TYPE_STRING)
        return -3;
    // The string belongs to the package inside this context, so it is copied out before the
    // context ends with the function.
    uci_copy_value(dst, size, ptr.o->value.c_str());
    return 0;
}

class Lib : public ::testing::Test
{
  protected:
    temp_root root_;
};

TEST_F(Lib, RepacdDeviceTypeFromTheStateDirectory)
{
    root_.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    char buf[8];
    ASSERT_EQ(read_value("repacd.repacd.DeviceType", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "AP");
    // The second read needs no reload call, because read_value starts a new context and overlays
    // the state file written here.
    root_.write("/var/state/repacd", "repacd.repacd.DeviceType='RE'\n");
    ASSERT_EQ(read_value("repacd.repacd.DeviceType", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "RE");
    // The same value through the tool, with the command line the daemon runs.
    run_result r = run_uci({"-p", "/var/state", "get", "repacd.repacd.DeviceType"});
    EXPECT_EQ(r.out, "RE\n");
}

TEST_F(Lib, SysmodeSectionAndStringOption)
{
    root_.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n"
                                       "\tlist modes 'AP'\n");
    ctx_guard c;
    uci_package *p;
    ASSERT_EQ(uci_load(c.get(), "sysmode", &p), UCI_OK);
    uci_section *s = uci_lookup_section(c.get(), p, "sysmode");
    ASSERT_NE(s, nullptr);
    // Checked for null first, since EXPECT_STREQ below would otherwise report a mismatch rather
    // than a missing option.
    ASSERT_NE(uci_lookup_option_string(c.get(), s, "mode"), nullptr);
    EXPECT_STREQ(uci_lookup_option_string(c.get(), s, "mode"), "AP");
    EXPECT_EQ(uci_lookup_option_string(c.get(), s, "modes"), nullptr); // a list
    EXPECT_EQ(uci_lookup_option_string(c.get(), s, "absent"), nullptr);
    EXPECT_EQ(uci_lookup_section(c.get(), p, "other"), nullptr);
    uci_unload(c.get(), p);
    // Looks up by name instead of through p, which must not be used after the unload.
    EXPECT_EQ(uci_lookup_package(c.get(), "sysmode"), nullptr);
}

TEST_F(Lib, ValueReaderTypesAndBounds)
{
    root_.write("/etc/config/dhcp_server_sync",
                "config settings 'settings'\n\toption startIpAddress '192.168.1.100'\n"
                "\toption long '01234567890123456789'\n\tlist l 'a'\n");
    char buf[64];
    ASSERT_EQ(read_value("dhcp_server_sync.settings.startIpAddress", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "192.168.1.100");

    char small[16];
    // Filling the buffer first makes a missing terminator visible, as the string would then run on
    // into the x characters.
    memset(small, 'x', sizeof small);
    ASSERT_EQ(read_value("dhcp_server_sync.settings.long", small, sizeof small), 0);
    // The value has 20 digits and the buffer 16 bytes, so 15 digits and the terminating zero fit.
    // Truncation is not reported as an error.
    EXPECT_EQ(std::string(small), "012345678901234");

    int type = -1;
    EXPECT_EQ(read_value("dhcp_server_sync.settings", buf, sizeof buf, &type), -2);
    EXPECT_EQ(type, 3); // a section
    EXPECT_EQ(read_value("dhcp_server_sync", buf, sizeof buf, &type), -2);
    EXPECT_EQ(type, 2); // a package
    EXPECT_EQ(read_value("dhcp_server_sync.settings.l", buf, sizeof buf, &type), -3);
    EXPECT_EQ(type, 1); // a list
    EXPECT_EQ(read_value("dhcp_server_sync.settings.none", buf, sizeof buf), -1);
    EXPECT_EQ(read_value("nopackage.settings.none", buf, sizeof buf), -1);
    // A null destination is accepted and yields 0, even with a size that is not zero.
    EXPECT_EQ(uci_copy_value(nullptr, 4, "x"), 0u);
}

TEST_F(Lib, ProfileInItsOwnConfigurationDirectory)
{
    root_.write("/etc/profile.d/profile", "config profile 'iot'\n\toption support 'yes_v2'\n");
    ctx_guard c;
    ASSERT_EQ(uci_set_confdir(c.get(), "/etc/profile.d"), UCI_OK);
    uci_package *p;
    ASSERT_EQ(uci_load(c.get(), "profile", &p), UCI_OK);
    const char *v =
        uci_lookup_option_string(c.get(), uci_lookup_section(c.get(), p, "iot"), "support");
    ASSERT_NE(v, nullptr);
    // Compares three characters only, so "yes_v2" counts as support just like a plain "yes".
    EXPECT_EQ(strncmp(v, "yes", 3), 0);
    // The package records the real path with the temporary root in front, not the path as given to
    // uci_set_confdir.
    EXPECT_EQ(p->path, root_.path("/etc/profile.d/profile"));
}

TEST_F(Lib, WalkAccessClientSections)
{
    root_.write("/tmp/tmp-device-config/access_client",
                "config client\n\toption mac 'AA-BB-CC-00-00-01'\n"
                "config client 'named'\n\toption mac 'AA-BB-CC-00-00-02'\n"
                "config client\n\toption other 'x'\n");
    ctx_guard c;
    uci_set_confdir(c.get(), "/tmp/tmp-device-config");
    uci_package *p;
    ASSERT_EQ(uci_load(c.get(), "access_client", &p), UCI_OK);
    std::vector<std::string> macs;
    // Sections come in file order, named and unnamed alike. The third has no mac, so the lookup
    // gives null and it is skipped.
    for (auto &s : p->sections)
        if (const char *mac = uci_lookup_option_string(c.get(), s.get(), "mac"))
            macs.push_back(mac);
    EXPECT_EQ(macs, (std::vector<std::string>{"AA-BB-CC-00-00-01", "AA-BB-CC-00-00-02"}));
}

TEST_F(Lib, WalkWirelessSections)
{
    root_.write("/etc/config/wireless", "config wifi-device 'wifi0'\n\toption channel '6'\n"
                                        "config wifi-iface\n\toption device 'wifi0'\n"
                                        "\toption vapname 'ath0'\n\toption mode 'ap'\n"
                                        "\toption type 'lan'\n"
                                        "config wifi-iface\n\toption device 'wifi1'\n"
                                        "\toption vapname 'ath11'\n\toption mode 'ap'\n"
                                        "\toption type 'guest'\n"
                                        "config wifi-iface\n\toption vapname 'ath02'\n"
                                        "\toption mode 'sta'\n");
    ctx_guard c;
    uci_package *p;
    ASSERT_EQ(uci_load(c.get(), "wireless", &p), UCI_OK);
    std::string seen;
    for (auto &s : p->sections) {
        const char *vap = uci_lookup_option_string(c.get(), s.get(), "vapname");
        // The wifi-device section has no vapname, so this test keeps it out without looking at
        // section types.
        if (!vap)
            continue;
        const char *mode = uci_lookup_option_string(c.get(), s.get(), "mode");
        const char *type = uci_lookup_option_string(c.get(), s.get(), "type");
        const char *dev = uci_lookup_option_string(c.get(), s.get(), "device");
        // Absent options are null and must not go into a std::string, so a dash stands in for
        // them. The third interface has neither type nor device and becomes "ath02:sta:-:-;".
        seen += std::string(vap) + ":" + (mode ? mode : "-") + ":" + (type ? type : "-") + ":" +
                (dev ? dev : "-") + ";";
    }
    EXPECT_EQ(seen, "ath0:ap:lan:wifi0;ath11:ap:guest:wifi1;ath02:sta:-:-;");
    EXPECT_EQ(p->sections[1]->name, "cfg023579"); // generated from type and position
    EXPECT_TRUE(p->sections[1]->anonymous);
}

TEST_F(Lib, AnonymousNamesFollowCounterAndTypeHash)
{
    ctx_guard c;
    const char text[] = "config interface 'lan'\nconfig host\nconfig host\n";
    uci_package *p;
    // Loads from memory under the package name "net"; no file of that name exists in this root.
    ASSERT_EQ(uci_load_buffer(c.get(), "net", text, strlen(text), &p), UCI_OK);
    ASSERT_EQ(p->sections.size(), 3u);
    EXPECT_EQ(p->sections[1]->name, "cfg02fe63");
    EXPECT_EQ(p->sections[2]->name, "cfg03fe63");
    uci_section *s;
    // The counter goes on from the three sections loaded, so the new name has 04, with the same
    // ending as the other hosts.
    ASSERT_EQ(uci_add_section(c.get(), p, "host", &s), UCI_OK);
    EXPECT_EQ(s->name, "cfg04fe63");
    // The index counts sections of the same type from zero: cfg02fe63 is 0, cfg03fe63 is 1, and
    // the new one is 2, although it is fourth in the package.
    EXPECT_EQ(uci_section_type_index(s), 2);
}

// Lines count from 1 and include blank ones; bytes count from 0 within the line. Both must match
// exactly, along with the reason text.
struct parse_case {
    const char *text;
    int line;
    size_t byte;
    const char *reason;
};

TEST_F(Lib, ParseErrorsNameTheLineAndLoadNothing)
{
    // The byte marks the word at fault: in "config t a b" the surplus b is at byte 11. For an open
    // quote it is where the quote starts, and for a missing argument it is the command word. In
    // the second row the escaped quote does not close the string. After a ';' the byte still
    // counts from the start of the line, giving 14 for bogus.
    const parse_case cases[] = {
        {"config t 'a'\n\toption x 'open\n", 2, 10, "unterminated quote"},
        {"config t 'a'\n\toption x \"open\\\"\n", 2, 10, "unterminated quote"},
        {"option x y\n", 1, 0, "option/list command found before the first section"},
        {"config t a\nlist\n", 2, 0, "missing option name"},
        {"config\n", 1, 0, "missing section type"},
        {"config t a b\n", 1, 11, "too many arguments"},
        {"\n\n  nonsense\n", 3, 2, "invalid command"},
        {"config 'two words'\n", 1, 7, "invalid section type"},
        {"config t 'a.b'\n", 1, 9, "invalid section name"},
        {"config t a\n\toption 'x y' v\n", 2, 8, "invalid option name"},
        {"config t a\nconfig u a\n", 2, 9,
         "section of different type overwrites prior section with same name"},
        {"config t 'a'; bogus\n", 1, 14, "invalid command"},
        {"package a b\n", 1, 10, "too many arguments"},
    };
    for (const parse_case &pc : cases) {
        ctx_guard c;
        // Starts from an address that is not null, so the check below proves that a failed load
        // clears the pointer. It must never be dereferenced.
        uci_package *p = reinterpret_cast<uci_package *>(1);
        EXPECT_EQ(uci_load_buffer(c.get(), "x", pc.text, strlen(pc.text), &p), UCI_ERR_PARSE)
            << pc.text;
        EXPECT_EQ(p, nullptr);
        // The lines before the error were good, but no half-read package may stay in the context.
        EXPECT_EQ(uci_lookup_package(c.get(), "x"), nullptr);
        const uci_parse_info &info = uci_last_parse_info(c.get());
        EXPECT_EQ(info.line, pc.line) << pc.text;
        EXPECT_EQ(info.byte, pc.byte) << pc.text;
        EXPECT_EQ(info.reason, pc.reason) << pc.text;
    }
    // The operator's text, for one case in full.
    ctx_guard c;
    // A new context, so the text below comes from this load alone.
    uci_package *p = nullptr;
    ASSERT_EQ(uci_load_buffer(c.get(), "x", cases[0].text, strlen(cases[0].text), &p),
              UCI_ERR_PARSE);
    EXPECT_EQ(uci_error_text(c.get(), "wireless"),
              "wireless: Parse error (unterminated quote) at line 2, byte 10");
}

TEST_F(Lib, ErrorTexts)
{
    ctx_guard c;
    uci_package *p;
    EXPECT_EQ(uci_load(c.get(), "wireless", &p), UCI_ERR_NOTFOUND);
    EXPECT_EQ(uci_error_text(c.get(), "wireless"), "wireless: Entry not found");
    // With a null prefix the colon and space are left out too.
    EXPECT_EQ(uci_error_text(c.get(), nullptr), "Entry not found");
    // A file's parse position must not leak into a later error of the same context.
    const char broken[] = "config t 'a\n";
    // Leaves a line and byte in the context on purpose. The lookup that follows fails with the
    // same error code but for a bad option name, where a position would be wrong.
    EXPECT_EQ(uci_load_buffer(c.get(), "x", broken, strlen(broken), &p), UCI_ERR_PARSE);
    uci_ptr ptr;
    EXPECT_EQ(uci_lookup_ptr(c.get(), &ptr, "net.lan.bad-opt", true), UCI_ERR_PARSE);
    EXPECT_EQ(uci_error_text(c.get(), "uci"), "uci: Parse error");
    EXPECT_FALSE(uci_last_parse_info(c.get()).valid);
    // With the last argument false, the @type[index] form is refused as invalid instead of being
    // resolved.
    EXPECT_EQ(uci_lookup_ptr(c.get(), &ptr, "net.@lan[0]", false), UCI_ERR_INVAL);
    EXPECT_STREQ(uci_strerror(UCI_ERR_IO), "I/O error");
    EXPECT_STREQ(uci_strerror(99), "Unknown error");
}

TEST_F(Lib, PackageNamesStayInTheConfigurationDirectory)
{
    // The file really exists, so the refusals below come from the name check and not from a file
    // that cannot be found.
    root_.write("/etc/secret", "config t 's'\n\toption key 'k'\n");
    root_.write("/etc/config/.hidden", "config t 's'\n");
    ctx_guard c;
    uci_package *p;
    // Covers a parent step at the start and in the middle, the bare dot names, a hidden file, an
    // empty name and a space. All are refused with the same code, including .hidden, which does
    // exist.
    for (const char *name : {"../secret", "a/../../secret", "..", ".", ".hidden", "", "a b"})
        EXPECT_EQ(uci_load(c.get(), name, &p), UCI_ERR_INVAL) << name;
    // An explicit file path is read as such, under the root and without deltas.
    root_.write("/tmp/.uci/secret", "secret.s.key='delta'\n");
    ASSERT_EQ(uci_load(c.get(), "/etc/secret", &p), UCI_OK);
    EXPECT_TRUE(p->by_path);
    // The delta written above would make this "delta"; loading by path ignores it and gives the
    // value from the file.
    EXPECT_STREQ(uci_lookup_option_string(c.get(), p->sections[0].get(), "key"), "k");
}

TEST_F(Lib, LenientLoadKeepsWarnings)
{
    ctx_guard c;
    // Has to come before the load, since it decides how that load treats a bad line.
    uci_set_strict(c.get(), false);
    const char text[] = "config t 'a'\nbogus\n\toption k 'v'\n";
    uci_package *p;
    ASSERT_EQ(uci_load_buffer(c.get(), "x", text, strlen(text), &p), UCI_OK);
    // The warning has neither program nor package name in front, and the load still counts as a
    // success.
    EXPECT_EQ(uci_warnings(c.get()),
              (std::vector<std::string>{"Parse error (invalid command) at line 2, byte 0"}));
    // The option follows the bad line and still belongs to section 'a', so skipping a line does
    // not close the open section.
    EXPECT_STREQ(uci_lookup_option_string(c.get(), p->sections[0].get(), "k"), "v");
}

TEST_F(Lib, ChangesThroughTheApiReachTheSaveDirectory)
{
    root_.write("/etc/config/net", "config interface 'lan'\n");
    ctx_guard c;
    uci_set_savedir(c.get(), "/var/state");
    uci_ptr ptr;
    // The option does not exist yet, hence the not-found result. The pointer is still filled in
    // far enough for uci_set to create it, so callers should not give up on this code before a
    // set.
    ASSERT_EQ(uci_lookup_ptr(c.get(), &ptr, "net.lan.ipaddr=10.0.0.1", true), UCI_ERR_NOTFOUND);
    ASSERT_EQ(uci_set(c.get(), &ptr), UCI_OK);
    // uci_set points ptr.o at the option it has just created.
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_EQ(ptr.o->value, "10.0.0.1");
    // Until this call the change lives in memory only; saving writes it to the directory set
    // above, not to the configuration.
    ASSERT_EQ(uci_save(c.get(), ptr.p), UCI_OK);
    EXPECT_EQ(root_.read("/var/state/net"), "net.lan.ipaddr='10.0.0.1'\n");
    EXPECT_EQ(root_.read("/etc/config/net"), "config interface 'lan'\n");
}
// In state mode commit leaves the configuration alone, yet changes made through the library and
// not saved yet land in the state directory instead of being dropped.
TEST_F(Lib, StateModeCommitSavesPendingChanges)
{
    const char *conf = "config repacd 'repacd'\n\toption DeviceType 'AP'\n";
    root_.write("/etc/config/repacd", conf);
    ctx_guard c;
    uci_set_savedir(c.get(), "/var/state");
    // The library counterpart of the tool's state mode, set here by hand together with the save
    // directory.
    uci_set_commit_disabled(c.get(), true);
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(c.get(), &ptr, "repacd.repacd.DeviceType=RE", true), UCI_OK);
    ASSERT_EQ(uci_set(c.get(), &ptr), UCI_OK);
    // uci_save is deliberately not called before this, so the value in the state file can have
    // come from the commit alone.
    ASSERT_EQ(uci_commit(c.get(), ptr.p), UCI_OK);
    EXPECT_EQ(root_.read("/etc/config/repacd"), conf);
    EXPECT_EQ(root_.read("/var/state/repacd"), "repacd.repacd.DeviceType='RE'\n");
    char buf[8];
    ASSERT_EQ(read_value("repacd.repacd.DeviceType", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "RE");
}

// A change another process saved after this context loaded the package is committed too, not
// dropped when the delta file is emptied.
TEST_F(Lib, CommitKeepsChangesSavedSinceLoad)
{
    root_.write("/etc/config/net", "config interface 'lan'\n", 0600);
    ctx_guard c;
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(c.get(), &ptr, "net.lan.mine=1", true), UCI_ERR_NOTFOUND);
    ASSERT_EQ(uci_set(c.get(), &ptr), UCI_OK);
    // A separate process saves its own delta while this context still holds the older view with an
    // unsaved change.
    ASSERT_EQ(run_uci({"set", "net.lan.theirs=2"}).code, 0);
    ASSERT_EQ(uci_commit(c.get(), ptr.p), UCI_OK);
    // theirs precedes mine: the saved changes are applied first and this context's pending ones on
    // top. On a conflict the pending change would therefore come last.
    EXPECT_EQ(root_.read("/etc/config/net"),
              "\nconfig interface 'lan'\n\toption theirs '2'\n\toption mine '1'\n\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "");
    // The package in memory now matches the file.
    ASSERT_EQ(ptr.p->sections.size(), 1u);
    EXPECT_STREQ(uci_lookup_option_string(c.get(), ptr.p->sections[0].get(), "theirs"), "2");
    // ptr.p stays usable across the commit, and the section refers back to that same package
    // object. The section is taken afresh from the package here instead of through the earlier
    // ptr.s.
    EXPECT_EQ(ptr.p->sections[0]->package, ptr.p);
}

// An empty value deletes: the queued and saved change is a deletion, the listing shows it, and
// commit leaves the option out.  Naming nothing changes nothing.
TEST_F(Lib, EmptyValueDeletesInTheDeltaAndOnCommit)
{
    root_.write("/etc/config/net", "config interface 'lan'\n\toption proto 'static'\n"
                                   "\toption mtu '1500'\n");
    ctx_guard c;
    uci_ptr absent;
    // The value is empty and the option does not exist. The lookup reports that, but the set below
    // returns UCI_OK and queues nothing.
    ASSERT_EQ(uci_lookup_ptr(c.get(), &absent, "net.lan.gone=", true), UCI_ERR_NOTFOUND);
    ASSERT_EQ(uci_set(c.get(), &absent), UCI_OK);
    EXPECT_TRUE(absent.p->pending.empty());

    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(c.get(), &ptr, "net.lan.proto=", true), UCI_OK);
    ASSERT_EQ(uci_set(c.get(), &ptr), UCI_OK);
    // The option is gone, so the pointer to it is cleared rather than left dangling.
    EXPECT_EQ(ptr.o, nullptr);
    EXPECT_EQ(uci_lookup_option(c.get(), ptr.s, "proto"), nullptr);
    // Stored as a deletion line, not as a set with an empty value.
    EXPECT_EQ(ptr.p->pending, (std::vector<std::string>{"-net.lan.proto"}));
    ASSERT_EQ(uci_save(c.get(), ptr.p), UCI_OK);
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "-net.lan.proto\n");
    // The change has moved from pending to the save file by now, and the listing still includes
    // it.
    EXPECT_EQ(uci_changes(ptr.p), (std::vector<std::string>{"-net.lan.proto"}));

    ASSERT_EQ(uci_commit(c.get(), ptr.p), UCI_OK);
    EXPECT_EQ(root_.read("/etc/config/net"), "\nconfig interface 'lan'\n\toption mtu '1500'\n\n");
    EXPECT_EQ(root_.read("/tmp/.uci/net"), "");
    // After the commit neither pending nor saved changes remain to be listed.
    EXPECT_TRUE(uci_changes(ptr.p).empty());

    // A section goes the same way.
    uci_ptr sec;
    ASSERT_EQ(uci_lookup_ptr(c.get(), &sec, "net.lan=", true), UCI_OK);
    ASSERT_EQ(uci_set(c.get(), &sec), UCI_OK);
    ASSERT_EQ(uci_commit(c.get(), sec.p), UCI_OK);
    // With its last section deleted the package is still written, as a file holding a single
    // newline.
    EXPECT_EQ(root_.read("/etc/config/net"), "\n");
}

// Checks how text is cut into commands and words, and when a reader has to fetch more input before
// running it.
TEST(LibCommands, SplitLikeConfigurationFiles)
{
    using words = std::vector<std::string>;
    struct split_case {
        const char *text;
        bool incomplete;
        std::vector<words> commands; // an entry {"!", error} stands for an error
    };
    // A ';' or '#' separates or comments only outside quotes, and a line with nothing but a
    // comment yields no command. Two backslashes at the end are one literal backslash and complete
    // the line; a single one continues it, so more input is expected. A newline inside closed
    // quotes is part of the word.
    const split_case cases[] = {
        {"set a.b.c=\"it's\"\n", false, {{"set", "a.b.c=it's"}}},
        {"set a.b.c='x \"y\"'\n", false, {{"set", "a.b.c=x \"y\""}}},
        {"  # note\n\nget x.y  # trailing\n", false, {{"get", "x.y"}}},
        {"set a.b.c='x y'; get a.b.c\n", false, {{"set", "a.b.c=x y"}, {"get", "a.b.c"}}},
        {"set a.b.c=''\n", false, {{"set", "a.b.c="}}},
        {"set a.b.c=x\\\\\n", false, {{"set", "a.b.c=x\\"}}},
        {"set a.b.c='open\n", true, {{"!", "Parse error (unterminated quote) at line 7, byte 10"}}},
        {"set a.b.c=x \\\n", true, {{"set", "a.b.c=x"}}},
        {"set a.b.c=\"two\nlines\"\n", false, {{"set", "a.b.c=two\nlines"}}},
    };
    for (const split_case &c : cases) {
        size_t len = strlen(c.text);
        EXPECT_EQ(uci_command_incomplete(c.text, len), c.incomplete) << c.text;
        std::vector<words> got;
        for (const uci_command &cmd : uci_split_commands(c.text, len, 7))
            got.push_back(cmd.words.empty() ? words{"!", cmd.error} : cmd.words);
        EXPECT_EQ(got, c.commands) << c.text;
    }
}
} // namespace
