// The driver stand-in as the daemon meets it: preloaded into a child that issues the station-
// information and private-flags requests, answering from state files in a temporary root.
#include "common/temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <net/if.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Bytes one station takes in the reply. Records follow each other without gaps, so record i starts
// at i * 368.
constexpr size_t RECORD = 368;
// Holds 66 whole records (66 * 368 = 24288) but not 67 (24656), which is the edge the
// larger-buffer test works around.
constexpr size_t FIRST_BUFFER = 24576;

// The status stays -1 when the pipe could not be made or the child ended by a signal, so a test
// that expects 0 fails in both cases.
struct probe_result {
    int status = -1;
    std::string out;
};

// The four numbers are parsed from the line the probe prints; buf is the data area, which the
// probe leaves in a file.
struct sta_reply {
    int rc = 0;
    int err = 0;
    unsigned length = 0;
    unsigned flags = 0;
    std::vector<unsigned char> buf;
};

struct station {
    uint8_t mac[6];
    int8_t signal;
    uint16_t freq;
};

// Each test gets a fresh root with an interface list but no station or private-flags file; a test
// that needs one writes it before probing.
class DriverStandin : public ::testing::Test
{
  protected:
    // Some interface names are prefixes of others (ath0 and ath01, ath1 and ath11), so matching by
    // prefix would mix up their stations.
    void SetUp() override
    {
        tmp_.make_dirs("/var/run/sim/radio");
        tmp_.make_dirs("/var/run/sim/eth");
        write("var/run/sim/radio/vaps", "ath0 wifi0 2g main\n"
                                        "ath1 wifi1 5g main\n"
                                        "ath01 wifi0 2g guest\n"
                                        "ath11 wifi1 5g guest\n");
    }

    // The path must be relative: joining an absolute one with root_ would discard root_ and name a
    // file on the host. The assertion leaves only this helper, so the calling test runs on after a
    // failure.
    void write(const char *rel, const std::string &text)
    {
        std::ofstream f(root_ / rel, std::ios::binary | std::ios::trunc);
        f << text;
        ASSERT_TRUE(f.good());
    }

    // Runs the probe once in a child and collects its standard output and exit code. Standard
    // error is not captured and goes where the test's own does.
    probe_result probe(const std::vector<std::string> &args)
    {
        probe_result r;
        int fds[2];
        if (pipe(fds) != 0)
            return r;
        std::string preload = std::string("LD_PRELOAD=") + SIMDRIVER_LIB;
        std::string rootvar = "LANROSTER_ROOT=" + root_.string();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(SIMDRIVER_PROBE));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // The child gets these two variables and nothing of the test's environment, so the
            // preload never affects the test process itself.
            char *envp[] = {const_cast<char *>(preload.c_str()),
                            const_cast<char *>(rootvar.c_str()), nullptr};
            execve(SIMDRIVER_PROBE, argv.data(), envp);
            // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 then shows up as the status.
            _exit(127);
        }
        // While the parent holds a write end open, the read loop below would never see the end of
        // the output.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waiting: a child that filled it would block on its write and
        // never exit.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            r.out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // The size travels to the probe as decimal text and becomes the length of the buffer offered
    // to the driver.
    sta_reply station_info(const char *ifname, size_t size)
    {
        sta_reply s;
        fs::path file = root_ / "reply.bin";
        probe_result r = probe({"sta", ifname, std::to_string(size), file.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        // EXPECT is used because the ASSERT macros need a function returning void. A line that
        // does not parse still fails the test, and the unread fields keep their zeros.
        EXPECT_EQ(sscanf(r.out.c_str(), "rc=%d errno=%d length=%u flags=%u", &s.rc, &s.err,
                         &s.length, &s.flags),
                  4)
            << r.out;
        std::ifstream f(file, std::ios::binary);
        s.buf.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return s;
    }

    // rc, errno and the first word of the data area.
    void flags_request(const char *mode, const char *ifname, int *rc, int *err, unsigned *word)
    {
        probe_result r = probe({mode, ifname});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str(), "rc=%d errno=%d word=0x%x", rc, err, word), 3) << r.out;
    }

    // The root is handed to the preloaded child only; this process keeps its own paths.
    temp_root tmp_{temp_root::no_env};
    // Must be declared after tmp_, since members are initialised in declaration order and this one
    // reads tmp_.
    fs::path root_{tmp_.dir()};
};

