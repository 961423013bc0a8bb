// The "mqtt" section of the "lanroster" settings: read, checked whole, and the broker password
// taken from its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Longest text a setting may hold (host names, client ids, paths, topic prefixes).
constexpr size_t kMqttTextMax = 127;
// MACs a "track" list may name.
constexpr int kMqttTrackMax = 64;
// Longest password taken from password_file.
constexpr size_t kMqttPasswordMax = 255;

enum mqtt_track_mode : uint8_t { MQTT_TRACK_NAMED, MQTT_TRACK_ALL, MQTT_TRACK_LIST };

struct mqtt_config {
    uint8_t enabled;
    char host[kMqttTextMax + 1];
    int port;
    char client_id[kMqttTextMax + 1]; // "" lets the program derive one from the node id
    char username[kMqttTextMax + 1];
    char password_file[kMqttTextMax + 1];
    uint8_t tls;
    char cafile[kMqttTextMax + 1];
    char certfile[kMqttTextMax + 1];
    char keyfile[kMqttTextMax + 1];
    int keepalive;
    int qos;
    char topic_prefix[kMqttTextMax + 1];
    uint8_t discovery;
    char discovery_prefix[kMqttTextMax + 1];
    mqtt_track_mode track;
    int track_count;
    uint8_t track_macs[kMqttTrackMax][6];
};
static_assert(std::is_trivially_copyable_v<mqtt_config>);

// The defaults: disabled, port 1883 (8883 with tls), keepalive 60, qos 1, prefixes "lanroster"
// and "homeassistant", discovery on, track "named".
void mqtt_config_defaults(mqtt_config &cfg);

// Reads and checks the section.  0 with cfg filled; -1 with one line in err (no line end) that
// names the first bad or missing setting, cfg then undefined.  A package or section that does
// not exist reads as the defaults (disabled).
int mqtt_config_read(mqtt_config &cfg, char *err, size_t err_size);

// A topic prefix the broker takes as a plain topic level: not empty, no '+', '#' or NUL, no '/'
// at either end, at most kMqttTextMax bytes of valid UTF-8.
bool mqtt_topic_prefix_ok(const char *text, size_t len);

// Reads the password from cfg.password_file (under the path root): the file's first line
// without its line end.  0 with out filled; -1 with one line in err.  The password itself never
// reaches err.
int mqtt_password_read(const mqtt_config &cfg, char (&out)[kMqttPasswordMax + 1], char *err,
                       size_t err_size);

// Whether two settings need a new broker connection (anything but which clients and whether
// discovery is on).
bool mqtt_config_connection_differs(const mqtt_config &a, const mqtt_config &b);
