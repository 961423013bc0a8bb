// LAN discovery against small fake status objects published through lib/bus, for the replies
// the real service cannot be made to give (missing keys, wrong types, huge values).
#include <gtest/gtest.h>

#include <cstring>

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "core/lan_info.h"
#include "harness.h"
#include "loop/loop.h"

using namespace lrtest;

namespace
{

// Serves one status object whose reply is the JSON object in a file, read at every call; each
// call appends a line to "<file>.calls".
struct fake_object {
    const char *path;
    std::string reply_file;
};

// Lives in the forked service process and is reset by blob_buf_init at the start of a reply, so
// one buffer can serve both objects: calls are handled one after the other in a single loop.
blob_buf g_fake_reply{};
// Slot i holds the reply file of the object whose priv is i. start_fake fills the slots after the
// fork, so the test process's own copy stays empty.
std::string g_reply_files[2];

// Both objects share this handler, and the index stored in priv tells it which file to answer
// from. Text that does not parse as a JSON object ends the call with an error status and no reply.
int fake_status(bus_context *ctx, bus_object *obj, bus_request_data *req, const char *,
                const blob_attr *)
{
    const std::string &file = g_reply_files[reinterpret_cast<intptr_t>(obj->priv)];
    // Append mode lets the count grow over several calls. The temporary stream is closed at the
    // end of the statement, so the line is in the file before the reply goes out and a test may
    // count it as soon as get_lan_info returns.
    std::ofstream(file + ".calls", std::ios::app) << "call\n";
    std::string text = read_file(file);
    blob_buf_init(&g_fake_reply, 0);
    if (!blobmsg_add_json_from_string(&g_fake_reply, text.c_str()))
        return BUS_STATUS_UNKNOWN_ERROR;
    bus_send_reply(ctx, req, blob_head(&g_fake_reply));
    return 0;
}

const bus_method kFakeMethods[] = {{"status", fake_status, nullptr, 0}};
bus_object_type g_fake_type = {"fake_netifd", 0, kFakeMethods, 1};

// The service gets its own process and loop because get_lan_info blocks the test process while it
// waits for replies. The parent returns right after the fork, possibly before anything is
// published, so callers must wait for the objects, as serve does.
child start_fake(const std::string &socket, const std::vector<fake_object> &objects)
{
    pid_t pid = fork();
    if (pid != 0)
        return child(pid);
    loop_init();
    bus_context *ctx = bus_connect(socket.c_str());
    // _exit rather than exit: the forked copy must not run the test program's exit handlers or
    // flush stdio buffers inherited from it.
    if (!ctx)
        _exit(1);
    bus_add_loop(ctx);
    static bus_object objs[2];
    for (size_t i = 0; i < objects.size() && i < 2; ++i) {
        g_reply_files[i] = objects[i].reply_file;
        // priv carries the slot number itself, not a pointer to anything: the first object gets 0,
        // the second 1, and fake_status converts it back.
        objs[i] =
            bus_object{objects[i].path, 0, &g_fake_type,
                       kFakeMethods,    1, reinterpret_cast<void *>(static_cast<intptr_t>(i))};
        if (bus_add_object(ctx, &objs[i]) != 0)
            _exit(2);
    }
    loop_run();
    _exit(0);
}

// The LAN settings are globals that outlive a test. The MAC has to be zeroed too: once it is
// known, get_lan_info no longer asks for it, and a later case would be judged on an earlier case's
// MAC.
void clear_lan()
{
    memset(lanName, 0, sizeof lanName);
    memset(lanIP, 0, sizeof lanIP);
    lanMask = 0;
    memset(lanMAC, 0, sizeof lanMAC);
}

std::string mac_of_lan()
{
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char t[18];
    snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", lanMAC[0], lanMAC[1], lanMAC[2],
             lanMAC[3], lanMAC[4], lanMAC[5]);
    return t;
}

