// lanroster_mqtt under load, on the real bus broker and the real MQTT broker (loopback only):
// the delay from a "lanroster.client" event on the bus to the client's home/not_home state at a
// subscriber (p50 and p99 over 30 rounds), and with 512 clients and 10,000 events the
// companion's resident memory (after 1,000 and after 10,000: flat) and its CPU per event.  The
// benchmark itself stands in for the roster daemon: it serves "lanroster.clients" "list" and
// sends the events, with client tables built by the roster's own code.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_broker.h"
#include "common/child_meter.h"
#include "common/figures.h"
#include "common/temp_root.h"
#include "roster/client_blob.h"

namespace
{
// A client's index is its identity throughout: make_clients writes it into the last two MAC bytes,
// and on_message reads it back from the topic.
constexpr int kClients = 512;
constexpr int kRounds = 30;
constexpr int kEvents = 10000;

roster_client g_clients[kClients];

void make_clients()
{
    for (int i = 0; i < kClients; ++i) {
        roster_client &c = g_clients[i];
        memset(&c, 0, sizeof c);
        uint8_t mac[6] = {
            0x00, 0x00, 0x0c, 0x10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        memcpy(c.mac_bytes, mac, 6);
        snprintf(c.mac, sizeof c.mac, "00-00-0C-10-%02X-%02X", mac[4], mac[5]);
        snprintf(c.ipv4, sizeof c.ipv4, "192.168.%u.%u", 1u + unsigned(i) / 250u,
                 2u + unsigned(i) % 250u);
        snprintf(c.hostname, sizeof c.hostname, "client-%03d", i);
        snprintf(c.hostname_source, sizeof c.hostname_source, "dhcp");
        snprintf(c.vendor, sizeof c.vendor, "Cisco Systems, Inc");
        snprintf(c.wire_type, sizeof c.wire_type, "wireless");
        snprintf(c.band, sizeof c.band, "5G");
        c.signal_level = 2;
        snprintf(c.network, sizeof c.network, "main");
        snprintf(c.node, sizeof c.node, "NODE-MAIN-1");
        snprintf(c.port, sizeof c.port, "ath1");
        c.online = 1;
        c.first_seen = c.last_seen = c.online_since = 1798000000;
    }
}

// Answers from g_clients as it stands at the time of the call, so a list read later in the run
// also carries the changes main has made. It runs only while the loop does, in serve() or
// loop_run_once().
int clients_list(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                 const blob_attr *)
{
    blob_buf buf{};
    blobmsg_buf_init(&buf);
    size_t arr = blobmsg_open_array(&buf, "clients");
    // Elements of a blobmsg array carry no name, hence the empty one.
    for (const roster_client &c : g_clients)
        roster_client_table(&buf, "", c);
    blobmsg_close_array(&buf, arr);
    bus_send_reply(ctx, req, blob_head(&buf));
    blob_buf_free(&buf);
    return 0;
}

const bus_method kMethods[] = {{"list", clients_list, nullptr, 0}};
bus_object_type g_type = {"lanroster_clients_type", 0, kMethods, 1};
bus_object g_object = {"lanroster.clients", 0, &g_type, kMethods, 1, nullptr};

// Builds the message afresh from the client's current fields, so a caller changes the client first
// and sends afterwards.
bool send_event(bus_context *ctx, const char *action, const roster_client &c)
{
    blob_buf buf{};
    blobmsg_buf_init(&buf);
    blobmsg_add_string(&buf, "action", action);
    roster_client_table(&buf, "client", c);
    bool ok = bus_send_event(ctx, "lanroster.client", blob_head(&buf)) == 0;
    blob_buf_free(&buf);
    return ok;
}

// What the subscriber has seen: the last state per client and a count of messages.
struct seen_states {
    // Guards state and events: on_message writes them on the MQTT library's thread while main
    // reads them.
    std::mutex m;
    std::condition_variable cv;
    // Indexed by client number; an entry stays empty until that client's first state arrives.
    std::vector<std::string> state = std::vector<std::string>(kClients);
    long events = 0;
};
seen_states g_seen;

// Runs on the thread mosquitto_loop_start() makes, so it touches only g_seen, under its lock, and
// wakes wait_seen after each message.
void on_message(mosquitto *, void *, const mosquitto_message *msg)
{
    std::string topic = msg->topic;
    // The payload is counted, not NUL-terminated, so its length has to be given.
    std::string payload(static_cast<const char *>(msg->payload),
                        static_cast<size_t>(msg->payloadlen));
    std::lock_guard<std::mutex> lock(g_seen.m);
    if (topic == "lanroster/event") {
        ++g_seen.events;
    } else if (topic.size() > 6 && topic.compare(topic.size() - 6, 6, "/state") == 0) {
        unsigned a = 0, b = 0;
        if (sscanf(topic.c_str(), "lanroster/client/00-00-0C-10-%02X-%02X/state", &a, &b) == 2) {
            // Undoes the split of make_clients: 01 and 2C give 256 + 44 = 300. The range check
            // keeps a foreign address from indexing past the table.
            unsigned i = a << 8 | b;
            if (i < static_cast<unsigned>(kClients))
                g_seen.state[i] = payload;
        }
    }
    g_seen.cv.notify_all();
}

// The predicate runs with the lock held and is tested before the first sleep, so a message that
// came in before the call still counts. The bus loop does not run meanwhile, so nothing that needs
// a list reply should be awaited here. Returns false on timeout.
template <typename Pred> bool wait_seen(Pred pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_seen.m);
    return g_seen.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// Serves the loop (the list call) for a while.
void serve(int ms)
{
    int64_t until = wall_now_ns() + int64_t(ms) * 1000000;
    while (wall_now_ns() < until)
        loop_run_once(10);
}

// Resident memory in KiB, or -1 when the status has no VmRSS line, as when the process is gone.
// The 6 skips "VmRSS:" and atol skips the blanks after it.
long rss_kib(pid_t pid)
{
    std::string status = lrtest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// User + system CPU of pid in nanoseconds.
int64_t cpu_ns(pid_t pid)
{
    std::string stat = lrtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one.
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state is 3rd; utime and stime are the 14th and 15th.
    const char *p = stat.c_str() + at + 2;
    // Starts on field 3 and counts one field per space; the eleventh space makes it 14, and the
    // final step leaves p on the first digit of utime.
    for (int field = 3; field < 14 && *p; ++p)
        if (*p == ' ')
            ++field;
    sscanf(p, "%lu %lu", &utime, &stime);
    // The counters are in clock ticks; at 100 ticks a second each one is 10 ms, so only a
    // difference over many events means much.
    return static_cast<int64_t>(utime + stime) * (1000000000 / sysconf(_SC_CLK_TCK));
}
} // namespace

int main()
{
    const bool quick = getenv("BENCH_QUICK") && strcmp(getenv("BENCH_QUICK"), "0") != 0;
    const int events = quick ? 500 : kEvents;
    temp_root root;
    const std::string build = bench_build_dir();
    lrtest::child broker = bench_start_broker(build);
    if (!broker.running()) {
        fprintf(stderr, "bench_mqtt: no bus broker\n");
        return 1;
    }
    // Binding to port 0 lets the kernel pick a free port, getsockname tells which, and closing the
    // socket frees it for the MQTT broker to listen on.
    const int port = [] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        close(fd);
        return int(ntohs(sa.sin_port));
    }();
    // Started as root, mosquitto would otherwise switch to an account of its own; "user root"
    // keeps it from doing so.
    root.write("/mosquitto.conf", "listener " + std::to_string(port) +
                                      " 127.0.0.1\nallow_anonymous true\nuser root\n");
    lrtest::child mqtt = lrtest::spawn({"mosquitto", "-c", root.path("/mosquitto.conf")}, {},
                                       root.path("/mosquitto.log"), root.path("/mosquitto.log"));
    root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
    // Prints the same node name that make_clients puts in every client; the companion finds it
    // because its PATH begins with this folder.
    root.write("/usr/bin/unitinfo", "#!/bin/sh\necho NODE-MAIN-1\n", 0755);
    root.write("/etc/config/lanroster", "config mqtt 'mqtt'\n\toption enabled '1'\n"
                                        "\toption host '127.0.0.1'\n\toption port '" +
                                            std::to_string(port) + "'\n\toption track 'all'\n");

    make_clients();
    if (loop_init() != 0)
        return 1;
    bus_ctx_ptr ctx(bus_connect(nullptr));
    if (!ctx)
        return 1;
    bus_add_loop(ctx.get());
    bus_add_object(ctx.get(), &g_object);

    mosquitto_lib_init();
    mosquitto *sub = mosquitto_new("bench-sub", true, nullptr);
    mosquitto_message_callback_set(sub, on_message);
    bool sub_up = false;
    // The broker was only just spawned and may not listen yet: up to 200 tries, 20 ms apart.
    for (int i = 0; i < 200 && !sub_up; ++i) {
        sub_up = mosquitto_connect(sub, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
        if (!sub_up)
            usleep(20000);
    }
    if (!sub_up) {
        fprintf(stderr, "bench_mqtt: no MQTT broker\n");
        return 1;
    }
    // Both subscriptions are made before the companion starts, so its first states are not missed.
    mosquitto_subscribe(sub, nullptr, "lanroster/client/+/state", 0);
    mosquitto_subscribe(sub, nullptr, "lanroster/event", 0);
    mosquitto_loop_start(sub);

    const char *path = getenv("PATH");
    lrtest::child companion =
        lrtest::spawn({build + "/src/lanroster_mqtt"},
                      {{"LANROSTER_ROOT", root.dir()},
                       {"PATH", root.path("/usr/bin") + ":" + build + "/tools/uci:" + build +
                                    "/tools/ubus:" + (path ? path : "/usr/bin:/bin")}},
                      root.path("/companion.out"), root.path("/companion.out"));
    // The companion reads the list and publishes every client.
    int64_t start = wall_now_ns();
    bool all_home = false;
    while (!all_home && wall_now_ns() - start < 60 * int64_t(1000000000)) {
        // The companion's list call is answered only in here, so the wait has to run the loop. The
        // lock is taken afterwards and dropped at the end of each turn. The figure below therefore
        // moves in steps of about 50 ms.
        serve(50);
        std::lock_guard<std::mutex> lock(g_seen.m);
        all_home = true;
        for (const std::string &s : g_seen.state)
            all_home = all_home && s == "home";
    }
    if (!all_home) {
        fprintf(stderr, "bench_mqtt: the list was not published\n%s\n",
                lrtest::read_file(root.path("/dev/console")).c_str());
        return 1;
    }
    figure_print("mqtt", "start with 512 clients, list to every state",
                 double(wall_now_ns() - start) / 1e6, "ms", -1, "printed");

    // Latency: one client a round leaves or joins; until its state arrives.
    std::vector<int64_t> delays;
    for (int r = 0; r < kRounds; ++r) {
        // 37 and 512 share no factor, so the 30 rounds pick 30 different clients (round 14 takes
        // 518 % 512 = 6). All begin online, so each round turns one from home to not_home, and a
        // state left from before cannot satisfy the wait.
        roster_client &c = g_clients[(r * 37) % kClients];
        c.online = !c.online;
        const std::string want = c.online ? "home" : "not_home";
        const int i = static_cast<int>(&c - g_clients);
        int64_t t0 = wall_now_ns();
        send_event(ctx.get(), c.online ? "join" : "leave", c);
        if (!wait_seen([&] { return g_seen.state[i] == want; }, 5000)) {
            fprintf(stderr, "bench_mqtt: round %d: no state\n", r);
            return 1;
        }
        delays.push_back(wall_now_ns() - t0);
        // Lets the loop catch up between rounds, after the delay has been taken.
        serve(20);
    }
    // With 30 delays percentile_of takes index 15 for p50, the 16th smallest, and index 29 for
    // p99, which is the slowest round.
    figure_print("mqtt", "bus event to home/not_home, p50 of 30", percentile_of(delays, 0.5) / 1e6,
                 "ms", -1, "printed");
    figure_print("mqtt", "bus event to home/not_home, p99 of 30", percentile_of(delays, 0.99) / 1e6,
                 "ms", -1, "<= 1000 ms");

    // Memory and CPU: events over all 512 clients, names and addresses changing.
    const pid_t pid = companion.pid();
    long rss_1k = -1;
    long events_before;
    {
        std::lock_guard<std::mutex> lock(g_seen.m);
        // The counter also holds what earlier phases published, so the figures below use the
        // difference from here.
        events_before = g_seen.events;
    }
    const int64_t cpu0 = cpu_ns(pid);
    for (int e = 0; e < events; ++e) {
        roster_client &c = g_clients[e % kClients];
        snprintf(c.ipv4, sizeof c.ipv4, "192.168.%u.%u", 1u + unsigned(e / 250) % 200u,
                 2u + unsigned(e) % 250u);
        c.last_seen++;
        send_event(ctx.get(), "update", c);
        // Let the companion keep up, as the roster's cycles would (they never send 10,000 at once).
        if (e % 100 == 99) {
            // Every 100 events, waits until at most 200 are still outstanding: at event 299 at
            // least 100 must have arrived. After 10 s it goes on regardless.
            wait_seen([&] { return g_seen.events - events_before >= e + 1 - 200; }, 10000);
            loop_run_once(0);
        }
        if (e == 999)
            rss_1k = rss_kib(pid);
    }
    // The CPU is read again only after the last event has come back, or the work still queued in
    // the companion would be left out.
    bool got_all = wait_seen([&] { return g_seen.events - events_before >= events; }, 60000);
    const int64_t cpu1 = cpu_ns(pid);
    const long rss_end = rss_kib(pid);
    if (!got_all)
        fprintf(stderr, "bench_mqtt: %ld of %d events arrived\n", g_seen.events - events_before,
                events);
    figure_print("mqtt", "RSS after 1,000 events (512 clients)", double(rss_1k), "KiB", -1,
                 "printed");
    figure_print("mqtt", "RSS after 10,000 events (512 clients)", double(rss_end), "KiB", -1,
                 "flat (within 5% of the 1,000 figure)");
    // Nanoseconds over events, then to microseconds; over 10,000 events one 10 ms tick is 1 us.
    figure_print("mqtt", "CPU per event", double(cpu1 - cpu0) / events / 1000.0, "us", -1,
                 "printed");
    figure_note("mqtt", "%d events sent, %ld published to lanroster/event", events,
                g_seen.events - events_before);

    // No disconnect was asked for, so the thread would not end by itself; true forces it, and it
    // must be gone before sub is destroyed.
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    // The companion goes before the two brokers it talks to, and the bus connection is closed
    // while the loop and its broker still exist.
    companion.stop();
    mqtt.stop();
    ctx.reset();
    loop_done();
    broker.stop();
    // Figures are only stored until here, so the early error returns above print none.
    figures_flush();
    return got_all ? 0 : 1;
}
