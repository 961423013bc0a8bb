// The Lua hooks with real Lua modules and scripts written into a temporary root: what each hook
// hands to Lua, and that every Lua failure costs only the call at hand.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "base/text_copy.h"
#include "blob/blobmsg_json.h"
#include "bounded_call.h"
#include "common/temp_root.h"
#include "core/run_limit.h"
#include "hooks/access_hook.h"
#include "hooks/iot_events.h"
#include "log_capture.h"
#include "path_scripts.h"
#include "paths/paths.h"

namespace
{
// This is where require looks for luci.model.app_lanroster below the root: the dots of the module
// name become folders.
const char kModule[] = "/usr/lib/lua/luci/model/app_lanroster.lua";

// A hook body that appends its arguments, one call a line, to <root>/tmp/got.
const std::string kRecorder = "local function record(...)\n"
                              "  local f = assert(io.open(os.getenv('LANROSTER_ROOT') .. "
                              "'/tmp/got', 'a'))\n"
                              "  f:write(table.concat({...}, '|'), '\\n')\n"
                              "  f:close()\n"
                              "end\n";

// Hooks run inside a Lua state and hand nothing back to the test, so the scripts write what they
// received to a file under the root and the test reads it afterwards.
class HookTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        root.make_dirs("/tmp");
    }
    void TearDown() override { path_root_reload(); }
    // When no hook has written anything the tests compare this with an empty string, so a missing
    // file has to read as empty.
    std::string got() const { return root.read("/tmp/got"); }

    temp_root root;
};

// The entry starts zeroed, so fields that are not set here hold zero. The copies are bounded by
// the size of the target fields.
client_entry entry_of(const char *mac, const char *hostname, const char *ip)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.hostname, hostname);
    copy_text_bounded(e.ip, ip);
    return e;
}

using AccessHook = HookTest;

// Each row breaks one stage of the call: loading the module, the module's value being a table,
// finding the function in it, or running that function. The program must go on after each of them.
TEST_F(AccessHook, EachLuaFailureIsLoggedAndCostsOnlyThatCall)
{
    // A module that returns nothing makes require yield true, so "local unused = 1" gets past
    // loading and fails the table check, just as 42 does.
    struct Case {
        const char *module; // nullptr: no module file at all
        std::string want;   // the ERR line
    } cases[] = {
        {nullptr, "Lua: require luci.model.app_lanroster failed.\n"},
        {"this is not lua", "Lua: require luci.model.app_lanroster failed.\n"},
        {"error('refused at load')", "Lua: require luci.model.app_lanroster failed.\n"},
        {"local unused = 1", "lua_istable: require luci.model.app_lanroster failed.\n"},
        {"return 42", "lua_istable: require luci.model.app_lanroster failed.\n"},
        {"return {}", "Lua: get func failed.\n"},
        {"return {access_client_func = 'not a function'}", "Lua: get func failed.\n"},
        {"return {access_client_func = function() error('boom') end}", "Lua: call failed. 2\n"},
        // A table whose every field lookup raises: caught outside the inner calls.
        {"return setmetatable({}, {__index = function() error('no') end})",
         "Lua: call failed. 2\n"},
    };
    client_entry e = entry_of("AA-BB-CC-DD-EE-01", "host", "192.168.1.10");
    // The rows share one root, so the module is replaced or removed each time. A file left from
    // the row before would hide the case without a module.
    for (const Case &c : cases) {
        if (c.module)
            root.write(kModule, c.module);
        else
            unlink(root.path(kModule).c_str());
        log_capture log;
        report_client_access(&e, 0, 0, 1);
        // A null entry marks the end of a batch. It takes the same path through Lua, so the error
        // is expected twice, once for each call.
        report_client_access(nullptr, 0, 0, 0);
        log.finish();
        EXPECT_EQ(log.err, "lanroster: ERR: " + c.want + "lanroster: ERR: " + c.want)
            << (c.module ? c.module : "(none)");
        // The Lua state is still collected when the call itself failed.
        EXPECT_NE(log.out.find("[_handle_client_access] FREE LUA!!!\n"), std::string::npos);
    }
}

