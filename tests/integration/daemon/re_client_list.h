// The range extenders' client list file (/tmp/lanroster/re_client_list) as the platform's
// gathering step writes it: the clients a running daemon merges at its next cycle.
#pragma once

#include <string>
#include <vector>

namespace lrtest
{

struct re_client {
    std::string mac, ip, hostname, band, node;
};

// The file's JSON text: one wireless main-network client of the given node per entry.
inline std::string re_client_list_json(const std::vector<re_client> &clients)
{
    std::string out = "[";
    for (const re_client &c : clients) {
        if (out.size() > 1)
            out += ",";
        out += "{\"mac\":\"" + c.mac + "\",\"ip\":\"" + c.ip + "\",\"hostname\":\"" + c.hostname +
               "\",\"wire_type\":\"wireless\",\"is_guest\":0,\"network_type\":0,\"source_type\":0,"
               "\"connection_type\":\"" +
               c.band + "\",\"device_id\":\"" + c.node +
               "\",\"signal_level_2g\":1,\"signal_level_5g\":2,\"signal_level_6g\":0,"
               "\"client_type\":0}";
    }
    return out + "]";
}

} // namespace lrtest
