// cloudpush: receives the daemon's "cloudpush_message" events, reads and removes the batch file
// each one names, and hands every record, as JSON text, to the management layer's Lua upload
// function.
#pragma once

#include <cstddef>
#include <cstdint>

#include <json-c/json.h>

#include "bus/bus.h"
#include "hooks/upload_record.h"

inline constexpr char kUploadLuaModule[] = "luci.model.app_lanroster";
inline constexpr char kUploadLuaFunc[] = "new_cloudpush_func";

// The handler registered for kUploadEventName; its callback is handle_upload_events.
extern bus_event_handler upload_event_handler;

// Reads the options (-d, -h, --debug, --help).  -1 to go on, else the exit status.
int cloudpush_parse_options(int argc, char **argv);
// The whole program; its exit status.
int cloudpush_main(int argc, char **argv);

// One event: checks it, then forks a child that reads, removes and uploads the batch while this
// process waits.  An event without both members, with a record count outside 0..512 or with a
// file name that is not a batch file of the daemon is logged and dropped without a fork.
void handle_upload_events(bus_context *ctx, bus_event_handler *ev, const char *type,
                          const blob_attr *msg);

// True for "/tmp/<1 to 20 digits>_upload_message" and nothing else: the only names the daemon
// gives its batch files, and none of them can leave the folder.
bool upload_file_name_ok(const char *file_name);

// Reads up to upload_num (0..512) records from fd into out, which holds kUploadRecordMax; stops
// at the end of the file.  The number of whole records read, or -1 on a read error.
int read_upload_records(int fd, int upload_num, upload_record *out);

// Opens file_name (which must pass upload_file_name_ok) under the path root, without following a
// symbolic link and only if it is a regular file with one name, owned by this process's user,
// reads up to upload_num records into out and
// removes the file, provided the name still leads to the file that was read.  The number of
// records read; -1 when the file could not be opened (logged "open file %s failed! \n") or was
// refused (logged).
int take_upload_file(const char *file_name, int upload_num, upload_record *out);

// The record as the upload function gets it: {"mac","name","ip","guest","network_type",
// "action"}; null when out of memory.  Text fields are read up to their width at most.
json_object *upload_record_json(const upload_record &r);

// Logs each record and hands it to the Lua upload function in a Lua state of its own.
void notify_clients_action(const upload_record *records, int count);
