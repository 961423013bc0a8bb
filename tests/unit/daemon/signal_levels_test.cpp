// Signal levels: the figure steps, the buffer-size fields and the reply walk on exact-size
// buffers, then the daemon's real station request answered by the driver stand-in preloaded
// into a probe program, from the radio's state files in a temporary root.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/child_output.h"
#include "common/temp_root.h"
#include "sources/signal_levels.h"

namespace
{
// Bytes that must remain for the walk to take a record. The step to the next record comes from the
// record's own length field, which may differ from this.
constexpr size_t kRecord = 368;

// A station record as the driver lays it out: length, signal figure and MAC at their offsets.
void put_record(std::vector<uint8_t> &buf, size_t at, uint16_t len, int8_t figure, uint8_t last)
{
    // Grows the buffer but does not shrink it, so a record in the middle can be overwritten in
    // place. The length is stored in host byte order, and memcpy avoids an unaligned write.
    if (buf.size() < at + kRecord)
        buf.resize(at + kRecord, 0);
    memcpy(&buf[at], &len, 2);
    memcpy(&buf[at + 35], &figure, 1);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(&buf[at + 45], mac, 6);
}

// Record i carries i both as its figure and as the last MAC byte, so a test can tell which record
// it got. From i = 128 on, the figure wraps to a negative value in the signed byte.
std::vector<uint8_t> records(int n, uint16_t len = kRecord)
{
    std::vector<uint8_t> buf;
    for (int i = 0; i < n; ++i)
        put_record(buf, static_cast<size_t>(i) * len, len, static_cast<int8_t>(i),
                   static_cast<uint8_t>(i));
    // With len below kRecord the last record would stick out past n * len; this cuts the buffer to
    // exactly that size. With the default length it changes nothing.
    buf.resize(static_cast<size_t>(n) * len);
    return buf;
}
} // namespace

TEST(SignalLevel, FigureSteps)
{
    // The cases sit on both sides of each step: 0 gives 0, 1 to 14 give 1, 15 to 30 give 2, and 31
    // and up give 3. Negative figures also land on level 3, so a plain "less than 15" test without
    // a sign check would misplace -5.
    struct Case {
        int16_t figure;
        uint8_t want;
    } cases[] = {{0, 0},  {1, 1},   {14, 1}, {15, 2}, {20, 2},  {30, 2},
                 {31, 3}, {127, 3}, {-5, 3}, {-1, 3}, {-128, 3}};
    for (const Case &c : cases)
        EXPECT_EQ(signal_level_of(c.figure), c.want) << c.figure;
}

TEST(StationRequest, LengthAndFlagsOfTheBuffer)
{
    // Flag 1 stands for 65536 bytes on top of the 16-bit length: 70000 - 65536 leaves 4464, and
    // 131071 is the largest size that fits, as 65536 + 65535.
    struct Case {
        size_t size;
        bool ok;
        uint16_t length, flags;
    } cases[] = {
        {24576, true, 24576, 0},
        {24656, true, 24656, 0},
        {65535, true, 65535, 0},
        {65536, true, 0, 1},
        {70000, true, 4464, 1},
        {131071, true, 65535, 1},
        // Past what a 16-bit length and flag 1 can describe, and nothing at all.
        {131072, false, 0, 0},
        {0x7FFFFFFF, false, 0, 0},
        {0, false, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t length = 0, flags = 0;
        EXPECT_EQ(station_request_fields(c.size, &length, &flags), c.ok) << c.size;
        // After a refusal the two outputs are not checked, so callers must not count on their
        // values.
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.size;
            EXPECT_EQ(flags, c.flags) << c.size;
        }
    }
}

