// The "iot" method: its checks and replies in this process behind a real broker, and on a
// running daemon through the ubus tool, with the script of the management layer in the root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "hooks/iot_events.h"
#include "log/log.h"
#include "object_in_process.h"
#include "paths/paths.h"

using namespace lrtest;

namespace
{
// Records the six arguments, one call a line, in <root>/tmp/got.
const char kScript[] = "function client_iot_handle(...)\n"
                       "  local f = assert(io.open(os.getenv('LANROSTER_ROOT') .. '/tmp/got', "
                       "'a'))\n"
                       "  f:write(table.concat({...}, '|'), '\\n')\n"
                       "  f:close()\n"
                       "  return 'ok'\n"
                       "end\n";
const char kRepacdAp[] = "config repacd 'repacd'\n\toption DeviceType 'AP'\n";

// Values go in without any escaping, so a caller who wants a quote inside one must pass it already
// escaped for JSON. An empty list gives "{}".
std::string iot_json(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string j = "{";
    // Before the first field the text is only the opening brace, of size 1, so no comma is put in
    // front of it.
    for (const auto &f : fields)
        j += (j.size() > 1 ? "," : "") + ("\"" + f.first + "\":\"" + f.second + "\"");
    return j + "}";
}

// Calls the method through a real broker while its code runs in this process, so a test can see
// the handler's own status and log as well as the reply.
class IotInProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        std::ofstream(root.path("/etc/config/repacd")) << kRepacdAp;
        // An ofstream creates no directories, so this has to come before the script is written.
        sh("mkdir -p " + root.path("/usr/lib/lua/cloud_req"));
        std::ofstream(root.path(kIotScript)) << kScript;
        // The object connects to the broker's socket in bus.start, so the broker has to be up
        // first; start_broker has already waited for the socket to accept.
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(bus.start(root.socket_path()));
        // A global that outlives the fixture, so it is reset here and again in TearDown to keep
        // one test's role from reaching the next.
        iot_sysmode = 0;
        saved_level = g_log_level;
        g_log_level = 7;
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        iot_sysmode = 0;
    }
    // A file that does not exist reads as "", so an empty result means that the script was never
    // called since the file was last removed.
    std::string got() const { return read_file(root.path("/tmp/got")); }

    // Declared first and so destroyed last, after the bus object and the broker that use files
    // under it.
    router_root root{temp_root::set_env};
    child broker;
    object_in_process bus;
    int saved_level = 0;
};

// The four fields that every action needs. The tests add the action, and a state where they want
// one, through with().
const std::vector<std::pair<std::string, std::string>> kBase = {
    {"id", "dev1"}, {"module", "zigbee"}, {"category", "sensor"}, {"name", "door"}};

