#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "blob/blobmsg.h"
#include "core/debug_options.h"
#include "core/dev_id.h"
#include "core/work_mode.h"
#include "log/log.h"
#include "loop/loop.h"
#include "mqtt/lanroster_mqtt.h"
#include "mqtt/mqtt_bus.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_topics.h"

namespace
{
// A client that has left may have left the list too; the list tells, a moment later.
constexpr int kLeaveRecheckMs = 1000;
// How often the roster's history is looked at for forgotten clients (a stat, unless it changed).
constexpr int kForgottenCheckMs = 5000;

struct program_state {
    bool running = false; // connected or connecting with `cfg`
    mqtt_config cfg{};
    std::string node_id;
    unique_fd hup_read, hup_write;
    loop_fd hup{};
    loop_timeout recheck{};
    loop_timeout forgotten{};
};
program_state g_prog;

void usage()
{
    fputs("lanroster_mqtt : \n", stderr);
    fputs("\t publish the client roster and its events to an MQTT broker\n", stderr);
    fputs("\t-d\t\tOpen debug\n", stderr);
    fputs("\t-h\t\tHelp\n", stderr);
}

void on_hup_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_prog.hup_write.get(), &byte, 1);
    errno = saved;
}

enum { EV_ACTION, EV_COUNT };
const blobmsg_policy action_policy[EV_COUNT] = {{"action", BLOBMSG_TYPE_STRING}};

// Every entry from the event loop stops what it throws (out of memory building a text) there.
template <typename F> void guarded(const char *where, F &&f)
{
    try {
        f();
    } catch (...) {
        log_caught_exception(where);
    }
}

void on_list_begin()
{
    guarded("mqtt list", [] { mqtt_publish_list_begin(); });
}
void on_list_client(const blob_attr *client)
{
    guarded("mqtt list", [client] { mqtt_publish_list_client(client); });
}
void on_list_done(bool ok)
{
    guarded("mqtt list", [ok] { mqtt_publish_list_done(ok); });
}

void on_bus_event(const blob_attr *msg)
{
    guarded("mqtt event", [msg] { mqtt_publish_event(msg); });
    blob_attr *tb[EV_COUNT] = {};
    if (blobmsg_parse_attr(action_policy, EV_COUNT, tb, msg) == 0 && tb[EV_ACTION] &&
        strcmp(blobmsg_get_string(tb[EV_ACTION]), "leave") == 0 && !g_prog.recheck.pending)
        loop_timeout_set(&g_prog.recheck, kLeaveRecheckMs);
}

void on_recheck(loop_timeout *)
{
    mqtt_bus_request_list();
}

void on_forgotten_check(loop_timeout *t)
{
    loop_timeout_set(t, kForgottenCheckMs);
    guarded("mqtt history", [] { mqtt_publish_check_forgotten(); });
}

void on_broker_connected()
{
    // The broker may have started empty: everything known goes out again at once, and the list
    // brings what changed meanwhile.
    mqtt_publish_all();
    mqtt_bus_request_list();
}

void stop_all()
{
    loop_timeout_cancel(&g_prog.recheck);
    loop_timeout_cancel(&g_prog.forgotten);
    mqtt_link_stop();
    mqtt_bus_stop();
    g_prog.running = false;
}

bool topics_move(const mqtt_config &was, const mqtt_config &now)
{
    return strcmp(was.topic_prefix, now.topic_prefix) != 0 ||
           strcmp(was.discovery_prefix, now.discovery_prefix) != 0 ||
           strcmp(was.host, now.host) != 0 || was.port != now.port;
}

std::string node_id()
{
    char id[kDevIdLen] = {};
    if (read_unitinfo_dev_id(id) && id[0])
        return id;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        return host;
    return "node";
}

