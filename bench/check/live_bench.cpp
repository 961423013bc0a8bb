// The live client view at full tables (512 clients of this node, 512 neighbours on a real br-lan
// in a network namespace of its own, the platform's commands replaced by stand-ins that answer
// at once; needs root): the daemon's CPU per event, from the kernel's notification bytes (or the
// association call) to the event's message built, and its CPU over a quiet spell beside what
// the check cycles of that spell cost, with the live view on and off.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../common/bench_node.h"
#include "../common/child_meter.h"
#include "../common/figures.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "check/check_cycle.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "log/log.h"
#include "loop/loop.h"
#include "roster/client_blob.h"
#include "roster/live_netlink.h"
#include "roster/live_view.h"
#include "roster/presence.h"
#include "roster/view_events.h"
#include "sources/wireless_ifaces.h"

namespace
{
const temp_root *g_root = nullptr;
int32_t g_bridge = 0;

// What sending an event costs the daemon short of the socket: the message built.
void build_event(roster_change change, const roster_client &c, void *)
{
    static blob_buf buf{};
    blob_buf_init(&buf, 0);
    blobmsg_add_string(&buf, "action", roster_change_name(change));
    roster_client_table(&buf, "client", c);
    benchmark::DoNotOptimize(blob_raw_len(blob_head(&buf)));
}

// One route attribute at at: its header and len bytes of data.
void put_attr(uint8_t *at, uint16_t type, const void *data, size_t len)
{
    auto *a = reinterpret_cast<rtattr *>(at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (data)
        memcpy(RTA_DATA(a), data, len);
}

std::vector<uint8_t> mac_bytes(const std::string &mac)
{
    unsigned b[6] = {};
    sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    return std::vector<uint8_t>(b, b + 6);
}

template <class M> std::vector<uint8_t> bytes_of(const M &m)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&m);
    return std::vector<uint8_t>(p, p + sizeof m);
}

// One neighbour notification as the kernel sends it.
std::vector<uint8_t> neigh_message(uint16_t state, const std::string &ip, const std::string &mac)
{
    struct {
        nlmsghdr h;
        ndmsg nd;
        uint8_t attrs[RTA_SPACE(4) + RTA_SPACE(6) + RTA_SPACE(sizeof(nda_cacheinfo))];
    } m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = RTM_NEWNEIGH;
    m.nd.ndm_family = AF_INET;
    m.nd.ndm_ifindex = g_bridge;
    m.nd.ndm_state = state;
    uint8_t addr[4];
    inet_pton(AF_INET, ip.c_str(), addr);
    put_attr(m.attrs, NDA_DST, addr, 4);
    put_attr(m.attrs + RTA_SPACE(4), NDA_LLADDR, mac_bytes(mac).data(), 6);
    nda_cacheinfo ci{};
    put_attr(m.attrs + RTA_SPACE(4) + RTA_SPACE(6), NDA_CACHEINFO, &ci, sizeof ci);
    return bytes_of(m);
}

// A bridge-table notification: mac learned on port.
std::vector<uint8_t> fdb_message(const std::string &mac, const char *port)
{
    struct {
        nlmsghdr h;
        ndmsg nd;
        uint8_t attrs[RTA_SPACE(6) + RTA_SPACE(4)];
    } m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = RTM_NEWNEIGH;
    m.nd.ndm_family = AF_BRIDGE;
    m.nd.ndm_ifindex = static_cast<int>(if_nametoindex(port));
    m.nd.ndm_state = NUD_REACHABLE;
    m.nd.ndm_flags = NTF_MASTER;
    put_attr(m.attrs, NDA_LLADDR, mac_bytes(mac).data(), 6);
    put_attr(m.attrs + RTA_SPACE(6), NDA_MASTER, &g_bridge, 4);
    return bytes_of(m);
}

// Runs body once per iteration and prints its CPU per event (events: how many one body makes).
template <class F> void per_event(benchmark::State &state, const char *what, int events, F &&body)
{
    int64_t cpu = 0, n = 0;
    for (auto _ : state) {
        int64_t t0 = cpu_now_ns();
        body(n);
        cpu += cpu_now_ns() - t0;
        ++n;
    }
    double us = n ? static_cast<double>(cpu) / 1e3 / static_cast<double>(n * events) : 0;
    state.counters["cpu_us_per_event"] = us;
    figure_print("live view, 512 clients", what, us, "us", -1, "<= 50 us");
}

void BM_EventWirelessRoam(benchmark::State &state)
{
    per_event(state, "CPU per event: a band change told by the radio", 1, [](int64_t n) {
        std::string mac = mac_of(static_cast<int>(n % kWireless), ':');
        live_wireless_associate(mac.c_str(), n % 2 ? "ath0" : "ath1");
        live_flush(build_event, nullptr);
    });
}
BENCHMARK(BM_EventWirelessRoam)->MinTime(bench_min_time(1.0));

