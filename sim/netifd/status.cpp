/*
 * Turns the JSON text printed by `ip` into the status replies of a network service. The outer
 * functions run the commands and hand their output to the _from builders, which parse it, find
 * links by "ifname" and append members to the caller's buffer. Pointers taken from the JSON are
 * borrowed, so the parsed arrays must stay alive until the reply is built. Missing counters and
 * numbers become 0, while text that is not a JSON array makes the builder return false before it
 * adds anything.
 */
#include "status.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <map>
#include <memory>
#include <vector>

#include "base/owned.h"
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"

namespace
{

// Collects the standard output of cmd. When the pipe cannot be opened the result is empty, which
// parse_array then rejects, so callers need no separate check here.
std::string run(const char *cmd)
{
    unique_pipe p(popen(cmd, "r"));
    std::string out;
    if (!p)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p.get())) > 0)
        out.append(chunk, n);
    return out;
}

// Gives an empty reference both for text that does not parse and for valid JSON whose top level is
// not an array; the loops over links rely on having an array.
json_ref parse_array(const std::string &text)
{
    json_ref j(json_tokener_parse(text.c_str()));
    if (!j || !json_object_is_type(j.get(), json_type_array))
        return json_ref();
    return j;
}

// The returned text belongs to the JSON object and is valid only while that object lives. A
// missing member and one of another type both give null.
const char *str_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

int64_t int_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v))
        return 0;
    return json_object_get_int64(v);
}

// Compares whole strings, so looking for "UP" is not satisfied by "LOWER_UP".
bool has_flag(json_object *link, const char *flag)
{
    json_object *flags = nullptr;
    if (!json_object_object_get_ex(link, "flags", &flags) ||
        !json_object_is_type(flags, json_type_array))
        return false;
    for (size_t i = 0; i < json_object_array_length(flags); ++i) {
        const char *f = json_object_get_string(json_object_array_get_idx(flags, i));
        if (f && strcmp(f, flag) == 0)
            return true;
    }
    return false;
}

// `ip` prints "linkinfo" only with -d. Without that option every link would count as no bridge.
bool is_bridge(json_object *link)
{
    json_object *info = nullptr;
    if (!json_object_object_get_ex(link, "linkinfo", &info))
        return false;
    const char *kind = str_member(info, "info_kind");
    return kind && strcmp(kind, "bridge") == 0;
}

// Serves the link list and the address list alike, since entries of both carry "ifname". The
// result is borrowed from the array; null means no entry has that name.
json_object *find_link(json_object *links, const std::string &name)
{
    for (size_t i = 0; i < json_object_array_length(links); ++i) {
        json_object *l = json_object_array_get_idx(links, i);
        const char *n = str_member(l, "ifname");
        if (n && name == n)
            return l;
    }
    return nullptr;
}

void add_bool(blob_buf *buf, const char *name, bool v)
{
    blobmsg_add_u8(buf, name, v ? 1 : 0);
}

// Opening and closing at once keeps the member in the reply with no elements, so a reader finds an
// empty list and not a missing key.
void add_empty_array(blob_buf *buf, const char *name)
{
    blobmsg_close_array(buf, blobmsg_open_array(buf, name));
}

// Writes the full set of counters even when "stats64" or one of its halves is absent, with 0 for
// what is missing. `ip` prints these counters only with -s.
void add_statistics(blob_buf *buf, json_object *link)
{
    json_object *stats = nullptr, *rx = nullptr, *tx = nullptr;
    json_object_object_get_ex(link, "stats64", &stats);
    if (stats) {
        json_object_object_get_ex(stats, "rx", &rx);
        json_object_object_get_ex(stats, "tx", &tx);
    }
    size_t t = blobmsg_open_table(buf, "statistics");
    // Collisions are counted on the sending side and multicast on the receiving side, hence the
    // different sources.
    blobmsg_add_u64(buf, "collisions",
                    static_cast<uint64_t>(tx ? int_member(tx, "collisions") : 0));
    blobmsg_add_u64(buf, "multicast", static_cast<uint64_t>(rx ? int_member(rx, "multicast") : 0));
    blobmsg_add_u64(buf, "rx_bytes", static_cast<uint64_t>(rx ? int_member(rx, "bytes") : 0));
    blobmsg_add_u64(buf, "rx_packets", static_cast<uint64_t>(rx ? int_member(rx, "packets") : 0));
    blobmsg_add_u64(buf, "rx_errors", static_cast<uint64_t>(rx ? int_member(rx, "errors") : 0));
    blobmsg_add_u64(buf, "rx_dropped", static_cast<uint64_t>(rx ? int_member(rx, "dropped") : 0));
    blobmsg_add_u64(buf, "tx_bytes", static_cast<uint64_t>(tx ? int_member(tx, "bytes") : 0));
    blobmsg_add_u64(buf, "tx_packets", static_cast<uint64_t>(tx ? int_member(tx, "packets") : 0));
    blobmsg_add_u64(buf, "tx_errors", static_cast<uint64_t>(tx ? int_member(tx, "errors") : 0));
    blobmsg_add_u64(buf, "tx_dropped", static_cast<uint64_t>(tx ? int_member(tx, "dropped") : 0));
    blobmsg_close_table(buf, t);
}

