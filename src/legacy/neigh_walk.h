// The one walker over route-netlink neighbour messages (RTM_NEWNEIGH) of a dump buffer, and the
// reader of one link message (RTM_NEWLINK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/mac_index.h"

enum : uint16_t { NEIGH_NUD_REACHABLE = 0x02, NEIGH_NUD_NOARP = 0x40, NEIGH_NUD_ANY = 0xffff };
enum : uint16_t {
    NEIGH_NDA_DST = 1,
    NEIGH_NDA_LLADDR = 2,
    NEIGH_NDA_CACHEINFO = 3,
    NEIGH_NDA_MASTER = 9
};

// One neighbour message, as far as the consumers read it.
struct neigh_record {
    uint8_t family;
    uint16_t state;
    int32_t ifindex;
    uint8_t flags;
    uint8_t type;
    bool has_dst;
    uint8_t dst_len; // bytes of dst filled (4 for IPv4, 16 for IPv6)
    uint8_t dst[16]; // network byte order
    bool has_lladdr;
    uint8_t lladdr[6];
    uint16_t msg_type; // RTM_NEWNEIGH or RTM_DELNEIGH (a notification tells either)
    bool has_cacheinfo;
    uint32_t confirmed_ticks; // clock ticks (USER_HZ) since the entry was last confirmed
    int32_t master;           // the bridge of a forwarding-table entry, 0 when not told

    // The IPv4 destination in network byte order (the first four bytes of dst).
    uint32_t dst_ipv4() const;
};
static_assert(std::is_trivially_copyable_v<neigh_record>);

// Which address families a walk admits.
enum class neigh_families : uint8_t {
    inet,       // AF_INET only
    inet_inet6, // AF_INET and AF_INET6
    inet6,      // AF_INET6 only
    bridge,     // AF_BRIDGE only: a bridge's forwarding-table entries
};

// Which attribute wins when a message carries the same type twice.
enum class neigh_attr_pick : uint8_t { last, first };

struct neigh_walk_opts {
    neigh_families families = neigh_families::inet;
    bool need_dst = true;    // a message without NDA_DST yields nothing
    bool need_lladdr = true; // a message without NDA_LLADDR yields nothing
    neigh_attr_pick pick = neigh_attr_pick::last;
};

// IPv4 neighbours with both addresses, later attributes winning: the roster's usual walk.
inline constexpr neigh_walk_opts kNeighIpv4Pairs{};
// IPv4 and IPv6 entries known by their link-layer address alone, the first one of a message
// counting: for finding a MAC anywhere in the table.
inline constexpr neigh_walk_opts kNeighByLladdr{neigh_families::inet_inet6, false, true,
                                                neigh_attr_pick::first};
// Every IPv4 entry whatever it carries: for counting entries and probing those with an address.
inline constexpr neigh_walk_opts kNeighIpv4Any{neigh_families::inet, false, false,
                                               neigh_attr_pick::last};

// IPv6 neighbours with both addresses, later attributes winning: a client's IPv6 addresses.
inline constexpr neigh_walk_opts kNeighIpv6Pairs{neigh_families::inet6, true, true,
                                                 neigh_attr_pick::last};

// Returns false to stop the walk.
typedef bool (*neigh_visit_fn)(const neigh_record &rec, void *ctx);

// Walks the len bytes of dump messages at buf.  Messages shorter than a neighbour message,
// entries in state NUD_NOARP and families outside opts are passed over; attributes too short
// for the value they name count as absent.  Calls visit for each neighbour that has what opts
// demand and returns how many it was called for.
size_t neigh_walk(const uint8_t *buf, size_t len, const neigh_walk_opts &opts, neigh_visit_fn visit,
                  void *ctx);

// The same with any callable taking (const neigh_record &) and returning bool.
template <class F>
size_t neigh_walk(const uint8_t *buf, size_t len, const neigh_walk_opts &opts, F &&visit)
{
    auto thunk = [](const neigh_record &rec, void *ctx) -> bool {
        return (*static_cast<std::remove_reference_t<F> *>(ctx))(rec);
    };
    return neigh_walk(buf, len, opts, thunk, static_cast<void *>(&visit));
}

// One link message, as far as the live view reads it.
struct link_record {
    int32_t ifindex;
    uint32_t flags;  // the interface's IFF_* flags
    char ifname[16]; // "" when the message names none
};
static_assert(std::is_trivially_copyable_v<link_record>);
// Reads the link message of len bytes at msg (its netlink header first); false when it is too
// short for one.  An over-long name is cut.
bool link_message_read(const uint8_t *msg, size_t len, link_record &out);

// True when some IPv4 or IPv6 message of the len dump bytes at buf carries mac as its first
// link-layer address (each one compared is logged at debug).
bool find_client_in_neigh(const uint8_t *buf, size_t len, const uint8_t mac[6]);

// The IPv6 addresses the neighbour table holds for one link-layer address, link-local ones
// included; beyond kNeighIpv6PerMac addresses the rest are not kept.
constexpr int kNeighIpv6PerMac = 8;
struct neigh_ipv6_entry {
    uint8_t mac[6];
    uint8_t count;
    uint8_t addr[kNeighIpv6PerMac][16]; // network byte order, ascending, no address twice
};
static_assert(std::is_trivially_copyable_v<neigh_ipv6_entry>);

// Gathers the IPv6 neighbours of the len dump bytes at buf by MAC into out (at most max
// entries, MACs beyond that are passed over), sorted by MAC.  Returns the entries filled.
size_t collect_neigh_ipv6(const uint8_t *buf, size_t len, neigh_ipv6_entry *out, size_t max);
// The entry of mac among n sorted entries, or null.
const neigh_ipv6_entry *find_neigh_ipv6(const neigh_ipv6_entry *entries, size_t n,
                                        const uint8_t mac[6]);

// Every MAC find_client_in_neigh compares, for a pass that asks for many: ix then finds what
// find_client_in_neigh finds, without the walk per question (nor its debug lines).  With states,
// only the entries in one of those states count (NEIGH_NUD_REACHABLE: those the client has
// lately answered for), and with confirmed_within only those confirmed no longer ago than that
// many clock ticks (USER_HZ).
void index_neigh_lladdrs(const uint8_t *buf, size_t len, mac_index *ix,
                         uint16_t states = NEIGH_NUD_ANY, uint32_t confirmed_within = UINT32_MAX);