TEST(StationReply, WalkStopsAtTheEndOfTheRecords)
{
    std::vector<uint8_t> zero_second = records(2);
    memset(&zero_second[kRecord], 0, 2);
    std::vector<uint8_t> past_end = records(2);
    uint16_t too_long = kRecord + 1;
    memcpy(&past_end[kRecord], &too_long, 2);
    // Records shorter than their own fields: every step still moves on, and the walk ends.
    std::vector<uint8_t> short_steps(kRecord + 2 * 200, 0);
    const uint16_t two = 2; // in the driver's own byte order, as every length is
    for (size_t i = 0; i < short_steps.size(); i += 2)
        memcpy(&short_steps[i], &two, sizeof two);
    std::vector<uint8_t> with_tail = records(1);
    with_tail.resize(kRecord + 367, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> reply;
        int max, want;
    } cases[] = {
        {"empty", {}, 128, 0},
        {"367 bytes", std::vector<uint8_t>(367, 0x11), 128, 0},
        {"one record", records(1), 128, 1},
        {"three records", records(3), 128, 3},
        {"a record of length 0", std::vector<uint8_t>(kRecord, 0), 128, 0},
        {"length 0 in the second record", zero_second, 128, 1},
        {"a length past the end of the reply", past_end, 128, 1},
        {"a tail of 367 bytes after the last record", with_tail, 128, 1},
        {"200 records, 128 taken", records(200), 128, 128},
        {"the caller's smaller array", records(5), 2, 2},
        {"two-byte records", short_steps, 128, 128},
    };
    for (const Case &c : cases) {
        // An exact-size heap copy, so a read past the reply is caught by the sanitizer build.
        std::vector<uint8_t> reply(c.reply);
        std::vector<station_sample> out(static_cast<size_t>(c.max) + 1);
        memset(out.data(), 0xEE, sizeof(station_sample) * out.size());
        int n = station_reply_walk(reply.empty() ? nullptr : reply.data(), reply.size(), out.data(),
                                   c.max);
        EXPECT_EQ(n, c.want) << c.what;
        EXPECT_EQ(out[static_cast<size_t>(c.max)].mac[0], 0xEE) << c.what; // nothing past max
    }
    // The fields of each record, in order.
    std::vector<uint8_t> three = records(3);
    put_record(three, kRecord, kRecord, -5, 0xAB);
    station_sample out[3];
    ASSERT_EQ(station_reply_walk(three.data(), three.size(), out, 3), 3);
    const uint8_t want_mac[6] = {0x02, 0, 0, 0, 0, 0xAB};
    EXPECT_EQ(memcmp(out[1].mac, want_mac, 6), 0);
    EXPECT_EQ(out[1].signal, -5);
    EXPECT_EQ(out[2].signal, 2);
    EXPECT_EQ(out[2].mac[5], 2);
}

TEST(IfnameBand, FixedTable)
{
    // Names are looked up whole and not by prefix: "ath0" and "ath01" have a band, "ath02" has
    // none. A null name is allowed and gives null, as an unknown one does.
    struct Case {
        const char *ifname, *band;
    } cases[] = {
        {"ath0", "band2_4"}, {"ath1", "band5"},  {"ath2", "band6"},    {"ath01", "band2_4"},
        {"ath11", "band5"},  {"ath21", "band6"}, {"ath08", "band2_4"}, {"ath18", "band5"},
        {"ath02", nullptr},  {"ath", nullptr},   {"", nullptr},        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const char *band = ifname_band_lookup(c.ifname);
        if (c.band) {
            EXPECT_STREQ(band, c.band) << c.ifname;
        } else {
            EXPECT_EQ(band, nullptr) << (c.ifname ? c.ifname : "null");
        }
    }
}

