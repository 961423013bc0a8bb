#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "arping/arping.h"
#include "base/owned.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "core/util.h"
#include "core/work_mode.h"
#include "legacy/client_list.h"
#include "legacy/dhcp_table.h"
#include "legacy/neigh_table.h"
#include "legacy/neigh_walk.h"
#include "log/log.h"

int32_t ping_interval = 60;
int32_t arping_interval = 60;
int32_t arping_timeout = 120;
int32_t arping_always_on = 0;

uint32_t arping_start = 0;
uint32_t last_dhcp_time = 0;
uint32_t last_arping_time = 0;

// Zeroed at start, which next_probe_due reads as a client not yet missed, so its first absence is
// probed at once.
ping_state l_cli_ping_record[kPingStateCount];
uint32_t l_start_ip_addr = 0;

loop_timeout arping::l_timeout;

namespace
{
constexpr const char *kDhcpTag = "update_arp_table_by_dhcp";
constexpr const char *kNeighTag = "arping_client_in_neigh";

// Host order; text that is no address reads as 255.255.255.255, as the classic reader gave.
uint32_t lease_address(const char *text)
{
    in_addr a{};
    return inet_aton(text, &a) ? ntohl(a.s_addr) : 0xffffffffu;
}

// A pass that never ran is due at once: soon after boot the monotonic clock is still below
// the interval.
bool elapsed_at_least(uint32_t now, uint32_t since, int32_t seconds)
{
    return since == 0 || static_cast<uint32_t>(now - since) >= static_cast<uint32_t>(seconds);
}

// Both passes start from one dump; false (logged) when there is none.
bool dump_neighbours(neigh_dump_buffer &neigh)
{
    if (!neigh.allocate()) {
        log_err("Arping: neigh buff malloc failed.\n");
        return false;
    }
    if (neigh.dump() < 0) {
        log_err("Arping: get neigh failed.\n");
        return false;
    }
    return true;
}

// An ARP request carries the node's MAC and LAN address as its sender: without them its answer
// goes to no one.  Both are asked of the network service while either is missing.
bool lan_identity_known()
{
    static const uint8_t kNone[sizeof lanMAC] = {};
    in_addr a{};
    return memcmp(lanMAC, kNone, sizeof lanMAC) != 0 && inet_aton(lanIP, &a) != 0;
}

// True when the identity is there for this pass's ARP requests; noted once a pass when not.
bool have_lan_identity()
{
    if (lan_identity_known())
        return true;
    log_note("LAN identity unknown: no ARP request this pass\n");
    return false;
}

void read_start_ip()
{
    char value[64] = {};
    // On failure the pool start read by an earlier pass stays in use.
    if (uci_get_value("dhcp_server_sync.settings.startIpAddress", value, sizeof value) != 0) {
        log_err("Fail to get start ip.\n");
        return;
    }
    // Text that is no address counts as 0, so a broken setting never replaces a good pool start.
    in_addr a{};
    uint32_t start = inet_aton(value, &a) ? ntohl(a.s_addr) : 0;
    log_info("Start ip: %s %08X\n", value, start);
    if (start == 0)
        log_err("Invalid ip addr 0!\n");
    else
        l_start_ip_addr = start;
}

void log_ping_state(const char *what, const dhcp_lease &lease, const ping_state &st)
{
    const uint8_t *m = lease.mac;
    log_dbg(kDhcpTag,
            "%s[ping state] mac:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx ip: %s, missing cnt: "
            "%hhu, interval left: %hhu\n",
            what, m[0], m[1], m[2], m[3], m[4], m[5], lease.ip, st.missing_cnt, st.interval_left);
}

// The back-off of an absent client: probes on the first miss, then 1, 4 and 16 passes later,
// then no more until it is seen again.  True when it is to be probed now.
bool next_probe_due(ping_state &st)
{
    // The old count is kept because the decrement below comes first; from 0 it wraps to 255, but
    // each path that can start from 0 sets the field again.
    uint8_t old = st.interval_left;
    uint8_t missing = st.missing_cnt;
    st.interval_left = static_cast<uint8_t>(old - 1);
    if (missing == 0) {
        st.missing_cnt = 1;
        st.interval_left = 1;
        return true;
    }
    if (missing <= 3) {
        // An old value of 1 means that this pass uses up the wait. After the second probe the
        // field holds 4, so passes seeing 4, 3 and 2 stay quiet and the one seeing 1 probes.
        if (old != 1)
            return false;
        st.missing_cnt = static_cast<uint8_t>(missing + 1);
        // Gives 4 for missing 1, 16 for missing 2 and 64 for missing 3. The 64 is never waited
        // out, since the count is 4 by then and the next pass falls through to the end.
        st.interval_left = static_cast<uint8_t>(1u << (2 * missing));
        return true;
    }
    // Undoes the decrement, so the field rests at 0 instead of wrapping to 255 on each pass.
    st.interval_left = 0;
    return false;
}
} // namespace

