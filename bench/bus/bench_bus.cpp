// Bus round trips through a real broker: one caller and eight, a small reply and one the size of
// a full 512-client "get_myself" list; the broker's own CPU per forwarded call and its memory
// with 200 idle clients; and the client library cutting a burst of queued replies.
#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "bus/bus_internal.h"
#include "common/temp_root.h"
#include "paths/paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string g_socket;
long g_calls = 20000; // forwarded calls per broker CPU figure
pid_t g_broker = -1;
pid_t g_server = -1;
uint32_t g_object = 0;

blob_buf g_big;
blob_buf g_small;

void build_replies()
{
    blob_buf_init(&g_small, 0);
    blobmsg_add_u32(&g_small, "re", 0);

    blob_buf_init(&g_big, 0);
    for (int i = 0; i < 512; i++) {
        char mac[18], ip[16], host[32], dev[32];
        snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        snprintf(ip, sizeof(ip), "192.168.%d.%d", 1 + i / 250, 2 + i % 250);
        snprintf(host, sizeof(host), "client-%03d", i);
        snprintf(dev, sizeof(dev), "dev-%04d", i);
        size_t t = blobmsg_open_table(&g_big, nullptr);
        blobmsg_add_string(&g_big, "mac", mac);
        blobmsg_add_string(&g_big, "wire_type", i % 3 ? "wireless" : "wired");
        blobmsg_add_string(&g_big, "ip", ip);
        blobmsg_add_string(&g_big, "hostname", host);
        blobmsg_add_u32(&g_big, "is_guest", uint32_t(i % 2));
        blobmsg_add_u32(&g_big, "network_type", uint32_t(i % 3));
        blobmsg_add_u32(&g_big, "source_type", 0);
        blobmsg_add_string(&g_big, "connection_type", i % 3 ? "5G" : "wired");
        blobmsg_add_string(&g_big, "device_id", dev);
        blobmsg_add_u32(&g_big, "signal_level_2g", uint32_t(i % 100));
        blobmsg_add_u32(&g_big, "signal_level_5g", uint32_t(i % 90));
        blobmsg_add_u32(&g_big, "signal_level_6g", 0);
        blobmsg_add_u32(&g_big, "device_level", 1);
        blobmsg_add_u32(&g_big, "client_type", uint32_t(i % 7));
        blobmsg_close_table(&g_big, t);
    }
}

int m_small(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    bus_send_reply(ctx, req, blob_head(&g_small));
    return 0;
}

int m_big(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    bus_send_reply(ctx, req, blob_head(&g_big));
    return 0;
}

const bus_method methods[] = {{"small", m_small, nullptr, 0}, {"get_myself", m_big, nullptr, 0}};
bus_object_type obj_type = {"bench_type", 0, methods, 2};

[[noreturn]] void serve()
{
    loop_init();
    bus_context *ctx = bus_connect(nullptr);
    if (!ctx)
        _exit(1);
    bus_add_loop(ctx);
    bus_object obj{"bench", 0, &obj_type, methods, 2, nullptr};
    if (bus_add_object(ctx, &obj) != 0)
        _exit(1);
    loop_run();
    _exit(0);
}

bool wait_for_socket()
{
    for (int i = 0; i < 1000; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", g_socket.c_str());
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
        close(fd);
        if (ok)
            return true;
        usleep(10000);
    }
    return false;
}

void count_bytes(bus_request *req, int, const blob_attr *msg)
{
    *static_cast<size_t *>(req->priv) += blob_raw_len(msg);
}

