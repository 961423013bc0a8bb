/*
 * Checks the small helpers the daemon leans on: bounded text copies, IPv4 addresses as text, the
 * stored arping start time, a timed wait on a socket, and reading an option from the UCI
 * configuration. The copy and address tests run tables of inputs against expected text. The start
 * time and the steered clock outlive a single call, so their test clears the one and releases the
 * other. The UCI tests share a fixture that writes configuration and state files under a temporary
 * root before each test, and then read them by their dotted names.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "core/util.h"
#include "legacy/ip_text.h"
#include "log/log.h"
#include "common/temp_root.h"

namespace
{

TEST(CopyTextBounded, CutsAndAlwaysTerminates)
{
    // The size counts the terminator: "abc" fits into 4, while "abcd" is cut to "abc". A null
    // source gives an empty string, as an empty one does.
    struct Case {
        const char *src;
        size_t size;
        const char *want;
    } cases[] = {
        {"br-lan", 20, "br-lan"}, {"abcdef", 4, "abc"}, {"abc", 4, "abc"},
        {"abcd", 4, "abc"},       {"", 8, ""},          {"x", 1, ""},
        {nullptr, 8, ""},
    };
    for (const Case &c : cases) {
        char dst[32];
        // The fill makes stray writes visible: the byte at dst[c.size], the first one past the
        // bound, must still be 'Z'. A new case therefore needs a size below 32, or that check
        // itself reads outside dst.
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(copy_text_bounded(dst, c.src, c.size), dst);
        EXPECT_STREQ(dst, c.want) << (c.src ? c.src : "(null)") << " size " << c.size;
        EXPECT_EQ(dst[c.size], 'Z') << "wrote past the bound";
    }
    // With size 0 not even the terminator may be written, so a single char is enough to show it.
    char untouched = 'Q';
    copy_text_bounded(&untouched, "abc", 0);
    EXPECT_EQ(untouched, 'Q');
}

// A name that does not fit is cut before the character the bound falls in, never inside it.
TEST(CopyTextBounded, CutsOnACharacterBoundary)
{
    std::string a34;
    for (int i = 0; i < 17; ++i)
        a34 += "\xc3\x84"; // Ä, 34 bytes in all
    // The bound is first reduced by the terminator, then by the character that straddles it. Size
    // 32 leaves 31 bytes; the sixteenth Ä would take bytes 31 and 32, so 30 remain. Two euro signs
    // need 6 bytes and size 6 leaves 5, so one stays. The four-byte character after "ab" needs
    // size 7: 2 + 4 + 1.
    struct Case {
        const char *what;
        std::string src;
        size_t size;
        std::string want;
    } cases[] = {
        {"a 34-byte name into 32", a34, 32, a34.substr(0, 30)},
        {"two-byte characters that fit", a34, 35, a34},
        {"three-byte euro signs", "\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},
        {"a four-byte character", "ab\xf0\x9f\x98\x80", 6, "ab"},
        {"it fits exactly", "ab\xf0\x9f\x98\x80", 7, "ab\xf0\x9f\x98\x80"},
        {"ASCII is cut where it was", "abcdef", 4, "abc"},
    };
    for (const Case &c : cases) {
        char dst[64];
        copy_text_bounded(dst, c.src.c_str(), c.size);
        EXPECT_EQ(std::string(dst), c.want) << c.what;
    }
}

TEST(IpToText, DottedFromNetworkOrder)
{
    struct Case {
        uint32_t host;
        const char *want;
    } cases[] = {{0xC0A80101, "192.168.1.1"}, {0, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}};
    for (const Case &c : cases) {
        // ip_to_text takes the address in network order, hence htonl. The text it returns is owned
        // by the caller, and unique_text releases it at the end of each round.
        unique_text t(ip_to_text(htonl(c.host)));
        ASSERT_TRUE(t);
        EXPECT_STREQ(t.get(), c.want);
    }
    // Every value of every byte, in every position, is written as the library writes it.
    for (uint32_t v = 0; v < 256; ++v) {
        for (int shift : {0, 8, 16, 24}) {
            uint32_t host = (v << shift) | (v == 7 ? 0 : 0x01000001u >> (shift ? 0 : 8));
            in_addr a{};
            a.s_addr = htonl(host);
            char want[INET_ADDRSTRLEN];
            ASSERT_TRUE(inet_ntop(AF_INET, &a, want, sizeof want));
            unique_text t(ip_to_text(a.s_addr));
            ASSERT_TRUE(t);
            EXPECT_STREQ(t.get(), want) << host;
        }
    }
}

TEST(ArpingStartTime, SetReadClear)
{
    clear_arping_start_time();
    EXPECT_EQ(get_arping_start_time(), 0u);
    EXPECT_EQ(update_arping_start_time(), 0);
    // The values are in microseconds and need 64 bits. The 999999 puts the clock just short of the
    // next second, so a result that was rounded up would show.
    clock_steer(int64_t{1767225600} * 1000000 + 999999, int64_t{1767225600} * 1000000 + 999999);
    EXPECT_EQ(update_arping_start_time(), 0);
    // The clock is released before the value is read back, so the expected second can come only
    // from what the update stored, not from a new look at the clock.
    clock_release();
    EXPECT_EQ(get_arping_start_time(), 1767225600u) << "whole seconds of the daemon clock";
    clear_arping_start_time();
    EXPECT_EQ(get_arping_start_time(), 0u);
}

TEST(SetTimeOut, ReadableTimeoutAndFailure)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // The two holders own the sockets from here on and close them even when an ASSERT leaves the
    // test early.
    unique_fd a(sv[0]), b(sv[1]);

    // Nothing to read: the wait runs out and still reports 0; the socket is left non-blocking.
    EXPECT_EQ(setTimeOut(a.get(), 50), 0);
    EXPECT_TRUE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
    char byte;
    // An empty socket that returns at once with EAGAIN proves the non-blocking mode in practice,
    // beyond the flag.
    EXPECT_EQ(recv(a.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Readable: reports 0 and the byte is there to read without blocking.
    ASSERT_EQ(send(b.get(), "x", 1, 0), 1);
    EXPECT_EQ(setTimeOut(a.get(), 5000), 0);
    EXPECT_EQ(recv(a.get(), &byte, 1, 0), 1);

    // A descriptor that is not open: the wait itself fails.
    int closed = dup(a.get());
    close(closed);
    EXPECT_EQ(setTimeOut(closed, 10), 1);
}

class UciGetValue : public ::testing::Test
{
  protected:
    // DeviceType is given twice on purpose, 'RE' in the configuration and 'AP' in the state file,
    // so the value that is read tells which of the two was used.
    void SetUp() override
    {
        root.write("/etc/config/dhcp_server_sync", "config settings 'settings'\n"
                                                   "\toption startIpAddress '192.168.1.100'\n"
                                                   "\toption long '12345678901234567890'\n"
                                                   "\tlist items 'a'\n"
                                                   "\tlist items 'b'\n");
        root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'RE'\n");
        // Values set at run time live in the state directory and win.
        root.write("/var/state/repacd", "repacd.repacd.DeviceType='AP'\n");
    }
    temp_root root;
};

TEST_F(UciGetValue, ReadsOptionsWithTheStateOverlay)
{
    char v[64];
    // Filling the buffer first gives the check of the last byte its meaning: a short value
    // followed by leftover 'Z' bytes would fail it.
    memset(v, 'Z', sizeof v);
    ASSERT_EQ(uci_get_value("dhcp_server_sync.settings.startIpAddress", v, sizeof v), 0);
    EXPECT_STREQ(v, "192.168.1.100");
    EXPECT_EQ(v[sizeof v - 1], '\0') << "the whole destination is cleared";
    ASSERT_EQ(uci_get_value("repacd.repacd.DeviceType", v, sizeof v), 0);
    EXPECT_STREQ(v, "AP");
    // The same option is reached by the type and position of its section instead of its name.
    ASSERT_EQ(uci_get_value("dhcp_server_sync.@settings[0].startIpAddress", v, sizeof v), 0);
    EXPECT_STREQ(v, "192.168.1.100");
}

TEST_F(UciGetValue, CutsToTheDestination)
{
    char v[16];
    ASSERT_EQ(uci_get_value("dhcp_server_sync.settings.long", v, sizeof v), 0);
    // Of the 20 digits 15 are kept, and the last of the 16 bytes holds the terminator. A value
    // that was cut still counts as success.
    EXPECT_STREQ(v, "123456789012345");
}

TEST_F(UciGetValue, Failures)
{
    struct Case {
        const char *tuple;
        const char *log;
    } cases[] = {
        {"dhcp_server_sync.settings.missing",
         "fail to get ptr dhcp_server_sync.settings.missing \n"},
        {"nopackage.x.y", "fail to get ptr nopackage.x.y \n"},
        {"dhcp_server_sync.settings", "element type is not option:3\n"},
        {"dhcp_server_sync.settings.items", ""}, // a list: a debug line only
    };
    // A failed read must return -1 and leave the caller's buffer alone, so a default placed there
    // beforehand survives. Stderr is captured anew for each case, which keeps one case's message
    // from satisfying the next.
    for (const Case &c : cases) {
        char v[16] = "untouched";
        testing::internal::CaptureStderr();
        EXPECT_EQ(uci_get_value(c.tuple, v, sizeof v), -1) << c.tuple;
        std::string err = testing::internal::GetCapturedStderr();
        // An empty expected text means that no message is checked for this case.
        if (*c.log) {
            EXPECT_NE(err.find(c.log), std::string::npos) << c.tuple << ": " << err;
        }
        EXPECT_STREQ(v, "untouched");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(uci_get_value(nullptr, nullptr, 4), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pUciTupleStr or pValue is null\n"),
              std::string::npos);
}

} // namespace
