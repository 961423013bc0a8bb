// Host names remembered per MAC address, so that a client is not asked for its name on every
// pass over the client list.
#pragma once

#include <cstdint>
#include <type_traits>

struct host_protocol;

// The longest name kept: every name the daemon can learn fits (a lease name is shorter, a name
// from a query is a NetBIOS name or one DNS label), so a cached name is never cut in practice.
constexpr int32_t kMacHostNameMax = 255;

struct mac_host_entry {
    int32_t name_len; // characters in name
    // NUL-terminated heap text owned by the entry, as long as the name: most names are short,
    // and a cache of 256 entries with room for the longest in each would hold 64 KiB for them.
    char *name;
    uint8_t mac[6];          // the key
    uint32_t stored_time;    // monotonic seconds of the last store: a name ages by what
                             // really passed, not by steps of the date
    host_protocol *protocol; // the query that found the name; null for a lease name
    mac_host_entry *next;
};
static_assert(std::is_trivially_copyable<mac_host_entry>::value, "a plain record");

// Entries in insertion order (a refreshed entry keeps its place), and their number.
extern mac_host_entry *mac_host_head;
extern int32_t mac_host_table_num;

// An entry at most this many seconds old is fresh.
constexpr int64_t kMacHostFreshSeconds = 59;
// An entry older than this is removed by a lookup that walks past it.
constexpr int64_t kMacHostExpirySeconds = 1800;
// An insertion that leaves more entries than this removes one.
constexpr int32_t kMacHostTableMax = 256;

// Inserts or refreshes the entry for mac with the first len characters of name (cut at a NUL,
// and at kMacHostNameMax).  A null protocol keeps a refreshed entry's protocol.  Nothing
// happens for an absent or empty name, or when a new entry cannot be allocated.
void addMACHost(const char *name, int32_t len, const uint8_t mac[6], host_protocol *protocol);
// The entry for mac or null; *fresh (when given) becomes 1 for a fresh entry, else 0.  Entries
// past their expiry that the walk passes are removed; the one asked for is returned even then.
mac_host_entry *findMACHost(const uint8_t mac[6], int *fresh);
// Unlinks and frees entry; prev is the entry before it, or null to have it looked up.  An entry
// that is not in the list is left alone.
void removeMACHost(mac_host_entry *prev, mac_host_entry *entry);
// The cache, one line an entry, to the debug log.
void printMACHostList();