class LanDiscovery : public ::testing::Test
{
  protected:
    void SetUp() override { clear_lan(); }
    // Publishes the objects whose reply is given (nullptr: not published) and waits for them.
    child serve(const char *iface_json, const char *device_json)
    {
        std::vector<fake_object> objs;
        // Leaving out the interface object moves the device object to slot 0. That is harmless, as
        // path and reply file travel together in one entry.
        if (iface_json) {
            std::ofstream(root.path("/iface.json")) << iface_json;
            objs.push_back({"network.interface.lan", root.path("/iface.json")});
        }
        if (device_json) {
            std::ofstream(root.path("/device.json")) << device_json;
            objs.push_back({"network.device", root.path("/device.json")});
        }
        child c = start_fake(root.socket_path(), objs);
        for (const fake_object &o : objs)
            EXPECT_TRUE(root.wait_for_object(o.path));
        return c;
    }
    router_root root{temp_root::set_env};
};

// eth0 stands first on purpose: with an empty LAN name the first macaddr in the reply is taken, so
// those cases expect 02:00:00:00:00:01 rather than the bridge's address.
const char *kDevices = R"({"eth0": {"macaddr": "02:00:00:00:00:01"},
                          "br-lan": {"type": "bridge", "macaddr": "02:11:22:33:44:55"}})";

TEST_F(LanDiscovery, RepliesOfEveryShape)
{
    // Both strings are far longer than the fields they go to and are expected back cut. The cut
    // device name matches nothing in kDevices, so that case also ends with a zero MAC and the port
    // name message.
    const std::string ten_k(10240, 'w');
    const std::string huge_iface = R"({"device": ")" + ten_k +
                                   R"(", "ipv4-address": [{"address": ")" + ten_k +
                                   R"(", "mask": 8}]})";
    struct Case {
        const char *name;
        std::string iface; // "" : object not published
        std::string device;
        // In the "wrong types" case the values expected are the next quoted texts after the keys:
        // "device": 5 is followed by "metric", and "address": 17 by "mask".
        const char *want_name, *want_ip;
        // A missing mask and a mask of 0 both give 24, but the missing one alone is reported. Of
        // the twenty digits the first six count, which gives 123456.
        int want_mask;
        const char *want_mac;
        // A non-empty text has to occur somewhere in stderr; "" demands that nothing at all was
        // printed.
        const char *want_err;
    } cases[] = {
        {"usual",
         R"({"up": true, "l3_device": "br-lan", "device": "br-lan", "ipv4-address": [{"address": "192.168.1.1", "mask": 24}]})",
         kDevices, "br-lan", "192.168.1.1", 24, "02:11:22:33:44:55", ""},
        {"no mask", R"({"device": "br-lan", "ipv4-address": [{"address": "192.168.1.1"}]})",
         kDevices, "br-lan", "192.168.1.1", 24, "02:11:22:33:44:55", "no mask in target_str\n"},
        {"mask 0", R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 0}]})",
         kDevices, "br-lan", "10.0.0.1", 24, "02:11:22:33:44:55", ""},
        {"mask 16",
         R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})", kDevices,
         "br-lan", "10.0.0.1", 16, "02:11:22:33:44:55", ""},
        {"device missing from the device status",
         R"({"device": "br-guest", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})",
         kDevices, "br-guest", "10.0.0.1", 16, "00:00:00:00:00:00", "can not find port name\n"},
        {"empty LAN name takes the first macaddr",
         R"({"ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})", kDevices, "", "10.0.0.1", 16,
         "02:00:00:00:00:01", ""},
        {"upper-case MAC",
         R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})",
         R"({"br-lan": {"macaddr": "0A:BB:CC:DD:EE:FF"}})", "br-lan", "10.0.0.1", 16,
         "0a:bb:cc:dd:ee:ff", ""},
        {"wrong types",
         R"({"device": 5, "metric": 1, "ipv4-address": [{"address": 17, "mask": "16"}]})", kDevices,
         "metric", "mask", 16, "00:00:00:00:00:00", "can not find port name\n"},
        {"mask of twenty digits",
         R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": "12345678901234567890"}]})",
         kDevices, "br-lan", "10.0.0.1", 123456, "02:11:22:33:44:55", ""},
        {"10 KB strings", huge_iface, kDevices, "wwwwwwwwwwwwwwwwwww", "wwwwwwwwwwwwwww", 8,
         "00:00:00:00:00:00", "can not find port name\n"},
        {"no interface object", "", kDevices, "", "", 0, "02:00:00:00:00:01",
         "Failed to look up lan_IP_name\n"},
        {"no device object",
         R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})", "",
         "br-lan", "10.0.0.1", 16, "00:00:00:00:00:00", "Failed to look up lan_name\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_lan();
        // The broker has to be up first, because the fake service connects once at its start and
        // exits if that fails.
        child broker = root.start_broker();
        child fake = serve(c.iface.empty() ? nullptr : c.iface.c_str(),
                           c.device.empty() ? nullptr : c.device.c_str());
        // Capturing starts after the fork, so the service keeps the original stderr and the
        // captured text comes from the test process alone.
        testing::internal::CaptureStderr();
        get_lan_info();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(lanName, c.want_name);
        EXPECT_STREQ(lanIP, c.want_ip);
        EXPECT_EQ(lanMask, c.want_mask);
        EXPECT_EQ(mac_of_lan(), c.want_mac);
        if (*c.want_err) {
            EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        fake.stop();
        broker.stop();
    }
}