void init_arping(const arping_settings &s)
{
    ping_interval = s.ping_interval;
    arping_interval = s.arping_interval;
    arping_timeout = s.arping_timeout;
    arping_always_on = s.arping_always_on;
    arping_start = 0;
    last_dhcp_time = 0;
    last_arping_time = 0;
}

ping_state *ping_state_find(const dhcp_lease &lease)
{
    uint32_t ip = lease_address(lease.ip);
    uint32_t ind = ip - l_start_ip_addr;
    log_dbg("ping_state_find", "ip addr: %s %08X start ip: %08X, ind: %u\n", lease.ip, ip,
            l_start_ip_addr, ind);
    // The first test rejects addresses below the pool, whose difference has wrapped; the second
    // keeps the index within 0 to 1023.
    if (ip < l_start_ip_addr || ind >= static_cast<uint32_t>(kPingStateCount)) {
        log_err("Invalid ip addr %s. start_ip: %08X, ind: %u. Return NULL ping state.\n", lease.ip,
                l_start_ip_addr, ind);
        return nullptr;
    }
    return &l_cli_ping_record[ind];
}

void update_arp_table_by_dhcp(uint32_t now)
{
    log_dbg(kDhcpTag, "ping dhcp lease items\n");
    int capacity = kDhcpTableInitial;
    dhcp_lease *raw = static_cast<dhcp_lease *>(calloc(capacity, sizeof(dhcp_lease)));
    if (!raw) {
        log_err("Arping: out of memory.\n");
        return;
    }
    int count = get_dhcp_table(&raw, &capacity);
    unique_malloc<dhcp_lease> leases(raw);
    if (count < 0) {
        // Retried on the next tick, like every other failed pass.
        log_err("Arping: dhcp obtain failed.\n");
        return;
    }

    neigh_dump_buffer neigh;
    if (!dump_neighbours(neigh))
        return;

    read_start_ip();
    if (!lan_identity_known())
        get_lan_info();
    const bool can_arp = have_lan_identity();
    // With debug lines dropped, one walk of the dump answers every lease; with them kept, each
    // lease walks it and logs what it compares.
    const bool walk_each = log_dbg_enabled();
    mac_index present;
    if (!walk_each)
        index_neigh_lladdrs(neigh.data(), neigh.used(), &present);

    for (int i = 0; i < count; ++i) {
        const dhcp_lease &lease = leases.get()[i];
        ping_state *st = ping_state_find(lease);
        if (!st) {
            log_note("Fail to find ping state.\n");
            continue;
        }
        log_ping_state("", lease, *st);
        const uint8_t *m = lease.mac;
        log_dbg("find_client_in_neigh", "client_mac:%02x-%02x-%02x-%02x-%02x-%02x\n", m[0], m[1],
                m[2], m[3], m[4], m[5]);
        bool in_neigh = walk_each ? find_client_in_neigh(neigh.data(), neigh.used(), lease.mac)
                                  : present.find(lease.mac) != nullptr;
        if (in_neigh) {
            *st = ping_state{};
        } else if (next_probe_due(*st)) {
            if (can_arp)
                raw_arping(lease.ip, 1, lease.mac);
            raw_ping(lease.ip);
        } else {
            log_dbg(kDhcpTag, "No need to ping.\n");
        }
        log_ping_state("updated ", lease, *st);
    }
    last_dhcp_time = now;
}

