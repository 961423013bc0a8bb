#include "mqtt_env.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>

namespace lrtest
{

const re_client kTv{"00-00-0C-01-02-03", "192.168.1.20", "tv", "band5", "RE-ONE"};
// The first octet, 0x06, is 0000 0110 in binary: the 0x02 bit marks the address as locally
// administered, so it has no vendor to look up.
const re_client kPad{"06-11-22-33-44-55", "192.168.1.30", "pad", "band2_4", "RE-ONE"};
const re_client kNameless{"00-00-0C-0A-0B-0C", "192.168.1.40", "", "band5", "RE-ONE"};

// The zeroed address leaves sin_port at 0, which asks the kernel for any free port; getsockname()
// then tells which one it was. Returns 0 when either call fails.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

namespace
{
// A completed connect is the sign that the broker listens; it is closed at once without a word of
// MQTT.
bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

} // namespace

bool mqtt_broker::start(const std::string &extra, int port)
{
    // An explicit port wins, then the one used last, then a free one. A plain start() after stop()
    // therefore comes back on the same port, and the companion's settings still fit.
    port_ = port ? port : (port_ ? port_ : free_loopback_port());
    std::string conf = root_.path("/" + name_ + ".conf");
    // extra may bring a listener of its own, as the TLS tests do; a second one on the same port
    // would clash.
    std::string text = extra.find("listener ") == std::string::npos
                           ? "listener " + std::to_string(port_) + " 127.0.0.1\n"
                           : "";
    // Run as root by the tests, it would otherwise turn into a user that cannot read the root.
    text += "user root\n";
    // With a listener configured, mosquitto 2 refuses anonymous clients unless told otherwise.
    if (extra.find("allow_anonymous") == std::string::npos)
        text += "allow_anonymous true\n";
    text += extra;
    root_.write("/" + name_ + ".conf", text);
    proc_ = spawn({"mosquitto", "-c", conf}, {}, root_.path("/" + name_ + ".log"),
                  root_.path("/" + name_ + ".log"));
    return wait_until([&] { return port_open(port_); });
}

// A subscriber cannot tell when the retained messages are over, so -W 1 ends it after a second;
// each poll with this costs about that long. The exit code is not looked at: a refused login and
// an empty broker both give an empty string. extra carries TLS or login options.
std::string mqtt_broker::retained(const std::string &filter,
                                  const std::vector<std::string> &extra) const
{
    std::vector<std::string> argv{"mosquitto_sub",       "-h", "127.0.0.1", "-p",
                                  std::to_string(port_), "-v", "-t",        filter,
                                  "--retained-only",     "-W", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, {}, 10000).out;
}

child mqtt_broker::subscribe(const std::string &filter, const std::string &out_file) const
{
    return spawn(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-v", "-t", filter}, {},
        root_.path(out_file), root_.path(out_file + ".err"));
}

mqtt_env::mqtt_env()
{
    root.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n");
    root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    root.files().make_dirs("/proc/dhcp_hook");
    root.write("/usr/share/lanroster/oui.txt", "00-00-0C   (hex)\t\tCisco Systems, Inc\n");
    // Prints the fixed node id, which the tests expect in the status topic. It must be executable
    // and is found through the PATH that env() builds.
    root.files().write("/test-bin/unitinfo", std::string("#!/bin/sh\necho ") + kNodeId + "\n",
                       0755);
    settings({"option enabled '0'"});
    set_clients({});
}

// Puts /test-bin in front of the root's PATH, so its commands win over others of the same name.
std::vector<env_var> mqtt_env::env() const
{
    std::vector<env_var> e = root.env();
    for (env_var &v : e)
        if (v.name == "PATH")
            v.value = root.path("/test-bin") + ":" + v.value;
    return e;
}

// Written beside the list and renamed over it: a cycle that reads meanwhile sees the old list or
// the new one, never half of one.
void mqtt_env::set_clients(const std::vector<re_client> &clients)
{
    const std::string list = "/tmp/lanroster/re_client_list";
    root.write(list + ".new", re_client_list_json(clients));
    std::rename(root.path(list + ".new").c_str(), root.path(list).c_str());
}

void mqtt_env::start_daemon()
{
    daemon = spawn({bin("src/lanroster"), "-d"}, env(), root.path("/daemon.out"),
                   root.path("/daemon.err"));
    root.wait_for_object("lanroster.clients");
}

bool mqtt_env::cycle()
{
    return root.run_cycle();
}

// Replaces the whole file, so options from an earlier call do not linger; a test must pass every
// mqtt option it wants each time.
void mqtt_env::settings(const std::vector<std::string> &mqtt_lines)
{
    std::string text = "config history 'history'\n\toption path '/tmp/roster/history.json'\n"
                       "\toption interval '1'\n\nconfig mqtt 'mqtt'\n";
    for (const std::string &l : mqtt_lines)
        text += "\t" + l + "\n";
    root.write("/etc/config/lanroster", text);
}

// Returns without waiting for the companion to be ready, so callers poll the console or the
// broker.
void mqtt_env::start_companion()
{
    companion = spawn({bin("src/lanroster_mqtt"), "-d"}, env(), root.path("/mqtt.out"),
                      root.path("/mqtt.err"));
}

// Needs a companion that has been started, since the signal goes to its pid.
void mqtt_env::reload_companion()
{
    kill(companion.pid(), SIGHUP);
}

std::string mqtt_env::companion_lines() const
{
    std::string out;
    std::istringstream in(root.console());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("lanroster_mqtt: ", 0) == 0)
            out += line + "\n";
    return out;
}

// Matches the ERR prefix only; warnings about a lost broker do not count.
size_t mqtt_env::companion_errors() const
{
    return count_of(companion_lines(), "lanroster_mqtt: ERR: ");
}

} // namespace lrtest