// Takes the whole link array besides the device itself, because a bridge's entry does not list its
// ports; they are found through the other links.
void add_device(blob_buf *buf, json_object *links, json_object *link)
{
    const char *name = str_member(link, "ifname");
    const char *mac = str_member(link, "address");
    bool bridge = is_bridge(link);
    add_bool(buf, "external", false);
    add_bool(buf, "present", true);
    blobmsg_add_string(buf, "type", bridge ? "bridge" : "Network device");
    add_bool(buf, "up", has_flag(link, "UP"));
    add_bool(buf, "carrier", has_flag(link, "LOWER_UP"));
    if (bridge) {
        std::vector<std::string> ports;
        for (size_t i = 0; i < json_object_array_length(links); ++i) {
            json_object *l = json_object_array_get_idx(links, i);
            const char *master = str_member(l, "master");
            const char *port = str_member(l, "ifname");
            // A port names its bridge in "master", so the members are the links whose master
            // equals this device's name.
            if (master && port && name && strcmp(master, name) == 0)
                ports.emplace_back(port);
        }
        // Sorting makes the order independent of the one `ip` prints. It is text order: "lan10"
        // comes before "lan2".
        std::sort(ports.begin(), ports.end());
        size_t a = blobmsg_open_array(buf, "bridge-members");
        for (const std::string &p : ports)
            blobmsg_add_string(buf, nullptr, p.c_str());
        blobmsg_close_array(buf, a);
    }
    blobmsg_add_u32(buf, "mtu", static_cast<uint32_t>(int_member(link, "mtu")));
    std::string lower = mac ? mac : "00:00:00:00:00:00";
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char could hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    blobmsg_add_string(buf, "macaddr", lower.c_str());
    blobmsg_add_u32(buf, "txqueuelen", static_cast<uint32_t>(int_member(link, "txqlen")));
    add_statistics(buf, link);
}

// The network part of addr/len as text.
std::string ipv6_prefix(const char *addr, int len)
{
    in6_addr a{};
    // Text that is no IPv6 address is returned unchanged.
    if (inet_pton(AF_INET6, addr, &a) != 1)
        return addr;
    // Clears each bit from len on, counting from the most significant bit of byte 0. With len 60,
    // bits 60 to 63 are the low half of byte 7, so 0xff there becomes 0xf0, and bytes 8 to 15
    // become 0. A len of 128 clears nothing.
    for (int bit = 0; bit < 128; ++bit)
        if (bit >= len)
            a.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}
} // namespace

