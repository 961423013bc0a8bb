// The "lanroster" object at full scale behind the real broker, and the real daemon's start-up.
//  - start-up: from exec of the daemon to its object being published, the netifd stand-in
//    answering at once; beside it the same for the stand-in itself (a program that connects and
//    publishes two objects), the floor of any such start.
//  - "get" (request_type 0) and "get_myself" with 512 clients: 200 calls each from another
//    process, whole-call p50/p99; the serving process's own CPU per call (children excluded)
//    with the legacy update pass taken out (the daemon runs it inside "get"), beside an empty
//    call of the same connection as floor.
// Needs root (network namespace).  Programs come from the build tree this benchmark is in.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../common/bench_broker.h"
#include "../common/bench_node.h"
#include "../common/child_meter.h"
#include "../common/figures.h"
#include "api/object.h"
#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "log/log.h"
#include "loop/loop.h"
#include "paths/paths.h"

// The serving process's CPU in the legacy pass, shared with the measuring process.
struct legacy_share {
    int64_t ns;
    long passes;
};
legacy_share *g_legacy = nullptr;

// The linker's --wrap of update_client_list (bench/api/CMakeLists.txt) lands here.
extern "C" int __real__Z18update_client_listv();
extern "C" int __wrap__Z18update_client_listv()
{
    int64_t t0 = cpu_now_ns();
    int n = __real__Z18update_client_listv();
    if (g_legacy) {
        g_legacy->ns += cpu_now_ns() - t0;
        ++g_legacy->passes;
    }
    return n;
}

