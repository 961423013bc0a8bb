// The LAN identity (device, IPv4 address, prefix length, MAC) from the network service.
#pragma once

#include <cstddef>
#include <cstdint>

struct blob_attr;
struct bus_request;

extern char lanName[20];
extern char lanIP[16];
extern int32_t lanMask;
extern uint8_t lanMAC[6];

// Asks "network.interface.lan" (and, while lanMAC is unknown, "network.device") over a
// connection of its own, released before returning.
void get_lan_info();

// Copies the quoted value that follows the quoted key into dest (at most size - 1 characters and
// a terminator; on no match dest is left alone, so callers clear it first).  Returns the number
// of characters copied, 0 when none.
size_t get_json_string_value(const char *text, const char *key, char *dest, size_t size);

// The reply scanners, on the indented JSON text of a reply (nullptr when the text could not be
// produced).  The bus reply handlers hand their text to these.
void lan_info_scan_ip_status(const char *text);
void lan_info_scan_mac_status(const char *text);

// Reply handlers of the two status calls.
void receive_call_result_IP_data(bus_request *req, int type, const blob_attr *msg);
void receive_call_result_MAC_data(bus_request *req, int type, const blob_attr *msg);
