// Runs the daemon's station request against whatever driver answers it, for a test that starts
// this program with the driver stand-in preloaded.
//   signal_probe levels <ifname>          the samples of one interface
//   signal_probe fill <entry>...          seeds myself_client_list, runs fill_signal_client
// An entry is "<wire_type>,<mac>[,<l2>,<l5>,<l6>]", one slot each from slot 0.  Results are
// printed as "count=", "sample " and "slot " lines among the log lines (all log kinds shown).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "core/mac_text.h"
#include "log/log.h"
#include "sources/signal_levels.h"

namespace
{
int levels(const char *ifname)
{
    station_sample samples[kStationSamples];
    int n = get_signal_level(ifname, samples);
    printf("count=%d\n", n);
    for (int i = 0; i < n; ++i) {
        char mac[18];
        mac_to_dashed_str(samples[i].mac, mac);
        printf("sample %s %d\n", mac, samples[i].signal);
    }
    return 0;
}

bool seed(int slot, const char *spec)
{
    std::string s(spec);
    size_t comma = s.find(',');
    if (comma == std::string::npos)
        return false;
    client_entry &e = myself_client_list[slot];
    e.in_use = 1;
    copy_text_bounded(e.wire_type, s.substr(0, comma).c_str());
    std::string rest = s.substr(comma + 1);
    size_t next = rest.find(',');
    copy_text_bounded(e.mac, rest.substr(0, next).c_str());
    copy_text_bounded(e.connection_type, "UNKNOWN");
    if (next != std::string::npos) {
        unsigned l2 = 0, l5 = 0, l6 = 0;
        if (sscanf(rest.c_str() + next + 1, "%u,%u,%u", &l2, &l5, &l6) != 3)
            return false;
        e.signal_level_2g = static_cast<uint8_t>(l2);
        e.signal_level_5g = static_cast<uint8_t>(l5);
        e.signal_level_6g = static_cast<uint8_t>(l6);
    }
    return true;
}

int fill(int n, char **specs)
{
    if (n > kClientSlots)
        return 2;
    for (int i = 0; i < n; ++i)
        if (!seed(i, specs[i])) {
            fprintf(stderr, "bad entry %s\n", specs[i]);
            return 2;
        }
    fill_signal_client();
    for (int i = 0; i < n; ++i) {
        const client_entry &e = myself_client_list[i];
        printf("slot %d %s %s %u %u %u\n", i, e.mac, e.connection_type, e.signal_level_2g,
               e.signal_level_5g, e.signal_level_6g);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    g_log_level = 7;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "levels") == 0)
        return levels(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "fill") == 0)
        return fill(argc - 2, argv + 2);
    fprintf(stderr, "usage: signal_probe levels <ifname> | fill <entry>...\n");
    return 2;
}
