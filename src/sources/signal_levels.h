// Band and signal level of this node's wireless clients, from the Wi-Fi driver's station list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Stations looked at per interface.
constexpr int kStationSamples = 128;

struct station_sample {
    uint8_t mac[6];
    int16_t signal; // the driver's signed 8-bit figure, widened
};
static_assert(std::is_trivially_copyable_v<station_sample>);

// The radio interfaces asked, in order, with the band each one serves.
struct ifname_band {
    char ifname[16];
    char band[16];
};
static_assert(std::is_trivially_copyable_v<ifname_band>);
constexpr int kIfnameBandRows = 8;
extern const ifname_band ifname_band_table[kIfnameBandRows];

// The band name of the interface from ifname_band_table, or nullptr when it is not there.
const char *ifname_band_lookup(const char *ifname);

// Signal level 0..3 of a figure: 0 for 0, 1 for 1..14, 2 for 15..30, 3 above and for every
// negative figure.
uint8_t signal_level_of(int16_t figure);

// Asks the driver for the stations of ifname and fills up to kStationSamples samples.  Returns
// how many; 0 on any failure.
int get_signal_level(const char *ifname, station_sample (&samples)[kStationSamples]);

// Sets connection_type and the band's signal level of every wireless client of
// myself_client_list that a radio of ifname_band_table reports.
void fill_signal_client();

// --- the driver's reply, for the request code and its tests ---------------------------------
// Size of the first reply buffer.
constexpr size_t kStationReplyFirst = 24576;
// The largest buffer the request can describe: a 16-bit length plus 65,536 for flag 1.
constexpr size_t kStationReplyMax = 0xFFFF + 0x10000;
// Only a remainder longer than this holds a station record.
constexpr size_t kStationRecordMin = 367;

// Length and flags of a request for a buffer of size bytes: the low 16 bits, flag 1 when size
// does not fit 16 bits.  False when size is 0 or beyond kStationReplyMax.
bool station_request_fields(size_t size, uint16_t *length, uint16_t *flags);

// Walks the records of a reply of size bytes into out (at most max samples).  A record length
// of 0, or one past what remains, ends the walk.  Returns the samples taken.
int station_reply_walk(const uint8_t *reply, size_t size, station_sample *out, int max);
