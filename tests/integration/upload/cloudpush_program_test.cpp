// cloudpush, the program: its options, batches announced with the ubus tool and by the daemon's
// online pass, and broker outages, on a real broker in a temporary router root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "bus/bus.h"
#include "clients/client_entry.h"
#include "core/bus_link.h"
#include "core/clock.h"
#include "harness.h"
#include "hooks/online_pass.h"
#include "legacy/client_list.h"
#include "paths/paths.h"
#include "upload/cloudpush.h"
#include "upload_files.h"

using namespace lrtest;

namespace
{
sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return sa;
}

unique_fd unix_connect(const std::string &path)
{
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa = unix_address(path);
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        fd.reset();
    return fd;
}

bool unix_socket_accepts(const std::string &path)
{
    return unix_connect(path).valid();
}

// Stands where the program looks for the broker, for one connection: passes on what a real
// broker behind it says (its greeting) and hangs up both ends the moment the client first
// speaks, as a broker killed just then would.  Then it leaves the socket's place free for a
// broker to start there.
class gone_after_greeting
{
  public:
    gone_after_greeting(const std::string &front, const std::string &back)
        : front_(front), back_(back), stop_(eventfd(0, EFD_CLOEXEC)),
          listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un sa = unix_address(front_);
        unlink(front_.c_str());
        if (!stop_ || !listener_ ||
            bind(listener_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
            listen(listener_.get(), 4) < 0)
            return;
        listening_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~gone_after_greeting()
    {
        if (thread_.joinable()) {
            uint64_t one = 1;
            ssize_t n = write(stop_.get(), &one, sizeof one);
            (void)n;
            thread_.join();
        }
        unlink(front_.c_str());
    }
    gone_after_greeting(const gone_after_greeting &) = delete;
    gone_after_greeting &operator=(const gone_after_greeting &) = delete;

    bool listening() const { return listening_; }
    // The client spoke after the greeting, and both ends were closed.
    bool cut() const { return cut_; }

  private:
    // Waits for fd, at most a generous while; false when stopped or out of time.
    bool ready(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        return poll(p, 2, 60000) > 0 && !(p[1].revents & POLLIN) && p[0].revents;
    }
    void serve()
    {
        if (!ready(listener_.get()))
            return;
        unique_fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // No second connection reaches this place: later attempts find nothing there.
        listener_.reset();
        unlink(front_.c_str());
        unique_fd broker = unix_connect(back_);
        if (!client || !broker)
            return;
        for (;;) {
            pollfd p[3] = {
                {client.get(), POLLIN, 0}, {broker.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (poll(p, 3, 60000) <= 0 || p[2].revents)
                return;
            if (p[0].revents)
                break;
            char buf[4096];
            ssize_t n = read(broker.get(), buf, sizeof buf);
            if (n <= 0 || write(client.get(), buf, static_cast<size_t>(n)) != n)
                return;
        }
        client.reset();
        broker.reset();
        cut_ = true;
    }

    std::string front_, back_;
    unique_fd stop_, listener_;
    bool listening_ = false;
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

const std::string kUsage = "lanroster : \n"
                           "\t upload client associate or disassociate message to cloud\n"
                           "\t-d\t\tOpen debug\n"
                           "\t-h\t\tHelp\n";

TEST(CloudpushProgram, Options)
{
    struct Case {
        std::vector<std::string> args;
        int want_exit;
        std::string want_console; // "%P" stands for the program's path
    } cases[] = {
        {{"-h"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-d", "-h"}, 0, kUsage},
        {{"-x"}, 1, "%P: invalid option -- 'x'\n" + kUsage},
        {{"--debug=1"}, 1, "%P: option '--debug' doesn't allow an argument\n" + kUsage},
    };
    for (const Case &c : cases) {
        router_root root;
        std::vector<std::string> argv{bin("src/cloudpush")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, root.env());
        std::string want = c.want_console;
        if (want.rfind("%P", 0) == 0)
            want = argv[0] + want.substr(2);
        EXPECT_EQ(r.exit_code, c.want_exit) << c.args[0];
        EXPECT_EQ(root.console(), want) << c.args[0];
    }
}

TEST(CloudpushProgram, WithoutABrokerItEndsAtOnce)
{
    router_root root;
    run_result r = run({bin("src/cloudpush")}, root.env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(root.console(), "cloudpush: ERR: Failed to connect to ubus.\n");
}

TEST(CloudpushProgram, UploadsABatchSentWithTheUbusTool)
{
    router_root root;
    put(root, kModule, kUploader);
    put(root, kBatch, bytes_of({record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0)}));
    child broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    child prog = spawn({bin("src/cloudpush"), "-d"}, root.env());
    ASSERT_TRUE(wait_until([&] { return root.console().find("start\n") != std::string::npos; }));
    // The handler is registered once the program's anonymous object is on the bus; send until
    // the batch is taken.
    ASSERT_TRUE(wait_until([&] {
        root.ubus({"send", kUploadEventName,
                   std::string("{\"upload_num\":1,\"file_name\":\"") + kBatch + "\"}"});
        return read_file(root.path("/tmp/got")).find("NON_GUEST") != std::string::npos;
    }));
    EXPECT_EQ(read_file(root.path("/tmp/got")),
              "{ \"mac\": \"aa:bb:cc:dd:ee:01\", \"name\": \"laptop\", \"ip\": \"192.168.1.2\", "
              "\"guest\": \"NON_GUEST\", \"network_type\": 0, \"action\": \"associate\" }\n");
    struct stat st = {};
    EXPECT_NE(stat(root.path(kBatch).c_str(), &st), 0);
    prog.stop();
    std::string console = root.console();
    EXPECT_EQ(console.rfind("cloudpush: INFO: start\n", 0), 0u) << console;
    EXPECT_TRUE(root.syslog_has("start\n"));
}

TEST(CloudpushProgram, TakesEventsAgainAfterTheBrokerRestarts)
{
    router_root root;
    put(root, kModule, kUploader);
    child broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    child prog = spawn({bin("src/cloudpush"), "-d"}, root.env());
    // Serving before the broker goes: a loss while it registers is a case of its own, below.
    ASSERT_TRUE(announce_until_taken(root, "/tmp/1_upload_message", "aa:bb:cc:dd:ee:01"))
        << root.console();
    pid_t pid = prog.pid();
    broker.stop(SIGKILL);
    // Long enough for a program that exits on the loss to have done so.
    int st = 0;
    EXPECT_FALSE(prog.wait(3000, &st)) << root.console();
    ASSERT_TRUE(prog.running());
    broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    ASSERT_TRUE(wait_until(
        [&] { return root.console().find("Reconnected to ubus\n") != std::string::npos; }, 30000))
        << root.console();
    put(root, kBatch, bytes_of({record_of("aa:bb:cc:dd:ee:02", "tablet", "192.168.1.3", 1, 1)}));
    run_result r = root.ubus({"send", kUploadEventName,
                              std::string("{\"upload_num\":1,\"file_name\":\"") + kBatch + "\"}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_until(
        [&] { return read_file(root.path("/tmp/got")).find("tablet") != std::string::npos; },
        30000))
        << root.console();
    EXPECT_EQ(prog.pid(), pid);
}

// The broker goes away between the program's connect and its registration, as a broker that
// restarts while a slow router starts its services: the program waits for it as for any
// later loss, and registers once it is back.
TEST(CloudpushProgram, ABrokerLostWhileItRegistersAtStartIsWaitedFor)
{
    router_root root;
    put(root, kModule, kUploader);
    const std::string behind = "/var/run/behind.sock";
    child greeter =
        spawn({bin("tools/ubusd/ubusd"), "-s", behind}, root.env(), "", root.path("/behind.err"));
    ASSERT_TRUE(wait_until([&] { return unix_socket_accepts(root.path(behind)); }));
    gone_after_greeting front(root.socket_path(), root.path(behind));
    ASSERT_TRUE(front.listening());
    child prog = spawn({bin("src/cloudpush"), "-d"}, root.env());
    pid_t pid = prog.pid();
    ASSERT_TRUE(wait_until([&] { return front.cut(); }, 30000)) << root.console();
    // It says it waits for the broker, or it ends.
    const std::string waits = "WARN: Lost the connection to ubus, reconnecting\n";
    int st = 0;
    ASSERT_TRUE(wait_until(
        [&] { return root.console().find(waits) != std::string::npos || prog.wait(0, &st); },
        30000));
    ASSERT_TRUE(prog.running()) << root.console();
    // The failure is still told as it is, and the wait after it.
    const std::string told = std::string("cloudpush: ERR: Failed to register ") + kUploadEventName +
                             " event handler\ncloudpush: " + waits;
    EXPECT_NE(root.console().find(told), std::string::npos) << root.console();
    child broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    ASSERT_TRUE(wait_until(
        [&] { return root.console().find("Reconnected to ubus\n") != std::string::npos; }, 30000))
        << root.console();
    EXPECT_TRUE(announce_until_taken(root, kBatch, "aa:bb:cc:dd:ee:03")) << root.console();
    EXPECT_EQ(prog.pid(), pid);
    EXPECT_TRUE(prog.running());
}

// The daemon's online pass, run twice within one second with a new client each time, beside the
// program on a real broker: both batches reach the upload function, each record once.
TEST(CloudpushProgram, TwoCyclesInOneSecondBothReachTheUploadFunction)
{
    router_root root{temp_root::set_env};
    path_root_reload();
    // The same module serves the daemon's access hook, which has nothing to record here.
    std::string module = kUploader;
    module.insert(module.rfind("return M"), "function M.access_client_func() end\n");
    put(root, kModule, module);
    put(root, "/tmp/tmp-device-config/access_client",
        "config client\n\toption mac 'AA-BB-CC-DD-EE-99'\n");
    child broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    child prog = spawn({bin("src/cloudpush")}, root.env());
    // A first batch sent by hand tells when the program listens.
    ASSERT_TRUE(announce_until_taken(root, "/tmp/1_upload_message", "AA-BB-CC-DD-EE-00"));

    bus_ctx_ptr sender(bus_connect(root.socket_path().c_str()));
    ASSERT_TRUE(sender);
    ubus_ctx = sender.get();
    clock_steer(int64_t{1700000000} * 1000000, 1000000);
    memset(cur_client_list, 0, sizeof cur_client_list);
    memset(last_client_list, 0, sizeof last_client_list);
    client_list_reset();
    auto client = [](const char *mac, const char *name) {
        client_entry e{};
        e.in_use = e.is_online = 1;
        copy_text_bounded(e.mac, mac);
        copy_text_bounded(e.hostname, name);
        copy_text_bounded(e.wire_type, "wireless");
        copy_text_bounded(e.ip, "192.168.1.20");
        return e;
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cur_client_list[0] = client("AA-BB-CC-DD-EE-01", "laptop");
    check_online_clients();
    memcpy(last_client_list, cur_client_list, sizeof cur_client_list);
    cur_client_list[1] = client("AA-BB-CC-DD-EE-02", "phone");
    check_online_clients();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ubus_ctx = nullptr;
    clock_release();

    auto uploads = [&](const char *mac) { return count_of(read_file(root.path("/tmp/got")), mac); };
    EXPECT_TRUE(wait_until([&] { return uploads("EE-01") + uploads("EE-02") >= 2; }));
    prog.stop();
    EXPECT_EQ(uploads("EE-01"), 1u);
    EXPECT_EQ(uploads("EE-02"), 1u);
    for (const char *batch : {"/tmp/1700000000_upload_message", "/tmp/1700000001_upload_message"}) {
        struct stat st = {};
        EXPECT_NE(stat(root.path(batch).c_str(), &st), 0) << batch << " left behind";
    }
    EXPECT_EQ(root.console().find("failed"), std::string::npos) << root.console();
    path_root_reload();
}

} // namespace