TEST_F(AccessHook, HandsTheEventAndTheEndOfBatchAsJsonText)
{
    root.write(kModule, kRecorder + "return {access_client_func = function(t) record(t) end}\n");
    client_entry e = entry_of("AA-BB-CC-DD-EE-01", "UNKNOWN", "192.168.1.10");
    client_entry quoted = entry_of("AA-BB-CC-DD-EE-02", "say \"hi\"\\", "192.168.1.11");
    log_capture log;
    // The first call passes 1 for all three numbers and the second passes 0, so guest,
    // network_type and action are each seen with both outcomes.
    report_client_access(&e, 1, 1, 1);
    report_client_access(&quoted, 0, 0, 0);
    // Without an entry the numbers have no effect on the text, and Lua receives an empty object.
    report_client_access(nullptr, 1, 2, 1);
    log.finish();
    // One comparison covers the order of the calls, the order of the fields and the escaping.
    EXPECT_EQ(got(), "{\"mac\":\"AA-BB-CC-DD-EE-01\",\"name\":\"UNKNOWN\",\"guest\":\"GUEST\","
                     "\"network_type\":1,\"action\":\"associate\",\"ip\":\"192.168.1.10\"}\n"
                     "{\"mac\":\"AA-BB-CC-DD-EE-02\",\"name\":\"say \\\"hi\\\"\\\\\",\"guest\":"
                     "\"NON_GUEST\",\"network_type\":0,\"action\":\"disassociate\",\"ip\":"
                     "\"192.168.1.11\"}\n"
                     "{}\n");
    EXPECT_EQ(log.err, "");
    // Only the end-of-batch call collects.
    EXPECT_EQ(log.out, "lanroster: dbg: [_handle_client_access] FREE LUA!!!\n");
}

TEST_F(AccessHook, EveryCallLoadsTheModuleInAStateOfItsOwn)
{
    // A global counter survives only within one state.
    root.write(kModule, kRecorder +
                            "calls = (calls or 0) + 1\n"
                            "return {access_client_func = function(t) record(calls) end}\n");
    client_entry e = entry_of("AA-BB-CC-DD-EE-01", "h", "192.168.1.10");
    for (int i = 0; i < 3; ++i)
        report_client_access(&e, 0, 0, 1);
    // table.concat accepts numbers as well as strings, so the counter is written by the same
    // recorder as text.
    EXPECT_EQ(got(), "1\n1\n1\n");
}

TEST_F(AccessHook, ModulesAreFoundOnlyUnderTheRoot)
{
    // The module itself requires a helper from the same folder tree.
    root.write("/usr/lib/lua/helper/init.lua", kRecorder + "return {record = record}\n");
    // helper is a folder with an init.lua, while the hook module is a plain file, so both ways in
    // which require finds a module are needed for this to work.
    root.write(kModule,
               "local h = require('helper')\n"
               "return {access_client_func = function(t) h.record('via helper', t) end}\n");
    json_ref empty(json_object_new_object());
    log_capture log;
    // Calls the inner step directly with a JSON object, which reaches Lua as the text {}.
    EXPECT_EQ(_handle_client_access(empty.get(), 0), 0);
    log.finish();
    EXPECT_EQ(got(), "via helper|{}\n") << log.err;
}

