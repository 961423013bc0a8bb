// The two mesh readiness tests over the mesh platform's files.
#include <gtest/gtest.h>

#include <string>

#include "check/readiness.h"
#include "common/temp_root.h"
#include "log_capture.h"

namespace
{
const std::string kDbg = "lanroster: dbg: [check_dev_is_heatbeating] ";

TEST(Onboarding, FirstCharacterOneMeansOnboarding)
{
    temp_root root;
    {
        log_capture log;
        EXPECT_FALSE(check_dev_is_heatbeating());
        log.finish();
        EXPECT_EQ(log.out, kDbg + "Failed to open /tmp/onboarding\n");
    }
    struct Case {
        std::string text;
        bool want;
    } cases[] = {{"1", true},
                 {"10\n", true},
                 {"0", false},
                 {"", false},
                 {"\n1", false},
                 {std::string("\0"
                              "1",
                              2),
                  false},
                 {"2", false}};
    for (const Case &c : cases) {
        root.write("/tmp/onboarding", c.text);
        log_capture log;
        EXPECT_EQ(check_dev_is_heatbeating(), c.want) << c.text;
        log.finish();
        std::string first = c.text.empty() ? "" : c.text.substr(0, 1).c_str();
        EXPECT_EQ(log.out, kDbg + "onboarding result:" + first + "\n" +
                               (c.want ? kDbg + "heartbeat: stop to update client_list\n" : ""))
            << c.text;
        EXPECT_EQ(log.err, "");
    }
    // Something that opens but cannot be read counts as not onboarding.
    unlink(root.path("/tmp/onboarding").c_str());
    root.make_dirs("/tmp/onboarding");
    EXPECT_FALSE(check_dev_is_heatbeating());
}

std::string devices(int n, const char *last)
{
    std::string text = "{";
    for (int i = 0; i < n; ++i)
        text += "\"dev" + std::to_string(i) +
                "\":{\"role\":\"RE\",\"lanroster_ver\":1,\"mac\":" + "\"02:5A:00:00:00:01\"},";
    return text + last + "}";
}

TEST(MeshDevVersions, EveryBoundDeviceMustUnderstandReports)
{
    temp_root root;
    bound_mesh_dev_count = 7;
    EXPECT_TRUE(check_mesh_dev_versions()) << "no list: all ready";
    EXPECT_EQ(bound_mesh_dev_count, 0);

    const std::string deep = std::string(100, '[') + std::string(100, ']');
    struct Case {
        std::string text;
        bool want;
        int count;
    } cases[] = {
        {"{\"a\":{\"role\":\"UNBIND\"}}", true, 0},
        {"{\"a\":{\"role\":\"CAP\",\"lanroster_ver\":1},\"b\":{\"role\":\"RE\",\"lanroster_ver\":2}"
         "}",
         true, 2},
        {"{\"a\":{\"role\":\"RE\"}}", false, 1},
        {"{\"a\":{\"role\":\"RE\",\"lanroster_ver\":0},\"b\":{\"role\":\"RE\",\"lanroster_ver\":3}"
         "}",
         false, 2},
        {"{\"a\":{\"role\":\"RE\",\"lanroster_ver\":-1}}", false, 1},
        // A role that is a leading part of "UNBIND" (the empty one too) is not bound.
        {"{\"a\":{\"role\":\"\"},\"b\":{\"role\":\"UNB\",\"lanroster_ver\":0}}", true, 0},
        {"{\"a\":{\"role\":\"UNBINDX\"}}", false, 1},
        {"{\"a\":{\"role\":\"unbind\"}}", false, 1},
        // Devices without a role, and members that are no devices, are passed over.
        {"{\"a\":null,\"b\":{\"lanroster_ver\":0},\"c\":5,\"d\":[{\"role\":\"RE\"}],\"e\":\"RE\"}",
         true, 0},
        // Values of other types: a role that is no text names no unbound device; the version
        // is read as an integer.
        {"{\"a\":{\"role\":7,\"lanroster_ver\":\"2\"},\"b\":{\"role\":null,\"lanroster_ver\":true}"
         "}",
         true, 2},
        {"{\"a\":{\"role\":\"RE\",\"lanroster_ver\":\"x\"}}", false, 1},
        {"{\"a\":{\"role\":\"RE\",\"lanroster_ver\":[5]}}", false, 1},
        {"{\"a\":{\"role\":\"RE\",\"lanroster_ver\":1.7}}", true, 1},
        // Unreadable lists count as all ready, and nothing counted.
        {"[{\"role\":\"RE\"}]", true, 0},
        {"\"RE\"", true, 0},
        {"garbage", true, 0},
        {"", true, 0},
        {"{\"a\":{\"role\":\"RE\"}", true, 0},
        {"{\"a\":{\"role\":\"RE\",\"x\":" + deep + "}}", true, 0},
        {devices(1500, "\"last\":{\"role\":\"RE\"}"), false, 1501},
        {devices(1500, "\"last\":{\"role\":\"UNBIND\"}"), true, 1500},
    };
    for (const Case &c : cases) {
        root.write("/tmp/meshkeeper/mesh_dev_list", c.text);
        bound_mesh_dev_count = -1;
        EXPECT_EQ(check_mesh_dev_versions(), c.want) << c.text.substr(0, 80);
        EXPECT_EQ(bound_mesh_dev_count, c.count) << c.text.substr(0, 80);
    }
    ASSERT_GT(devices(1500, "").size(), 65536u);
}
} // namespace
