#include "cli/client_record.h"

#include <algorithm>
#include <cstdio>

#include "blob/blobmsg.h"
#include "cli/text_cells.h"

namespace
{
enum field {
    F_MAC,
    F_IPV4,
    F_IPV6,
    F_HOSTNAME,
    F_HOSTNAME_SOURCE,
    F_VENDOR,
    F_RANDOM_MAC,
    F_WIRE_TYPE,
    F_BAND,
    F_SIGNAL_LEVEL,
    F_NETWORK,
    F_NODE,
    F_PORT,
    F_ONLINE,
    F_FIRST_SEEN,
    F_LAST_SEEN,
    F_ONLINE_SINCE,
    F_COUNT
};
const blobmsg_policy kClientPolicy[F_COUNT] = {
    {"mac", BLOBMSG_TYPE_STRING},
    {"ipv4", BLOBMSG_TYPE_STRING},
    {"ipv6", BLOBMSG_TYPE_ARRAY},
    {"hostname", BLOBMSG_TYPE_STRING},
    {"hostname_source", BLOBMSG_TYPE_STRING},
    {"vendor", BLOBMSG_TYPE_STRING},
    {"random_mac", BLOBMSG_TYPE_INT8},
    {"wire_type", BLOBMSG_TYPE_STRING},
    {"band", BLOBMSG_TYPE_STRING},
    {"signal_level", BLOBMSG_TYPE_INT32},
    {"network", BLOBMSG_TYPE_STRING},
    {"node", BLOBMSG_TYPE_STRING},
    {"port", BLOBMSG_TYPE_STRING},
    {"online", BLOBMSG_TYPE_INT8},
    // Times are INT64 from the daemon; JSON text turned into a message makes small ones INT32.
    {"first_seen", BLOBMSG_TYPE_UNSPEC},
    {"last_seen", BLOBMSG_TYPE_UNSPEC},
    {"online_since", BLOBMSG_TYPE_UNSPEC},
};

std::string text_of(blob_attr *attr)
{
    return attr ? cli_printable(blobmsg_get_string(attr)) : std::string();
}

int64_t time_of(blob_attr *attr)
{
    switch (attr ? blobmsg_type(attr) : BLOBMSG_TYPE_UNSPEC) {
    case BLOBMSG_TYPE_INT64:
        return static_cast<int64_t>(blobmsg_get_u64(attr));
    case BLOBMSG_TYPE_INT32:
        return static_cast<int32_t>(blobmsg_get_u32(attr));
    default:
        return 0;
    }
}

std::string lower(std::string s)
{
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

std::string or_dash(const std::string &s)
{
    return s.empty() ? "-" : s;
}

// Where a client hangs: the band and radio port of a wireless one, the port of a wired one.
std::string link_text(const cli_client &c)
{
    if (c.wire_type == "wireless")
        return c.port.empty() ? or_dash(c.band) : or_dash(c.band) + " " + c.port;
    return or_dash(c.port);
}

std::string online_text(const cli_client &c)
{
    if (c.online)
        return cli_time_text(c.online_since);
    return c.last_seen ? "offline, seen " + cli_time_text(c.last_seen) : "offline";
}
} // namespace

cli_client cli_client_parse(const blob_attr *table)
{
    cli_client c;
    blob_attr *tb[F_COUNT];
    if (!table || blobmsg_parse_attr(kClientPolicy, F_COUNT, tb, table) != 0)
        return c;
    c.mac = text_of(tb[F_MAC]);
    c.ipv4 = text_of(tb[F_IPV4]);
    c.hostname = text_of(tb[F_HOSTNAME]);
    c.hostname_source = text_of(tb[F_HOSTNAME_SOURCE]);
    c.vendor = text_of(tb[F_VENDOR]);
    c.wire_type = text_of(tb[F_WIRE_TYPE]);
    c.band = text_of(tb[F_BAND]);
    c.network = text_of(tb[F_NETWORK]);
    c.node = text_of(tb[F_NODE]);
    c.port = text_of(tb[F_PORT]);
    c.random_mac = tb[F_RANDOM_MAC] && blobmsg_get_bool(tb[F_RANDOM_MAC]);
    c.online = tb[F_ONLINE] && blobmsg_get_bool(tb[F_ONLINE]);
    c.signal_level = tb[F_SIGNAL_LEVEL] ? blobmsg_get_u32(tb[F_SIGNAL_LEVEL]) : 0;
    c.first_seen = time_of(tb[F_FIRST_SEEN]);
    c.last_seen = time_of(tb[F_LAST_SEEN]);
    c.online_since = time_of(tb[F_ONLINE_SINCE]);
    if (tb[F_IPV6]) {
        const blob_attr *a;
        size_t rem;
        blobmsg_for_each_attr(a, tb[F_IPV6], rem)
        {
            if (blobmsg_check_attr(a, false) && blobmsg_type(a) == BLOBMSG_TYPE_STRING)
                c.ipv6.push_back(cli_printable(blobmsg_get_string(a)));
        }
    }
    return c;
}

std::vector<cli_client> cli_clients_parse(const blob_attr *reply)
{
    static const blobmsg_policy policy[] = {{"clients", BLOBMSG_TYPE_ARRAY}};
    blob_attr *tb[1];
    std::vector<cli_client> out;
    if (!reply || blobmsg_parse_attr(policy, 1, tb, reply) != 0 || !tb[0])
        return out;
    const blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, tb[0], rem)
    {
        if (blobmsg_check_attr(a, false) && blobmsg_type(a) == BLOBMSG_TYPE_TABLE)
            out.push_back(cli_client_parse(a));
    }
    return out;
}

