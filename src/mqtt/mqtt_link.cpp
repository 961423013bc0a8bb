#include "mqtt/mqtt_link.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mosquitto.h>
#include <poll.h>
#include <string>

#include "log/log.h"
#include "loop/loop.h"
#include "paths/paths.h"

namespace
{
const char kTag[] = "mqtt_link";
// How often the client library gets its turn for keep-alive pings and time-outs.
constexpr int kMiscIntervalMs = 1000;
// How long a connection may wait for the broker's answer.
constexpr int kConnectTimeoutMs = 15000;
// How long a stop waits for what is still queued (withdrawals, "offline") to leave.
constexpr int kFlushMs = 2000;

struct mosq_deleter {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};

struct link_state {
    std::unique_ptr<mosquitto, mosq_deleter> mosq;
    mqtt_config cfg;
    std::string status_topic;
    mqtt_link_connected_cb on_connected = nullptr;
    mqtt_link_state state = MQTT_LINK_IDLE;
    loop_fd sock{};
    loop_timeout misc{};
    loop_timeout retry{};
    int backoff_ms = kMqttBackoffFirstMs;
    // Whether this outage has been logged, so that it is one line and not one per attempt.
    bool outage_logged = false;
    // The client library's last error text (OpenSSL's reason for a failed handshake).
    std::string last_lib_error;
    int64_t attempt_ms = 0;
};

link_state g_link;

void watch_socket();

// One line an outage: the reasons of the attempts that follow (refused, then timed out, ...)
// add nothing the user can act on.
void log_failure_once(const std::string &what)
{
    if (g_link.outage_logged) {
        log_dbg(kTag, "%s\n", what.c_str());
        return;
    }
    g_link.outage_logged = true;
    log_warn("%s\n", what.c_str());
}

std::string where()
{
    return std::string(g_link.cfg.host) + ":" + std::to_string(g_link.cfg.port);
}

void unwatch_socket()
{
    loop_fd_delete(&g_link.sock);
    g_link.sock.fd = -1;
}

void schedule_retry()
{
    g_link.state = MQTT_LINK_WAITING;
    loop_timeout_set(&g_link.retry, g_link.backoff_ms);
    g_link.backoff_ms = std::min(g_link.backoff_ms * 2, kMqttBackoffMaxMs);
}

// A login or a certificate that the broker or we refused will not pass on the next attempt
// either: say so once and wait for new settings.
void refuse(const std::string &why)
{
    g_link.state = MQTT_LINK_REFUSED;
    loop_timeout_cancel(&g_link.retry);
    if (g_link.mosq)
        mosquitto_disconnect(g_link.mosq.get());
    log_err("%s; waiting for a reload\n", why.c_str());
}

bool certificate_failure(const std::string &text)
{
    return text.find("certificate") != std::string::npos ||
           text.find("hostname") != std::string::npos;
}

void on_log(mosquitto *, void *, int, const char *text)
{
    // The library tells why a handshake failed only here (at no fixed level).
    if (text && strncmp(text, "OpenSSL Error", 13) == 0)
        g_link.last_lib_error = text;
    log_dbg(kTag, "%s\n", text ? text : "");
}

void on_connect_checked(int rc)
{
    if (rc != 0) {
        std::string why =
            "mqtt: broker " + where() + " refused the connection: " + mosquitto_connack_string(rc);
        // 3: the broker is there but not serving yet; the others are our settings.
        if (rc == 3) {
            log_failure_once(why);
            return;
        }
        refuse(why);
        return;
    }
    g_link.state = MQTT_LINK_CONNECTED;
    g_link.backoff_ms = kMqttBackoffFirstMs;
    g_link.outage_logged = false;
    log_note("mqtt: connected to %s\n", where().c_str());
    mqtt_link_publish(g_link.status_topic.c_str(), "online", 6, true);
    if (g_link.on_connected)
        g_link.on_connected();
    watch_socket();
}

void on_disconnect_checked(int rc)
{
    unwatch_socket();
    const bool was_connected = g_link.state == MQTT_LINK_CONNECTED;
    if (g_link.state == MQTT_LINK_REFUSED || g_link.state == MQTT_LINK_IDLE)
        return;
    if (!was_connected && certificate_failure(g_link.last_lib_error)) {
        refuse("mqtt: TLS with " + where() + " failed: " + g_link.last_lib_error);
        return;
    }
    std::string why = !was_connected && !g_link.last_lib_error.empty()
                          ? g_link.last_lib_error
                          : std::string(mosquitto_strerror(rc));
    log_failure_once("mqtt: lost the broker at " + where() + ": " + why + "; reconnecting");
    schedule_retry();
}

// The client library is C: nothing may unwind through it.
void on_connect(mosquitto *, void *, int rc)
{
    try {
        on_connect_checked(rc);
    } catch (...) {
        log_caught_exception("mqtt on_connect");
    }
}

void on_disconnect(mosquitto *, void *, int rc)
{
    try {
        on_disconnect_checked(rc);
    } catch (...) {
        log_caught_exception("mqtt on_disconnect");
    }
}

void on_socket(loop_fd *, unsigned events)
{
    mosquitto *m = g_link.mosq.get();
    if (!m)
        return;
    int rc = MOSQ_ERR_SUCCESS;
    if (events & LOOP_READ)
        rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && (events & LOOP_WRITE) && g_link.sock.fd >= 0)
        rc = mosquitto_loop_write(m, 1);
    // A failure has already closed the socket and told on_disconnect.
    if (rc == MOSQ_ERR_SUCCESS)
        watch_socket();
}

