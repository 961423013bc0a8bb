// A running main AP's daemon on a real broker, with "ubus listen lanroster.client" beside it:
// the range extenders' reports given as the platform's gathering step leaves them, check cycles
// asked for over the bus, and the events told as another program on the router hears them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "re_client_list.h"

namespace lrtest
{

class LiveEvents : public ::testing::Test
{
  protected:
    static constexpr const char *kListFile = "/tmp/lanroster/re_client_list";
    // Any line of a cycle's end: none at all shows that no cycle has begun telling.
    static constexpr const char *kCycleEnd = "[roster_cycle_end]";

    void SetUp() override
    {
        root.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n");
        root.write("/etc/config/wireless", "config wifi-iface 'main1'\n"
                                           "\toption device 'wifi1'\n"
                                           "\toption mode 'ap'\n"
                                           "\toption type 'lan'\n"
                                           "\toption vapname 'ath1'\n");
        root.files().make_dirs("/proc/dhcp_hook");
        set_clients({});
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        daemon = root.start_daemon({"-d"}, daemon_prefix());
        ASSERT_TRUE(root.wait_for_object("lanroster.clients")) << root.console();
        listener = spawn({bin("tools/ubus/ubus"), "listen", "lanroster.client"}, root.env(),
                         root.path("/listen.out"), root.path("/listen.err"));
        ASSERT_TRUE(wait_until([&] {
            root.ubus({"send", "lanroster.client", "{\"action\":\"probe\"}"});
            return events().find("probe") != std::string::npos;
        }));
    }
    void TearDown() override { listener.stop(); }
    // What the daemon is started under (a namespace of the test's, say).
    virtual std::vector<std::string> daemon_prefix() const { return {}; }
    void set_clients(const std::vector<re_client> &clients)
    {
        const std::string list = kListFile;
        root.write(list + ".new", re_client_list_json(clients));
        std::rename(root.path(list + ".new").c_str(), root.path(list).c_str());
    }
    void cycle() { ASSERT_TRUE(root.run_cycle()) << root.console(); }
    std::string events() const { return read_file(root.path("/listen.out")); }
    // The actions told since the probes, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        std::string text = events();
        const std::string key = "\"action\":\"";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            size_t from = at + key.size();
            std::string action = text.substr(from, text.find('"', from) - from);
            if (action != "probe")
                out.push_back(action);
        }
        return out;
    }
    run_result access(const std::string &mac, const std::string &action)
    {
        return root.ubus(
            {"call", "lanroster", "access",
             "{\"mac\":\"" + mac + "\",\"ifname\":\"ath1\",\"action\":\"" + action + "\"}"});
    }
    router_root root;
    child broker, daemon, listener;
};

} // namespace lrtest
