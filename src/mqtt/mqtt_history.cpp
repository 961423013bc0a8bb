#include "mqtt/mqtt_history.h"

#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/uci_loaded.h"
#include "log/log.h"
#include "paths/paths.h"
#include "roster/history.h"
#include "uci/uci.h"

namespace
{
const char kTag[] = "mqtt_history";
// The daemon keeps at most a few thousand entries, well under a megabyte; anything far bigger
// is no history of its.
constexpr off_t kHistoryFileMax = 8 << 20;

struct history_state {
    std::unique_ptr<history_table> table; // null: nothing usable read
    timespec mtime{};
    off_t size = -1;
};
history_state g_history;

// The daemon's history path: its setting when the daemon would take it, else the default.
std::string configured_path()
{
    std::string path = kHistoryDefaultPath;
    uci_context_ptr ctx(uci_alloc_context());
    if (!ctx)
        return path;
    loaded_package loaded{ctx.get(), nullptr};
    if (uci_load(ctx.get(), "lanroster", &loaded.pkg) != UCI_OK || !loaded.pkg) {
        loaded.pkg = nullptr;
        return path;
    }
    uci_section *s = uci_lookup_section(ctx.get(), loaded.pkg, "history");
    const char *p = s ? uci_lookup_option_string(ctx.get(), s, "path") : nullptr;
    if (p && p[0] && history_path_acceptable(p))
        path = p;
    return path;
}
} // namespace

int mqtt_history_refresh()
{
    const std::string path = path_of(configured_path().c_str());
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kHistoryFileMax) {
        g_history.table.reset();
        g_history.size = -1;
        return -1;
    }
    if (g_history.table && st.st_size == g_history.size &&
        st.st_mtim.tv_sec == g_history.mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_history.mtime.tv_nsec)
        return 0;
    unique_file f(fopen(path.c_str(), "re"));
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!f || (st.st_size > 0 && fread(&text[0], 1, text.size(), f.get()) != text.size())) {
        g_history.table.reset();
        return -1;
    }
    auto table = std::make_unique<history_table>();
    // A file being replaced or damaged proves nothing about who was forgotten.
    if (!history_parse(text.data(), text.size(), *table)) {
        log_dbg(kTag, "%s is no history\n", path.c_str());
        g_history.table.reset();
        return -1;
    }
    g_history.table = std::move(table);
    g_history.mtime = st.st_mtim;
    g_history.size = st.st_size;
    return 1;
}

bool mqtt_history_remembers(const uint8_t mac[6])
{
    return !g_history.table || history_find(*g_history.table, history_key(mac)) != nullptr;
}