// IoT events: the role decision and the script call.
class IotEvents : public HookTest
{
  protected:
    // The base class goes first because it loads the path root again, and the files below are
    // written for that root. iot_sysmode is a global that keeps its value between calls, so it
    // starts from 0 in each test.
    void SetUp() override
    {
        HookTest::SetUp();
        iot_sysmode = 0;
        path.printing("unitinfo", "NODE-1\n");
        // The script returns 'ok', so a successful call can be recognised by its response line in
        // the log as well as by the recorded arguments.
        root.write(kIotScript, kRecorder + "function client_iot_handle(...)\n"
                                           "  record(...)\n"
                                           "  return 'ok'\n"
                                           "end\n");
    }
    void TearDown() override
    {
        // The role is put back before the base class finishes, so it does not leak into other
        // tests.
        iot_sysmode = 0;
        HookTest::TearDown();
    }
    // The type goes into the config text between single quotes, so it must not contain one itself.
    void device_type(const std::string &type)
    {
        root.write("/etc/config/repacd",
                   "config repacd 'repacd'\n\toption DeviceType '" + type + "'\n");
    }
    // Written only by tests that want the lookup file to be considered. Without it the role comes
    // from DeviceType.
    void iot_profile() const
    {
        root.write("/etc/profile.d/profile", "config feature 'iot'\n\toption support 'yes'\n");
    }

    path_scripts path{root};
};

// Exactly "RE" gives 0, text containing "AP" gives 1, and the rest gives 4. Case and spaces count,
// so "ap" and "RE " both end at 4. Only role 0 drops the event.
TEST_F(IotEvents, DeviceTypeDecidesTheRoleWithoutTheProfile)
{
    struct Case {
        const char *type;
        int32_t want_mode;
        bool runs;
    } cases[] = {
        {"RE", 0, false}, {"AP", 1, true},  {"CAP", 1, true}, {"xAPx", 1, true},
        {"re", 4, true},  {"RE ", 4, true}, {"ap", 4, true},  {"Unknown", 4, true},
    };
    for (const Case &c : cases) {
        device_type(c.type);
        // The recorder appends, so a line left from the previous row would look like a call in
        // this one.
        unlink(root.path("/tmp/got").c_str());
        log_capture log;
        // The return value is 0 for a dropped event too, so it does not tell whether the script
        // ran.
        EXPECT_EQ(_client_iot_handle("dev1", "mod", "cat", "lamp", nullptr, "add"), 0);
        log.finish();
        EXPECT_EQ(iot_sysmode, c.want_mode) << c.type;
        EXPECT_NE(log.out.find("[get_sysmode_by_uci] DeviceType of repacd is " +
                               std::string(c.type) + ".\n"),
                  std::string::npos)
            << log.out;
        EXPECT_NE(
            log.out.find("[check_iot_events] sysmode is " + std::to_string(c.want_mode) + ".\n"),
            std::string::npos);
        bool dropped = log.out.find("[check_iot_events] Do nothing, iot events only comes from "
                                    "AP.\n") != std::string::npos;
        // The note about dropping must appear exactly when the script is not run.
        EXPECT_EQ(dropped, !c.runs) << c.type;
        // The null state arrives as an empty string and not as nil, which leaves the two bars next
        // to each other between lamp and add.
        EXPECT_EQ(got(), c.runs ? "dev1|mod|cat|lamp||add\n" : "") << c.type;
        if (c.runs) {
            // The four lines are searched as one piece, so they must follow each other in this
            // order with nothing in between.
            EXPECT_NE(log.out.find("[_client_iot_handle] id:dev1\n"
                                   "lanroster: dbg: [_client_iot_handle] calling.\n"
                                   "lanroster: dbg: [_client_iot_handle] called, ret = 0\n"
                                   "lanroster: dbg: [_client_iot_handle] response: ok\n"),
                      std::string::npos)
                << log.out;
        }
    }
}

TEST_F(IotEvents, AlertCarriesItsStateAndQuotesReachLuaAsTheyCame)
{
    // The role has to be one that passes events on, otherwise nothing would reach the script.
    device_type("AP");
    const std::string long_text(200, 'x');
    // Quotes, a semicolon and a shell substitution must arrive byte for byte. They would not if
    // the arguments were pasted into Lua source or a command line.
    const std::string quoted = "it's \"on\"; $(reboot)";
    _client_iot_handle("dev1", "mod", "cat", "lamp", "open", "alert");
    _client_iot_handle(long_text.c_str(), quoted.c_str(), "cat", "lamp", quoted.c_str(), "alert");
    // The 200 characters of the identifier come through uncut.
    EXPECT_EQ(got(), "dev1|mod|cat|lamp|open|alert\n" + long_text + "|" + quoted + "|cat|lamp|" +
                         quoted + "|alert\n");
}

