// The clients the node has seen, kept across restarts in a JSON file: when each was first and
// last seen, and the name and vendor it had then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/mac_text.h"
#include "roster/oui_table.h"

// The most clients remembered; a new one beyond this replaces the least recently seen.
constexpr int kHistoryMax = 4096;
constexpr size_t kHistoryNameMax = 63;

struct history_entry {
    uint64_t mac;       // the six bytes as one number, first byte highest
    int64_t first_seen; // wall-clock seconds
    int64_t last_seen;
    char name[kHistoryNameMax + 1];
    char vendor[kOuiNameMax + 1];
    // The sightings of this run on the monotonic clock, which the wall times above follow when
    // the date steps (history_reanchor); times loaded from the file stay as they were.
    int64_t first_seen_mono;
    int64_t last_seen_mono;
    uint8_t seen_this_run; // kHistorySeenThisRun, kHistoryFirstSeenThisRun
};
static_assert(std::is_trivially_copyable_v<history_entry>);

constexpr uint8_t kHistorySeenThisRun = 1;      // last_seen_mono holds
constexpr uint8_t kHistoryFirstSeenThisRun = 2; // first_seen_mono holds

// Sorted by mac, no MAC twice.
struct history_table {
    int count;
    history_entry rows[kHistoryMax];
};

// Where the file goes and how often, when UCI says nothing (or something unusable).
inline constexpr char kHistoryDefaultPath[] = "/etc/lanroster/history.json";
constexpr int64_t kHistoryDefaultInterval = 1800;

// The six bytes of mac as a history key.
inline uint64_t history_key(const uint8_t mac[6])
{
    return mac_bytes_to_number(mac);
}

// Replaces table with the clients of a history text: an object whose "clients" array holds one
// object per client ("mac", "first_seen", "last_seen", "name", "vendor").  Elements without a
// usable "mac" are dropped, fields of the wrong type read as absent, a MAC given twice keeps the
// earliest first sighting and the name of the latest, and beyond kHistoryMax the least
// recently seen go.  Bytes that are not UTF-8 become U+FFFD; when the text is no JSON as a whole
// but begins as such an object, every element that is JSON in itself is still read.  False
// (table emptied) when nothing of the kind could be read.
struct history_repairs {
    bool repaired; // the text was not what the daemon writes: the table differs from it
    int lost;      // elements that could not be read at all
};
bool history_parse(const char *text, size_t len, history_table &table,
                   history_repairs *repairs = nullptr);
// The entry of mac, or null.
history_entry *history_find(history_table &table, uint64_t mac);
// Records a sighting of mac at now (wall-clock seconds; now_mono the same moment on the
// monotonic clock) with its current name and vendor (empty texts keep the remembered ones).  A
// new MAC in a full table replaces the least recently seen: one not seen in this run before any
// seen in it, those by their monotonic time, so a wrong date does not pick it.  Returns the
// entry.
history_entry *history_touch(history_table &table, uint64_t mac, int64_t now, int64_t now_mono,
                             const char *name, const char *vendor);
// After a step of the wall clock: the times of this run's sightings anew from their monotonic
// times (clock_wall_of_monotonic).  True when a time changed.
bool history_reanchor(history_table &table);
// Drops mac; false when it was not there.
bool history_forget(history_table &table, uint64_t mac);

// The daemon's history, its file, and when it was last written.
extern history_table roster_history;
// Set when roster_history holds something the file does not.
extern uint8_t history_dirty;
// Files written since start (tests count them against the interval).
extern int32_t history_write_count;

// Reads the UCI settings (package "lanroster", section "history": "path", "interval") and
// loads the file.  A file with damaged entries is reported once and keeps the others (the
// history is then due to be written); a file that gives no history at all is reported once and
// renamed aside to "<path>.damaged", and the daemon starts with an empty history then.
void history_start();
// Writes the file when something changed and the interval has passed since the last write
// (or the start), on the daemon's monotonic clock.
void history_save_due();
// Writes the file when something changed, whatever the interval: the clean exit.
void history_save_now();
// The file path in use, as the daemon names it (before the path root).
const char *history_path();
// The interval in use, in seconds.
int64_t history_interval();
// Whether a UCI path is one the daemon accepts to write: absolute, at most 200 characters of
// letters, digits, '.', '_', '-' and '/', no empty, "." or ".." component, not ending in '/'.
bool history_path_acceptable(const char *path);
