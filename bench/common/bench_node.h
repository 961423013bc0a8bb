// The node of the daemon's benchmarks at full scale: 512 clients of this node (448 wireless set
// in its table, 64 on four LAN ports as the bridge tool lists them), 512 neighbours on a real
// br-lan in a network namespace of its own, 512 leases, the DHCP hook's file naming every
// client, and the platform's commands as stand-ins that answer at once.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "base/text_copy.h"
#include "bench_lan.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "sources/wired_clients.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

constexpr int kWired = 64, kWireless = 448, kPorts = 4;

// The router's /tmp, where the daemon writes its state files, is a RAM file system: so is the
// benchmark's root unless TMPDIR says otherwise (a disk adds a journal commit per fsync).
inline void bench_use_ram_tmp()
{
    struct stat shm {
    };
    if (!getenv("TMPDIR") && stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode))
        setenv("TMPDIR", "/dev/shm", 1);
}

inline std::string mac_of(int i, char sep)
{
    char m[18];
    snprintf(m, sizeof m, "02%c00%c00%c00%c%02x%c%02x", sep, sep, sep, sep, 2 + i / 256, sep,
             i % 256);
    return m;
}
inline std::string ip_of(int i)
{
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
}

// False when a step of the LAN fails.
inline bool bench_node_build(const temp_root &root)
{
    if (!bench_lan_up("10.1.0.1/16"))
        return false;
    std::string hook = "[", leases, batch, stalist;
    std::string showstp = "br-lan\n bridge id\t\t8000.025a00000001\n\n";
    std::string showmacs = "port no\tmac addr\t\tis local?\tageing timer\n";
    for (int p = 0; p < kPorts; ++p) {
        copy_text_bounded(profile_eths[p], ("eth" + std::to_string(p + 1)).c_str());
        showstp += "eth" + std::to_string(p + 1) + " (" + std::to_string(p + 1) + ")\n port id\n\n";
    }
    for (int i = 0; i < kWired + kWireless; ++i) {
        std::string colon = mac_of(i, ':');
        if (i < kWireless) {
            client_entry &e = myself_client_list[i];
            e.in_use = 1;
            copy_text_bounded(e.mac, mac_of(i, '-').c_str());
            for (char *c = e.mac; *c; ++c)
                *c = static_cast<char>(toupper(*c));
            copy_text_bounded(e.wire_type, "wireless");
            copy_text_bounded(e.connection_type, i % 2 ? "band5" : "band2_4");
            stalist += "host " + colon + "\n";
        } else {
            char line[80];
            snprintf(line, sizeof line, "  %d\t%s\tno\t\t   1.00\n", 1 + i % kPorts, colon.c_str());
            showmacs += line;
        }
        std::string upper = mac_of(i, '-');
        for (char &c : upper)
            c = static_cast<char>(toupper(c));
        hook += std::string(i ? "," : "") + "{\"mac\":\"" + upper + "\",\"ip\":\"" + ip_of(i) +
                "\",\"hostname\":\"host-" + std::to_string(i) + "\",\"client_type\":1}";
        batch += "neigh add " + ip_of(i) + " lladdr " + colon + " dev br-lan nud permanent\n";
        leases += "1700000000 " + colon + " " + ip_of(i) + " host-" + std::to_string(i) +
                  " 01:" + colon + "\n";
    }
    root.write("/neigh.batch", batch);
    root.write("/tmp/dhcp_hook.file", hook + "]");
    root.write("/tmp/udhcpd_br-lan.leases", leases);
    root.write("/tmp/lanroster/.keep", "");
    root.write("/tmp/stalist", stalist);
    root.write("/tmp/lanroster_clients", "");
    root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption eth_HasNeigh '0'\n");
    root.write("/brctl/showstp", showstp);
    root.write("/brctl/showmacs", showmacs);
    root.write("/usr/sbin/updateassoclist.sh", "exit 0\n", 0755);
    root.write("/usr/sbin/updateneigh.sh", "exit 0\n", 0755);
    root.write("/bin/brctl", "#!/bin/sh\ncat '" + root.path("/brctl/") + "'\"$1\"\n", 0755);
    root.write("/bin/ubus", "#!/bin/sh\nprintf '{\\n\\t\"devices\": [\\n\\t]\\n}\\n'\n", 0755);
    root.write("/bin/get_re_client_list", "#!/bin/sh\nexit 0\n", 0755);
    setenv("PATH", (root.path("/bin") + ":" + getenv("PATH")).c_str(), 1);
    wireless_fill_pending = 0;
    copy_text_bounded(lanIP, "10.1.0.1");
    lanMask = 16;
    return bench_sh("ip -batch " + root.path("/neigh.batch")) == 0;
}