void BM_EventNewAddress(benchmark::State &state)
{
    std::vector<uint8_t> msg[2];
    int client = kWireless; // a wired one
    std::string mac = mac_of(client, ':');
    msg[0] = neigh_message(NUD_REACHABLE, "10.1.9.200", mac);
    msg[1] = neigh_message(NUD_REACHABLE, ip_of(client), mac);
    per_event(state, "CPU per event: a new address from a neighbour notification", 1,
              [&](int64_t n) {
                  const std::vector<uint8_t> &m = msg[n % 2];
                  live_netlink_dispatch(m.data(), m.size(), g_bridge);
                  live_flush(build_event, nullptr);
              });
}
BENCHMARK(BM_EventNewAddress)->MinTime(bench_min_time(1.0));

void BM_NotificationNoChange(benchmark::State &state)
{
    int client = kWireless + 1;
    std::vector<uint8_t> m = neigh_message(NUD_REACHABLE, ip_of(client), mac_of(client, ':'));
    per_event(state, "CPU per notification that changes nothing (a confirmed neighbour)", 1,
              [&](int64_t) {
                  live_netlink_dispatch(m.data(), m.size(), g_bridge);
                  live_flush(build_event, nullptr);
              });
}
BENCHMARK(BM_NotificationNoChange)->MinTime(bench_min_time(1.0));

void BM_EventWiredMove(benchmark::State &state)
{
    int client = kWireless + 2;
    std::string mac = mac_of(client, ':');
    std::vector<uint8_t> msg[2] = {fdb_message(mac, "eth1"), fdb_message(mac, "eth2")};
    per_event(state, "CPU per event: a wired client learned on another port", 1, [&](int64_t n) {
        const std::vector<uint8_t> &m = msg[n % 2];
        live_netlink_dispatch(m.data(), m.size(), g_bridge);
        live_flush(build_event, nullptr);
    });
}
BENCHMARK(BM_EventWiredMove)->MinTime(bench_min_time(1.0));

// Quiet: the loop runs with the check cycle's timer as the daemon's does; the CPU spent inside
// the cycles and outside them is counted apart.
int64_t g_cycle_cpu = 0;
int g_cycles = 0;
void timed_cycle(loop_timeout *t)
{
    int64_t t0 = cpu_now_ns();
    check_client_info();
    g_cycle_cpu += cpu_now_ns() - t0;
    ++g_cycles;
    loop_timeout_set(t, kCheckPeriodMs);
}

void quiet_spell(const char *label, int seconds)
{
    g_cycle_cpu = 0;
    g_cycles = 0;
    loop_timeout cycle_timer{};
    cycle_timer.cb = timed_cycle;
    loop_timeout_set(&cycle_timer, kCheckPeriodMs);
    int64_t end = loop_now_ms() + seconds * 1000;
    int64_t t0 = cpu_now_ns();
    long wakeups = 0;
    while (loop_now_ms() < end) {
        int ran = loop_run_once(static_cast<int>(end - loop_now_ms()));
        wakeups += ran;
    }
    int64_t total = cpu_now_ns() - t0;
    loop_timeout_cancel(&cycle_timer);
    double outside_ms = static_cast<double>(total - g_cycle_cpu) / 1e6;
    double cycles_ms = static_cast<double>(g_cycle_cpu) / 1e6;
    std::string what = std::string("CPU over ") + std::to_string(seconds) +
                       " s of quiet outside the check cycles (floor: the cycles' own)";
    figure_print(label, what.c_str(), outside_ms, "ms", cycles_ms, "<= the cycles' own");
    figure_note(label, "%d check cycles, %ld callbacks run in all", g_cycles, wakeups);
}
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("bench_live: skipped, needs root for a network namespace\n");
        return 0;
    }
    bench_use_ram_tmp();
    temp_root root;
    g_root = &root;
    if (!bench_node_build(root) || bench_sh("ip link add eth1 type veth peer name eth1p") != 0 ||
        bench_sh("ip link add eth2 type veth peer name eth2p") != 0) {
        fprintf(stderr, "bench_live: could not build the LAN\n");
        return 1;
    }
    g_log_level = 0;
    log_set_threshold(0);
    root.write("/bin/uci", "#!/bin/sh\necho AP\n", 0755);
    copy_text_bounded(local_dev_id, "NODE-MAIN");
    wireless_interfaces[kNetMain * kRadios + 0] = {1, "ath0"};
    wireless_interfaces[kNetMain * kRadios + 1] = {1, "ath1"};
    copy_text_bounded(lanName, "br-lan");
    g_bridge = static_cast<int32_t>(if_nametoindex("br-lan"));
    loop_init();
    roster_start();
    // The view at full size, as the cycles leave it.
    for (int i = 0; i < 3; ++i)
        check_client_info();
    printf("bench_live: %d clients in the view\n", roster_clients.count);
    int quiet = bench_min_time(1.0) < 1.0 ? 2 : 60;

    presence_realtime = 0;
    quiet_spell("cycle-only view", quiet);
    presence_realtime = 1;
    if (!live_netlink_open()) {
        fprintf(stderr, "bench_live: no notification socket\n");
        return 1;
    }
    quiet_spell("live view", quiet);
    // The benchmarks feed the view by hand: the probes of stale entries are not wanted.
    live_probe = nullptr;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    live_netlink_close();
    roster_stop();
    loop_done();
    figures_flush();
    return 0;
}
