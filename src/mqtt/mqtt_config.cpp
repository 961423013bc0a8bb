#include "mqtt/mqtt_config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "core/uci_loaded.h"
#include "paths/paths.h"
#include "uci/uci.h"

namespace
{
// How much of a refused value goes into the error line.
constexpr int kShownMax = 64;

int fail(char *err, size_t err_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int fail(char *err, size_t err_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
    return -1;
}

// One option of the section as it stands in the file; null when it is not set.  A list where a
// single value is expected counts as a bad value.
const uci_option *option_of(uci_section *s, const char *name)
{
    for (const auto &o : s->options)
        if (o->name == name)
            return o.get();
    return nullptr;
}

// A value that can go into a fixed field and reach the broker or the file system unchanged.
bool plain_text(const std::string &v)
{
    return v.size() <= kMqttTextMax && v.find('\0') == std::string::npos &&
           utf8_valid(reinterpret_cast<const unsigned char *>(v.data()), v.size());
}

struct reader {
    uci_section *s;
    char *err;
    size_t err_size;

    // 1 when set (value in *out), 0 when absent, -1 when unusable (err filled).
    int text(const char *name, const std::string **out) const
    {
        const uci_option *o = option_of(s, name);
        if (!o)
            return 0;
        if (o->type != UCI_TYPE_STRING)
            return fail(err, err_size, "mqtt: option %s must be a single value, not a list", name);
        if (!plain_text(o->value))
            return fail(err, err_size,
                        "mqtt: option %s must be text of at most %zu bytes without NUL", name,
                        kMqttTextMax);
        *out = &o->value;
        return 1;
    }
    int copy(const char *name, char (&field)[kMqttTextMax + 1]) const
    {
        const std::string *v = nullptr;
        int r = text(name, &v);
        if (r > 0)
            copy_text_bounded(field, v->c_str());
        return r;
    }
    int integer(const char *name, long long lo, long long hi, int *out) const
    {
        const std::string *v = nullptr;
        int r = text(name, &v);
        if (r <= 0)
            return r;
        long long n = 0;
        if (!token_to_integer(v->c_str(), &n) || n < lo || n > hi)
            return fail(err, err_size, "mqtt: option %s '%.*s' is not a number from %lld to %lld",
                        name, kShownMax, v->c_str(), lo, hi);
        *out = static_cast<int>(n);
        return 1;
    }
    int boolean(const char *name, uint8_t *out) const
    {
        const std::string *v = nullptr;
        int r = text(name, &v);
        if (r <= 0)
            return r;
        for (const char *yes : {"1", "on", "true", "yes", "enabled"})
            if (*v == yes) {
                *out = 1;
                return 1;
            }
        for (const char *no : {"0", "off", "false", "no", "disabled"})
            if (*v == no) {
                *out = 0;
                return 1;
            }
        return fail(err, err_size, "mqtt: option %s '%.*s' is not 0 or 1", name, kShownMax,
                    v->c_str());
    }
    // An absolute path whose file this process can read.
    int readable_file(const char *name, char (&field)[kMqttTextMax + 1]) const
    {
        int r = copy(name, field);
        if (r <= 0)
            return r;
        if (field[0] != '/')
            return fail(err, err_size, "mqtt: option %s '%.*s' is not an absolute path", name,
                        kShownMax, field);
        if (access(path_of(field).c_str(), R_OK) != 0)
            return fail(err, err_size, "mqtt: %s '%.*s' cannot be read: %s", name, kShownMax, field,
                        strerror(errno));
        return 1;
    }
};

int read_track(const reader &rd, mqtt_config &cfg)
{
    const uci_option *o = option_of(rd.s, "track");
    if (!o)
        return 0;
    std::vector<std::string> words;
    if (o->type == UCI_TYPE_LIST) {
        words = o->items;
    } else {
        // One value may also list MACs separated by blanks.
        const std::string &v = o->value;
        for (size_t at = 0; at < v.size();) {
            size_t end = v.find_first_of(" \t", at);
            if (end == std::string::npos)
                end = v.size();
            if (end > at)
                words.push_back(v.substr(at, end - at));
            at = end + 1;
        }
    }
    if (words.size() == 1 && (words[0] == "all" || words[0] == "named")) {
        cfg.track = words[0] == "all" ? MQTT_TRACK_ALL : MQTT_TRACK_NAMED;
        return 1;
    }
    if (words.empty())
        return fail(rd.err, rd.err_size, "mqtt: option track is empty");
    if (words.size() > static_cast<size_t>(kMqttTrackMax))
        return fail(rd.err, rd.err_size, "mqtt: option track names more than %d MACs",
                    kMqttTrackMax);
    cfg.track = MQTT_TRACK_LIST;
    cfg.track_count = 0;
    for (const std::string &w : words) {
        if (w.size() != 17 || w.find('\0') != std::string::npos ||
            !mac_pairs_strict(w.c_str(), 6, cfg.track_macs[cfg.track_count]))
            return fail(rd.err, rd.err_size,
                        "mqtt: option track '%.*s' is not all, named or a list of MACs", kShownMax,
                        w.c_str());
        ++cfg.track_count;
    }
    return 1;
}

int read_prefix(const reader &rd, const char *name, char (&field)[kMqttTextMax + 1])
{
    const uci_option *o = option_of(rd.s, name);
    if (o && o->type == UCI_TYPE_STRING && !mqtt_topic_prefix_ok(o->value.data(), o->value.size()))
        return fail(rd.err, rd.err_size,
                    "mqtt: option %s must be a topic without '+', '#', NUL or a '/' at either end",
                    name);
    return rd.copy(name, field);
}

int read_section(uci_section *s, mqtt_config &cfg, char *err, size_t err_size)
{
    const reader rd{s, err, err_size};
    if (rd.boolean("enabled", &cfg.enabled) < 0)
        return -1;
    int port = 0;
    if (rd.copy("host", cfg.host) < 0 || rd.integer("port", 1, 65535, &port) < 0 ||
        rd.copy("client_id", cfg.client_id) < 0 || rd.copy("username", cfg.username) < 0 ||
        rd.copy("password_file", cfg.password_file) < 0 || rd.boolean("tls", &cfg.tls) < 0 ||
        rd.integer("keepalive", 5, 65535, &cfg.keepalive) < 0 ||
        rd.integer("qos", 0, 2, &cfg.qos) < 0 ||
        read_prefix(rd, "topic_prefix", cfg.topic_prefix) < 0 ||
        rd.boolean("discovery", &cfg.discovery) < 0 ||
        read_prefix(rd, "discovery_prefix", cfg.discovery_prefix) < 0 || read_track(rd, cfg) < 0)
        return -1;
    cfg.port = port ? port : (cfg.tls ? 8883 : 1883);
    // A disabled section is not checked further: it may be half written on purpose.
    if (!cfg.enabled)
        return 0;
    if (!cfg.host[0])
        return fail(err, err_size, "mqtt: option host is missing");
    if (cfg.password_file[0]) {
        if (!cfg.username[0])
            return fail(err, err_size, "mqtt: password_file is set but username is missing");
        char password[kMqttPasswordMax + 1];
        int r = mqtt_password_read(cfg, password, err, err_size);
        memset(password, 0, sizeof password);
        if (r < 0)
            return -1;
    }
    if (cfg.tls) {
        if (rd.readable_file("cafile", cfg.cafile) <= 0)
            return cfg.cafile[0] ? -1
                                 : fail(err, err_size, "mqtt: tls is on but cafile is missing");
        int cert = rd.readable_file("certfile", cfg.certfile);
        int key = rd.readable_file("keyfile", cfg.keyfile);
        if (cert < 0 || key < 0)
            return -1;
        if ((cert > 0) != (key > 0))
            return fail(err, err_size, "mqtt: certfile and keyfile go together");
    } else {
        for (const char *name : {"cafile", "certfile", "keyfile"})
            if (option_of(s, name))
                return fail(err, err_size, "mqtt: option %s needs tls on", name);
    }
    return 0;
}
} // namespace

void mqtt_config_defaults(mqtt_config &cfg)
{
    memset(&cfg, 0, sizeof cfg);
    cfg.port = 1883;
    cfg.keepalive = 60;
    cfg.qos = 1;
    copy_text_bounded(cfg.topic_prefix, "lanroster");
    cfg.discovery = 1;
    copy_text_bounded(cfg.discovery_prefix, "homeassistant");
    cfg.track = MQTT_TRACK_NAMED;
}

bool mqtt_topic_prefix_ok(const char *text, size_t len)
{
    if (len == 0 || len > kMqttTextMax || text[0] == '/' || text[len - 1] == '/')
        return false;
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '+' || text[i] == '#' || text[i] == '\0')
            return false;
    return utf8_valid(reinterpret_cast<const unsigned char *>(text), len);
}

