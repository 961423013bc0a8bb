#include "sources/signal_levels.h"

const ifname_band ifname_band_table[kIfnameBandRows] = {
    {"ath0", "band2_4"}, {"ath1", "band5"},  {"ath2", "band6"},    {"ath01", "band2_4"},
    {"ath11", "band5"},  {"ath21", "band6"}, {"ath08", "band2_4"}, {"ath18", "band5"},
};

const char *ifname_band_lookup(const char *)
{
    return nullptr;
}
uint8_t signal_level_of(int16_t)
{
    return 0;
}
int get_signal_level(const char *, station_sample (&)[kStationSamples])
{
    return 0;
}
void fill_signal_client() {}
bool station_request_fields(size_t, uint16_t *, uint16_t *)
{
    return false;
}
int station_reply_walk(const uint8_t *, size_t, station_sample *, int)
{
    return 0;
}
