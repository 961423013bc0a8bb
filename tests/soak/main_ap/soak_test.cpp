// The main AP through many check cycles on the steered clock while its LAN churns: after every
// cycle the client tables describe exactly the clients on the LAN, where they are attached and
// under which lease; descriptors stay as many as after the first cycle; "get" over a real
// broker serves the same list at the end.  The ASan build runs it too, so its leak check sees
// whatever the cycles lose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "object_in_process.h"
#include "soak/soak_lan.h"

namespace
{
long env_number(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

void print_figures(long cycle, const soak_figures &f)
{
    printf("soak: cycle %6ld  rss %5ld KiB  rss peak %5ld KiB  fds %3d  heap in use %8zu B\n",
           cycle, f.rss_kib, f.rss_peak_kib, f.fds, f.heap_in_use);
    fflush(stdout); // a long run shows its figures as they come
}

// The clients of a "get" reply in AP mode, one line each as soak_lan::expected_lines has them.
std::string reply_lines(const std::string &reply)
{
    static const std::regex member("\"([a-z_0-9]+)\": *\"([^\"]*)\"");
    std::vector<std::string> lines;
    std::map<std::string, std::string> cur;
    auto done = [&] {
        if (!cur.empty())
            lines.push_back(cur["mac"] + " " + cur["ip"] + " " + cur["hostname"] + " " +
                            cur["wire_type"] + " " + cur["connection_type"] + " " +
                            cur["device_id"]);
        cur.clear();
    };
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), member);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == "ip")
            done();
        cur[(*it)[1]] = (*it)[2];
    }
    done();
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

class LogQuiet
{
  public:
    LogQuiet() : saved_(g_log_level) { g_log_level = 0; }
    ~LogQuiet() { g_log_level = saved_; }

  private:
    int saved_;
};
} // namespace

TEST(MainApSoak, TablesFollowTheLanThroughChurn)
{
    std::string why;
    if (!soak_enter_namespaces(&why))
        GTEST_SKIP() << why;
    const long cycles = env_number("LR_SOAK_CYCLES", 300);
    const uint64_t seed = static_cast<uint64_t>(env_number("LR_SOAK_SEED", 17));
    soak_lan lan(seed);
    ASSERT_TRUE(lan.up(&why)) << why;
    LogQuiet quiet;

    // What other programs see: "get" over a real broker, at every thousandth cycle and at the
    // end (a "get" rebuilds the legacy list, as it does on the router).
    lan.root().make_dirs("/var/run");
    std::vector<lrtest::env_var> env{{"LANROSTER_ROOT", lan.root().dir()}};
    lrtest::child broker =
        lrtest::spawn({lrtest::bin("tools/ubusd/ubusd")}, env, "", lan.root().path("/ubusd.err"));
    std::string socket = lan.root().path("/var/run/ubus.sock");
    ASSERT_TRUE(
        lrtest::wait_until([&] { return bus_ctx_ptr(bus_connect(socket.c_str())) != nullptr; }));
    lrtest::object_in_process object;
    ASSERT_TRUE(object.start(socket));

    soak_figures first;
    for (long c = 1; c <= cycles; ++c) {
        lan.churn();
        lan.cycle();
        std::string diff = lan.mismatch();
        ASSERT_EQ(diff, "") << "after cycle " << c << " (seed " << seed << ", " << lan.present()
                            << " clients on the LAN)";
        if (c % 1000 == 0 || c == cycles) {
            lrtest::object_in_process::answer a = object.call("get", "{\"request_type\":0}");
            ASSERT_TRUE(a.done) << a.logged;
            ASSERT_EQ(reply_lines(a.reply), lan.expected_lines())
                << "after cycle " << c << " (seed " << seed << ")\n"
                << a.reply;
        }
        if (c == 1 || c % 1000 == 0 || c == cycles) {
            soak_figures f = soak_read_figures();
            print_figures(c, f);
            if (c == 1)
                first = f;
            else
                EXPECT_EQ(f.fds, first.fds) << "descriptors after cycle " << c;
        }
    }
    printf("soak: %ld cycles, %ld LAN changes, %d clients on the LAN at the end\n", cycles,
           lan.events(), lan.present());
}
