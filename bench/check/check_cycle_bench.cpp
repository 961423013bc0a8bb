// One check cycle at full tables, in both roles: 512 clients of this node, the DHCP hook's file
// naming all of them, the platform's commands replaced by stand-ins that answer at once, in a
// network namespace of its own (needs root).  Prints the daemon's CPU time per cycle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "base/text_copy.h"
#include "check/check_cycle.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const temp_root *g_root = nullptr;

void set_mode(const char *mode)
{
    g_root->write("/bin/uci", std::string("#!/bin/sh\necho ") + mode + "\n", 0755);
}

void BM_MainApCycle(benchmark::State &state)
{
    set_mode("AP");
    for (auto _ : state)
        check_client_info();
}
BENCHMARK(BM_MainApCycle)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RangeExtenderCycle(benchmark::State &state)
{
    set_mode("RE");
    for (auto _ : state)
        check_client_info();
}
BENCHMARK(BM_RangeExtenderCycle)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void build_node(const temp_root &root)
{
    std::string hook = "[";
    for (int i = 0; i < kClientSlots; ++i) {
        client_entry &e = myself_client_list[i];
        e.in_use = 1;
        snprintf(e.mac, sizeof e.mac, "02-00-00-00-%02X-%02X", 2 + i / 256, i % 256);
        copy_text_bounded(e.wire_type, "wireless");
        copy_text_bounded(e.connection_type, i % 2 ? "band5" : "band2_4");
        hook += std::string(i ? "," : "") + "{\"mac\":\"" + e.mac + "\",\"ip\":\"10.1." +
                std::to_string(i / 250) + "." + std::to_string(2 + i % 250) +
                "\",\"hostname\":\"host-" + std::to_string(i) + "\",\"client_type\":1}";
    }
    root.write("/tmp/dhcp_hook.file", hook + "]");
    root.write("/tmp/lanroster/.keep", "");
    root.write("/tmp/stalist", "");
    root.write("/tmp/lanroster_clients", "");
    root.write("/usr/sbin/updateassoclist.sh", "exit 0\n", 0755);
    root.write("/usr/sbin/updateneigh.sh", "exit 0\n", 0755);
    root.write("/bin/brctl", "#!/bin/sh\nprintf 'port no\\tmac addr\\t\\tis local?\\n'\n", 0755);
    root.write("/bin/ubus", "#!/bin/sh\nprintf '{\\n\\t\"devices\": [\\n\\t]\\n}\\n'\n", 0755);
    setenv("PATH", (root.path("/bin") + ":" + getenv("PATH")).c_str(), 1);
    wireless_fill_pending = 0;
    use_dhcp_hook = 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("bench_check_cycle: skipped, needs root for a network namespace\n");
        return 0;
    }
    temp_root root;
    g_root = &root;
    build_node(root);
    g_log_level = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
