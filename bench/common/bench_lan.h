// The LAN of a benchmark: the process moves into a network namespace of its own and makes br-lan
// there (one veth port, up, holding the given address), so nothing it sends leaves the process.
#pragma once

#include <cstdlib>
#include <sched.h>
#include <string>

inline int bench_sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// cidr: "a.b.c.d/len" for br-lan.  False when a step fails.
inline bool bench_lan_up(const std::string &cidr)
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    for (const std::string &cmd :
         {std::string("ip link set lo up"), std::string("ip link add br-lan type bridge"),
          std::string("ip link add v0 type veth peer name v1"),
          std::string("ip link set v0 master br-lan up"), std::string("ip link set v1 up"),
          std::string("ip link set br-lan up"), "ip addr add " + cidr + " dev br-lan"})
        if (bench_sh(cmd) != 0)
            return false;
    return true;
}
