// The merged client view at full tables: the "list" reply for 512 clients (CPU, blob and JSON
// size), the end-of-cycle step (view, change detection, events) in a quiet cycle and in one
// where every client changes, and the vendor table built from the full public OUI listing
// (load time and memory).  The cycle step runs in a network namespace of its own (needs root),
// as the check cycle's benchmark does; compare its figure with BM_MainApCycle there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "roster/client_blob.h"
#include "roster/client_view.h"
#include "roster/view_events.h"

namespace
{
const char kRegistryListing[] = "/usr/share/ieee-data/oui.txt";

void fill_table()
{
    for (int i = 0; i < kClientSlots; ++i) {
        client_entry &e = cur_client_list[i];
        e = client_entry{};
        e.in_use = 1;
        e.is_online = 1;
        snprintf(e.mac, sizeof e.mac, "00-00-0C-00-%02X-%02X", 2 + i / 256, i % 256);
        snprintf(e.ip, sizeof e.ip, "10.1.%d.%d", i / 250, 2 + i % 250);
        snprintf(e.hostname, sizeof e.hostname, "host-%d", i);
        copy_text_bounded(e.wire_type, "wireless");
        copy_text_bounded(e.connection_type, i % 2 ? "band5" : "band2_4");
        snprintf(e.device_id, sizeof e.device_id, "NODE-%d", i % 3);
    }
}

void BM_List512(benchmark::State &state)
{
    fill_table();
    roster_cycle_end(true);
    blob_buf buf{};
    size_t blob_bytes = 0;
    for (auto _ : state) {
        blob_buf_init(&buf, 0);
        size_t list = blobmsg_open_array(&buf, "clients");
        for (int i = 0; i < roster_clients.count; ++i)
            roster_client_table(&buf, "", roster_clients.clients[i]);
        blobmsg_close_array(&buf, list);
        blob_bytes = blob_raw_len(blob_head(&buf));
        benchmark::DoNotOptimize(blob_bytes);
    }
    auto json = blobmsg_format_json_indent(blob_head(&buf), true, 0);
    state.counters["clients"] = roster_clients.count;
    state.counters["reply_blob_bytes"] = static_cast<double>(blob_bytes);
    state.counters["reply_json_bytes"] = json ? static_cast<double>(json->size()) : 0;
    blob_buf_free(&buf);
}
BENCHMARK(BM_List512)->Unit(benchmark::kMicrosecond);

void BM_CycleEndQuiet(benchmark::State &state)
{
    fill_table();
    roster_cycle_end(true);
    for (auto _ : state)
        roster_cycle_end(true);
    state.counters["clients"] = roster_clients.count;
}
BENCHMARK(BM_CycleEndQuiet)->Unit(benchmark::kMicrosecond);

// Every client moves between two nodes each cycle: 512 roam records a cycle (no bus here, so
// the events are built and dropped).
void BM_CycleEndAllRoam(benchmark::State &state)
{
    fill_table();
    roster_cycle_end(true);
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (client_entry &e : cur_client_list)
            snprintf(e.device_id, sizeof e.device_id, "NODE-%d", round % 2);
        roster_cycle_end(true);
    }
}
BENCHMARK(BM_CycleEndAllRoam)->Unit(benchmark::kMicrosecond);

void BM_OuiLoad(benchmark::State &state)
{
    oui_table table;
    for (auto _ : state) {
        unique_file f(fopen(kRegistryListing, "re"));
        oui_table_read(f.get(), table);
        benchmark::DoNotOptimize(table.rows.data());
    }
    state.counters["prefixes"] = static_cast<double>(table.rows.size());
    state.counters["table_bytes"] =
        static_cast<double>(table.rows.capacity() * sizeof(oui_row) + table.names.capacity());
}

void BM_OuiLookup(benchmark::State &state)
{
    oui_table table;
    unique_file f(fopen(kRegistryListing, "re"));
    oui_table_read(f.get(), table);
    uint8_t mac[6] = {0, 0, 0, 1, 2, 3};
    uint32_t n = 0;
    for (auto _ : state) {
        n = n * 1103515245u + 12345u;
        mac[0] = static_cast<uint8_t>(n >> 24) & 0xFC;
        mac[1] = static_cast<uint8_t>(n >> 16);
        mac[2] = static_cast<uint8_t>(n >> 8);
        benchmark::DoNotOptimize(oui_table_lookup(table, mac));
    }
}
} // namespace

int main(int argc, char **argv)
{
    if (access(kRegistryListing, R_OK) == 0) {
        benchmark::RegisterBenchmark("BM_OuiLoad", BM_OuiLoad)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_OuiLookup", BM_OuiLookup);
    } else {
        printf("bench_roster: OUI figures skipped, %s is absent (Debian package ieee-data)\n",
               kRegistryListing);
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("bench_roster: skipped, needs root for a network namespace\n");
        return 0;
    }
    temp_root root;
    g_log_level = 0;
    roster_start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
