// One check cycle at full tables, in both roles: 512 clients of this node (448 wireless, 64 on
// the LAN ports), 512 neighbours on a real br-lan in a network namespace of its own, 512 leases,
// the DHCP hook's file naming every client, and the platform's commands replaced by stand-ins
// that answer at once (needs root).  For each cycle it takes the daemon's own CPU (user + sys,
// children excluded), the child processes it starts and their wall time until reaped; beside
// them the floor: one neighbour dump plus reading the files the cycle reads, whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "../common/bench_broker.h"
#include "../common/bench_node.h"
#include "../common/child_meter.h"
#include "../common/figures.h"
#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "check/check_cycle.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "core/work_mode.h"
#include "legacy/neigh_table.h"
#include "log/log.h"
#include "paths/paths.h"
#include "sources/wired_clients.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const temp_root *g_root = nullptr;

// The main AP's "sync" object as a range extender's report meets it: taken (recv 1), or not
// (recv 0) while <root>/sync.refuse exists, so the extender sends its whole list every cycle.
int sync_request(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
                 const blob_attr *)
{
    static blob_buf reply{};
    bool took = access(path_of("/sync.refuse").c_str(), F_OK) != 0;
    blobmsg_buf_init(&reply);
    blobmsg_add_u32(&reply, "success", 1);
    size_t data = blobmsg_open_table(&reply, "data");
    size_t result = blobmsg_open_table(&reply, "result");
    blobmsg_add_u32(&reply, "recv", took ? 1 : 0);
    blobmsg_close_table(&reply, result);
    blobmsg_close_table(&reply, data);
    bus_send_reply(ctx, req, blob_head(&reply));
    return 0;
}
const bus_method kSyncMethods[] = {{"request", sync_request, nullptr, 0}};
bus_object_type g_sync_type = {"sync", 0, kSyncMethods, 1};
bus_object g_sync = {"sync", 0, &g_sync_type, kSyncMethods, 1, nullptr};

// The cycle's role and its source of addresses: the RE and the access-point main AP take them
// from the DHCP hook, the routing main AP from the neighbour table and the legacy list.
struct variant {
    const char *mode;
    int hook;
    const char *figure;
    std::vector<const char *> files; // what one cycle reads, for the floor
};

void set_variant(const variant &v)
{
    g_root->write("/bin/uci", std::string("#!/bin/sh\necho ") + v.mode + "\n", 0755);
    use_dhcp_hook = v.hook;
    ap_mode_flag = static_cast<uint8_t>(v.hook);
}

// One neighbour dump and every file of the cycle read whole: what no cycle can do without.
int64_t floor_once(const variant &v)
{
    int64_t t0 = cpu_now_ns();
    neigh_dump_buffer dump;
    if (dump.allocate())
        dump.dump();
    static char buf[65536];
    for (const char *abs : v.files) {
        unique_file f(fopen(path_of(abs).c_str(), "re"));
        while (f && fread(buf, 1, sizeof buf, f.get()) == sizeof buf) {
        }
    }
    return cpu_now_ns() - t0;
}

void run_cycles(benchmark::State &state, const variant &v)
{
    set_variant(v);
    for (int i = 0; i < 3; ++i) // the first cycles write the state files
        check_client_info();
    std::vector<int64_t> floor;
    for (int i = 0; i < 200; ++i)
        floor.push_back(floor_once(v));
    std::vector<int64_t> cpu, child_wall;
    long children = 0;
    for (auto _ : state) {
        child_tally c0 = child_meter_read();
        int64_t t0 = cpu_now_ns();
        check_client_info();
        int64_t t1 = cpu_now_ns();
        child_tally c1 = child_meter_read();
        cpu.push_back(t1 - t0);
        child_wall.push_back(c1.wall_ns - c0.wall_ns);
        children += c1.started - c0.started;
    }
    double cpu_ms = median_of(cpu) / 1e6, floor_ms = median_of(floor) / 1e6;
    double per_cycle = static_cast<double>(children) / static_cast<double>(cpu.size());
    double wall_ms = median_of(child_wall) / 1e6;
    state.counters["cpu_ms"] = cpu_ms;
    state.counters["children"] = per_cycle;
    state.counters["child_wall_ms"] = wall_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = floor_ms > 0 ? cpu_ms / floor_ms : 0;
    int in_use = 0;
    for (const client_entry &e : cur_client_list)
        in_use += e.in_use;
    state.counters["clients"] = in_use;
    figure_print(v.figure, "daemon CPU median", cpu_ms, "ms", floor_ms, "<= 2 ms");
    figure_note(v.figure,
                "children %.1f per cycle, their wall %.2f ms, cycle/floor %.1f, "
                "%d clients",
                per_cycle, wall_ms, floor_ms > 0 ? cpu_ms / floor_ms : 0.0, in_use);
}

const variant kRouterAp{"AP",
                        0,
                        "main-AP cycle (neighbours)",
                        {"/tmp/stalist", "/tmp/lanroster_clients", "/tmp/udhcpd_br-lan.leases",
                         "/tmp/lanroster/history_wire_type", "/etc/config/repacd"}};
const variant kHookAp{
    "AP",
    1,
    "main-AP cycle (DHCP hook)",
    {"/tmp/dhcp_hook.file", "/tmp/lanroster/history_wire_type", "/etc/config/repacd"}};
const variant kRe{
    "RE",
    1,
    "RE cycle (main AP took the last report)",
    {"/tmp/dhcp_hook.file", "/tmp/lanroster/history_wire_type", "/etc/config/repacd"}};

void BM_MainApCycle(benchmark::State &state)
{
    run_cycles(state, kRouterAp);
}
BENCHMARK(BM_MainApCycle)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

void BM_MainApCycleHook(benchmark::State &state)
{
    run_cycles(state, kHookAp);
}
BENCHMARK(BM_MainApCycleHook)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

void BM_RangeExtenderCycle(benchmark::State &state)
{
    unlink(path_of("/sync.refuse").c_str());
    run_cycles(state, kRe);
}
BENCHMARK(BM_RangeExtenderCycle)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

void BM_RangeExtenderCycleRefused(benchmark::State &state)
{
    g_root->write("/sync.refuse", "");
    variant v = kRe;
    v.figure = "RE cycle (main AP refuses: the whole list each cycle)";
    run_cycles(state, v);
    unlink(path_of("/sync.refuse").c_str());
}
BENCHMARK(BM_RangeExtenderCycleRefused)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench_min_time(2.0));

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("bench_check_cycle: skipped, needs root for a network namespace\n");
        return 0;
    }
    bench_use_ram_tmp();
    temp_root root;
    g_root = &root;
    if (!bench_node_build(root)) {
        fprintf(stderr, "bench_check_cycle: could not build the LAN\n");
        return 1;
    }
    g_log_level = 0;
    log_set_threshold(0);
    lrtest::child broker = bench_start_broker(bench_build_dir());
    lrtest::child sync =
        bench_serve([](bus_context *ctx) { return bus_add_object(ctx, &g_sync) == 0; });
    if (!broker.running() || !sync.running()) {
        fprintf(stderr, "bench_check_cycle: no broker or sync object\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    figures_flush();
    return 0;
}