// The role changes only when a decision could be made. A missing file, section or option leaves
// the old one standing, and so does a list where a single option is expected.
TEST_F(IotEvents, FailedDecisionsKeepThePreviousRole)
{
    struct Case {
        const char *repacd; // nullptr: no file
        const char *err;
    } cases[] = {
        {nullptr, ""},
        {"config repacd 'other'\n\toption DeviceType 'AP'\n",
         "lanroster: ERR: uci: get repacd section failed.\n"},
        {"config repacd 'repacd'\n\toption Role 'AP'\n",
         "lanroster: ERR: uci: get DeviceType option failed.\n"},
        {"config repacd 'repacd'\n\tlist DeviceType 'AP'\n",
         "lanroster: ERR: uci: get DeviceType option failed.\n"},
    };
    // Several starting roles are tried because a failure that always set one fixed value would go
    // unnoticed if the test began with that value.
    for (int32_t before : {0, 1, 4}) {
        for (const Case &c : cases) {
            if (c.repacd)
                root.write("/etc/config/repacd", c.repacd);
            else
                unlink(root.path("/etc/config/repacd").c_str());
            iot_sysmode = before;
            log_capture log;
            get_sysmode_by_uci();
            log.finish();
            EXPECT_EQ(iot_sysmode, before) << (c.repacd ? c.repacd : "(none)");
            // An empty expectation stands for a message whose wording comes from uci, so only the
            // config name is looked for in it.
            if (*c.err) {
                EXPECT_EQ(log.err, c.err);
            } else {
                EXPECT_NE(log.err.find("repacd"), std::string::npos) << "uci's own error text";
            }
        }
    }
}

// The function returns 1 when the file led to a decision, AP or RE, and 0 when it could not be
// used. "Not the main AP" is therefore a result and not a failure.
TEST_F(IotEvents, LookupFileNamesTheMainAp)
{
    // A member counts when its name begins with 0x4042, and the identifier is then searched in its
    // value, whatever its shape. With 0x4042a holding NODE-9 and 0x4042b holding NODE-1, the first
    // one decides and the role is RE.
    struct Case {
        const char *unitinfo;
        std::string lookup; // "" : no file
        int want;           // get_role_by_lookup_op
        const char *role;
    } cases[] = {
        {"NODE-1\n", "{\"0x4042_main\":{\"dev_id\":\"NODE-1\"}}", 1, "AP"},
        {"NODE-1\t\n", "{\"other\":\"NODE-1\",\"0x4042\":[\"NODE-1\",3]}", 1, "AP"},
        {"NODE-2\n", "{\"0x4042_main\":{\"dev_id\":\"NODE-1\"}}", 1, "RE"},
        // The first matching member decides.
        {"NODE-1\n", "{\"0x4042a\":\"NODE-9\",\"0x4042b\":\"NODE-1\"}", 1, "RE"},
        // unitinfo printed nothing: the empty identifier is found in any text.
        {"", "{\"0x4042\":\"NODE-9\"}", 1, "AP"},
        {"NODE-1\n", "{\"0x404\":\"NODE-1\"}", 0, ""},
        {"NODE-1\n", "", 0, ""},
        {"NODE-1\n", "garbage", 0, ""},
        {"NODE-1\n", "[\"0x4042\",\"NODE-1\"]", 0, ""},
        {"NODE-1\n", "{\"0x4042\":\"NODE-1\"", 0, ""},
        {"NODE-1\n", "{\"0x4042\":\"NODE-1\"} trailing", 0, ""},
        {"NODE-1\n", std::string("{\"0x4042\":\"NODE-1\0\"}", 21), 0, ""},
        // Beyond the size bound the file is not read at all.
        {"NODE-1\n",
         "{\"0x4042\":\"NODE-1\",\"pad\":\"" + std::string(kLookupOpMaxBytes, 'p') + "\"}", 0, ""},
        // Deep nesting stops at the message buffer's depth bound.
        {"NODE-1\n", "{\"0x4042\":" + std::string(5000, '[') + std::string(5000, ']') + "}", 0, ""},
    };
    iot_profile();
    // A FIFO or a folder in the file's place is not read (and does not block).
    root.make_dirs("/var/run");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that did not check the kind of file would hang.
    for (const char *kind : {"fifo", "dir"}) {
        // Clears whatever is at the path, because mkfifo and mkdir both fail when the name exists.
        unlink(root.path(kLookupOpFile).c_str());
        int made = strcmp(kind, "fifo") == 0 ? mkfifo(root.path(kLookupOpFile).c_str(), 0644)
                                             : mkdir(root.path(kLookupOpFile).c_str(), 0755);
        ASSERT_EQ(made, 0) << kind;
        char role[8] = "none";
        EXPECT_EQ(get_role_by_lookup_op(role, sizeof role), 0) << kind;
        // unlink does not remove a folder, so it is taken away here. Otherwise the rows below
        // could not put a file in its place.
        if (strcmp(kind, "dir") == 0)
            rmdir(root.path(kLookupOpFile).c_str());
    }
    for (const Case &c : cases) {
        path.printing("unitinfo", c.unitinfo);
        if (c.lookup.empty())
            unlink(root.path(kLookupOpFile).c_str());
        else
            root.write(kLookupOpFile, c.lookup);
        // "none" is neither of the two roles, so a role that was not written cannot pass for AP or
        // RE.
        char role[8] = "none";
        log_capture log;
        // Some rows hold thousands of characters, so the message shows only the first 80.
        EXPECT_EQ(get_role_by_lookup_op(role, sizeof role), c.want) << c.lookup.substr(0, 80);
        log.finish();
        // The role is compared only after a decision; for a result of 0 its content is left open.
        if (c.want) {
            EXPECT_STREQ(role, c.role) << c.lookup.substr(0, 80);
        }
    }
}