// A device absent from the links is not a failure: the reply then says "available" false and "up"
// false, with empty address lists. Both texts must parse before the first member is added.
bool netifd_interface_status_from(blob_buf *buf, const std::string &device, long uptime,
                                  const std::string &link_json, const std::string &addr_json)
{
    json_ref links = parse_array(link_json);
    json_ref addrs = parse_array(addr_json);
    if (!links || !addrs)
        return false;
    json_object *link = find_link(links.get(), device);
    bool up = link && has_flag(link, "UP");

    json_object *addr_info = nullptr;
    json_object *dev_addrs = find_link(addrs.get(), device);
    if (dev_addrs)
        json_object_object_get_ex(dev_addrs, "addr_info", &addr_info);
    // The count stays 0 when there is no address list or it is not an array, so the loops below
    // never index a null addr_info.
    size_t n_addr = addr_info && json_object_is_type(addr_info, json_type_array)
                        ? json_object_array_length(addr_info)
                        : 0;

    add_bool(buf, "up", up);
    add_bool(buf, "pending", false);
    add_bool(buf, "available", link != nullptr);
    add_bool(buf, "autostart", true);
    add_bool(buf, "dynamic", false);
    // Uptime and the layer 3 device are left out while the link is down.
    if (up) {
        blobmsg_add_u32(buf, "uptime", static_cast<uint32_t>(uptime));
        blobmsg_add_string(buf, "l3_device", device.c_str());
    }
    blobmsg_add_string(buf, "proto", "static");
    blobmsg_add_string(buf, "device", device.c_str());
    blobmsg_add_u32(buf, "metric", 0);
    blobmsg_add_u32(buf, "dns_metric", 0);
    add_bool(buf, "delegation", true);

    size_t a4 = blobmsg_open_array(buf, "ipv4-address");
    // Testing up in the loop condition leaves the array present but empty for a link that is down,
    // even if it still has addresses.
    for (size_t i = 0; up && i < n_addr; ++i) {
        json_object *ai = json_object_array_get_idx(addr_info, i);
        const char *family = str_member(ai, "family");
        const char *local = str_member(ai, "local");
        if (!family || !local || strcmp(family, "inet") != 0)
            continue;
        size_t t = blobmsg_open_table(buf, nullptr);
        blobmsg_add_string(buf, "address", local);
        blobmsg_add_u32(buf, "mask", static_cast<uint32_t>(int_member(ai, "prefixlen")));
        blobmsg_close_table(buf, t);
    }
    blobmsg_close_array(buf, a4);
    add_empty_array(buf, "ipv6-address");
    add_empty_array(buf, "ipv6-prefix");

    // A static LAN hands its global IPv6 prefixes out as assignments with a local address.
    size_t a6 = blobmsg_open_array(buf, "ipv6-prefix-assignment");
    for (size_t i = 0; up && i < n_addr; ++i) {
        json_object *ai = json_object_array_get_idx(addr_info, i);
        const char *family = str_member(ai, "family");
        const char *local = str_member(ai, "local");
        const char *scope = str_member(ai, "scope");
        // The scope test leaves out link-local addresses, which `ip` marks with scope "link".
        if (!family || !local || strcmp(family, "inet6") != 0 || !scope ||
            strcmp(scope, "global") != 0)
            continue;
        int len = static_cast<int>(int_member(ai, "prefixlen"));
        size_t t = blobmsg_open_table(buf, nullptr);
        // The outer address is the network part, while "local-address" below keeps the full
        // address; both carry the same mask.
        blobmsg_add_string(buf, "address", ipv6_prefix(local, len).c_str());
        blobmsg_add_u32(buf, "mask", static_cast<uint32_t>(len));
        size_t la = blobmsg_open_table(buf, "local-address");
        blobmsg_add_string(buf, "address", local);
        blobmsg_add_u32(buf, "mask", static_cast<uint32_t>(len));
        blobmsg_close_table(buf, la);
        blobmsg_close_table(buf, t);
    }
    blobmsg_close_array(buf, a6);
    add_empty_array(buf, "route");
    add_empty_array(buf, "dns-server");
    add_empty_array(buf, "dns-search");
    add_empty_array(buf, "neighbors");
    size_t inactive = blobmsg_open_table(buf, "inactive");
    add_empty_array(buf, "ipv4-address");
    add_empty_array(buf, "ipv6-address");
    add_empty_array(buf, "route");
    add_empty_array(buf, "dns-server");
    add_empty_array(buf, "dns-search");
    add_empty_array(buf, "neighbors");
    blobmsg_close_table(buf, inactive);
    blobmsg_close_table(buf, blobmsg_open_table(buf, "data"));
    // Failures of the individual adds are not checked where they occur; the buffer's flag is read
    // once here for all of them.
    return !buf->failed;
}

// A named device puts its members straight into buf's open table; an empty name gives one nested
// table per device, keyed by its name.
bool netifd_device_status_from(blob_buf *buf, const std::string &name, const std::string &link_json)
{
    json_ref links = parse_array(link_json);
    if (!links)
        return false;
    if (!name.empty()) {
        json_object *link = find_link(links.get(), name);
        if (!link)
            return false;
        add_device(buf, links.get(), link);
        return !buf->failed;
    }
    // The map orders the devices by name and keeps the first entry if a name repeats. Its values
    // point into links, which outlives it.
    std::map<std::string, json_object *> by_name;
    for (size_t i = 0; i < json_object_array_length(links.get()); ++i) {
        json_object *l = json_object_array_get_idx(links.get(), i);
        const char *n = str_member(l, "ifname");
        if (n)
            by_name.emplace(n, l);
    }
    for (const auto &entry : by_name) {
        size_t t = blobmsg_open_table(buf, entry.first.c_str());
        add_device(buf, links.get(), entry.second);
        blobmsg_close_table(buf, t);
    }
    return !buf->failed;
}

bool netifd_interface_status(blob_buf *buf, const std::string &device, long uptime)
{
    // Neither -s nor -d is needed here, because this reply uses no counters and no link kind.
    return netifd_interface_status_from(buf, device, uptime, run("ip -j link show 2>/dev/null"),
                                        run("ip -j addr show 2>/dev/null"));
}

bool netifd_device_status(blob_buf *buf, const std::string &name)
{
    // add_device depends on both options: -s for the statistics and -d for telling a bridge from
    // other devices.
    return netifd_device_status_from(buf, name, run("ip -j -s -d link show 2>/dev/null"));
}
