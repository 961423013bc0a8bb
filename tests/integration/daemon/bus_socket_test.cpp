// Which broker socket the programs reach: the build's socket, or the other place a broker is
// known to listen at when the first is missing, with a real broker listening at one place only.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "bus/bus.h"
#include "harness.h"
#include "paths/paths.h"

using namespace lrtest;

namespace
{
const char kPlatform[] = "/var/run/ubus/ubus.sock";
const char kClassic[] = "/var/run/ubus.sock";

// A broker of our own listening at abs (under root) only.
child broker_at(const router_root &root, const std::string &abs)
{
    sh("mkdir -p '" + root.path(abs.substr(0, abs.rfind('/'))) + "'");
    child c = spawn({bin("tools/ubusd/ubusd"), "-s", abs}, root.env(), "", root.path("/ubusd.err"));
    struct stat st = {};
    wait_until([&] { return stat(root.path(abs).c_str(), &st) == 0 && S_ISSOCK(st.st_mode); });
    return c;
}

TEST(BusSocket, AMissingKnownSocketGivesWayToTheOtherOne)
{
    struct Case {
        const char *listening; // where the broker is
        const char *asked;     // what the program asks for (nullptr: the default)
        bool connects;
    } cases[] = {
        {kPlatform, nullptr, true},
        {kPlatform, kClassic, true},
        {kClassic, nullptr, true},
        {kClassic, kPlatform, true},
        // A socket named on purpose is that socket, or nothing.
        {kClassic, "/var/run/other.sock", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.listening) + " asked " + (c.asked ? c.asked : "(default)"));
        router_root root{temp_root::set_env};
        path_root_reload();
        child broker = broker_at(root, c.listening);
        ASSERT_TRUE(broker.running());
        errno = 0;
        bus_ctx_ptr ctx(bus_connect(c.asked));
        EXPECT_EQ(ctx != nullptr, c.connects);
        if (!c.connects) {
            EXPECT_EQ(errno, ENOENT);
        }
        ctx.reset();
        broker.stop();
        path_root_reload();
    }
}

// A firmware whose broker is at the platform's place only: the daemon publishes its object, and
// the ubus tool (its default socket) reaches it there.
TEST(BusSocket, TheDaemonConnectsUnderThePlatformsLayout)
{
    router_root root;
    child broker = broker_at(root, kPlatform);
    ASSERT_TRUE(broker.running());
    struct stat st = {};
    ASSERT_NE(lstat(root.path(kClassic).c_str(), &st), 0);
    child daemon = root.start_daemon();
    ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    run_result r = root.ubus({"call", "lanroster", "get_myself"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(root.console().find("Failed to connect"), std::string::npos) << root.console();
    daemon.stop();
}
} // namespace