namespace
{
// Holds bare pointers, so the strings behind them must outlive the call to stations().
struct station {
    const char *mac; // as the radio keeps it, aa:bb:cc:dd:ee:ff
    const char *ifname;
    const char *band;
    int figure;
};

// The driver stand-in answers from the radio's interface list and station list; the probe is
// started through with-driver, which puts a sanitizer runtime ahead of it where the probe has
// one, so the request goes through the daemon's real ioctl call.
class DriverReplies : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // ath2 is left out on purpose: FailedRequestGivesNoSamples needs an interface that the
        // radio does not have.
        root.write("/var/run/sim/radio/vaps", "ath0 wifi0 2g main\n"
                                              "ath1 wifi1 5g main\n"
                                              "ath01 wifi0 2g guest\n"
                                              "ath11 wifi1 5g guest\n");
    }

    // Replaces the whole station list, one line per station, in the order given;
    // SamplesOfOneInterface relies on that order coming back.
    void stations(const std::vector<station> &list)
    {
        std::string text;
        for (const station &s : list)
            text += std::string(s.mac) + " " + s.ifname + " " + s.band + " main " +
                    std::to_string(s.figure) + "\n";
        root.write("/var/run/sim/radio/stations", text);
    }

    // The probe's output (standard output and error together) and its exit status.
    std::string probe(const std::vector<std::string> &args)
    {
        int fds[2];
        // Without a pipe the output is empty, so samples() reports a count of -1 and the calling
        // test fails.
        if (pipe(fds) != 0)
            return "";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Set after the fork, so the root reaches the probe while the test process keeps its
            // own environment.
            setenv("LANROSTER_ROOT", root.dir().c_str(), 1);
            std::vector<char *> argv;
            // argv points into these strings, so the list is completed before the first pointer is
            // taken; a later insert could move them.
            std::vector<std::string> all = {"bash", WITH_DRIVER, SIMDRIVER_LIB, SIGNAL_PROBE};
            all.insert(all.end(), args.begin(), args.end());
            for (std::string &a : all)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp("bash", argv.data());
            // Reached when bash cannot be started. _exit skips the exit handlers and buffered
            // output inherited from the test process, and status 127 fails the check for 0 in the
            // parent.
            _exit(127);
        }
        // The parent's copy of the write end has to go before reading, or the pipe would not reach
        // end of file when the probe exits.
        close(fds[1]);
        int code = -1;
        std::string out = child_output(fds[0], pid, &code);
        EXPECT_EQ(code, 0) << out;
        return out;
    }

    // "count=N" and the samples of one interface.
    std::vector<std::string> samples(const char *ifname, int *count, std::string *log = nullptr)
    {
        std::string out = probe({"levels", ifname});
        if (log)
            *log = out;
        std::vector<std::string> got;
        *count = -1;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            // A last line without a newline is taken up to the end of the output.
            std::string line = out.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end == std::string::npos ? out.size() : end + 1;
            if (line.rfind("count=", 0) == 0)
                *count = std::stoi(line.substr(6));
            else if (line.rfind("sample ", 0) == 0)
                got.push_back(line.substr(7));
        }
        return got;
    }

    // "slot" lines of a fill: "<mac> <connection_type> <l2> <l5> <l6>" per seeded slot.
    std::vector<std::string> fill(const std::vector<std::string> &entries, std::string *log)
    {
        std::vector<std::string> args = {"fill"};
        args.insert(args.end(), entries.begin(), entries.end());
        std::string out = probe(args);
        *log = out;
        std::vector<std::string> got;
        size_t pos = 0;
        // A search from npos finds nothing, so a last line without a newline ends the loop.
        while ((pos = out.find("slot ", pos)) != std::string::npos) {
            size_t end = out.find('\n', pos);
            std::string line = out.substr(pos, end - pos);
            // Drops the slot number: the search from index 5, just past "slot ", finds the space
            // behind the number, so "slot 3 02-00-00-00-00-04 band5 0 2 0" is returned from the
            // MAC on.
            got.push_back(line.substr(line.find(' ', 5) + 1));
            pos = end;
        }
        return got;
    }

    // A fresh root per test, passed to the child by probe().
    temp_root root{temp_root::no_env};
};

// The radio's form of the address, in lower case with colons. Bits 8 to 15 of i go into the fifth
// byte, so 300 gives 02:00:00:00:01:2c. The 17 characters and the terminator fill b exactly.
std::string colon_mac(int i)
{
    char b[18];
    snprintf(b, sizeof b, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return b;
}

// The same address for the same i in the client list's form, upper case with dashes: 300 gives
// 02-00-00-00-01-2C. The pair lets a test write a station one way and expect it the other.
std::string dashed_mac(int i)
{
    char b[18];
    snprintf(b, sizeof b, "02-00-00-00-%02X-%02X", (i >> 8) & 0xff, i & 0xff);
    return b;
}
} // namespace

