// One legacy update pass at household-and-then-some scale: 500 neighbours on a real br-lan (in a
// network namespace of its own), 500 leases, 500 association entries, a warm host-name cache,
// and the platform's commands replaced by stand-ins that return at once.  Prints the daemon's
// CPU time per pass and the child processes each pass starts.  Needs root (for the namespace).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_copy.h"
#include "../common/bench_lan.h"
#include "../common/figures.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "hostlookup/name_query.h"
#include "legacy/client_list.h"
#include "log/log.h"

namespace
{
constexpr int kClients = 500;
std::string g_counter;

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

long children_started()
{
    struct stat st {
    };
    return stat(g_counter.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void BM_UpdatePass(benchmark::State &state)
{
    int nodes = 0;
    long before = children_started();
    for (auto _ : state)
        nodes = update_client_list();
    state.counters["nodes"] = nodes;
    state.counters["children_per_pass"] =
        static_cast<double>(children_started() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdatePass)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

bool build_lan(const temp_root &root)
{
    if (!bench_lan_up("10.1.0.1/16"))
        return false;
    std::string leases, stalist, batch;
    for (int i = 0; i < kClients; ++i) {
        batch += "neigh add " + ip_of(i) + " lladdr " + mac_of(i) + " dev br-lan nud permanent\n";
        leases += "1700000000 " + mac_of(i) + " " + ip_of(i) + " * \"host-" + std::to_string(i) +
                  "\" 01:" + mac_of(i) + " " + std::to_string(i % 8) + "\n";
        stalist += std::string(i % 3 ? "host " : "guest ") + mac_of(i) + "\n";
    }
    root.write("/neigh.batch", batch);
    root.write("/tmp/udhcpd_br-lan.leases", leases);
    root.write("/tmp/stalist", stalist);
    root.write("/tmp/lanroster_clients", "guest " + mac_of(7) + "\n");
    // Every stand-in notes that it ran: one byte a process.
    g_counter = root.path("/children");
    std::string note = "printf x >>'" + g_counter + "'\n";
    root.write("/usr/sbin/updateassoclist.sh", note, 0755);
    root.write("/usr/sbin/updateneigh.sh", note, 0755);
    root.write("/bin/brctl",
               "#!/bin/sh\n" + note +
                   "[ \"$1\" = showmacs ] && printf 'port no\\tmac addr\\t\\tis local?\\tageing "
                   "timer\\n'\nexit 0\n",
               0755);
    setenv("PATH", (root.path("/bin") + ":" + getenv("PATH")).c_str(), 1);
    return bench_sh("ip -batch " + root.path("/neigh.batch")) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("bench_update_pass: skipped, needs root for a network namespace\n");
        return 0;
    }
    temp_root root;
    if (!build_lan(root)) {
        fprintf(stderr, "bench_update_pass: could not build the LAN\n");
        return 1;
    }
    g_log_level = 0; // the console stays quiet; a pass still formats its lines
    copy_text_bounded(lanIP, "10.1.0.1");
    lanMask = 16;
    initProtocolList();
    if (update_client_list() != kClients) { // warms the cache with every lease name
        fprintf(stderr, "bench_update_pass: the first pass did not list every client\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    client_list_reset();
    return 0;
}
