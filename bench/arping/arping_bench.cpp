// The ARP refresher's own cost: an idle tick (no pass due: the work-mode read and the clock)
// and one lease pass over 512 leases on a real br-lan (in a network namespace of its own),
// every client present in the neighbour table, so the pass is the lease read, the dump, the
// pool start setting and 512 lookups with no probe.  The work-mode command is a stand-in that
// prints "AP" at once; its process's CPU is not the refresher's and is not counted.  Needs root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "arping/arping.h"
#include "base/text_copy.h"
#include "../common/bench_lan.h"
#include "../common/child_meter.h"
#include "../common/figures.h"
#include "common/temp_root.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "legacy/neigh_table.h"
#include "log/log.h"
#include "paths/paths.h"

extern char **environ;

namespace
{
constexpr int kLeases = 512;

std::string mac_of(int i)
{
    char m[18];
    snprintf(m, sizeof m, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
    return m;
}
std::string ip_of(int i)
{
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
}

// The refresher's own CPU of one call, children excluded, over the iterations: its median, the
// children it started per call and their wall time.
struct cpu_figures {
    std::vector<int64_t> cpu, child_wall;
    long children = 0;
    void add(int64_t cpu_ns, const child_tally &a, const child_tally &b)
    {
        cpu.push_back(cpu_ns);
        child_wall.push_back(b.wall_ns - a.wall_ns);
        children += b.started - a.started;
    }
    double per_call() const
    {
        return cpu.empty() ? 0 : static_cast<double>(children) / static_cast<double>(cpu.size());
    }
};

// Floor of a tick: starting the work-mode command and reaping it, nothing else.
int64_t spawn_floor_once()
{
    char sh[] = "sh", c[] = "-c", cmd[] = "uci -p /var/state get repacd.repacd.DeviceType";
    char *argv[] = {sh, c, cmd, nullptr};
    int64_t t0 = cpu_now_ns();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0)
        waitpid(pid, nullptr, 0);
    return cpu_now_ns() - t0;
}

// Floor of a lease pass: one neighbour dump and the lease file read whole.
int64_t lease_floor_once()
{
    int64_t t0 = cpu_now_ns();
    neigh_dump_buffer dump;
    if (dump.allocate())
        dump.dump();
    static char buf[65536];
    if (FILE *f = fopen(path_of("/tmp/udhcpd_br-lan.leases").c_str(), "re")) {
        while (fread(buf, 1, sizeof buf, f) == sizeof buf) {
        }
        fclose(f);
    }
    return cpu_now_ns() - t0;
}

std::vector<int64_t> floor_of(int64_t (*once)())
{
    std::vector<int64_t> v;
    for (int i = 0; i < 100; ++i)
        v.push_back(once());
    return v;
}

void BM_IdleTick(benchmark::State &state)
{
    uint32_t now = static_cast<uint32_t>(clock_wall_seconds());
    cpu_figures f;
    for (auto _ : state) {
        last_dhcp_time = now;
        last_arping_time = now;
        child_tally a = child_meter_read();
        int64_t t0 = cpu_now_ns();
        arping_mainloop(&l_timeout);
        f.add(cpu_now_ns() - t0, a, child_meter_read());
    }
    loop_timeout_cancel(&l_timeout);
    double floor_us = median_of(floor_of(spawn_floor_once)) / 1e3;
    figure_print("lanroster_arping idle tick", "CPU median", median_of(f.cpu) / 1e3, "us", floor_us,
                 "(none set)");
    figure_note("lanroster_arping idle tick", "children %.1f per tick, their wall %.2f ms",
                f.per_call(), median_of(f.child_wall) / 1e6);
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond)->MinTime(bench_min_time(1.0));

void BM_LeasePass512(benchmark::State &state)
{
    cpu_figures f;
    for (auto _ : state) {
        child_tally a = child_meter_read();
        int64_t t0 = cpu_now_ns();
        update_arp_table_by_dhcp(static_cast<uint32_t>(clock_wall_seconds()));
        f.add(cpu_now_ns() - t0, a, child_meter_read());
    }
    figure_print("lanroster_arping lease pass, 512 leases", "CPU median", median_of(f.cpu) / 1e6,
                 "ms", median_of(floor_of(lease_floor_once)) / 1e6, "(none set)");
    figure_note("lanroster_arping lease pass, 512 leases", "children %.1f per pass", f.per_call());
    int probed = 0;
    for (const ping_state &st : l_cli_ping_record)
        probed += st.missing_cnt != 0;
    state.counters["leases"] = kLeases;
    state.counters["states_probed"] = probed;
}
BENCHMARK(BM_LeasePass512)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

bool build_lan(const temp_root &root)
{
    if (!bench_lan_up("10.1.0.1/16"))
        return false;
    std::string leases, batch;
    for (int i = 0; i < kLeases; ++i) {
        batch += "neigh add " + ip_of(i) + " lladdr " + mac_of(i) + " dev br-lan nud permanent\n";
        leases += "1700000000 " + mac_of(i) + " " + ip_of(i) + " host-" + std::to_string(i) +
                  " 01:" + mac_of(i) + "\n";
    }
    root.write("/neigh.batch", batch);
    root.write("/tmp/udhcpd_br-lan.leases", leases);
    root.write("/etc/config/dhcp_server_sync",
               "config settings 'settings'\n\toption startIpAddress '10.1.0.2'\n");
    root.write("/bin/uci", "#!/bin/sh\necho AP\n", 0755);
    setenv("PATH", (root.path("/bin") + ":" + getenv("PATH")).c_str(), 1);
    return bench_sh("ip -batch " + root.path("/neigh.batch")) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("bench_arping: skipped, needs root for a network namespace\n");
        return 0;
    }
    temp_root root;
    if (!build_lan(root)) {
        fprintf(stderr, "bench_arping: could not build the LAN\n");
        return 1;
    }
    g_log_level = 0; // the console stays quiet; the passes still format their lines
    log_set_threshold(0);
    copy_text_bounded(lanIP, "10.1.0.1");
    lanMask = 16;
    init_arping(arping_settings{});
    if (loop_init() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    figures_flush();
    loop_done();
    return 0;
}