void arping_client_in_neigh(uint32_t now, uint32_t period)
{
    int64_t began_us = clock_monotonic_micros();
    log_dbg(kNeighTag, "arping inactive clients in arp\n");
    neigh_dump_buffer neigh;
    if (!dump_neighbours(neigh))
        return;

    get_lan_info();
    if (!have_lan_identity())
        return; // retried on the next tick, like a pass without a dump

    size_t client_num = neigh_walk(neigh.data(), neigh.used(), kNeighIpv4Any,
                                   [](const neigh_record &) { return true; });
    log_dbg(kNeighTag, "size_neigh_used = %d, client_num = %u\n", static_cast<int>(neigh.used()),
            static_cast<unsigned>(client_num));
    // 64-bit: a long period times 1,000 does not fit in 32 bits.
    uint64_t sleep_ms = uint64_t{period} * 1000 / (client_num + 1);
    if (sleep_ms < 10)
        sleep_ms = 10;
    if (sleep_ms > UINT32_MAX)
        sleep_ms = UINT32_MAX;
    log_dbg(kNeighTag, "interval = %u, sleep_time: %u\n", period, static_cast<unsigned>(sleep_ms));

    int64_t period_us = static_cast<int64_t>(period) * 1000000;
    neigh_walk(neigh.data(), neigh.used(), kNeighIpv4Any, [&](const neigh_record &rec) {
        const uint8_t *mac = nullptr;
        if (rec.has_lladdr) {
            mac = rec.lladdr;
            log_dbg(kNeighTag, "get neigh mac:%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1],
                    mac[2], mac[3], mac[4], mac[5]);
        }
        if (rec.has_dst) {
            in_addr a{};
            a.s_addr = rec.dst_ipv4();
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a, text, sizeof text);
            if (same_subnet(text, lanIP, lanMask)) {
                // Without a link-layer address the request goes to the broadcast address.
                raw_arping(text, 1, mac);
                if (!clock_sleep_us(static_cast<int64_t>(sleep_ms) * 900))
                    return false;
            } else {
                log_dbg(kNeighTag, "wan ip: %s\n", text);
            }
        }
        return clock_monotonic_micros() - began_us < period_us;
    });
    last_arping_time = now;
}

void arping_mainloop(loop_timeout *t)
{
    try {
        // Monotonic: the date that NTP sets at boot must neither end the showing mode nor run a
        // pass early.
        uint32_t now = static_cast<uint32_t>(clock_monotonic_seconds());
        arping_start = get_arping_start_time();
        uint32_t period = kArpingNormalPeriod;
        bool neigh_pass = arping_always_on == 1;
        if (arping_start != 0 &&
            static_cast<uint32_t>(now - arping_start) < static_cast<uint32_t>(arping_timeout)) {
            period = static_cast<uint32_t>(arping_interval);
            neigh_pass = true;
        }
        if (get_sysmode() == 0) {
            // A range extender's neighbours are the main AP's business.
            loop_timeout_set(t, kArpingReTickMs);
            return;
        }
        if (elapsed_at_least(now, last_dhcp_time, ping_interval))
            update_arp_table_by_dhcp(now);
        if (neigh_pass && elapsed_at_least(now, last_arping_time, static_cast<int32_t>(period)))
            arping_client_in_neigh(now, period);
    } catch (...) {
        log_caught_exception("arping_mainloop");
    }
    loop_timeout_set(t, kArpingTickMs);
}
