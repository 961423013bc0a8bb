// What the bridge br-lan tells through brctl: the port of an interface and the addresses
// learned on given ports (the unbind list).
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

// One learned address as brctl prints it: 17 characters, lower case with ':'.
struct unbind_entry {
    char mac[18];
};
static_assert(sizeof(unbind_entry) == 18);
static_assert(std::is_trivially_copyable_v<unbind_entry>);

constexpr int kUnbindListInitial = 64;
constexpr int kUnbindListStep = 64;

// The port number of ifname in br-lan ("brctl showstp br-lan"), or -1.
int get_bridge_port(const char *ifname);
// The same over a showstp listing.
int read_bridge_port(FILE *f, const char *ifname);

// The addresses "brctl showmacs br-lan" lists as learned (not local) on port p0 or p1, one
// record per match, into *list (grown).  Returns the count; 0 when the listing cannot be run;
// -2 when the list cannot be grown (the caller still frees *list).  A negative port matches
// nothing.
int get_unbind_list(unbind_entry **list, int *capacity, int p0, int p1);
// The same over a showmacs listing.
int read_unbind_list(FILE *f, unbind_entry **list, int *capacity, int p0, int p1);

// 1 when mac, as brctl prints it, is one of the count records of list; else 0.
int check_unbind_client_mac(const uint8_t mac[6], const unbind_entry *list, int count);
