/*
 * Turns text files of "<mode> <MAC>" lines, which shell scripts refresh, into arrays of packed
 * records. Each getter runs its script, opens the file and hands the stream to one shared reader,
 * which a mode_list_kind steers in growth step, in the skipping of host lines and in what it
 * reports. The list and its capacity belong to the caller and may change during a call, so the
 * pointer must be read again afterwards and is still the caller's to free on failure.
 */
#include "legacy/assoc_list.h"

#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/command.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "legacy/reader_table.h"
#include "log/log.h"
#include "paths/paths.h"

namespace
{
const char kStalist[] = "/tmp/stalist";
const char kClientsFile[] = "/tmp/lanroster_clients";
// Two short tokens make a line; anything past this is no part of them.
constexpr size_t kLineMax = 256;

// What differs between the two lists read from "<mode> <MAC>" lines.
struct mode_list_kind {
    int step;
    bool skip_host; // "host" lines are not guest clients
    // Called before room is checked, so a line it reports can still end in the out-of-memory
    // return.
    void (*stored)(const char *mac, const char *mode);
    // Gets incomplete lines as well as skipped host lines, so either text may be empty.
    void (*passed)(const char *mac, const char *mode);
    void (*out_of_memory)();
};

const mode_list_kind kAssoc = {
    kAssocListStep,
    false,
    [](const char *mac, const char *mode) {
        log_dbg("get_assoc_list", "mac:%s mode:%s\n", mac, mode);
    },
    [](const char *mac, const char *mode) {
        log_dbg("get_assoc_list", "assoc_mac:%s  assoc_mode:%s\n", mac, mode);
    },
    [] { log_err("lanroster: out of memory!\n"); },
};

const mode_list_kind kClientFdb = {
    kClientFdbStep,
    true,
    [](const char *mac, const char *mode) {
        log_dbg("get_client_fdb_list", "client_fdb: mac:%s mode:%s\n", mac, mode);
    },
    [](const char *mac, const char *mode) {
        log_dbg("get_client_fdb_list", "client_fdb: invald client_mac:%s  client_mode:%s\n", mac,
                mode);
    },
    // Console only: this list reports its failures without the log.
    [] { fputs("lanroster fdb: out of memory!\n", stderr); },
};

int read_mode_list(FILE *f, assoc_entry **list, int *capacity, const mode_list_kind &kind)
{
    if (!list || !capacity)
        return -2;
    int count = 0;
    char line[kLineMax];
    while (read_line_bounded(f, line, sizeof line)) {
        char mode[32], mac[18];
        // The inner call takes the mode and returns where it stopped; the outer one takes the MAC
        // from there. A MAC of 17 characters and its NUL just fill mac.
        next_token(next_token(line, mode), mac);
        if (!mode[0] || !mac[0] || (kind.skip_host && strcmp(mode, "host") == 0)) {
            kind.passed(mac, mode);
            continue;
        }
        kind.stored(mac, mode);
        if (!table_room(list, capacity, count, kind.step)) {
            kind.out_of_memory();
            return -2;
        }
        assoc_entry &rec = (*list)[count];
        // Clearing first keeps mode NUL-padded to its full 32 bytes, whatever the slot held
        // before.
        memset(&rec, 0, sizeof rec);
        mac_text_to_bytes(mac, rec.mac);
        copy_text_bounded(rec.mode, mode);
        ++count;
        // Growing as soon as the list is full leaves room behind the last record: with a capacity
        // of 64, storing record 64 grows the list at once, even if no line follows.
        if (count >= *capacity && !table_grow(list, capacity, kind.step)) {
            kind.out_of_memory();
            return -2;
        }
    }
    return count;
}
} // namespace

int read_assoc_list(FILE *f, assoc_entry **list, int *capacity)
{
    return read_mode_list(f, list, capacity, kAssoc);
}

int read_client_fdb_list(FILE *f, assoc_entry **list, int *capacity)
{
    return read_mode_list(f, list, capacity, kClientFdb);
}

int get_assoc_list(assoc_entry **list, int *capacity)
{
    log_dbg("get_assoc_list", "get_assoc_list: start\n");
    // The script rewrites the file; how it went shows in what it left.
    run_shell_script("/usr/sbin/updateassoclist.sh");
    log_dbg("get_assoc_list", "assoc: /tmp/stalist\n");
    unique_file f(fopen(path_of(kStalist).c_str(), "re"));
    if (!f) {
        log_err("lanroster: open /tmp/stalist error.\n");
        return -1;
    }
    int count = read_assoc_list(f.get(), list, capacity);
    if (count >= 0)
        log_dbg("get_assoc_list", "get_assoc_list: end\n");
    return count;
}

int get_client_fdb_list(assoc_entry **list, int *capacity)
{
    log_dbg("get_client_fdb_list", "get_client_fdb_list: start\n");
    // A failing script is only logged; whatever file is there is still read.
    if (run_shell_script("/usr/sbin/updateneigh.sh") < 0)
        log_err("client_fdb: /usr/sbin/updateneigh.sh_fail\n");
    log_dbg("get_client_fdb_list", "client_fdb: open /tmp/lanroster_clients\n");
    unique_file f(fopen(path_of(kClientsFile).c_str(), "re"));
    if (!f) {
        fputs("client_fdb: open /tmp/lanroster_clients error.\n", stderr);
        return -1;
    }
    int count = read_client_fdb_list(f.get(), list, capacity);
    if (count >= 0)
        log_dbg("get_client_fdb_list", "get_client_fdb_list: end\n");
    return count;
}