// DeviceType alone would give 0 and drop the event. The lookup file names this node, so the role
// must become 1 and the event must reach the script.
TEST_F(IotEvents, LookupFileOverridesDeviceTypeOnAnIotNode)
{
    device_type("RE");
    iot_profile();
    // The identifier sits in a nested object and inside a longer string, and it still has to be
    // found.
    root.write(kLookupOpFile, "{\"0x4042_00\":{\"main\":\"ID NODE-1 here\"}}");
    log_capture log;
    _client_iot_handle("dev1", "mod", "cat", "lamp", nullptr, "add");
    log.finish();
    EXPECT_EQ(iot_sysmode, 1);
    EXPECT_NE(log.out.find("[get_sysmode_by_uci] RUN mode: AP\n"), std::string::npos) << log.out;
    // When the lookup file decides, DeviceType is not reported at all.
    EXPECT_EQ(log.out.find("DeviceType of repacd"), std::string::npos);
    EXPECT_EQ(got(), "dev1|mod|cat|lamp||add\n");

    // Without the lookup file, or without the profile's support, repacd decides again.
    unlink(root.path(kLookupOpFile).c_str());
    // With the file gone the role falls back to RE, so this event is dropped and leaves no second
    // line in the record.
    _client_iot_handle("dev1", "mod", "cat", "lamp", nullptr, "add");
    EXPECT_EQ(iot_sysmode, 0);
    root.write(kLookupOpFile, "{\"0x4042_00\":\"NODE-1\"}");
    // The lookup file is present again, so only the profile's "no" keeps it from being used.
    root.write("/etc/profile.d/profile", "config feature 'iot'\n\toption support 'no'\n");
    get_sysmode_by_uci();
    EXPECT_EQ(iot_sysmode, 0);
    // "yes please" switches the lookup on as well, so the value does not have to be exactly "yes".
    root.write("/etc/profile.d/profile", "config feature 'iot'\n\toption support 'yes please'\n");
    get_sysmode_by_uci();
    EXPECT_EQ(iot_sysmode, 1);
    EXPECT_EQ(got(), "dev1|mod|cat|lamp||add\n") << "the RE event was dropped";
}