TEST_F(DriverReplies, LevelPerFigureOnTheBandOfTheInterface)
{
    // Both arrays run in parallel: figures[i] on ath0 must come out as levels[i].
    const int figures[] = {0, 14, 15, 30, 31, 127, -5};
    const char *levels[] = {"0", "1", "2", "2", "3", "3", "3"};
    std::vector<std::string> macs;
    std::vector<station> list;
    for (int i = 0; i < 7; ++i)
        macs.push_back(colon_mac(i + 1));
    // A second loop, because growing macs can move its strings and would leave earlier c_str()
    // pointers dangling.
    for (int i = 0; i < 7; ++i)
        list.push_back({macs[static_cast<size_t>(i)].c_str(), "ath0", "2g", figures[i]});
    std::string five = colon_mac(20);
    // An eighth station on a 5 GHz interface. Its figure 20 must show up as level 2 in the second
    // level column, with the other two left at 0.
    list.push_back({five.c_str(), "ath1", "5g", 20});
    stations(list);

    std::vector<std::string> entries;
    for (int i = 0; i < 7; ++i)
        entries.push_back("wireless," + dashed_mac(i + 1));
    entries.push_back("wireless," + dashed_mac(20));
    std::string log;
    std::vector<std::string> got = fill(entries, &log);
    ASSERT_EQ(got.size(), 8u) << log;
    // Results come back in slot order, which is the order of entries, so index i belongs to
    // station i + 1.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)], dashed_mac(i + 1) + " band2_4 " + levels[i] + " 0 0")
            << "figure " << figures[i];
    EXPECT_EQ(got[7], dashed_mac(20) + " band5 0 2 0");
    EXPECT_NE(
        log.find("[fill_signal_client] client(" + dashed_mac(20) + ") has been filled before.\n"),
        std::string::npos)
        << log;
}

TEST_F(DriverReplies, StationNotAWirelessEntryIsOnlyWarnedAbout)
{
    std::string a = colon_mac(1), b = colon_mac(2);
    // Figure 40 would give level 3, so the zeros expected below show that nothing was written to
    // either slot.
    stations({{a.c_str(), "ath0", "2g", 40}, {b.c_str(), "ath0", "2g", 40}});
    std::string log;
    // Each entry misses for a different reason: the first is wireless but its MAC is in colon
    // form, the second has the right MAC but is wired. Both keep the connection type UNKNOWN that
    // the probe seeds.
    std::vector<std::string> got =
        fill({"wireless," + std::string("02:00:00:00:00:01"), "wired," + dashed_mac(2)}, &log);
    ASSERT_EQ(got.size(), 2u) << log;
    EXPECT_EQ(got[0], "02:00:00:00:00:01 UNKNOWN 0 0 0");
    EXPECT_EQ(got[1], dashed_mac(2) + " UNKNOWN 0 0 0");
    for (int i : {1, 2})
        EXPECT_NE(log.find("WARN: client(" + dashed_mac(i) + ") isn't in myself_client_list\n"),
                  std::string::npos)
            << log;
}

// Seen on a 2.4 GHz and then a 5 GHz interface of the table: the band of the later row, each
// band's own level, and the level of a band not seen in this pass kept.
TEST_F(DriverReplies, LastRowDecidesTheBandLevelsPerBandStay)
{
    std::string a = colon_mac(1);
    // Figure 20 gives level 2 on 2.4 GHz and figure 40 gives level 3 on 5 GHz. The 6 GHz level is
    // seeded with 1 and no station touches it, so the three levels end as 2 3 1.
    stations({{a.c_str(), "ath0", "2g", 20}, {a.c_str(), "ath11", "5g", 40}});
    std::string log;
    std::vector<std::string> got = fill({"wireless," + dashed_mac(1) + ",0,0,1"}, &log);
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0], dashed_mac(1) + " band5 2 3 1");
}

