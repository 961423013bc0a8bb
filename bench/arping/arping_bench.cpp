// The ARP refresher's own cost: an idle tick (no pass due: the work-mode read and the clock)
// and one lease pass over 512 leases on a real br-lan (in a network namespace of its own),
// every client present in the neighbour table, so the pass is the lease read, the dump, the
// pool start setting and 512 lookups with no probe.  The work-mode command is a stand-in that
// prints "AP" at once; its process's CPU is not the refresher's and is not counted.  Needs root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "arping/arping.h"
#include "base/text_copy.h"
#include "../common/bench_lan.h"
#include "common/temp_root.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "log/log.h"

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

void BM_IdleTick(benchmark::State &state)
{
    uint32_t now = static_cast<uint32_t>(clock_wall_seconds());
    for (auto _ : state) {
        last_dhcp_time = now;
        last_arping_time = now;
        arping_mainloop(&l_timeout);
    }
    loop_timeout_cancel(&l_timeout);
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_LeasePass512(benchmark::State &state)
{
    for (auto _ : state)
        update_arp_table_by_dhcp(static_cast<uint32_t>(clock_wall_seconds()));
    int probed = 0;
    for (const ping_state &st : l_cli_ping_record)
        probed += st.missing_cnt != 0;
    state.counters["leases"] = kLeases;
    state.counters["states_probed"] = probed;
}
BENCHMARK(BM_LeasePass512)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    loop_done();
    return 0;
}