std::string mac_text(const uint8_t m[6])
{
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// The record the driver must produce for the i-th station of an interface, byte for byte.
std::vector<unsigned char> expected_record(const station &s, size_t index)
{
    // Starting from zeros makes the comparison also demand that each byte not set below is zero.
    std::vector<unsigned char> rec(RECORD, 0);
    // Association ids count from 1 within one interface, so index 0 gives 1.
    uint16_t len = RECORD, aid = static_cast<uint16_t>(index + 1);
    memcpy(&rec[0], &len, 2);
    memcpy(&rec[2], &s.freq, 2);
    memcpy(&rec[4], &aid, 2);
    // The signal is copied as a signed byte: -5 is stored as 0xFB.
    memcpy(&rec[35], &s.signal, 1);
    memcpy(&rec[45], s.mac, 6);
    return rec;
}

void expect_records(const sta_reply &r, const std::vector<station> &want)
{
    // Stops here on a short buffer, because the iterators below would otherwise run past its end.
    ASSERT_GE(r.buf.size(), want.size() * RECORD);
    for (size_t i = 0; i < want.size(); i++) {
        std::vector<unsigned char> got(r.buf.begin() + static_cast<long>(i * RECORD),
                                       r.buf.begin() + static_cast<long>((i + 1) * RECORD));
        std::vector<unsigned char> exp = expected_record(want[i], i);
        // ASSERT ends at the first differing byte instead of reporting up to 368 of them.
        for (size_t b = 0; b < RECORD; b++)
            ASSERT_EQ(got[b], exp[b]) << "record " << i << " byte " << b;
    }
    // Nothing beyond the records is touched.
    if (r.buf.size() > want.size() * RECORD) {
        EXPECT_EQ(r.buf[want.size() * RECORD], 0xA5);
    }
}

station sta(uint8_t last, int8_t signal, uint16_t freq)
{
    return station{{0x02, 0, 0, 0, 0, last}, signal, freq};
}

// Writes the band as 2g for every station, so the stations passed in need 2437 as their frequency
// to match the reply.
std::string stations_file(const std::vector<station> &list, const char *ifname)
{
    std::string text;
    for (const station &s : list)
        text += mac_text(s.mac) + " " + ifname + " 2g main " + std::to_string(s.signal) + "\n";
    return text;
}
} // namespace

TEST_F(DriverStandin, AnswersStationsOfEachInterfaceInAssociationOrder)
{
    // The last four numbered stations probe the parser: a bad address, a signal of 300 that no
    // signed byte holds, the highest one that fits (127), and a missing signal. Only 127 is kept,
    // and skipped lines use up no association id: on ath0 stations 1, 3 and 6 get ids 1, 2 and 3.
    write("var/run/sim/radio/stations", "02:00:00:00:00:01 ath0 2g main 40\n"
                                        "02:00:00:00:00:02 ath1 5g main 20\n"
                                        "02:00:00:00:00:03 ath0 2g main -5\n"
                                        "02:00:00:00:00:04 ath01 2g guest 0\n"
                                        "a line that is no station\n"
                                        "02:00:00:00:00:zz ath0 2g main 1\n"
                                        "02:00:00:00:00:05 ath0 2g main 300\n"
                                        "02:00:00:00:00:06 ath0 2g main 127\n"
                                        "02:00:00:00:00:07 ath0 2g main\n");
    struct {
        const char *ifname;
        std::vector<station> want;
    } cases[] = {
        {"ath0", {sta(1, 40, 2437), sta(3, -5, 2437), sta(6, 127, 2437)}},
        {"ath1", {sta(2, 20, 5180)}},
        {"ath01", {sta(4, 0, 2437)}},
        {"ath11", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ifname);
        sta_reply r = station_info(c.ifname, FIRST_BUFFER);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.length, c.want.size() * RECORD);
        EXPECT_EQ(r.flags, 0u);
        expect_records(r, c.want);
    }
}

