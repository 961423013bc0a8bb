// Routines shared by the daemon and its companions: waits, the arping period, uci, probes.
#pragma once

#include <cstddef>
#include <cstdint>

// Monotonic seconds at which the current arping period began; 0 when none has.
extern uint32_t arping_start_time;

// Waits up to wait_ms for sock to become readable and leaves it non-blocking.  0 when it became
// readable or the wait ran out, 1 when the wait itself failed.
int setTimeOut(int sock, int wait_ms);

int update_arping_start_time();
uint32_t get_arping_start_time();
void clear_arping_start_time();

// Reads "package.section.option" (extended syntax allowed) with the state directory
// "/var/state" overlaid; at most size - 1 characters land in value.  0, or -1.
int uci_get_value(const char *pUciTupleStr, char *pValue, size_t size);

// One ICMP echo request to ip (dotted text); no reply is awaited.
void raw_ping(const char *ip);
// One ARP request for dstIP on "br-lan", tried at most min(attempts, 2) times until a send
// succeeds; to dst_mac when given, else to the broadcast address.
void raw_arping(const char *dstIP, int attempts, const uint8_t *dst_mac);
