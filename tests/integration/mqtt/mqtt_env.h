// The set-up every lanroster_mqtt test shares: a router root in AP mode with the daemon fed by
// the range extenders' list file, a real MQTT broker on a loopback port of its own, and the
// companion with its settings and its console.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "re_client_list.h"

namespace lrtest
{

// A free TCP port on 127.0.0.1 (bound and released: nothing else on the machine takes ports
// from this range meanwhile).
int free_loopback_port();

// mosquitto on 127.0.0.1:<port>; extra is added to its configuration file.
class mqtt_broker
{
  public:
    mqtt_broker(const router_root &root, const std::string &name) : root_(root), name_(name) {}
    // Starts it and waits until it takes connections; false (with its log) when it does not.
    bool start(const std::string &extra = "", int port = 0);
    void stop() { proc_.stop(); }
    bool running() const { return proc_.running(); }
    int port() const { return port_; }
    std::string log() const { return read_file(root_.path("/" + name_ + ".log")); }
    // "topic payload" lines of every retained message under filter (mosquitto_sub -v).
    std::string retained(const std::string &filter,
                         const std::vector<std::string> &extra = {}) const;
    // A subscriber that writes what it sees ("topic payload" lines) to a file of the root.
    child subscribe(const std::string &filter, const std::string &out_file) const;

  private:
    const router_root &root_;
    std::string name_;
    int port_ = 0;
    child proc_;
};

class mqtt_env
{
  public:
    mqtt_env();
    router_root root;
    child broker, daemon, companion;

    // The range extenders' client list the daemon's next cycle merges.
    void set_clients(const std::vector<re_client> &clients);
    void start_daemon();
    // Runs one check cycle of the daemon and waits until it has told its events.
    bool cycle();
    // Writes the lanroster settings: the history section and an mqtt section of these lines
    // ("option host '127.0.0.1'" and so on, each without its leading tab).
    void settings(const std::vector<std::string> &mqtt_lines);
    void start_companion();
    void reload_companion();
    // The companion's own console lines (the daemon shares the console).
    std::string companion_lines() const;
    size_t companion_errors() const;
    std::vector<env_var> env() const;

    static constexpr const char *kNodeId = "NODE-MAIN-1";
};

// The same client list the roster tests use: a named client with a vendor, a named one with a
// locally administered MAC, one without a name.
extern const re_client kTv, kPad, kNameless;

} // namespace lrtest
