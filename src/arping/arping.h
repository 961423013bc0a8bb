// lanroster_arping: keeps the kernel neighbour table of the LAN fresh by probing leased clients
// that are missing from it and, in showing mode, every LAN neighbour.
#pragma once

#include <cstdint>
#include <type_traits>

#include "loop/loop.h"

struct dhcp_lease;

// Settings, from the command line.
extern int32_t ping_interval;    // seconds between lease passes
extern int32_t arping_interval;  // refresh period of the neighbour pass in showing mode
extern int32_t arping_timeout;   // length of the showing mode after the arping start time
extern int32_t arping_always_on; // 1: the neighbour pass also runs in normal mode

// Monotonic seconds: the arping start time as of the last tick, and the starts of the ticks
// whose lease pass and neighbour pass last completed.
extern uint32_t arping_start;
extern uint32_t last_dhcp_time;
extern uint32_t last_arping_time;

// How often a leased client that is absent from the neighbour table is still probed.
struct ping_state {
    uint8_t interval_left; // passes to wait before the next probe
    uint8_t missing_cnt;   // probes sent while absent, 0 to 4
};
static_assert(sizeof(ping_state) == 2);
static_assert(std::is_trivially_copyable_v<ping_state>);

constexpr int kPingStateCount = 1024;
// Indexed by the host-order lease address minus l_start_ip_addr, the first address of the pool.
extern ping_state l_cli_ping_record[kPingStateCount];
extern uint32_t l_start_ip_addr;

// The one-second tick.  The daemon's cycle timer has the same name and both live in one
// program, so the refresher's is kept apart in a namespace of its own.
namespace arping
{
extern loop_timeout l_timeout;
}
using arping::l_timeout;
constexpr int kArpingTickMs = 1000;
constexpr int kArpingReTickMs = 5000;
// The refresh period of normal mode, seconds.
constexpr uint32_t kArpingNormalPeriod = 60;

struct arping_settings {
    int32_t ping_interval = 60;
    int32_t arping_interval = 60;
    int32_t arping_timeout = 120;
    int32_t arping_always_on = 0;
};

// Stores the settings and clears the timestamps.
void init_arping(const arping_settings &s);
// One tick: picks the mode, runs the passes that are due and re-arms t.
void arping_mainloop(loop_timeout *t);
// Probes the leased clients missing from the neighbour table, backing off per address.
void update_arp_table_by_dhcp(uint32_t now);
// Sends an ARP request to every IPv4 neighbour of the LAN subnet, spread over period seconds.
void arping_client_in_neigh(uint32_t now, uint32_t period);
// The ping state of the lease's address, or null when it lies outside the 1,024 addresses
// from the pool start.
ping_state *ping_state_find(const dhcp_lease &lease);

// Reads the options into *s.  -1 to go on, else the exit status (usage printed, or a value that
// is not positive reported).
int arping_parse_options(int argc, char **argv, arping_settings *s);
// The whole program; its exit status.
int lanroster_arping_main(int argc, char **argv);
