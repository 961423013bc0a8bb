// The network service's two status replies over arbitrary bytes.  Bit 0 of the first byte picks
// the form: set, the rest is a reply message as the bus hands it to the handlers (turned into
// indented text first); clear, the rest is that text itself, the interface status up to the
// first NUL and the device status after it.  Whatever arrives, the LAN name and address stay
// terminated within their width and the prefix length is a positive number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "core/lan_info.h"
#include "log/log.h"

namespace
{
template <size_t N> bool terminated(const char (&field)[N])
{
    return strnlen(field, N) < N;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    g_log_level = 0;
    memset(lanName, 0, sizeof lanName);
    memset(lanIP, 0, sizeof lanIP);
    memset(lanMAC, 0, sizeof lanMAC);
    lanMask = 0;
    if (data[0] & 1) {
        // An exact copy, so that any read past the end is caught.
        std::vector<uint8_t> msg(data + 1, data + size);
        msg.shrink_to_fit();
        const blob_attr *attr = blob_attr_from_buffer(msg.data(), msg.size());
        if (!attr)
            return 0;
        receive_call_result_IP_data(nullptr, 0, attr);
        receive_call_result_MAC_data(nullptr, 0, attr);
        // A reply with nothing in it changes nothing.
        receive_call_result_IP_data(nullptr, 0, nullptr);
        receive_call_result_MAC_data(nullptr, 0, nullptr);
    } else {
        std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        size_t cut = text.find('\0');
        std::string iface = text.substr(0, cut);
        std::string device = cut == std::string::npos ? std::string() : text.substr(cut + 1);
        lan_info_scan_ip_status(iface.c_str());
        lan_info_scan_mac_status(device.c_str());
    }
    if (!terminated(lanName) || !terminated(lanIP) || lanMask <= 0 || lanMask > 99999999)
        __builtin_trap();
    return 0;
}