void on_misc(loop_timeout *t)
{
    loop_timeout_set(t, kMiscIntervalMs);
    mosquitto *m = g_link.mosq.get();
    if (!m)
        return;
    const bool active = g_link.state == MQTT_LINK_CONNECTING || g_link.state == MQTT_LINK_CONNECTED;
    if (active && mosquitto_socket(m) < 0) {
        // Closed without a word from the library: the same as a lost connection.
        on_disconnect(m, nullptr, MOSQ_ERR_CONN_LOST);
        return;
    }
    // A broker that takes the connection and never answers it is as good as none.
    if (g_link.state == MQTT_LINK_CONNECTING &&
        loop_now_ms() - g_link.attempt_ms > kConnectTimeoutMs) {
        g_link.state = MQTT_LINK_IDLE; // the close below tells nobody
        mosquitto_disconnect(m);
        unwatch_socket();
        g_link.state = MQTT_LINK_CONNECTING;
        on_disconnect(m, nullptr, MOSQ_ERR_TIMEOUT);
        return;
    }
    if (g_link.sock.fd >= 0) {
        mosquitto_loop_misc(m);
        watch_socket();
    }
}

// Reads always, writes while the library has something queued.
void watch_socket()
{
    mosquitto *m = g_link.mosq.get();
    int fd = m ? mosquitto_socket(m) : -1;
    if (fd < 0) {
        unwatch_socket();
        return;
    }
    if (g_link.sock.registered && g_link.sock.fd != fd)
        unwatch_socket();
    g_link.sock.fd = fd;
    g_link.sock.cb = on_socket;
    unsigned flags = LOOP_READ | (mosquitto_want_write(m) ? LOOP_WRITE : 0u);
    if (!g_link.sock.registered || g_link.sock.flags != flags)
        loop_fd_add(&g_link.sock, flags);
}

void attempt()
{
    mosquitto *m = g_link.mosq.get();
    g_link.last_lib_error.clear();
    g_link.state = MQTT_LINK_CONNECTING;
    g_link.attempt_ms = loop_now_ms();
    int rc = mosquitto_connect_async(m, g_link.cfg.host, g_link.cfg.port, g_link.cfg.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        if (rc == MOSQ_ERR_TLS && certificate_failure(g_link.last_lib_error)) {
            refuse("mqtt: TLS with " + where() + " failed: " + g_link.last_lib_error);
            return;
        }
        log_failure_once("mqtt: cannot reach the broker at " + where() + ": " + why + "; retrying");
        schedule_retry();
        return;
    }
    watch_socket();
}

void on_retry(loop_timeout *)
{
    attempt();
}

int setup_failed(const char *what, int rc)
{
    log_err("mqtt: %s: %s\n", what,
            rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    g_link.mosq.reset();
    g_link.state = MQTT_LINK_IDLE;
    return -1;
}
} // namespace