void cli_sort_by_name(std::vector<cli_client> &clients)
{
    std::stable_sort(clients.begin(), clients.end(), [](const cli_client &a, const cli_client &b) {
        if (a.hostname.empty() != b.hostname.empty())
            return b.hostname.empty();
        std::string la = lower(a.hostname), lb = lower(b.hostname);
        if (la != lb)
            return la < lb;
        return a.mac < b.mac;
    });
}

std::string cli_list_text(const std::vector<cli_client> &clients, const cli_node_names &names)
{
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"NAME", "MAC", "IPV4", "NODE", "PORT/BAND", "SIGNAL", "ONLINE SINCE"});
    for (const cli_client &c : clients)
        rows.push_back({or_dash(c.hostname), c.mac, or_dash(c.ipv4), cli_node_text(names, c.node),
                        link_text(c),
                        c.wire_type == "wireless" ? std::to_string(c.signal_level) : "-",
                        online_text(c)});
    return cli_table(rows);
}

std::string cli_show_text(const cli_client &c, const cli_node_names &names)
{
    std::string ipv6;
    for (const std::string &a : c.ipv6)
        ipv6 += (ipv6.empty() ? "" : " ") + a;
    std::string name = or_dash(c.hostname);
    if (!c.hostname_source.empty())
        name += " (" + c.hostname_source + ")";
    std::string link = or_dash(c.wire_type);
    if (c.wire_type == "wireless")
        link += ", " + or_dash(c.band) + ", signal " + std::to_string(c.signal_level);
    std::string node = cli_node_text(names, c.node);
    if (node != or_dash(c.node))
        node += " (" + c.node + ")";
    std::vector<std::vector<std::string>> rows = {
        {"name:", name},
        {"mac:", c.mac + (c.random_mac ? " (random)" : "")},
        {"vendor:", or_dash(c.vendor)},
        {"ipv4:", or_dash(c.ipv4)},
        {"ipv6:", or_dash(ipv6)},
        {"link:", link},
        {"network:", or_dash(c.network)},
        {"node:", node},
        {"port:", or_dash(c.port)},
        {"online:", c.online ? "yes, since " + cli_time_text(c.online_since) : "no"},
        {"first seen:", cli_time_text(c.first_seen)},
        {"last seen:", cli_time_text(c.last_seen)},
    };
    return cli_table(rows);
}

std::string cli_event_text(const blob_attr *event, time_t at, int ms, const cli_node_names &names)
{
    static const blobmsg_policy policy[] = {{"action", BLOBMSG_TYPE_STRING},
                                            {"client", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[2] = {};
    if (event)
        blobmsg_parse_attr(policy, 2, tb, event);
    cli_client c = cli_client_parse(tb[1]);
    char stamp[32];
    struct tm tm_at {
    };
    localtime_r(&at, &tm_at);
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_at);
    snprintf(stamp + n, sizeof stamp - n, ".%03d", ms);
    std::string action = tb[0] ? cli_printable(blobmsg_get_string(tb[0])) : "?";
    std::string line = std::string(stamp) + "  " + action + "  " + or_dash(c.hostname) + "  " +
                       or_dash(c.mac) + "  " + or_dash(c.ipv4) + "  " +
                       cli_node_text(names, c.node) + "  " + link_text(c);
    return line + "\n";
}

std::string cli_time_text(int64_t unix_seconds)
{
    if (unix_seconds == 0)
        return "-";
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm_at {
    };
    char text[32];
    if (!localtime_r(&t, &tm_at) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_at) == 0)
        return std::to_string(unix_seconds);
    return text;
}
