// Transcripts of `ubus monitor` against the real broker: the traffic of a call, an event and a
// subscription as one line per message, with and without the type and direction filters.
#include "bus_test_env.h"

#include "bus/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string ubus()
{
    return bus_test_binary("tools/ubus/ubus");
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Matches output lines against templates in which {X} stands for a value that varies from run
// to run: an upper-case name for an 8-digit hex id, a lower-case one for a signed decimal.  A
// name stands for the same value wherever it appears.  Returns "" or what did not match.
std::string match_lines(const std::vector<std::string> &templates, const std::string &output)
{
    std::vector<std::string> lines = split_lines(output);
    if (output.empty() || output.back() != '\n')
        return "output does not end with a line end:\n" + output;
    std::map<char, std::string> values;
    for (size_t i = 0; i < templates.size() || i < lines.size(); i++) {
        if (i >= templates.size() || i >= lines.size())
            return "line count differs: expected " + std::to_string(templates.size()) + ", got " +
                   std::to_string(lines.size()) + ":\n" + output;
        const std::string &t = templates[i];
        std::string re;
        std::vector<char> names;
        for (size_t k = 0; k < t.size(); k++) {
            if (t[k] == '{' && k + 2 < t.size() && t[k + 2] == '}' && isalpha(t[k + 1])) {
                names.push_back(t[k + 1]);
                re += isupper(t[k + 1]) ? "([0-9a-f]{8})" : "(-?[0-9]+)";
                k += 2;
                continue;
            }
            if (strchr("\\^$.|?*+()[]{}", t[k]))
                re += '\\';
            re += t[k];
        }
        std::smatch m;
        if (!std::regex_match(lines[i], m, std::regex(re)))
            return "line " + std::to_string(i + 1) + ":\n  got      " + lines[i] + "\n  expected " +
                   t;
        for (size_t g = 0; g < names.size(); g++) {
            auto it = values.emplace(names[g], m[g + 1].str()).first;
            if (it->second != m[g + 1].str())
                return "line " + std::to_string(i + 1) + ": {" + std::string(1, names[g]) +
                       "} was " + it->second + " before: " + lines[i];
        }
    }
    return "";
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What the test's own monitor counts: the broker's answers to monitor registrations.
int g_registrations;
void observe(bus_context *, const bus_monitor_msg *m)
{
    if (m->sent && m->type == BUS_MSG_STATUS && m->peer == BUS_SYSTEM_OBJECT_MONITOR)
        g_registrations++;
}

// Reads a monitor's output until it has n lines (or 10 s passed); later lines may arrive a
// moment after the commands that caused them have ended.
void wait_lines(bus_test_proc &p, size_t n)
{
    int64_t end = bus_test_now_ms() + 10000;
    for (;;) {
        const std::string &out = p.output();
        if (size_t(std::count(out.begin(), out.end(), '\n')) >= n || bus_test_now_ms() > end)
            return;
        usleep(10000);
    }
}

class MonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (getuid() != 0 || getgid() != 0)
            GTEST_SKIP() << "monitoring is for root only";
        ASSERT_EQ(loop_init(), 0);
        ASSERT_TRUE(env.ok());
        server = bus_test_proc({bus_test_binary("tests/integration/bus/bus_test_server")});
        ASSERT_TRUE(server.wait_for_output("\n", 10000));
        object_hex = server.output().substr(6, 8);
        object_dec = std::to_string(int32_t(strtoul(object_hex.c_str(), nullptr, 16)));
        usage = bus_test_run({ubus()}).err;
        ASSERT_NE(usage.find("monitor"), std::string::npos);
        // The test watches as well, to know when each monitor under test is registered.
        observer.reset(bus_connect(nullptr));
        ASSERT_TRUE(observer);
        bus_add_loop(observer.get());
        g_registrations = 0;
        ASSERT_EQ(bus_monitor_start(observer.get(), observe), 0);
        // The observer is shown its own registration too, a moment later: counted here, it
        // cannot pass for the first monitor's.
        int64_t end = bus_test_now_ms() + 10000;
        while (g_registrations == 0 && bus_test_now_ms() < end)
            loop_run_once(10);
        ASSERT_EQ(g_registrations, 1);
    }
    void TearDown() override
    {
        observer.reset();
        loop_done();
    }

    // Starts `ubus ARGS` (stderr to a file) and waits until the broker has registered it.
    bus_test_proc start_monitor(const std::vector<std::string> &args, const std::string &err)
    {
        int before = g_registrations;
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err + "'",
                                         ubus()};
        argv.insert(argv.end(), args.begin(), args.end());
        bus_test_proc p(argv);
        int64_t end = bus_test_now_ms() + 10000;
        while (g_registrations == before && bus_test_now_ms() < end)
            loop_run_once(10);
        EXPECT_GT(g_registrations, before) << "the monitor did not register";
        return p;
    }

    // The traffic every case watches, as the unfiltered monitor shows it after its own
    // registration answer.  Clients: {C} a call, {D} an event sender, {E} a failed call, {F} a
    // subscriber that gives up, {S} the test object's owner; {t} the object's type, {n} the
    // subscriber's object.
    std::vector<std::string> run_traffic()
    {
        EXPECT_EQ(bus_test_run({ubus(), "call", "tobj", "echo", "{\"a\":1}"}).exit_code, 0);
        EXPECT_EQ(bus_test_run({ubus(), "send", "foo", "{\"k\":1}"}).exit_code, 0);
        EXPECT_EQ(bus_test_run({ubus(), "call", "nope", "m"}).exit_code, 4);
        EXPECT_EQ(bus_test_run({ubus(), "subscribe", "tobj", "nope"}).exit_code, 4);
        const std::string lookup_data =
            "data: {\"objpath\":\"tobj\",\"objid\":{o},\"objtype\":{t},\"signature\":{\"echo\":{"
            "\"i32\":5,\"str\":3,\"flag\":7,\"arr\":1,\"tbl\":2,\"i64\":4,\"dbl\":8,\"i16\":6,"
            "\"any\":0},\"fixed\":{},\"status\":{\"code\":5},\"fail\":{},\"noreply\":{},\"hang\":{"
            "},\"die\":{},\"slow\":{\"ms\":5},\"multi\":{},\"whoami\":{}}}";
        std::vector<std::string> lines = {
            "-> {M} #00000003         status: {\"status\":0}",
            "-> {C} #{C}          hello: {}",
            "<- {C} #00000000         lookup: {\"objpath\":\"tobj\"}",
            "-> {C} #00000000           " + lookup_data,
            "-> {C} #00000000         status: {\"status\":0}",
            "<- {C} #{O}         invoke: {\"objid\":{o},\"method\":\"echo\",\"data\":{\"a\":1}}",
            "-> {S} #{C}         invoke: {\"objid\":{o},\"method\":\"echo\",\"data\":{\"a\":1},"
            "\"user\":\"" +
                user + "\",\"group\":\"" + group + "\"}",
            "<- {S} #{C}           data: {\"objid\":{o},\"data\":{\"a\":1}}",
            "-> {C} #{O}           data: {\"objid\":{o},\"data\":{\"a\":1}}",
            "<- {S} #{C}         status: {\"status\":0,\"objid\":{o}}",
            "-> {C} #{O}         status: {\"status\":0,\"objid\":{o}}",
            "-> {D} #{D}          hello: {}",
            "<- {D} #00000001         invoke: {\"objid\":1,\"method\":\"send\",\"data\":{\"id\":"
            "\"foo\",\"data\":{\"k\":1}}}",
            "-> {D} #00000001         status: {\"status\":0}",
            "-> {E} #{E}          hello: {}",
            "<- {E} #00000000         lookup: {\"objpath\":\"nope\"}",
            "-> {E} #00000000         status: {\"status\":4}",
            "-> {F} #{F}          hello: {}",
            "<- {F} #00000000     add_object: {}",
            "-> {F} #00000000           data: {\"objid\":{n}}",
            "-> {F} #00000000         status: {\"status\":0}",
            "<- {F} #00000000         lookup: {\"objpath\":\"tobj\"}",
            "-> {F} #00000000           " + lookup_data,
            "-> {F} #00000000         status: {\"status\":0}",
            "<- {F} #00000000      subscribe: {\"objid\":{n}}",
            "-> {S} #00000000         notify: {\"objid\":{o},\"active\":true}",
            "-> {F} #00000000         status: {\"status\":0}",
            "<- {F} #00000000         lookup: {\"objpath\":\"nope\"}",
            "-> {F} #00000000         status: {\"status\":4}",
            // The subscriber's connection closes, and its subscription with it.
            "-> {S} #00000000         notify: {\"objid\":{o},\"active\":false}",
        };
        for (std::string &l : lines)
            l = replace_all(replace_all(l, "{O}", object_hex), "{o}", object_dec);
        return lines;
    }

    bus_test_env env;
    bus_test_proc server;
    bus_ctx_ptr observer;
    std::string object_hex, object_dec, usage;
    std::string user = getpwuid(getuid())->pw_name;
    std::string group = getgrgid(getgid())->gr_name;
};