// Unlike the access hook, this one writes nothing to standard error when the script fails. The
// call still returns 0.
TEST_F(IotEvents, ScriptFailuresAreDebugLinesOnly)
{
    device_type("AP");
    // The rows go from a script that cannot be loaded, through a failing call, to odd return
    // values. A number is printed as text, a table or no value gives no response line, and 1000
    // characters are cut to 255.
    struct Case {
        const char *script; // nullptr: no script file
        std::string want;   // debug lines after "id:dev1"
    } cases[] = {
        {nullptr, "Lua dofile error: /usr/lib/lua/cloud_req/cloud_lanroster.lua\n"},
        {"not lua at all", "Lua dofile error: /usr/lib/lua/cloud_req/cloud_lanroster.lua\n"},
        {"error('at load')", "Lua dofile error: /usr/lib/lua/cloud_req/cloud_lanroster.lua\n"},
        // No function: the call fails and its message is what is left on the stack.
        {"x = 1", "calling.\ncalled, ret = 2\nresponse: attempt to call a nil value\n"},
        {"function client_iot_handle() error('boom', 0) end",
         "calling.\ncalled, ret = 2\nresponse: boom\n"},
        {"function client_iot_handle() return 7 end", "calling.\ncalled, ret = 0\nresponse: 7\n"},
        {"function client_iot_handle() return {} end", "calling.\ncalled, ret = 0\n"},
        {"function client_iot_handle() end", "calling.\ncalled, ret = 0\n"},
        {"function client_iot_handle() return string.rep('r', 1000) end",
         "calling.\ncalled, ret = 0\nresponse: " + std::string(255, 'r') + "\n"},
    };
    for (const Case &c : cases) {
        if (c.script)
            root.write(kIotScript, c.script);
        else
            unlink(root.path(kIotScript).c_str());
        log_capture log;
        EXPECT_EQ(_client_iot_handle("dev1", "mod", "cat", "lamp", nullptr, "add"), 0);
        log.finish();
        std::string want = "lanroster: dbg: [_client_iot_handle] id:dev1\n";
        // Puts the log prefix before each line of want. In "calling.\ncalled, ret = 0\n" the first
        // round takes 0 to 9 and the second 9 to 25. Each want must end in a line end: without
        // one, find returns npos, e wraps to 0 and the loop never finishes.
        for (size_t p = 0; p < c.want.size();) {
            size_t e = c.want.find('\n', p) + 1;
            want += "lanroster: dbg: [_client_iot_handle] " + c.want.substr(p, e - p);
            p = e;
        }
        // Everything from the first line with this prefix to the end is compared, so an extra line
        // fails the test. The role messages written before it are left out.
        EXPECT_EQ(log.out.substr(log.out.find("lanroster: dbg: [_client_iot_handle]")), want)
            << (c.script ? c.script : "(none)");
        EXPECT_EQ(log.err, "");
    }
}

// Hooks that never end: each is stopped at the limit and counts as failed, and within one pass
// a hook that was stopped is not waited for again.
constexpr int kHookLimitMs = 1000;
// The limit plus 4000 for a slow machine, 5000 in all. A hook that is not stopped runs into it.
constexpr int kHookBoundMs = kHookLimitMs + 4000;

// Adds the time limit to the IoT fixture, so both the access module and the IoT script can be
// tested under it.
class HookLimit : public IotEvents
{
  protected:
    void SetUp() override
    {
        IotEvents::SetUp();
        // Set after the base class has prepared its files, so the limit is in place when the test
        // body starts.
        set_run_limit_ms(kHookLimitMs);
    }
    void TearDown() override
    {
        // Put back first, so the limit does not reach the tests that follow.
        set_run_limit_ms(0);
        IotEvents::TearDown();
    }
};

