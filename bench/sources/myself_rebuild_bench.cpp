// One rebuild of this node's own table at its full size: 64 wired clients on the LAN ports and
// 448 wireless ones (512 slots), the bridge tool, the sync service and the platform's scripts
// replaced by stand-ins that answer at once, no Wi-Fi driver (the station requests fail at
// once).  Prints the daemon's CPU time per rebuild and the child processes each one starts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "../common/figures.h"
#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "sources/wired_clients.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
constexpr int kWired = 64, kWireless = 448, kPorts = 4;
std::string g_counter;

long children_started()
{
    struct stat st {
    };
    return stat(g_counter.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void BM_UpdateMyselfClientList(benchmark::State &state)
{
    long before = children_started();
    int in_use = 0;
    for (auto _ : state) {
        update_myself_client_list();
        in_use = 0;
        for (const client_entry &e : myself_client_list)
            in_use += e.in_use ? 1 : 0;
    }
    state.counters["clients"] = in_use;
    state.counters["children_per_rebuild"] =
        static_cast<double>(children_started() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateMyselfClientList)->Unit(benchmark::kMillisecond)->MinTime(bench_min_time(2.0));

void build_node(const temp_root &root)
{
    g_counter = root.path("/children");
    std::string note = "printf x >>'" + g_counter + "'\n";
    std::string showstp = "br-lan\n bridge id\t\t8000.025a00000001\n\n";
    std::string showmacs = "port no\tmac addr\t\tis local?\tageing timer\n";
    for (int p = 0; p < kPorts; ++p) {
        copy_text_bounded(profile_eths[p], ("eth" + std::to_string(p + 1)).c_str());
        showstp += "eth" + std::to_string(p + 1) + " (" + std::to_string(p + 1) + ")\n port id\n\n";
    }
    char line[80];
    for (int i = 0; i < kWired; ++i) {
        snprintf(line, sizeof line, "  %d\t02:00:00:00:01:%02x\tno\t\t   1.00\n", 1 + i % kPorts,
                 i);
        showmacs += line;
    }
    root.write("/brctl/showstp", showstp);
    root.write("/brctl/showmacs", showmacs);
    root.write("/bin/brctl", "#!/bin/sh\n" + note + "cat '" + root.path("/brctl/") + "'\"$1\"\n",
               0755);
    root.write("/bin/ubus", "#!/bin/sh\n" + note + "printf '{\\n\\t\"devices\": [\\n\\t]\\n}\\n'\n",
               0755);
    root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption eth_HasNeigh '0'\n");
    setenv("PATH", (root.path("/bin") + ":" + getenv("PATH")).c_str(), 1);
    for (int i = 0; i < kWireless; ++i) {
        client_entry &e = myself_client_list[i];
        e.in_use = 1;
        snprintf(e.mac, sizeof e.mac, "02-00-00-00-%02X-%02X", 2 + i / 256, i % 256);
        copy_text_bounded(e.wire_type, "wireless");
        copy_text_bounded(e.connection_type, i % 2 ? "band5" : "band2_4");
    }
    wireless_fill_pending = 0;
}
} // namespace

int main(int argc, char **argv)
{
    temp_root root;
    build_node(root);
    g_log_level = 0;
    update_myself_client_list();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