struct monitor_case {
    std::vector<std::string> args;
    std::set<std::string> types; // empty: every type
    std::string dir;             // "<-", "->" or "" for both
};

TEST_F(MonitorTest, TrafficWithAndWithoutFilters)
{
    const monitor_case cases[] = {
        {{"monitor"}, {}, ""},
        {{"-m", "invoke", "monitor"}, {"invoke"}, ""},
        {{"-m", "hello", "-m", "notify", "monitor"}, {"hello", "notify"}, ""},
        {{"-M", "r", "monitor"}, {}, "<-"},
        {{"monitor", "-M", "t"}, {}, "->"},
        {{"-m", "status", "-M", "t", "monitor"}, {"status"}, "->"},
        {{"-m", "add_object", "-m", "subscribe", "-m", "lookup", "-M", "r", "monitor"},
         {"add_object", "subscribe", "lookup"},
         "<-"},
    };
    std::string err = env.root() + "/monitor.err";
    for (const monitor_case &c : cases) {
        std::string what = ::testing::PrintToString(c.args);
        bus_test_proc mon = start_monitor(c.args, err);
        std::vector<std::string> expected;
        for (const std::string &l : run_traffic()) {
            size_t colon = l.find(": ");
            size_t word = l.find_last_of(' ', colon) + 1;
            if ((c.dir.empty() || l.compare(0, 2, c.dir) == 0) &&
                (c.types.empty() || c.types.count(l.substr(word, colon - word))))
                expected.push_back(l);
        }
        wait_lines(mon, expected.size());
        EXPECT_EQ(mon.stop(SIGTERM), 0) << what;
        EXPECT_EQ(match_lines(expected, mon.output()), "") << what;
        EXPECT_EQ(read_file(err), "") << what;
        loop_run_once(0);
    }
}

