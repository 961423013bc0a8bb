// Bus round trips through a real broker: one caller and eight, a small reply and one the size of
// a full 512-client "get_myself" list, then the broker's memory with 200 idle clients.
#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "common/temp_root.h"
#include "paths/paths.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string g_socket;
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

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string ubusd = "tools/ubusd/ubusd";
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--ubusd") == 0 && i + 1 < argc)
            ubusd = argv[++i];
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