// Takes the fields by value, so kBase itself stays as it is. The extra fields are appended and do
// not replace one of the same name.
std::vector<std::pair<std::string, std::string>>
with(std::vector<std::pair<std::string, std::string>> fields,
     const std::vector<std::pair<std::string, std::string>> &more)
{
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

TEST_F(IotInProcess, RefusedRequestsGetNoReply)
{
    // The cases run from a body that does not parse, through fields that are missing or of the
    // wrong type, to empty strings and unknown actions. A number where a string is expected, as in
    // "id":1, is refused like a missing field. An alert needs a state that is present and not
    // empty, and "Add" shows that actions are matched by case.
    struct Case {
        std::string json;
        const char *log;
    } cases[] = {
        {"{\"\":\"x\"}", "Parse blog msg failed.\n"},
        {"{}", "access_policy error.\n"},
        {iot_json({{"id", "d"}, {"module", "m"}, {"category", "c"}, {"action", "add"}}),
         "access_policy error.\n"},
        {"{\"id\":1,\"module\":\"m\",\"category\":\"c\",\"name\":\"n\",\"action\":\"add\"}",
         "access_policy error.\n"},
        {iot_json(with(kBase, {{"action", ""}})),
         "iot id/module/category/name/action is invalied.\n"},
        {iot_json(
             {{"id", ""}, {"module", "m"}, {"category", "c"}, {"name", "n"}, {"action", "add"}}),
         "iot id/module/category/name/action is invalied.\n"},
        {iot_json(with(kBase, {{"action", "alert"}})), "access_policy error.\n"},
        {"{\"id\":\"d\",\"module\":\"m\",\"category\":\"c\",\"name\":\"n\",\"action\":\"alert\","
         "\"state\":5}",
         "access_policy error.\n"},
        {iot_json(with(kBase, {{"action", "alert"}, {"state", ""}})),
         "iot state for alert is invalied.\n"},
        {iot_json(with(kBase, {{"action", "Add"}})), "unsupported action.\n"},
        {iot_json(with(kBase, {{"action", std::string(200, 'a')}})), "unsupported action.\n"},
    };
    for (const Case &c : cases) {
        object_in_process::answer a = bus.call("iot", c.json);
        ASSERT_TRUE(a.done) << c.json;
        // The handler's failure is the whole answer: a status of -1 and no message with it.
        EXPECT_EQ(a.status, -1) << c.json;
        EXPECT_EQ(a.reply, "") << c.json;
        // Exactly once, so a refused request stops at its first failed check and does not log the
        // same error again.
        EXPECT_EQ(count_of(a.logged, std::string("lanroster: ERR: ") + c.log), 1u)
            << c.json << a.logged;
        EXPECT_EQ(count_of(a.logged, "iot_device_handle done."), 0u);
    }
    // The file is not removed between the cases, so this one check covers all of them.
    EXPECT_EQ(got(), "") << "nothing was handed over";
}

TEST_F(IotInProcess, AnsweredRequestsReplyTheHandOverResult)
{
    // The script joins its six arguments with '|', so an absent state shows as the empty fifth
    // column in "door||add". An empty want_got stands for "del", which never reaches the script;
    // there even an empty state is accepted, though an alert with one is refused.
    struct Case {
        std::string json;
        std::string want_got; // what the script recorded
    } cases[] = {
        {iot_json(with(kBase, {{"action", "add"}})), "dev1|zigbee|sensor|door||add\n"},
        // For "add" a state is ignored and handed over as absent.
        {iot_json(with(kBase, {{"action", "add"}, {"state", "on"}})),
         "dev1|zigbee|sensor|door||add\n"},
        {iot_json(with(kBase, {{"action", "alert"}, {"state", "open"}})),
         "dev1|zigbee|sensor|door|open|alert\n"},
        {iot_json(with(kBase, {{"action", "del"}})), ""},
        {iot_json(with(kBase, {{"action", "del"}, {"state", ""}})), ""},
    };
    for (const Case &c : cases) {
        // The script appends, so without this a case would also see the lines of those before it.
        unlink(root.path("/tmp/got").c_str());
        object_in_process::answer a = bus.call("iot", c.json);
        ASSERT_TRUE(a.done) << c.json;
        EXPECT_EQ(a.status, 0) << c.json;
        EXPECT_EQ(a.reply, "{\"re\":0}") << c.json;
        EXPECT_EQ(got(), c.want_got) << c.json;
        EXPECT_NE(a.logged.find("lanroster: dbg: [iot_device_handle] id:dev1, module:zigbee, "
                                "category:sensor, name:door, action:"),
                  std::string::npos)
            << a.logged;
        EXPECT_NE(a.logged.find("lanroster: dbg: [iot_device_handle] iot_device_handle done.\n"),
                  std::string::npos);
        // "del" hands nothing over: no role decision either.
        bool del = c.want_got.empty();
        // Add and alert decide the role once each. The empty want_got is what marks a case as
        // "del" here.
        EXPECT_EQ(count_of(a.logged, "[check_iot_events]"), del ? 0u : 1u) << a.logged;
    }
    // On a range extender the event is dropped and the answer is the same.
    std::ofstream(root.path("/etc/config/repacd"))
        << "config repacd 'repacd'\n\toption DeviceType 'RE'\n";
    unlink(root.path("/tmp/got").c_str());
    object_in_process::answer a = bus.call("iot", iot_json(with(kBase, {{"action", "add"}})));
    // The 0 says that the request was accepted, not that the script ran: the event is dropped, and
    // only the log and the missing record show it.
    EXPECT_EQ(a.reply, "{\"re\":0}");
    EXPECT_NE(a.logged.find("Do nothing, iot events only comes from AP.\n"), std::string::npos);
    EXPECT_EQ(got(), "");
}

// The daemon itself, asked through the ubus tool.
class IotOnDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::ofstream(root.path("/etc/config/repacd")) << kRepacdAp;
        sh("mkdir -p " + root.path("/usr/lib/lua/cloud_req"));
        std::ofstream(root.path(kIotScript)) << kScript;
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        // Started after the configuration, the script and the broker are in place, so that the
        // daemon finds all three. It registers its object some time later, hence the wait that
        // follows.
        daemon = root.start_daemon();
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    // Gives the output of the ubus tool, which prints the reply indented over several lines; the
    // in-process tests compare the compact form instead.
    run_result call(const std::string &json)
    {
        return root.ubus({"call", "lanroster", "iot", json});
    }
    std::string got() const { return read_file(root.path("/tmp/got")); }

    // Built without set_env: the test process keeps its own paths, and only the children it starts
    // get the root, through env().
    router_root root;
    child broker, daemon;
};