TEST_F(DriverStandin, AsksForALargerBufferWhenTheStationsDoNotFit)
{
    // The sizes needed are 24288, 24656, 25760 and 66240 bytes: the first fits the first buffer,
    // the second just misses it, and the last exceeds 16 bits.
    struct {
        size_t stations;
    } cases[] = {{66}, {67}, {70}, {180}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stations);
        std::vector<station> list;
        // The index is spread over the last two address bytes to keep addresses distinct, and i %
        // 100 keeps the signal within a signed byte.
        for (size_t i = 0; i < c.stations; i++)
            list.push_back(
                station{{0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}, int8_t(i % 100), 2437});
        write("var/run/sim/radio/stations", stations_file(list, "ath0"));
        size_t need = c.stations * RECORD;

        sta_reply first = station_info("ath0", FIRST_BUFFER);
        if (need <= FIRST_BUFFER) {
            EXPECT_EQ(first.rc, 0);
            expect_records(first, list);
            continue;
        }
        // A buffer that is too small is answered by a positive return value, the bytes needed, and
        // not by -1 with errno.
        EXPECT_EQ(first.rc, static_cast<int>(need));
        EXPECT_EQ(first.buf, std::vector<unsigned char>(FIRST_BUFFER, 0xA5)) << "buffer written";

        // One byte short is still too small; the exact size fits, also beyond 16 bits.
        EXPECT_EQ(station_info("ath0", need - 1).rc, static_cast<int>(need));
        sta_reply second = station_info("ath0", need);
        EXPECT_EQ(second.rc, 0);
        // The length is reported in 16 bits: for 180 stations, 66240 comes back as 704, so the
        // caller cannot rely on it for the record count.
        EXPECT_EQ(second.length, need & 0xffff);
        expect_records(second, list);
    }
}

TEST_F(DriverStandin, InterfacesThatAreNotSimulatedReachTheKernel)
{
    // The station file names lo but the interface list does not; the list alone decides what is
    // simulated.
    write("var/run/sim/radio/stations", "02:00:00:00:00:01 lo 2g main 40\n");
    sta_reply r = station_info("lo", FIRST_BUFFER);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err, 0);

    int rc = 0, err = 0;
    unsigned word = 0;
    flags_request("flags", "lo", &rc, &err, &word);
    EXPECT_EQ(rc, 0);
    // The loopback bit can only come from the real interface, which shows that the request was
    // passed on.
    EXPECT_NE(word & IFF_LOOPBACK, 0u);
}

TEST_F(DriverStandin, RequestOnADescriptorThatIsNoSocketIsTheKernelsToRefuse)
{
    // ath0 is simulated, so the name alone would get an answer; the descriptor has to be checked
    // as well. Errno 25 is ENOTTY on Linux, and the trailing space keeps longer numbers from
    // matching.
    probe_result p = probe({"notsock", "ath0"});
    EXPECT_NE(p.out.find("rc=-1 errno=25 "), std::string::npos) << p.out;
}

TEST_F(DriverStandin, MissingOrOversizedStateFiles)
{
    // No station has associated yet: an empty list, not an error.
    sta_reply none = station_info("ath0", FIRST_BUFFER);
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.length, 0u);

    // A list too big to read whole is refused rather than answered in part.
    std::string big;
    // Ends with the text just over 1 MiB, made of lines that are each valid, so only the size can
    // be the reason for refusal.
    while (big.size() <= (1u << 20))
        big += "02:00:00:00:00:01 ath1 5g main 40\n";
    write("var/run/sim/radio/stations", big);
    sta_reply refused = station_info("ath1", FIRST_BUFFER);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.err, EIO);

    // Without the interface list no interface is simulated.
    fs::remove(root_ / "var/run/sim/radio/vaps");
    EXPECT_EQ(station_info("ath1", FIRST_BUFFER).rc, -1);
}

TEST_F(DriverStandin, PrivateFlagsOfTheEthernetPorts)
{
    // The hex values differ in padding on purpose of the cases below: 0x2000000 must read as
    // 0x02000000.
    write("var/run/sim/eth/privflags", "eth1 0x00000000\n"
                                       "eth2 0x2000000\n"
                                       "eth3 0x1000000\n"
                                       "eth4 not-a-number\n");
    struct {
        const char *ifname;
        int rc;
        unsigned word;
    } cases[] = {
        {"eth1", 0, 0x0},
        {"eth2", 0, 0x02000000},
        {"eth3", 0, 0x01000000},
        // Not ours (unreadable entry, unknown port): the kernel answers and leaves the area.
        {"eth4", -1, 0xA5A5A5A5},
        {"lo", -1, 0xA5A5A5A5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ifname);
        int rc = 0, err = 0;
        unsigned word = 0;
        // If the helper gives up early, rc and word stay 0, which is what eth1 expects; its own
        // failed assertion still fails the test.
        flags_request("priv", c.ifname, &rc, &err, &word);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(word, c.word);
    }
}