void apply_settings()
{
    mqtt_config cfg;
    char err[256] = {};
    if (mqtt_config_read(cfg, err, sizeof err) < 0) {
        stop_all();
        log_err("%s; waiting for a reload\n", err);
        return;
    }
    if (!cfg.enabled) {
        stop_all();
        log_note("mqtt: disabled (lanroster.mqtt.enabled is not 1)\n");
        return;
    }
    if (get_sysmode() == 0) {
        stop_all();
        log_note("mqtt: this node is a range extender; the main AP publishes the roster\n");
        return;
    }
    // Unchanged settings keep a working connection; one that was refused or is down is tried
    // anew (the password or a certificate file may have been fixed in place).
    if (g_prog.running && mqtt_link_connected() &&
        !mqtt_config_connection_differs(cfg, g_prog.cfg)) {
        g_prog.cfg = cfg;
        mqtt_publish_reevaluate(cfg);
        return;
    }
    char password[kMqttPasswordMax + 1] = {};
    if (cfg.password_file[0] && mqtt_password_read(cfg, password, err, sizeof err) < 0) {
        stop_all();
        log_err("%s; waiting for a reload\n", err);
        return;
    }
    // Topics under a prefix or on a broker no longer in use would stay there for good.
    if (g_prog.running && topics_move(g_prog.cfg, cfg))
        mqtt_publish_withdraw_all();
    mqtt_link_stop();
    g_prog.node_id = node_id();
    // The settings are kept as read, so the next reload compares like with like.
    mqtt_config link_cfg = cfg;
    if (!link_cfg.client_id[0])
        copy_text_bounded(link_cfg.client_id,
                          ("lanroster_" + mqtt_topic_level(g_prog.node_id.c_str())).c_str());
    const std::string status = mqtt_status_topic(cfg, g_prog.node_id.c_str());
    mqtt_publish_setup(cfg, g_prog.node_id.c_str());
    int rc = mqtt_link_start(link_cfg, status.c_str(), password, on_broker_connected);
    memset(password, 0, sizeof password);
    if (rc < 0) {
        stop_all();
        return;
    }
    g_prog.cfg = cfg;
    g_prog.running = true;
    loop_timeout_set(&g_prog.forgotten, kForgottenCheckMs);
    if (!mqtt_bus_connected()) {
        mqtt_bus_callbacks cb{on_list_begin, on_list_client, on_list_done, on_bus_event};
        mqtt_bus_start(cb);
    }
}

void on_hup(loop_fd *u, unsigned)
{
    char buf[64];
    while (read(u->fd, buf, sizeof buf) > 0) {
    }
    log_info("mqtt: reloading the settings\n");
    guarded("mqtt reload", apply_settings);
}

bool watch_hup()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_prog.hup_read.reset(fds[0]);
    g_prog.hup_write.reset(fds[1]);
    g_prog.hup = loop_fd{};
    g_prog.hup.fd = g_prog.hup_read.get();
    g_prog.hup.cb = on_hup;
    if (loop_fd_add(&g_prog.hup, LOOP_READ) != 0)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = on_hup_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGHUP, &sa, nullptr) == 0;
}
} // namespace

int mqtt_parse_options(int argc, char **argv)
{
    return parse_debug_options(argc, argv, usage);
}

int lanroster_mqtt_main(int argc, char **argv)
{
    log_start("lanroster_mqtt");
    int status = mqtt_parse_options(argc, argv);
    if (status >= 0)
        return status;
    log_info("start\n");
    // A broker that goes away mid-write must not end the program.
    signal(SIGPIPE, SIG_IGN);
    if (loop_init() < 0)
        return 1;
    if (!watch_hup()) {
        log_err("mqtt: cannot watch for reloads: %s\n", strerror(errno));
        loop_done();
        return 1;
    }
    g_prog.recheck = loop_timeout{};
    g_prog.recheck.cb = on_recheck;
    g_prog.forgotten = loop_timeout{};
    g_prog.forgotten.cb = on_forgotten_check;
    try {
        apply_settings();
        loop_run();
    } catch (...) {
        log_caught_exception("lanroster_mqtt");
    }
    stop_all();
    signal(SIGHUP, SIG_DFL);
    loop_fd_delete(&g_prog.hup);
    loop_done();
    log_dbg("main", "lanroster_mqtt has been finished\n");
    return 0;
}