TEST_F(LanDiscovery, KnownMacIsNotAskedForAgain)
{
    child broker = root.start_broker();
    child fake = serve(
        R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})", kDevices);
    get_lan_info();
    EXPECT_EQ(mac_of_lan(), "02:11:22:33:44:55");
    // The running service reads its files at each call, so overwriting them changes the next
    // replies without a restart.
    std::ofstream(root.path("/iface.json"))
        << R"({"device": "br-lan2", "ipv4-address": [{"address": "10.9.0.1", "mask": 20}]})";
    std::ofstream(root.path("/device.json")) << R"({"br-lan2": {"macaddr": "02:99:99:99:99:99"}})";
    get_lan_info();
    EXPECT_STREQ(lanName, "br-lan2");
    EXPECT_STREQ(lanIP, "10.9.0.1");
    EXPECT_EQ(lanMask, 20);
    // The device file now offers 02:99:99:99:99:99, yet the first MAC stays. The call counts below
    // show why: two interface calls, but a single device call.
    EXPECT_EQ(mac_of_lan(), "02:11:22:33:44:55");
    EXPECT_EQ(count_of(read_file(root.path("/iface.json.calls")), "call"), 2u);
    EXPECT_EQ(count_of(read_file(root.path("/device.json.calls")), "call"), 1u);
}

TEST_F(LanDiscovery, SilentServiceTimesOutAndChangesNothing)
{
    child broker = root.start_broker();
    child fake = serve(
        R"({"device": "br-lan", "ipv4-address": [{"address": "10.0.0.1", "mask": 16}]})", kDevices);
    // Published but never answering: both calls run into their time-out.
    ASSERT_EQ(kill(fake.pid(), SIGSTOP), 0);
    // Recognisable values make an overwrite visible. The MAC stays zero, so the device call is
    // attempted as well.
    strcpy(lanName, "keep");
    strcpy(lanIP, "10.1.1.1");
    lanMask = 12;
    get_lan_info();
    kill(fake.pid(), SIGCONT);
    EXPECT_STREQ(lanName, "keep");
    EXPECT_STREQ(lanIP, "10.1.1.1");
    EXPECT_EQ(lanMask, 12);
    EXPECT_EQ(mac_of_lan(), "00:00:00:00:00:00");
    // A late answer does not reach a connection that is gone: the next discovery starts clean.
    // The woken service first works through the calls it missed; on a loaded machine that can
    // outlast one discovery's wait, so it gets a few.
    for (int i = 0; i < 5 && strcmp(lanName, "br-lan") != 0; ++i)
        get_lan_info();
    EXPECT_STREQ(lanName, "br-lan");
    EXPECT_EQ(mac_of_lan(), "02:11:22:33:44:55");
}

// No broker is started here, so the connection itself fails, before any lookup.
TEST_F(LanDiscovery, NoBrokerLeavesEverythingAsItWas)
{
    strcpy(lanName, "keep");
    strcpy(lanIP, "10.1.1.1");
    lanMask = 12;
    testing::internal::CaptureStderr();
    get_lan_info();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to connect to ubus\n"),
              std::string::npos);
    EXPECT_STREQ(lanName, "keep");
    EXPECT_STREQ(lanIP, "10.1.1.1");
    EXPECT_EQ(lanMask, 12);
}

} // namespace
