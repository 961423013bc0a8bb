// The main AP's online/offline pass: the online device list, the access-hook events of clients
// that came, went or changed network, and the upload records of newly online clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr char kOnlineDevlistFile[] = "/tmp/online_devlist";
inline constexpr char kUploadMarksDir[] = "/tmp/tmp-device-config";
inline constexpr char kUploadMarksPackage[] = "access_client";
inline constexpr char kUploadEvent[] = "cloudpush_message";

// One newly online client as the upload companion reads it: byte copies of the entry's fields,
// text fields in their full width.
#pragma pack(push, 1)
struct upload_record {
    char hostname[32];
    char mac[18];
    uint8_t is_guest;
    uint8_t is_connect; // always 1: records are written only for clients that came online
    char ip[16];
    int8_t network_type;
};
#pragma pack(pop)
static_assert(sizeof(upload_record) == 69);
static_assert(std::is_trivially_copyable_v<upload_record>);

// Compares cur_client_list with last_client_list: rewrites the online device list, reports
// joins, departures and network changes to the access hook, keeps clients missing from the
// neighbour table online for their disconnect counter's cycles, writes the upload message file
// of unmarked new clients and announces it.  Sets client_table_dirty on any change.
void check_online_clients();

// Sends cloudpush_message {"upload_num": count, "file_name": file_name} on ubus_ctx; the bus
// status (or -1 when reply_buf is busy or there is no connection).
int send_upload_event(const char *file_name, uint32_t count);