int mqtt_link_start(const mqtt_config &cfg, const char *status_topic, const char *password,
                    mqtt_link_connected_cb on_connected)
{
    mqtt_link_stop();
    static bool lib_ready = false;
    if (!lib_ready) {
        mosquitto_lib_init();
        lib_ready = true;
    }
    g_link.cfg = cfg;
    g_link.status_topic = status_topic;
    g_link.on_connected = on_connected;
    g_link.backoff_ms = kMqttBackoffFirstMs;
    g_link.outage_logged = false;
    g_link.mosq.reset(mosquitto_new(cfg.client_id, true, nullptr));
    if (!g_link.mosq)
        return setup_failed("cannot make a client", MOSQ_ERR_ERRNO);
    mosquitto *m = g_link.mosq.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_log_callback_set(m, on_log);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    int rc = mosquitto_will_set(m, status_topic, 7, "offline", cfg.qos, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return setup_failed("cannot set the last will", rc);
    if (cfg.username[0]) {
        rc = mosquitto_username_pw_set(m, cfg.username,
                                       password && password[0] ? password : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return setup_failed("cannot set the login", rc);
    }
    if (cfg.tls) {
        const std::string ca = path_of(cfg.cafile);
        const std::string cert = cfg.certfile[0] ? path_of(cfg.certfile) : "";
        const std::string key = cfg.keyfile[0] ? path_of(cfg.keyfile) : "";
        rc = mosquitto_tls_set(m, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                               key.empty() ? nullptr : key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return setup_failed("cannot use the TLS files", rc);
        // The server's certificate and its host name are checked on every connection.
        mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(m, false);
    } else if (cfg.password_file[0]) {
        log_warn("mqtt: the password goes to %s without TLS, readable on the network\n",
                 where().c_str());
    }
    g_link.sock = loop_fd{};
    g_link.misc = loop_timeout{};
    g_link.misc.cb = on_misc;
    g_link.retry = loop_timeout{};
    g_link.retry.cb = on_retry;
    loop_timeout_set(&g_link.misc, kMiscIntervalMs);
    attempt();
    return 0;
}

void mqtt_link_stop()
{
    loop_timeout_cancel(&g_link.misc);
    loop_timeout_cancel(&g_link.retry);
    mosquitto *m = g_link.mosq.get();
    if (m && g_link.state == MQTT_LINK_CONNECTED) {
        // A clean disconnect drops the last will: say "offline" ourselves, and give both
        // packets a moment to leave.
        mosquitto_publish(m, nullptr, g_link.status_topic.c_str(), 7, "offline", 0, true);
        g_link.state = MQTT_LINK_IDLE;
        mosquitto_disconnect(m);
        const int64_t until = loop_now_ms() + kFlushMs;
        while (mosquitto_want_write(m) && mosquitto_socket(m) >= 0 && loop_now_ms() < until) {
            pollfd p = {mosquitto_socket(m), POLLOUT, 0};
            if (poll(&p, 1, 100) < 0 && errno != EINTR)
                break;
            if (mosquitto_loop_write(m, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    g_link.state = MQTT_LINK_IDLE;
    unwatch_socket();
    g_link.mosq.reset();
}

mqtt_link_state mqtt_link_get_state()
{
    return g_link.state;
}

bool mqtt_link_connected()
{
    return g_link.state == MQTT_LINK_CONNECTED && g_link.mosq;
}

bool mqtt_link_publish(const char *topic, const void *payload, size_t len, bool retain, int qos)
{
    if (!mqtt_link_connected())
        return false;
    int rc = mosquitto_publish(g_link.mosq.get(), nullptr, topic, static_cast<int>(len), payload,
                               qos < 0 ? g_link.cfg.qos : qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_dbg(kTag, "publish %s: %s\n", topic, mosquitto_strerror(rc));
        return false;
    }
    watch_socket();
    return true;
}

bool mqtt_link_publish_text(const std::string &topic, const std::string &payload, bool retain,
                            int qos)
{
    return mqtt_link_publish(topic.c_str(), payload.data(), payload.size(), retain, qos);
}