TEST_F(DriverReplies, SamplesOfOneInterface)
{
    // The counts follow from 368 bytes per station. The first buffer of 24576 bytes holds 66
    // records, and 67 need 24656. 190 need 69920, which takes flag 1, and the samples stop at 128.
    // 400 need 147200, above the limit of 131071, so no second request is made and the result is
    // 0.
    struct Case {
        const char *what;
        int stations;
        int want;
        const char *log; // a line the request logs, or ""
    } cases[] = {
        {"no station", 0, 0, ""},
        {"one station", 1, 1, ""},
        {"66 stations fit the first buffer", 66, 66, ""},
        {"67 stations need a second request", 67, 67, "the actual use buf_length = 24656,\n"},
        {"190 stations: a second buffer past 16 bits, 128 taken", 190, 128,
         "the actual use buf_length = 69920,\n"},
        {"400 stations: more than a request can describe", 400, 0,
         "station list of 147200 bytes does not fit a request\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> macs;
        for (int i = 0; i < c.stations; ++i)
            macs.push_back(colon_mac(i));
        std::vector<station> list;
        // Taking i modulo 100 keeps the figure inside a signed byte, so it is printed back
        // unchanged even for station 189.
        for (int i = 0; i < c.stations; ++i)
            list.push_back({macs[static_cast<size_t>(i)].c_str(), "ath1", "5g", i % 100});
        stations(list);
        int count = 0;
        std::string log;
        std::vector<std::string> got = samples("ath1", &count, &log);
        EXPECT_EQ(count, c.want) << c.what << "\n" << log;
        ASSERT_EQ(got.size(), static_cast<size_t>(c.want)) << c.what;
        // ASSERT stops at the first wrong sample instead of reporting up to 128 of them.
        for (int i = 0; i < c.want; ++i)
            ASSERT_EQ(got[static_cast<size_t>(i)], dashed_mac(i) + " " + std::to_string(i % 100))
                << c.what;
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        } else {
            // No mention of a buffer length means that the first buffer was enough and no second
            // request was made.
            EXPECT_EQ(log.find("buf_length"), std::string::npos) << c.what << "\n" << log;
        }
    }
}

TEST_F(DriverReplies, FailedRequestGivesNoSamples)
{
    std::string a = colon_mac(1);
    // The station list does name ath2, so the empty result comes from the missing interface and
    // not from a lack of stations.
    stations({{a.c_str(), "ath2", "6g", 40}});
    struct Case {
        const char *what;
        const char *ifname;
    } cases[] = {
        // Not one of the radio's interfaces: the request reaches the kernel, which has no such
        // driver.
        {"an interface with no driver", "ath2"},
        {"a name longer than an interface name", "ath0123456789abcdefgh"},
    };
    for (const Case &c : cases) {
        int count = 0;
        std::string log;
        EXPECT_TRUE(samples(c.ifname, &count, &log).empty()) << c.what;
        // The probe still exits with 0 and prints "count=0"; the log line below is what tells a
        // failed request from an interface without stations.
        EXPECT_EQ(count, 0) << c.what;
        EXPECT_NE(log.find("[get_signal_level] ioctl return error, unable to get station "
                           "information\n"),
                  std::string::npos)
            << c.what << "\n"
            << log;
    }
    // The driver cannot read its station list: the request fails, nothing is taken.
    root.make_dirs("/var/run/sim/radio/stations.d");
    // The file has to go before a directory can take its name. A directory cannot be read as a
    // file even by root, whereas withdrawn permissions would not stop a test run as root.
    std::remove((root.dir() + "/var/run/sim/radio/stations").c_str());
    root.make_dirs("/var/run/sim/radio/stations");
    int count = 0;
    EXPECT_TRUE(samples("ath0", &count).empty());
    EXPECT_EQ(count, 0);
}
