#include "legacy/dhcp_table.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "core/text_utf8.h"
#include "legacy/reader_table.h"
#include "log/log.h"
#include "paths/paths.h"

int flag_unknown = 0;
const char *unknown_host = "UNKNOWN";

namespace
{
const char kLeaseFile[] = "/tmp/udhcpd_br-lan.leases";
constexpr size_t kLineMax = 1024; // 1023 characters and the terminator

// What one lease line gives, before it is judged.
struct lease_fields {
    // Fields converted so far; a line needs 3 (timestamp, MAC and address) to be stored.
    int fscanf_num = 0;
    long long ts = -1;
    char mac[18] = "";
    char ip[40] = "";
    char name[32] = "";
    char duid[129] = "";
    uint8_t client_type = 0;
};

// The log format takes an int, so a larger timestamp is clamped: 3000000000 is logged as
// 2147483647.
int ts_for_log(long long ts)
{
    return ts > INT_MAX ? INT_MAX : ts < INT_MIN ? INT_MIN : static_cast<int>(ts);
}

// Timestamp, MAC text and IPv4 text from the start of the line, counted while they convert.
const char *scan_head(const char *p, lease_fields &f)
{
    char ts[32];
    p = next_token(p, ts);
    if (!p || !token_to_integer(ts, &f.ts)) {
        f.ts = -1;
        return nullptr;
    }
    f.fscanf_num = 1;
    if (!(p = next_token(p, f.mac)))
        return nullptr;
    f.fscanf_num = 2;
    if (!(p = next_token(p, f.ip)))
        return nullptr;
    f.fscanf_num = 3;
    return p;
}

// <ts> <mac> <ip> "<name with spaces>" <duid> <type digit>
void scan_quoted(const char *line, const char *open, const char *close, lease_fields &f)
{
    // The fields before the name come from the text before its opening quote only.
    std::string head(line, static_cast<size_t>(open - line));
    // The count ends at 3 at most on this path, as name and DUID are not counted; a failed head is
    // left for read_dhcp_table to reject.
    scan_head(head.c_str(), f);
    copy_text_bounded(f.name, std::string(open + 1, static_cast<size_t>(close - open - 1)).c_str());
    // One separator after the closing quote; a line that ends there has no DUID.
    const char *duid = close[1] ? close + 2 : close + 1;
    // Without a space after the DUID there is no type digit, and the DUID is recorded as "0" even
    // if text was there.
    const char *space = strchr(duid, ' ');
    if (!space) {
        copy_text_bounded(f.duid, "0");
        f.client_type = 0;
        return;
    }
    copy_text_bounded(f.duid, std::string(duid, static_cast<size_t>(space - duid)).c_str());
    // The subtraction wraps in eight bits, so one test covers both sides: '3' gives 3, while the
    // terminator gives 208 and becomes 0.
    uint8_t t = static_cast<uint8_t>(static_cast<unsigned char>(space[1]) - '0');
    f.client_type = t > 7 ? 0 : t;
}

// <ts> <mac> <ip> <name> <duid>
void scan_plain(const char *line, lease_fields &f)
{
    const char *p = scan_head(line, f);
    if (!p)
        return;
    if (!(p = next_token(p, f.name)))
        return;
    f.fscanf_num = 4;
    if (next_token(p, f.duid))
        f.fscanf_num = 5;
}

// A line with a single quote mark counts as plain, because the quoted layout needs a closing one.
void scan_lease_line(const char *line, lease_fields &f)
{
    const char *open = strchr(line, '"');
    const char *close = open ? strchr(open + 1, '"') : nullptr;
    if (close)
        scan_quoted(line, open, close, f);
    else
        scan_plain(line, f);
}
} // namespace

int read_dhcp_table(FILE *file, dhcp_lease **table, int *capacity)
{
    if (!table || !capacity)
        return -2;
    int count = 0;
    char line[kLineMax];
    while (read_line_bounded(file, line, sizeof line)) {
        log_dbg("get_dhcp_table", "dhcp_line:%s\n", line);
        lease_fields f;
        scan_lease_line(line, f);
        log_dbg("get_dhcp_table",
                "fscanf_num:%d dhcp_ts:%d  dhcp_mac:%s  dhcp_ip:%s dhcp_name:%s dhcp_duid:%s "
                "dhcp_client_type: %d\n",
                f.fscanf_num, ts_for_log(f.ts), f.mac, f.ip, f.name, f.duid, f.client_type);
        if (f.fscanf_num <= 2 || f.ts == -1 || !f.mac[0] || !f.ip[0]) {
            log_err("[ERROR LINE] fscanf_num:%d dhcp_ts:%d  dhcp_mac:%s  dhcp_ip:%s dhcp_name:%s "
                    "dhcp_duid:%s\n",
                    f.fscanf_num, ts_for_log(f.ts), f.mac, f.ip, f.name, f.duid);
            continue;
        }
        if (!table_room(table, capacity, count, kDhcpTableStep)) {
            log_err("lanroster: out of memory!\n");
            return -2;
        }
        dhcp_lease &rec = (*table)[count];
        memset(&rec, 0, sizeof rec);
        rec.client_type = f.client_type;
        mac_text_to_bytes(f.mac, rec.mac);
        copy_text_bounded(rec.ip, f.ip);
        // The one place a lease name enters: from here on it is valid UTF-8.
        text_to_utf8(rec.name, f.name);
        ++count;
        if (count >= *capacity && !table_grow(table, capacity, kDhcpTableStep)) {
            log_err("lanroster: out of memory!\n");
            return -2;
        }
    }
    log_dbg("get_dhcp_table", "get_dhcp_table: end\n");
    return count;
}

int get_dhcp_table(dhcp_lease **table, int *capacity)
{
    log_dbg("get_dhcp_table", "DHCP: %s\n", kLeaseFile);
    unique_file f(fopen(path_of(kLeaseFile).c_str(), "re"));
    if (!f) {
        log_note("lanroster: open %s error.\n", kLeaseFile);
        return 0;
    }
    return read_dhcp_table(f.get(), table, capacity);
}

// A null mac is logged as zeros and matches nothing, not even a stored all-zero MAC; host and
// client_type may each be null.
int find_hostname_client_type_by_dhcp(const dhcp_lease *table, int count, const uint8_t mac[6],
                                      char *host, uint8_t *client_type)
{
    static const uint8_t kZero[6] = {};
    const uint8_t *m = mac ? mac : kZero;
    log_dbg("find_hostname_client_type_by_dhcp",
            "----find_hostname_by_dhcp:%02x-%02x-%02x-%02x-%02x-%02x\n", m[0], m[1], m[2], m[3],
            m[4], m[5]);
    if (host)
        memset(host, 0, 64);
    if (client_type)
        *client_type = 0;
    for (int i = 0; mac && table && i < count; ++i) {
        const dhcp_lease &rec = table[i];
        if (memcmp(rec.mac, mac, sizeof rec.mac) != 0)
            continue;
        // At most 31 bytes go into the cleared buffer, so the terminator is already there. A lease
        // without a name gives an empty host and result 1, not "UNKNOWN".
        if (host)
            memcpy(host, rec.name, strnlen(rec.name, sizeof rec.name - 1));
        if (client_type)
            *client_type = rec.client_type;
        return 1;
    }
    flag_unknown = 1;
    if (host)
        copy_text_bounded(host, unknown_host, 64);
    return 0;
}