namespace
{
std::string g_build, g_socket;

// Wall time from exec until name is published, or -1 after 10 s.
int64_t start_until_published(const std::vector<std::string> &args, const char *name,
                              lrtest::child *started)
{
    bus_ctx_ptr probe(bus_connect(g_socket.c_str()));
    if (!probe)
        return -1;
    int64_t t0 = wall_now_ns();
    *started = bench_start(args);
    uint32_t id = 0;
    while (bus_lookup_id(probe.get(), name, &id) != BUS_STATUS_OK) {
        if (wall_now_ns() - t0 > 10000000000LL)
            return -1;
        usleep(100);
    }
    return wall_now_ns() - t0;
}

// The serving side: the daemon's object and an empty one, on a connection of their own.
int echo(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    static blob_buf empty{};
    blob_buf_init(&empty, 0);
    bus_send_reply(ctx, req, blob_head(&empty));
    return 0;
}
const bus_method kEchoMethods[] = {{"echo", echo, nullptr, 0}};
bus_object_type g_echo_type = {"bench_echo", 0, kEchoMethods, 1};
bus_object g_echo = {"bench_echo", 0, &g_echo_type, kEchoMethods, 1, nullptr};

int64_t cpu_of(pid_t pid)
{
    // The first field: nanoseconds the process's thread has run, its children not included.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    long long ns = 0;
    if (FILE *f = fopen(path, "re")) {
        if (fscanf(f, "%lld", &ns) != 1)
            ns = 0;
        fclose(f);
    }
    return ns;
}

void count_bytes(bus_request *req, int, const blob_attr *msg)
{
    if (msg && req->priv)
        *static_cast<size_t *>(req->priv) += blob_raw_len(msg);
}

struct call_figures {
    double p50_ms = 0, p99_ms = 0, cpu_ms = 0, legacy_ms = 0;
    size_t reply_bytes = 0;
    bool ok = true;
};

call_figures measure(bus_context *caller, pid_t server, uint32_t id, const char *method,
                     const blob_attr *body, int calls)
{
    call_figures f;
    for (int i = 0; i < 5; ++i) // the first calls fill caches and the host names
        bus_invoke(caller, id, method, body, nullptr, nullptr, 20000);
    std::vector<int64_t> wall;
    int64_t cpu0 = cpu_of(server), legacy0 = g_legacy->ns;
    for (int i = 0; i < calls; ++i) {
        size_t bytes = 0;
        int64_t t0 = wall_now_ns();
        if (bus_invoke(caller, id, method, body, count_bytes, &bytes, 20000) != BUS_STATUS_OK)
            f.ok = false;
        wall.push_back(wall_now_ns() - t0);
        f.reply_bytes = bytes;
    }
    f.cpu_ms = static_cast<double>(cpu_of(server) - cpu0) / calls / 1e6;
    f.legacy_ms = static_cast<double>(g_legacy->ns - legacy0) / calls / 1e6;
    f.p50_ms = percentile_of(wall, 0.50) / 1e6;
    f.p99_ms = percentile_of(wall, 0.99) / 1e6;
    return f;
}

void print_call(const char *name, const call_figures &f, const call_figures &floor)
{
    figure_print(name, "serving CPU outside the legacy pass, mean", f.cpu_ms - f.legacy_ms, "ms",
                 floor.cpu_ms, "<= 1 ms");
    figure_print(name, "whole call p50", f.p50_ms, "ms", floor.p50_ms, "(printed)");
    figure_print(name, "whole call p99", f.p99_ms, "ms", floor.p99_ms, "(printed)");
    figure_note(name, "legacy pass %.3f ms per call, reply %zu bytes%s", f.legacy_ms, f.reply_bytes,
                f.ok ? "" : ", SOME CALLS FAILED");
}

int run(int calls, int startups)
{
    std::vector<int64_t> own, daemon;
    lrtest::child netifd;
    std::vector<std::string> standin = {g_build + "/sim/netifd/netifd-standin", "-s", g_socket,
                                        "br-lan"};
    for (int i = 0; i < startups; ++i) {
        netifd.stop();
        int64_t t = start_until_published(standin, "network.interface.lan", &netifd);
        if (t < 0) {
            fprintf(stderr, "bench_api: the netifd stand-in did not publish\n");
            return 1;
        }
        own.push_back(t);
    }
    for (int i = 0; i < startups; ++i) {
        lrtest::child d;
        int64_t t = start_until_published({g_build + "/src/lanroster"}, "lanroster", &d);
        d.stop();
        if (t < 0) {
            fprintf(stderr, "bench_api: the daemon did not publish its object (%s)\n",
                    path_of("/program.out").c_str());
            return 1;
        }
        daemon.push_back(t);
    }
    netifd.stop();
    figure_print("start-up", "exec to object published, median", median_of(daemon) / 1e6, "ms",
                 median_of(own) / 1e6, "(printed)");
    figure_note("start-up", "%zu starts; floor: the netifd stand-in's own exec to publish",
                daemon.size());

    lrtest::child server = bench_serve([](bus_context *ctx) {
        return lanroster_object_publish(ctx) == BUS_STATUS_OK && bus_add_object(ctx, &g_echo) == 0;
    });
    bus_ctx_ptr caller(bus_connect(g_socket.c_str()));
    uint32_t id = 0, echo_id = 0;
    for (int i = 0; i < 1000 && caller; ++i) {
        if (bus_lookup_id(caller.get(), "lanroster", &id) == BUS_STATUS_OK &&
            bus_lookup_id(caller.get(), "bench_echo", &echo_id) == BUS_STATUS_OK)
            break;
        usleep(10000);
    }
    int status = 0;
    if (!id || !echo_id) {
        fprintf(stderr, "bench_api: the served object did not appear\n");
        status = 1;
    } else {
        scoped_blob_buf get_body;
        blobmsg_buf_init(&get_body.buf);
        blobmsg_add_u32(&get_body.buf, "request_type", 0);
        scoped_blob_buf none;
        blobmsg_buf_init(&none.buf);
        call_figures floor =
            measure(caller.get(), server.pid(), echo_id, "echo", blob_head(&none.buf), calls);
        call_figures get =
            measure(caller.get(), server.pid(), id, "get", blob_head(&get_body.buf), calls);
        call_figures mine =
            measure(caller.get(), server.pid(), id, "get_myself", blob_head(&none.buf), calls);
        print_call("get (request_type 0), 512 clients", get, floor);
        print_call("get_myself, 512 clients", mine, floor);
        figure_note("get / get_myself",
                    "%d calls each; floor: an empty call to an object of the "
                    "same connection",
                    calls);
    }
    caller.reset();
    return status;
}

void BM_Nothing(benchmark::State &state)
{
    // The figures are printed by the measured runs above; this keeps the Google Benchmark
    // command line and output of the other benchmarks.
    for (auto _ : state)
        benchmark::DoNotOptimize(g_legacy);
}
BENCHMARK(BM_Nothing)->Iterations(1);
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("bench_api: skipped, needs root for a network namespace\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    g_build = bench_build_dir();
    bench_use_ram_tmp();
    g_log_level = 0; // the served object's console stays quiet
    log_set_threshold(0);
    temp_root root;
    if (!bench_node_build(root)) {
        fprintf(stderr, "bench_api: could not build the LAN\n");
        return 1;
    }
    root.write("/etc/config/network", "config interface 'lan'\n\toption ifname 'br-lan'\n");
    g_socket = path_of(BUS_DEFAULT_SOCKET);
    root.make_dirs("/var/run");
    g_legacy = static_cast<legacy_share *>(mmap(
        nullptr, sizeof(legacy_share), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (g_legacy == MAP_FAILED)
        return 1;
    *g_legacy = {};
    lrtest::child broker = bench_start_broker(g_build);
    if (!broker.running()) {
        fprintf(stderr, "bench_api: the broker did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    int status = run(bench_min_time(1.0) < 0.1 ? 20 : 200, bench_min_time(1.0) < 0.1 ? 2 : 10);
    benchmark::RunSpecifiedBenchmarks();
    figures_flush();
    return status;
}