void run_invokes(benchmark::State &state, const char *method)
{
    bus_ctx_ptr h(bus_connect(nullptr));
    if (!h) {
        state.SkipWithError("connect failed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        int ret = bus_invoke(h.get(), g_object, method, nullptr, count_bytes, &bytes, 10000);
        if (ret != 0) {
            state.SkipWithError("call failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_invoke_small(benchmark::State &state)
{
    run_invokes(state, "small");
}
void BM_invoke_get_myself_512(benchmark::State &state)
{
    run_invokes(state, "get_myself");
}

BENCHMARK(BM_invoke_small)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_invoke_get_myself_512)->Threads(1)->Threads(8)->UseRealTime();

long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

void report_idle_rss()
{
    long before = rss_kib(g_broker);
    std::vector<bus_context *> idle;
    for (int i = 0; i < 200; i++) {
        bus_context *c = bus_connect(nullptr);
        if (c)
            idle.push_back(c);
    }
    // One round trip through each so the broker has really taken every connection on.
    uint32_t id;
    for (bus_context *c : idle)
        bus_lookup_id(c, "bench", &id);
    long after = rss_kib(g_broker);
    printf("broker RSS: %ld KiB before, %ld KiB with %zu idle clients (%.1f KiB per client)\n",
           before, after, idle.size(),
           idle.empty() ? 0.0 : double(after - before) / double(idle.size()));
    for (bus_context *c : idle)
        bus_free(c);
}

// User and system time of a process in clock ticks, from /proc/<pid>/stat.
struct cpu_times {
    long long user = -1;
    long long sys = -1;
};

cpu_times cpu_ticks(pid_t pid)
{
    cpu_times t;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields are counted from the closing parenthesis.
    size_t p = text.rfind(')');
    if (p == std::string::npos)
        return t;
    const char *s = text.c_str() + p + 2; // field 3, the state
    for (int field = 3; field < 14 && *s; field++) {
        s = strchr(s, ' ');
        if (!s)
            return t;
        s++;
    }
    char *end = nullptr;
    t.user = strtoll(s, &end, 10);
    t.sys = strtoll(end, nullptr, 10);
    return t;
}

// Context switches of a process so far (voluntary and forced), from /proc/<pid>/status: each
// time the broker sleeps and is woken costs it more than the system calls in between.
long long context_switches(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long long n = 0;
    while (std::getline(f, line))
        if (line.find("ctxt_switches:") != std::string::npos)
            n += atoll(line.c_str() + line.find(':') + 1);
    return n;
}

// Time a process has run so far in nanoseconds (user and system alike), from
// /proc/<pid>/schedstat: precise enough to compare short rounds.
long long run_ns(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
}

// The broker's CPU per forwarded synchronous call: everything it spends between the caller's
// INVOKE and the owner's DATA and STATUS, over n calls.  The machine may be shared, so the
// median of five rounds is printed beside the total.
void report_broker_cpu(const char *label, const char *method, long n)
{
    bus_ctx_ptr h(bus_connect(nullptr));
    if (!h) {
        printf("broker CPU per call (%s): connect failed\n", label);
        return;
    }
    constexpr int rounds = 5;
    long per_round = std::max(1L, n / rounds);
    n = per_round * rounds;
    size_t bytes = 0;
    std::vector<double> round_us;
    cpu_times before = cpu_ticks(g_broker);
    long long switches = context_switches(g_broker);
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        long long ns = run_ns(g_broker);
        for (long i = 0; i < per_round; i++) {
            if (bus_invoke(h.get(), g_object, method, nullptr, count_bytes, &bytes, 10000) != 0) {
                printf("broker CPU per call (%s): call failed\n", label);
                return;
            }
        }
        round_us.push_back(double(run_ns(g_broker) - ns) / 1e3 / double(per_round));
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_times after = cpu_ticks(g_broker);
    switches = context_switches(g_broker) - switches;
    std::sort(round_us.begin(), round_us.end());
    double tick_us = 1e6 / double(sysconf(_SC_CLK_TCK)) / double(n);
    double user_us = double(after.user - before.user) * tick_us;
    double sys_us = double(after.sys - before.sys) * tick_us;
    printf("broker CPU per call (%s): %.1f us user+sys (%.1f user, %.1f sys) over %ld calls, "
           "median of %d rounds %.1f us (%.1f us wall per round trip, %.2f broker context "
           "switches and %zu reply bytes per call)\n",
           label, user_us + sys_us, user_us, sys_us, n, rounds, round_us[rounds / 2],
           wall * 1e6 / double(n), double(switches) / double(n), bytes / size_t(n));
}

// The client library on a burst: n replies (DATA and STATUS each) to n pending asynchronous calls
// already queued on the socket when it is read.  Linear cost shows as a flat time per reply.
int g_burst_done = 0;

void burst_complete(bus_request *, int)
{
    g_burst_done++;
}

bool write_whole(int fd, const std::vector<uint8_t> &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

void append_frame(std::vector<uint8_t> &to, uint8_t type, uint16_t seq, uint32_t peer,
                  const blob_buf &b)
{
    const blob_attr *head = blob_head(&b);
    size_t len = blob_raw_len(head);
    bus_msghdr hdr{0, type, seq, peer};
    size_t at = to.size();
    to.resize(at + BUS_HDR_LEN + len);
    bus_msghdr_encode(to.data() + at, &hdr);
    memcpy(to.data() + at + BUS_HDR_LEN, head, len);
}

void BM_client_reply_burst(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    const uint32_t obj = 0x4000;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // The whole burst has to fit the socket at once: the reader is this same thread.
    int size = 8 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    bus_ctx_ptr ctx(bus_context_new(sv[0], 0x2000));
    unique_fd peer(sv[1]);
    blob_buf data, status;
    blob_buf_init(&data, 0);
    blob_put_u32(&data, BUS_ATTR_OBJID, obj);
    size_t d = blob_nest_start(&data, BUS_ATTR_DATA);
    blobmsg_add_string(&data, "mac", "02:00:00:00:01:02");
    blobmsg_add_string(&data, "ip", "192.168.1.2");
    blobmsg_add_u32(&data, "online", 1);
    blob_nest_end(&data, d);
    blob_buf_init(&status, 0);
    blob_put_u32(&status, BUS_ATTR_STATUS, BUS_STATUS_OK);
    blob_put_u32(&status, BUS_ATTR_OBJID, obj);

    std::vector<bus_request> reqs(n);
    std::vector<uint8_t> burst, sink(65536);
    for (auto _ : state) {
        g_burst_done = 0;
        burst.clear();
        for (size_t i = 0; i < n; i++) {
            bus_request &r = reqs[i];
            // The calls go out blocking: keep the peer's side from filling up.
            if (i % 64 == 0)
                while (read(peer.get(), sink.data(), sink.size()) > 0) {
                }
            r = bus_request{};
            r.complete_cb = burst_complete;
            if (bus_invoke_async(ctx.get(), obj, "get", nullptr, &r, 0) != 0) {
                state.SkipWithError("invoke failed");
                return;
            }
            append_frame(burst, BUS_MSG_DATA, r.seq, obj, data);
            append_frame(burst, BUS_MSG_STATUS, r.seq, obj, status);
        }
        while (read(peer.get(), sink.data(), sink.size()) > 0) {
        }
        if (!write_whole(peer.get(), burst)) {
            state.SkipWithError("the burst does not fit the socket");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        bus_handle_input(ctx.get());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (size_t(g_burst_done) != n) {
            state.SkipWithError("replies lost");
            return;
        }
    }
    state.counters["per_reply"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["burst_bytes"] = double(burst.size());
}

BENCHMARK(BM_client_reply_burst)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string ubusd = "tools/ubusd/ubusd";
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--ubusd") == 0 && i + 1 < argc)
            ubusd = argv[++i];
        else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            g_calls = std::max(1L, atol(argv[++i]));
        else
            rest.push_back(argv[i]);
    }
    temp_root root; // the broker and the server inherit LANROSTER_ROOT
    g_socket = path_of(BUS_DEFAULT_SOCKET);
    build_replies();

    g_broker = fork();
    if (g_broker == 0) {
        execl(ubusd.c_str(), ubusd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 1;
    if (wait_for_socket()) {
        g_server = fork();
        if (g_server == 0)
            serve();
        bus_context *probe = nullptr;
        for (int i = 0; i < 500 && !g_object; i++) {
            if (!probe)
                probe = bus_connect(nullptr);
            if (probe && bus_lookup_id(probe, "bench", &g_object) != 0)
                usleep(10000);
        }
        bus_free(probe);
        if (g_object) {
            // Memory first, while the broker has seen nothing but the test object.
            report_idle_rss();
            report_broker_cpu("small payload", "small", g_calls);
            report_broker_cpu("185 KB reply", "get_myself", std::max(1L, g_calls / 10));
            int n = int(rest.size());
            benchmark::Initialize(&n, rest.data());
            benchmark::RunSpecifiedBenchmarks();
            status = 0;
        } else {
            fprintf(stderr, "bench: the test object did not appear\n");
        }
    } else {
        fprintf(stderr, "bench: broker did not start (%s)\n", ubusd.c_str());
    }
    for (pid_t p : {g_server, g_broker}) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    return status;
}
