// The connect record the online pass writes for the cloud-upload companion: the upload message
// file is a plain array of these, no header, no padding, so both sides read the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Text fields are byte copies of the client entry's fields of the same name, in their full
// width: a reader must not expect a terminator inside the field.
struct __attribute__((packed)) upload_record {
    char hostname[32];
    char mac[18];
    uint8_t is_guest;   // 0 or 1
    uint8_t is_connect; // the daemon writes 1: records are only made for clients that came online
    char ip[16];
    int8_t network_type;
};
static_assert(sizeof(upload_record) == 69);
static_assert(offsetof(upload_record, mac) == 32);
static_assert(offsetof(upload_record, is_guest) == 50);
static_assert(offsetof(upload_record, is_connect) == 51);
static_assert(offsetof(upload_record, ip) == 52);
static_assert(offsetof(upload_record, network_type) == 68);
static_assert(std::is_trivially_copyable_v<upload_record>);

// Records of one batch: one per slot of the client tables.
inline constexpr int kUploadRecordMax = 512;

// The event announcing a batch, and its members.
inline constexpr char kUploadEventName[] = "cloudpush_message";
inline constexpr char kUploadEventNum[] = "upload_num";
inline constexpr char kUploadEventFile[] = "file_name";

// "/tmp/%d_upload_message": the batch file, named after the second it was written in.
inline constexpr char kUploadFileDir[] = "/tmp";
inline constexpr char kUploadFileSuffix[] = "_upload_message";