// Covers a loop in the function and one during loading, each with the error line of its own stage.
TEST_F(HookLimit, ALoopingHookIsStoppedAndCountsAsFailed)
{
    // The third module wraps its loop in pcall and starts over, so an error raised once to stop it
    // would be swallowed. It has to be stopped for good all the same.
    struct Case {
        const char *why;
        std::string module;
        std::string want; // the ERR line of the stopped call
    } cases[] = {
        {"loops in the function",
         "return {access_client_func = function() while true do end end}\n",
         "Lua: call failed. 2\n"},
        {"loops while loading", "while true do end\n",
         "Lua: require luci.model.app_lanroster failed.\n"},
        {"catches the error and loops on",
         "return {access_client_func = function()\n"
         "  while true do pcall(function() while true do end end) end\n"
         "end}\n",
         "Lua: call failed. 2\n"},
    };
    for (const Case &c : cases) {
        root.write(kModule, c.module);
        // Only a number comes back from the bounded call, so the log is captured and judged inside
        // it and the verdict is returned as 0 or 1.
        bounded_result r = call_within(kHookBoundMs, [&] {
            log_capture log;
            report_client_access(nullptr, 0, 0, 0); // the end-of-batch call, which collects
            log.finish();
            return log.err.find(c.want) != std::string::npos ? 0 : 1;
        });
        EXPECT_TRUE(r.finished) << c.why << ": the hook held the caller past the limit";
        EXPECT_EQ(r.code, 0) << c.why << ": not logged as failed";
    }
}

// A script that is stopped reports ret = 2, the same value as one that raises an error.
TEST_F(HookLimit, ALoopingIotScriptIsStopped)
{
    device_type("AP");
    root.write(kIotScript, "function client_iot_handle() while true do end end\n");
    bounded_result r = call_within(kHookBoundMs, [] {
        log_capture log;
        _client_iot_handle("dev1", "mod", "cat", "lamp", nullptr, "add");
        log.finish();
        return log.out.find("[_client_iot_handle] called, ret = 2\n") != std::string::npos ? 0 : 1;
    });
    EXPECT_TRUE(r.finished) << "the script held the caller past the limit";
    EXPECT_EQ(r.code, 0);
}

TEST_F(HookLimit, AStoppedHookIsNotCalledAgainInThePass)
{
    // The line is recorded before the loop starts, so each real entry into the function leaves
    // exactly one line even though it never returns.
    root.write(kModule, kRecorder + "return {access_client_func = function(t)\n"
                                    "  record('called')\n"
                                    "  while true do end\n"
                                    "end}\n");
    client_entry e = entry_of("AA-BB-CC-DD-EE-01", "h", "192.168.1.10");
    bounded_result r = call_within(kHookBoundMs, [&] {
        log_capture log;
        {
            // The inner block ends the pass before the log is read. The three calls within it are
            // one pass, so only the first may enter the hook.
            run_pass pass;
            report_client_access(&e, 0, 0, 1);
            report_client_access(&e, 0, 0, 0);
            report_client_access(nullptr, 0, 0, 0);
        }
        log.finish();
        const std::string failed = "lanroster: ERR: Lua: call failed. 2\n";
        // The first and the last match are at different places only if the line occurs at least
        // twice, so a skipped call has been logged as well.
        return log.err.find(failed) != std::string::npos &&
                       log.err.rfind(failed) != log.err.find(failed)
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(r.finished) << "the pass waited for the hook more than once";
    EXPECT_EQ(r.code, 0) << "each skipped call is still logged as failed";
    // One line for three calls shows that the hook was entered once.
    EXPECT_EQ(got(), "called\n");
    // A new pass calls it again (and stops it again).
    r = call_within(kHookBoundMs, [&] {
        // A new object starts a new pass, and the earlier stop no longer counts.
        run_pass pass;
        report_client_access(&e, 0, 0, 1);
        // The log is not examined this time. Finishing in time and the recorded line are what the
        // test looks at.
        return 0;
    });
    EXPECT_TRUE(r.finished);
    // The file was not cleared, so the second line comes from the new pass.
    EXPECT_EQ(got(), "called\ncalled\n");
}
} // namespace
