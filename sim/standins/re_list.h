// The main AP's tmp/lanroster/re_client_list as the mesh service keeps it: the gathering of
// every range extender's list and the reports the main AP takes both change it, one at a time
// under one lock, and each writes it whole through a temporary file.
#pragma once

#include <string>

#include "base/unique_fd.h"

// The list's lock (var/run/sim/sync/re_client_list.lock under the path root), held while the
// descriptor is open.  wait false: an invalid descriptor at once while another holds it (errno
// EWOULDBLOCK); also invalid, with errno, when the lock file cannot be made.
unique_fd re_list_lock(bool wait);

enum class apply_result { applied, busy, failed };

// Puts what a taken report says into the list: each client of its "conn_list" in place of the
// reporter's element with that MAC (or after the others), each of its "disconn_list" out of the
// reporter's elements; the other extenders' elements stay as they are.  line is the mesh link's
// request line ({"op":"report","report":{...}}), from the device id of the reporting extender
// as the node file knows it (the reporter's own word on it counts for nothing).  busy while the
// gathering holds the lock: the caller tries again.  What was done, or why not, goes to *log.
apply_result re_list_apply_report(const std::string &line, const char *from, std::string *log);