int mqtt_config_read(mqtt_config &cfg, char *err, size_t err_size)
{
    mqtt_config_defaults(cfg);
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return fail(err, err_size, "mqtt: no memory for the settings");
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "lanroster", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        // A missing package is the default (disabled); a damaged one is a mistake to report.
        if (access(path_of("/etc/config/lanroster").c_str(), F_OK) != 0)
            return 0;
        return fail(err, err_size, "mqtt: the lanroster settings cannot be read");
    }
    uci_section *s = uci_lookup_section(ctx.get(), loaded.pkg, "mqtt");
    if (!s)
        return 0;
    if (s->type != "mqtt")
        return fail(err, err_size, "mqtt: section mqtt is of type %.*s, not mqtt", kShownMax,
                    s->type.c_str());
    return read_section(s, cfg, err, err_size);
}

int mqtt_password_read(const mqtt_config &cfg, char (&out)[kMqttPasswordMax + 1], char *err,
                       size_t err_size)
{
    memset(out, 0, sizeof out);
    if (cfg.password_file[0] != '/')
        return fail(err, err_size, "mqtt: password_file '%.*s' is not an absolute path", kShownMax,
                    cfg.password_file);
    unique_fd fd(open(path_of(cfg.password_file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st = {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return fail(err, err_size, "mqtt: password_file '%.*s' cannot be read: %s", kShownMax,
                    cfg.password_file, strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(err, err_size, "mqtt: password_file '%.*s' is not a regular file", kShownMax,
                    cfg.password_file);
    char buf[kMqttPasswordMax + 2] = {};
    ssize_t n;
    do
        n = read(fd.get(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(err, err_size, "mqtt: password_file '%.*s' cannot be read: %s", kShownMax,
                    cfg.password_file, strerror(errno));
    // The first line is the password; a file written by an editor ends it with a line end.
    size_t len = 0;
    while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r')
        ++len;
    int r = 0;
    if (len == 0)
        r = fail(err, err_size, "mqtt: password_file '%.*s' holds no password", kShownMax,
                 cfg.password_file);
    else if (len > kMqttPasswordMax)
        r = fail(err, err_size, "mqtt: password in '%.*s' is longer than %zu bytes", kShownMax,
                 cfg.password_file, kMqttPasswordMax);
    else if (memchr(buf, '\0', len))
        r = fail(err, err_size, "mqtt: password in '%.*s' holds a NUL byte", kShownMax,
                 cfg.password_file);
    else
        memcpy(out, buf, len);
    memset(buf, 0, sizeof buf);
    return r;
}

bool mqtt_config_connection_differs(const mqtt_config &a, const mqtt_config &b)
{
    mqtt_config x = a, y = b;
    for (mqtt_config *c : {&x, &y}) {
        c->discovery = 0;
        c->track = MQTT_TRACK_NAMED;
        c->track_count = 0;
        memset(c->track_macs, 0, sizeof c->track_macs);
    }
    // Both were filled field by field from zeroed records, so padding compares equal too.
    return memcmp(&x, &y, sizeof x) != 0;
}
