#include "legacy/bridge_tables.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/command.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "legacy/reader_table.h"
#include "log/log.h"

namespace
{
// brctl's lines are read as 63 characters at most.
constexpr size_t kLineMax = 64;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A port number: decimal digits that fit an int.
bool parse_port(const char *p, int *port)
{
    // strtol alone would take leading blanks and a sign, so a digit is demanded first. Text behind
    // the digits is ignored: "3)" gives 3.
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    // With a 64-bit long the INT_MAX test catches values that strtol accepts without ERANGE.
    if (errno == ERANGE || v > INT_MAX)
        return false;
    *port = static_cast<int>(v);
    return true;
}
} // namespace

int read_bridge_port(FILE *f, const char *ifname)
{
    if (!ifname || !*ifname)
        return -1;
    size_t n = strlen(ifname);
    char line[kLineMax];
    while (read_line_bounded(f, line, sizeof line)) {
        // A port's block opens with "<name> (<port>)"; the name must end where the word does,
        // or ath0 would take the port of ath04.
        if (strncmp(line, ifname, n) != 0 || !is_blank(line[n]))
            continue;
        // For ath04 and the line "ath04 (3)", n is 5: the blank is skipped, p stops at the
        // parenthesis and the port is 3. A matching line of another shape ends the search with -1.
        const char *p = line + n;
        while (is_blank(*p))
            ++p;
        int port = -1;
        if (*p != '(' || !parse_port(p + 1, &port))
            return -1;
        return port;
    }
    return -1;
}

int get_bridge_port(const char *ifname)
{
    if (!ifname || !*ifname)
        return -1;
    unique_file out = run_command_output("brctl showstp br-lan").out;
    if (!out) {
        log_err("Failed to get %s's port.\n", ifname);
        return -1;
    }
    return read_bridge_port(out.get(), ifname);
}

int read_unbind_list(FILE *f, unbind_entry **list, int *capacity, int p0, int p1)
{
    if (!list || !capacity)
        return -2;
    char line[kLineMax];
    if (!read_line_bounded(f, line, sizeof line)) // the header
        return 0;
    int count = 0;
    while (read_line_bounded(f, line, sizeof line)) {
        char port_text[16], mac[18], local[4];
        next_token(next_token(next_token(line, port_text), mac), local);
        int port = -1;
        if (!parse_port(port_text, &port) || strcmp(local, "yes") == 0 || !mac[0])
            continue;
        // Both ports are tried for each line, so when p0 equals p1 a matching address is stored
        // twice.
        const int wanted[] = {p0, p1};
        for (int want : wanted) {
            if (want < 0 || want != port)
                continue;
            log_dbg("get_unbind_list", "mac:%s \n", mac);
            if (!table_room(list, capacity, count, kUnbindListStep)) {
                log_err("lanroster: out of memory!\n");
                return -2;
            }
            memset(&(*list)[count], 0, sizeof **list);
            copy_text_bounded((*list)[count].mac, mac);
            ++count;
            if (count >= *capacity && !table_grow(list, capacity, kUnbindListStep)) {
                log_err("lanroster: out of memory!\n");
                return -2;
            }
        }
    }
    return count;
}

int get_unbind_list(unbind_entry **list, int *capacity, int p0, int p1)
{
    unique_file out = run_command_output("brctl showmacs br-lan").out;
    if (!out) {
        log_err("Failed to get neigh mac.\n");
        return 0;
    }
    return read_unbind_list(out.get(), list, capacity, p0, p1);
}

int check_unbind_client_mac(const uint8_t mac[6], const unbind_entry *list, int count)
{
    if (!list || count < 0 || !mac)
        return 0;
    char key[18];
    // The comparison below is case-sensitive, so the bytes must first take the lower-case colon
    // form of the records.
    mac_to_colon_lower(mac, key);
    log_dbg("check_unbind_client_mac", "client_mac_check is *%s*\n", key);
    for (int i = 0; i < count; ++i)
        if (strncmp(list[i].mac, key, 17) == 0)
            return 1;
    return 0;
}