TEST_F(IotOnDaemon, RepliesAndRefusals)
{
    EXPECT_EQ(call(iot_json(with(kBase, {{"action", "add"}}))).out, "{\n\t\"re\": 0\n}\n");
    EXPECT_EQ(call(iot_json(with(kBase, {{"action", "del"}}))).out, "{\n\t\"re\": 0\n}\n");
    // One line for two calls: the "del" was answered like the "add" but handed nothing over.
    EXPECT_EQ(got(), "dev1|zigbee|sensor|door||add\n");
    struct Case {
        std::string json, log;
    } cases[] = {
        {iot_json(with(kBase, {{"action", "alert"}})), "access_policy error.\n"},
        {iot_json(with(kBase, {{"action", "alert"}, {"state", ""}})),
         "iot state for alert is invalied.\n"},
        {iot_json(with(kBase, {{"action", "remove"}})), "unsupported action.\n"},
    };
    for (const Case &c : cases) {
        run_result r = call(c.json);
        EXPECT_EQ(r.out, "") << c.json;
        EXPECT_NE(r.exit_code, 0) << c.json;
        // The daemon writes to the console from its own process, so the line may come after the
        // tool has ended. The console keeps the output of earlier cases, so this asks only for at
        // least one match.
        EXPECT_TRUE(wait_until([&] { return count_of(root.console(), "ERR: " + c.log) > 0; }))
            << c.json << root.console();
    }
    // Without a body every field is missing.
    run_result r = root.ubus({"call", "lanroster", "iot"});
    EXPECT_EQ(r.out, "");
    // The first of the two came from the alert without a state above, so a count of 2 proves that
    // this call was refused as well.
    EXPECT_TRUE(wait_until([&] { return count_of(root.console(), "access_policy error.\n") == 2; }))
        << root.console();
}

TEST_F(IotOnDaemon, LongAndQuotedFieldsReachLuaAsTheyCame)
{
    const std::string marker = root.path("/tmp/ran");
    // Both forms of command substitution and a closing quote. If a shell ever evaluated the text,
    // the marker file would appear.
    const std::string shellish = "$(touch " + marker + ")`touch " + marker + "`;'";
    // Escaped by hand because iot_json does not do it. The daemon's JSON parser turns each \" back
    // into a plain quote, which gives plain_quoted, the form the script should record.
    const std::string quoted = "say \\\"hi\\\" " + shellish; // JSON escape of say "hi" ...
    const std::string plain_quoted = "say \"hi\" " + shellish;
    // At 200 characters, it would show up as cut short in the comparison below if a field were
    // held in a smaller buffer on its way to Lua.
    const std::string long_text(200, 'L');
    run_result r = call(iot_json({{"id", long_text},
                                  {"module", quoted},
                                  {"category", long_text},
                                  {"name", quoted},
                                  {"state", long_text},
                                  {"action", "alert"}}));
    EXPECT_EQ(r.out, "{\n\t\"re\": 0\n}\n") << r.err;
    EXPECT_EQ(got(), long_text + "|" + plain_quoted + "|" + long_text + "|" + plain_quoted + "|" +
                         long_text + "|alert\n");
    // A nonzero result from access means that the marker does not exist.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing ran";
    EXPECT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0) << "still serving";
}

} // namespace
