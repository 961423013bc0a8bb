/*
 * Asks the Wi-Fi driver which stations each listed interface has and notes their band and signal
 * step in the local client table. The driver's reply is a run of records of varying length, which
 * is walked into a fixed array of samples; each sample's MAC is then turned into text to find the
 * client's slot. Stations without a slot are not added. A failed request yields no samples, and
 * the next interface is tried.
 */
#include "sources/signal_levels.h"

#include <cstdlib>
#include <cstring>
// net/if.h before linux/wireless.h: the kernel header then leaves the libc definitions alone.
#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "clients/client_entry.h"
#include "core/mac_text.h"
#include "log/log.h"
#include "sources/wireless_clients.h"

// Row order matters: a station reported by both ath0 and ath1 ends up with connection_type
// "band5", since the later row overwrites the earlier.
const ifname_band ifname_band_table[kIfnameBandRows] = {
    {"ath0", "band2_4"}, {"ath1", "band5"},  {"ath2", "band6"},    {"ath01", "band2_4"},
    {"ath11", "band5"},  {"ath21", "band6"}, {"ath08", "band2_4"}, {"ath18", "band5"},
};

namespace
{
const char kTag[] = "get_signal_level";
// The Wi-Fi driver's station-information request.
constexpr unsigned long kStationInfoRequest = 0x89F6;

// Fields of a station record, by offset from its start.
constexpr size_t kOffLength = 0;
constexpr size_t kOffSignal = 35;
// The six MAC bytes end at offset 50, so a record needs 51 bytes to be read in full;
// kStationRecordMin has to be at least 50 for the walk's "greater than" test to ensure that.
constexpr size_t kOffMac = 45;

void set_band(client_entry &e, const char *band, uint8_t level)
{
    // Just the level of the named band is written. Levels of the other bands keep their values, so
    // a client that changed band can carry two.
    if (strcmp(band, "band2_4") == 0) {
        copy_text_bounded(e.connection_type, "band2_4");
        e.signal_level_2g = level;
    } else if (strcmp(band, "band6") == 0) {
        copy_text_bounded(e.connection_type, "band6");
        e.signal_level_6g = level;
    } else {
        copy_text_bounded(e.connection_type, "band5");
        e.signal_level_5g = level;
    }
}
} // namespace

const char *ifname_band_lookup(const char *ifname)
{
    if (!ifname)
        return nullptr;
    for (const ifname_band &row : ifname_band_table)
        if (strcmp(row.ifname, ifname) == 0)
            return row.band;
    return nullptr;
}

uint8_t signal_level_of(int16_t figure)
{
    // A negative figure, read as an unsigned 16-bit number, is beyond every step.
    uint16_t f = static_cast<uint16_t>(figure);
    // The steps include their upper bound: 14 gives 1, 15 and 30 give 2, 31 gives 3. A figure of
    // -1 becomes 65535 and also gives 3.
    if (f == 0)
        return 0;
    if (f <= 14)
        return 1;
    if (f <= 30)
        return 2;
    return 3;
}

bool station_request_fields(size_t size, uint16_t *length, uint16_t *flags)
{
    // The length field has 16 bits and the flag stands for one further 65536: 70000, if the
    // maximum allows it, splits into length 4464 and flag 1. Sizes from 131072 up could not be
    // expressed, so kStationReplyMax must stay below that.
    if (size == 0 || size > kStationReplyMax || !length || !flags)
        return false;
    *length = static_cast<uint16_t>(size & 0xFFFF);
    *flags = size > 0xFFFF ? 1 : 0;
    return true;
}

