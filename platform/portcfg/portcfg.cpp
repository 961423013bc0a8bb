#include "portcfg/portcfg.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "uci/uci.h"

namespace
{
struct lan_port {
    long number;
    std::string ifname;
};

bool positive_number(const char *text, long *out)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || !end || *end || v <= 0)
        return false;
    *out = v;
    return true;
}

// The LAN ports of the profile ordered by port number, ties in file order.  A port whose
// interface name cannot be an interface (none, or longer than 15 characters) or whose number is
// not a positive integer is no port.  False when the package cannot be loaded.
bool read_lan_ports_or_throw(std::vector<lan_port> *ports)
{
    // The context owns the packages it loaded and releases them with itself.
    uci_context_ptr ctx(uci_alloc_context());
    uci_package *pkg = nullptr;
    if (!ctx || uci_load(ctx.get(), "portcfg", &pkg) != UCI_OK || !pkg)
        return false;
    for (const auto &s : pkg->sections) {
        if (s->type != "port")
            continue;
        const char *role = uci_lookup_option_string(ctx.get(), s.get(), "role");
        if (role && strcmp(role, "lan") != 0)
            continue;
        const char *ifname = uci_lookup_option_string(ctx.get(), s.get(), "ifname");
        if (!ifname || !*ifname || strlen(ifname) >= static_cast<size_t>(kPortcfgNameLen))
            continue;
        long number = 0;
        if (!positive_number(uci_lookup_option_string(ctx.get(), s.get(), "port_num"), &number))
            continue;
        ports->push_back({number, ifname});
    }
    std::stable_sort(ports->begin(), ports->end(),
                     [](const lan_port &a, const lan_port &b) { return a.number < b.number; });
    return true;
}

// The same for callers in C: running out of memory is one more way of not reading the package.
bool read_lan_ports(std::vector<lan_port> *ports)
{
    try {
        return read_lan_ports_or_throw(ports);
    } catch (...) {
        return false;
    }
}
} // namespace

int uci_get_profile_eths(char (*names)[kPortcfgNameLen], int max)
{
    if (!names || max <= 0)
        return -1;
    memset(names, 0, sizeof names[0] * static_cast<size_t>(max));
    std::vector<lan_port> ports;
    if (!read_lan_ports(&ports))
        return -1;
    size_t n = std::min(ports.size(), static_cast<size_t>(max));
    for (size_t i = 0; i < n; ++i)
        copy_text_bounded(names[i], ports[i].ifname.c_str());
    return 0;
}

int uci_get_eth_port_num(int *num)
{
    if (!num)
        return -1;
    std::vector<lan_port> ports;
    if (!read_lan_ports(&ports))
        return -1;
    *num = static_cast<int>(ports.size());
    return 0;
}
