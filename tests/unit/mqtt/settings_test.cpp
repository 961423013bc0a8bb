// The mqtt settings where the integration runs cannot reach: the password file's first line,
// the topic prefixes, what needs a new connection, and a section that is absent or disabled.
#include <gtest/gtest.h>

#include <string>

#include "common/temp_root.h"
#include "mqtt/mqtt_config.h"

namespace
{
class Settings : public ::testing::Test
{
  protected:
    // Replaces the whole configuration file and empties err first, so the message printed by a
    // failing check belongs to this read. The cfg object is reused from call to call, which means
    // values of an earlier section must not show through in a later one.
    int read(const std::string &section)
    {
        root.write("/etc/config/lanroster", section);
        err[0] = '\0';
        return mqtt_config_read(cfg, err, sizeof err);
    }
    temp_root root;
    mqtt_config cfg{};
    char err[256] = {};
};

TEST_F(Settings, PasswordIsTheFirstLine)
{
    // The last member is the password on success and a part of the message on failure. A null
    // there means the whole file is the password, used for the longest one that is accepted. One
    // byte more is an error and not a silent cut. Both "\n" and "\r\n" end the line.
    struct Case {
        std::string file;
        int result;
        const char *password_or_error;
    } cases[] = {
        {"s3cret\n", 0, "s3cret"},
        {"s3cret\r\nsecond line\n", 0, "s3cret"},
        {"no line end", 0, "no line end"},
        {std::string(kMqttPasswordMax, 'p'), 0, nullptr},
        {std::string(kMqttPasswordMax + 1, 'p'), -1, "is longer than 255 bytes"},
        {"\n", -1, "holds no password"},
        {"", -1, "holds no password"},
        {std::string("a\0b\n", 4), -1, "holds a NUL byte"},
    };
    mqtt_config_defaults(cfg);
    snprintf(cfg.password_file, sizeof cfg.password_file, "/etc/mqtt/pw");
    for (const Case &c : cases) {
        root.write("/etc/mqtt/pw", c.file, 0600);
        // One byte more than the longest password, for the terminator.
        char pw[kMqttPasswordMax + 1];
        err[0] = '\0';
        ASSERT_EQ(mqtt_password_read(cfg, pw, err, sizeof err), c.result) << c.file.size();
        if (c.result == 0) {
            EXPECT_EQ(std::string(pw), c.password_or_error ? c.password_or_error : c.file);
        } else {
            EXPECT_NE(std::string(err).find(c.password_or_error), std::string::npos) << err;
            // After a failure the buffer must be an empty string, so no part of a refused password
            // stays in it.
            EXPECT_EQ(pw[0], '\0');
        }
        // The error names the file, never what it holds.
        if (c.file.size() > 2) {
            EXPECT_EQ(std::string(err).find(c.file.substr(0, 3)), std::string::npos) << err;
        }
    }
}

TEST_F(Settings, TopicPrefixes)
{
    struct Case {
        std::string prefix;
        bool ok;
    } cases[] = {
        {"lanroster", true},   {"home/lan", true},
        {"caf\xc3\xa9", true}, {"", false},
        {"a/#", false},        {"#", false},
        {"a+b", false},        {"/lead", false},
        {"trail/", false},     {std::string("a\0b", 3), false},
        {"bad\xc3", false},    {std::string(kMqttTextMax + 1, 'x'), false},
    };
    // The length is passed along so that the zero byte in "a\0b" is seen and refused instead of
    // ending the prefix early. Wildcards, a slash at either end, invalid UTF-8 and an overlong
    // text are refused as well, while a slash in the middle and letters outside ASCII are fine.
    for (const Case &c : cases)
        EXPECT_EQ(mqtt_topic_prefix_ok(c.prefix.data(), c.prefix.size()), c.ok) << c.prefix;
}

TEST_F(Settings, AbsentOrDisabledSectionsAreTheDefaults)
{
    // This has to come before the first read(), which creates the configuration file.
    EXPECT_EQ(mqtt_config_read(cfg, err, sizeof err), 0) << "no package at all";
    EXPECT_EQ(cfg.enabled, 0);
    EXPECT_EQ(read("config history 'history'\n\toption interval '10'\n"), 0);
    EXPECT_EQ(cfg.enabled, 0);
    // Disabled: a half-written section is no error, but a bad value still is.
    EXPECT_EQ(read("config mqtt 'mqtt'\n\toption enabled '0'\n"), 0) << err;
    EXPECT_EQ(read("config mqtt 'mqtt'\n\toption enabled '0'\n\toption port '0'\n"), -1);
    // The section has the right name but the wrong type. That is an error and not the same as an
    // absent section, and the message gives the type it found.
    EXPECT_EQ(read("config other 'mqtt'\n\toption enabled '1'\n"), -1);
    EXPECT_NE(std::string(err).find("type other"), std::string::npos) << err;
    // The defaults of a usable section; tls moves the default port.
    ASSERT_EQ(read("config mqtt 'mqtt'\n\toption enabled '1'\n\toption host 'b'\n"), 0) << err;
    EXPECT_EQ(cfg.port, 1883);
    EXPECT_EQ(cfg.qos, 1);
    EXPECT_EQ(cfg.keepalive, 60);
    EXPECT_EQ(cfg.discovery, 1);
    EXPECT_EQ(cfg.track, MQTT_TRACK_NAMED);
    EXPECT_STREQ(cfg.topic_prefix, "lanroster");
    EXPECT_STREQ(cfg.discovery_prefix, "homeassistant");
    root.write("/etc/mqtt/ca.pem", "ca\n");
    ASSERT_EQ(read("config mqtt 'mqtt'\n\toption enabled '1'\n\toption host 'b'\n"
                   "\toption tls '1'\n\toption cafile '/etc/mqtt/ca.pem'\n"),
              0)
        << err;
    // The section sets no port, so 8883 follows from tls alone, against 1883 above.
    EXPECT_EQ(cfg.port, 8883);
}

TEST_F(Settings, WhatNeedsANewConnection)
{
    mqtt_config a;
    mqtt_config_defaults(a);
    mqtt_config b = a;
    EXPECT_FALSE(mqtt_config_connection_differs(a, b));
    // The track mode and discovery change only what is published, so a running connection can be
    // kept.
    b.track = MQTT_TRACK_ALL;
    b.discovery = 0;
    EXPECT_FALSE(mqtt_config_connection_differs(a, b)) << "published in place";
    b.qos = 0;
    EXPECT_TRUE(mqtt_config_connection_differs(a, b));
    // Goes back to equal settings, so that the prefix is the only difference and the result cannot
    // come from the qos changed above.
    b = a;
    snprintf(b.topic_prefix, sizeof b.topic_prefix, "other");
    EXPECT_TRUE(mqtt_config_connection_differs(a, b));
}
} // namespace