int station_reply_walk(const uint8_t *reply, size_t size, station_sample *out, int max)
{
    if (!reply || !out)
        return 0;
    int taken = 0;
    size_t off = 0;
    size_t remain = size;
    // off and remain add up to size throughout, so remain is what is left from rec to the end of
    // the reply. Stations beyond max are left out.
    while (remain > kStationRecordMin && taken < max) {
        const uint8_t *rec = reply + off;
        uint16_t len = 0;
        // Copied rather than read through a pointer, as a record may start at an odd address. A
        // zero length would also keep the walk on the same record.
        memcpy(&len, rec + kOffLength, sizeof len);
        // A record without length, or one longer than the reply, is no record: it ends the walk
        // before anything of it is taken.
        if (len == 0 || len > remain)
            break;
        // The byte is signed: 0xF6 is stored as -10, which signal_level_of then puts in the top
        // step.
        int8_t figure = 0;
        memcpy(&figure, rec + kOffSignal, sizeof figure);
        memcpy(out[taken].mac, rec + kOffMac, sizeof out[taken].mac);
        out[taken].signal = figure;
        ++taken;
        off += len;
        remain -= len;
    }
    return taken;
}

int get_signal_level(const char *ifname, station_sample (&samples)[kStationSamples])
{
    unique_malloc<uint8_t> first(static_cast<uint8_t *>(calloc(1, kStationReplyFirst)));
    if (!first) {
        log_dbg(kTag, "Unable to allocate memory\n");
        return 0;
    }
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        log_dbg(kTag, "socket\n");
        return 0;
    }
    iwreq req{};
    copy_text_bounded(req.ifr_name, ifname, sizeof req.ifr_name);
    req.u.data.pointer = first.get();
    req.u.data.length = static_cast<uint16_t>(kStationReplyFirst);
    req.u.data.flags = 0;
    // The result has three cases: negative is a failure, zero means the records are in the first
    // buffer, and a positive value is the size of the buffer needed for a second request.
    int r = ioctl(sock.get(), kStationInfoRequest, &req);
    if (r < 0) {
        log_dbg(kTag, "ioctl return error, unable to get station information\n");
        return 0;
    }
    const uint8_t *reply = first.get();
    size_t size = 0;
    unique_malloc<uint8_t> second;
    if (r > 0) {
        log_dbg(kTag, "when there are too many stations ,the actual use buf_length = %d,\n", r);
        uint16_t length = 0, flags = 0;
        if (!station_request_fields(static_cast<size_t>(r), &length, &flags)) {
            log_dbg(kTag, "station list of %d bytes does not fit a request\n", r);
            return 0;
        }
        // Zeroed, so a part the driver leaves unwritten reads as the end of the records.
        second.reset(static_cast<uint8_t *>(calloc(1, static_cast<size_t>(r))));
        if (!second) {
            log_dbg(kTag, "unable to allocate memory for station list\n");
            return 0;
        }
        // The request still carries the interface name; the buffer, length and flags are replaced
        // together so that they describe the same memory.
        req.u.data.pointer = second.get();
        req.u.data.length = length;
        req.u.data.flags = flags;
        if (ioctl(sock.get(), kStationInfoRequest, &req) < 0) {
            log_dbg(kTag, "ioctl return error, unable to get station information\n");
            return 0;
        }
        reply = second.get();
        // Taken from r, because the 16-bit length field alone loses the part above 65535.
        size = static_cast<size_t>(r);
    } else {
        // The driver's count of bytes used never reaches beyond the buffer it was given.
        size = req.u.data.length;
        if (size > kStationReplyFirst)
            size = kStationReplyFirst;
    }
    // The walk copies what it needs into samples, so both buffers can be freed on return.
    return station_reply_walk(reply, size, samples, kStationSamples);
}

void fill_signal_client()
{
    for (const ifname_band &row : ifname_band_table) {
        station_sample samples[kStationSamples];
        int n = get_signal_level(row.ifname, samples);
        for (int i = 0; i < n; ++i) {
            // Six pairs of digits and five dashes make 17 characters, plus the terminator. The
            // slot is looked up by this text, so it must be written the way the table stores its
            // MACs.
            char mac[18];
            mac_to_dashed_str(samples[i].mac, mac);
            int slot = client_table_find_wireless(mac);
            // Slots are made when a station associates; one found here without a slot is logged
            // and skipped, and the remaining samples are still handled.
            if (slot < 0) {
                log_warn("client(%s) isn't in myself_client_list\n", mac);
                continue;
            }
            log_dbg("fill_signal_client", "client(%s) has been filled before.\n", mac);
            set_band(myself_client_list[slot], row.band, signal_level_of(samples[i].signal));
        }
    }
}