// What the unfiltered monitor shows of a registration that another monitor makes.
TEST_F(MonitorTest, SecondMonitorSeesTheFirstRegister)
{
    std::string err = env.root() + "/monitor.err";
    bus_test_proc first = start_monitor({"monitor"}, err);
    // The second connects only once the first is watching, or its greeting may pass unseen.
    wait_lines(first, 1);
    bus_test_proc second = start_monitor({"monitor"}, err + "2");
    wait_lines(first, 4);
    wait_lines(second, 1);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(match_lines({"-> {M} #00000003         status: {\"status\":0}",
                           "-> {N} #{N}          hello: {}",
                           "<- {N} #00000003         invoke: {\"objid\":3,\"method\":\"add\","
                           "\"data\":{}}",
                           "-> {N} #00000003         status: {\"status\":0}"},
                          first.output()),
              "");
    EXPECT_EQ(match_lines({"-> {N} #00000003         status: {\"status\":0}"}, second.output()),
              "");
}

TEST_F(MonitorTest, BadFiltersAndRefusals)
{
    struct {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    } cases[] = {
        {{"-m", "bogus", "monitor"}, usage, 1}, {{"-m", "monitor", "monitor"}, usage, 1},
        {{"-M", "x", "monitor"}, usage, 1},     {{"-M", "rt", "monitor"}, usage, 1},
        {{"monitor", "extra"}, usage, 254},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {ubus()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = bus_test_run(argv);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
    }
    // Anyone but root is refused.  The other user runs a copy inside the test root.
    ASSERT_EQ(chmod(env.root().c_str(), 0755), 0);
    std::string copy = env.root() + "/ubus";
    ASSERT_EQ(system(("cp " + ubus() + " " + copy + " && chmod 755 " + copy).c_str()), 0);
    run_result r = bus_test_run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "monitor"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Command failed: Permission denied\n");
    EXPECT_EQ(r.exit_code, 6);
}

} // namespace
