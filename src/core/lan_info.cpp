/*
 * Fetches the LAN device name, address, prefix length and MAC with two status calls and keeps them
 * in globals. For each call a reply handler turns the message into JSON text, and a scanner picks
 * the values out by string search. The address call has to come first, because the MAC scanner
 * locates its device by the name that call left in lanName.
 */
#include "core/lan_info.h"

#include <cstring>
#include <optional>
#include <string>

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "base/text_copy.h"
#include "core/mac_text.h"
#include "log/log.h"
#include "paths/paths.h"

char lanName[20] = {};
char lanIP[16] = {};
int32_t lanMask = 0;
uint8_t lanMAC[6] = {};

namespace
{
constexpr int kDefaultMask = 24;
constexpr size_t kMaskDigitsMax = 8;
constexpr int kStatusTimeoutMs = 3000;

} // namespace

// This is a text search, not a JSON parse: it finds the key between quotes, then takes what stands
// between the next two quotes. With key device, the text "device": "br-lan" yields br-lan and 6.
// The key must have a string value, since the next quoted text is taken whatever it belongs to,
// and escapes are copied undecoded.
size_t get_json_string_value(const char *text, const char *key, char *dest, size_t size)
{
    if (!text || !key || !dest || size == 0)
        return 0;
    size_t text_len = strlen(text);
    size_t key_len = strlen(key);
    if (key_len == 0 || key_len > text_len)
        return 0;

    const char *after_key = nullptr;
    // Starting at 1 leaves a character before each match to test for the opening quote; the
    // character after a match is at worst the terminator.
    for (size_t i = 1; i + key_len <= text_len;) {
        if (memcmp(text + i, key, key_len) != 0) {
            ++i;
            continue;
        }
        if (text[i - 1] == '"' && text[i + key_len] == '"') {
            after_key = text + i + key_len + 1;
            break;
        }
        // The key was only part of a longer word, as address is in "ipv4-address", so the search
        // resumes behind it.
        i += key_len;
    }
    if (!after_key)
        return 0;

    const char *open = strchr(after_key, '"');
    if (!open)
        return 0;
    const char *value = open + 1;
    const char *close = strchr(value, '"');
    if (!close)
        return 0;
    size_t n = static_cast<size_t>(close - value);
    // A value too long for dest is cut, and the return value counts the characters kept, not the
    // full length.
    if (n > size - 1)
        n = size - 1;
    copy_text_bounded(dest, value, n + 1);
    return n;
}

void lan_info_scan_ip_status(const char *text)
{
    int mask = 0;
    // The lookups leave their target alone on no match, so without clearing, a reply lacking an
    // address would keep the previous one.
    memset(lanName, 0, sizeof lanName);
    memset(lanIP, 0, sizeof lanIP);
    if (!text) {
        log_err("no target_str\n");
    } else {
        get_json_string_value(text, "device", lanName, sizeof lanName);
        get_json_string_value(text, "address", lanIP, sizeof lanIP);
        const char *m = strstr(text, "\"mask\":");
        if (!m) {
            log_err("no mask in target_str\n");
        } else {
            const char *p = m + strlen("\"mask\":");
            // Digits are gathered and other characters skipped, so " 24," gives 2 * 10 + 4 = 24.
            // The line end stops the loop before digits of the next line join in, and eight digits
            // cannot overflow the int.
            for (size_t i = 0; i < kMaskDigitsMax && p[i] && p[i] != '\n'; ++i) {
                if (p[i] >= '0' && p[i] <= '9')
                    mask = mask * 10 + (p[i] - '0');
            }
        }
    }
    // A missing mask, a null text and a reported mask of 0 all end up as the default of 24.
    if (mask == 0)
        mask = kDefaultMask;
    lanMask = mask;
    log_info("lanMask=%d\n", lanMask);
}

void lan_info_scan_mac_status(const char *text)
{
    if (!text)
        return;
    // The macaddr taken is the first one after the first occurrence of the name, so lanName must
    // already be filled.
    const char *hit = strstr(text, lanName);
    if (!hit) {
        log_err("can not find port name\n");
        return;
    }
    const char *from = hit + strlen(lanName);
    // The name may end the text; never step past its terminator.
    if (*from)
        ++from;

    // Without a macaddr this stays empty, and the conversion then writes a single zero byte, so a
    // lanMAC that was all zero still counts as unknown.
    char mac_text[18] = {};
    get_json_string_value(from, "macaddr", mac_text, sizeof mac_text);

    mac_text_to_bytes_alnum(mac_text, lanMAC);

    log_dbg("receive_call_result_MAC_data", "LAN MAC:%02X:%02X:%02X:%02X:%02X:%02X\n", lanMAC[0],
            lanMAC[1], lanMAC[2], lanMAC[3], lanMAC[4], lanMAC[5]);
}

void receive_call_result_IP_data(bus_request * /*req*/, int /*type*/, const blob_attr *msg)
{
    if (!msg)
        return;
    try {
        std::optional<std::string> text = blobmsg_format_json_indent(msg, true, 0);
        lan_info_scan_ip_status(text ? text->c_str() : nullptr);
    } catch (...) {
        // Out of memory for the text: as if it could not be produced.
        log_caught_exception("receive_call_result_IP_data");
        // A null text still makes the scanner clear the name and address and set the default
        // prefix length.
        lan_info_scan_ip_status(nullptr);
    }
}

void receive_call_result_MAC_data(bus_request * /*req*/, int /*type*/, const blob_attr *msg)
{
    if (!msg)
        return;
    try {
        std::optional<std::string> text = blobmsg_format_json_indent(msg, true, 0);
        if (text)
            lan_info_scan_mac_status(text->c_str());
    } catch (...) {
        // No text, no MAC: lanMAC stays unknown and is asked for on the next discovery.
        log_caught_exception("receive_call_result_MAC_data");
    }
}

void get_lan_info()
{
    bus_ctx_ptr ctx(bus_connect(path_of(BUS_DEFAULT_SOCKET).c_str()));
    if (!ctx) {
        log_err("Failed to connect to ubus\n");
        return;
    }
    scoped_blob_buf empty;

    uint32_t id = 0;
    // A failed lookup does not end the function; the MAC request below can still use a lanName
    // from an earlier call.
    if (bus_lookup_id(ctx.get(), "network.interface.lan", &id) != BUS_STATUS_OK)
        log_err("Failed to look up lan_IP_name\n");
    else
        bus_invoke(ctx.get(), id, "status", blob_head(&empty.buf), receive_call_result_IP_data,
                   nullptr, kStatusTimeoutMs);

    // Six zero bytes stand for an unknown MAC. Once one byte is nonzero, later calls skip this
    // request and keep the stored address.
    static const uint8_t kNoMac[sizeof lanMAC] = {};
    if (memcmp(lanMAC, kNoMac, sizeof lanMAC) == 0) {
        if (bus_lookup_id(ctx.get(), "network.device", &id) != BUS_STATUS_OK)
            log_err("Failed to look up lan_name\n");
        else
            bus_invoke(ctx.get(), id, "status", blob_head(&empty.buf), receive_call_result_MAC_data,
                       nullptr, kStatusTimeoutMs);
    }
}
