// The main AP's online/offline pass: the online device list, the access-hook events of clients
// that came, went or changed network, and the upload records of newly online clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hooks/upload_record.h"

inline constexpr char kOnlineDevlistFile[] = "/tmp/online_devlist";
inline constexpr char kUploadMarksDir[] = "/tmp/tmp-device-config";
inline constexpr char kUploadMarksPackage[] = "access_client";
inline constexpr const char *kUploadEvent = kUploadEventName;

// The record each newly online client gets: hooks/upload_record.h, shared with cloudpush.

// Compares cur_client_list with last_client_list: rewrites the online device list, reports
// joins, departures and network changes to the access hook, keeps clients missing from the
// neighbour table online for their disconnect counter's cycles, writes the upload message file
// of unmarked new clients and announces it.  Sets client_table_dirty on any change.
void check_online_clients();

// Sends cloudpush_message {"upload_num": count, "file_name": file_name} on ubus_ctx; the bus
// status (or -1 when reply_buf is busy or there is no connection).
int send_upload_event(const char *file_name, uint32_t count);
