// How the real broker cuts what a client writes into frames and how it writes what it queues:
// frames packed together or split anywhere, one event's copies for several listeners, and a
// reader that lets many frames pile up before it reads them.
#include "bus_test_env.h"
#include "bus_test_wire.h"

#include "blob/blob.h"
#include "blob/blobmsg.h"
#include "bus/bus_proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

#define EXPECT_FRAME(frame, pattern)                                                               \
    EXPECT_TRUE(bytes_match((frame), (pattern)))                                                   \
        << "got      " << bytes_hex(frame) << "\nexpected " << (pattern)

// The header, the container's header and its first attribute.
std::vector<uint8_t> lead_of(const std::vector<uint8_t> &f)
{
    return std::vector<uint8_t>(f.begin(), f.begin() + ptrdiff_t(std::min<size_t>(f.size(), 20)));
}

bool contains(const std::vector<uint8_t> &b, const std::vector<uint8_t> &part)
{
    return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end();
}

std::vector<uint8_t> frame_of(uint8_t type, uint16_t seq, uint32_t peer, blob_buf *m)
{
    const blob_attr *head = blob_head(m);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(head);
    std::vector<uint8_t> f(BUS_HDR_LEN);
    bus_msghdr hdr{0, type, seq, peer};
    bus_msghdr_encode(f.data(), &hdr);
    f.insert(f.end(), p, p + blob_raw_len(head));
    return f;
}

uint32_t read_hello(raw_peer &p)
{
    std::vector<uint8_t> f = p.read_frame();
    EXPECT_FRAME(f, "00 00 0000 ???????? | 00000004");
    return f.size() >= 8 ? be32_at(f, 4) : 0;
}

// An anonymous object for p; returns its id.
uint32_t add_listener_object(raw_peer &p, uint16_t seq)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    EXPECT_TRUE(p.send_bytes(frame_of(BUS_MSG_ADD_OBJECT, seq, 0, &m)));
    std::vector<uint8_t> data = p.read_frame();
    EXPECT_FRAME(data, "00 02 ???? 00000000 | 0000000c | 03000008 ????????");
    EXPECT_FRAME(p.read_frame(), "00 01 ???? 00000000 | 0000000c | 01000008 00000000");
    return data.size() >= 20 ? be32_at(data, 16) : 0;
}

// Starts a call of the broker's event object in m; returns the open DATA attribute.
size_t start_event_call(blob_buf *m, const char *method)
{
    blob_buf_init(m, 0);
    blob_put_u32(m, BUS_ATTR_OBJID, BUS_SYSTEM_OBJECT_EVENT);
    blob_put_string(m, BUS_ATTR_METHOD, method);
    return blob_nest_start(m, BUS_ATTR_DATA);
}

void listen_for(raw_peer &p, uint16_t seq, uint32_t object, const char *pattern)
{
    blob_buf m;
    size_t d = start_event_call(&m, "register");
    blobmsg_add_u32(&m, "object", object);
    blobmsg_add_string(&m, "pattern", pattern);
    blob_nest_end(&m, d);
    ASSERT_TRUE(p.send_bytes(frame_of(BUS_MSG_INVOKE, seq, BUS_SYSTEM_OBJECT_EVENT, &m)));
    EXPECT_FRAME(p.read_frame(), "00 01 ???? 00000001 | 0000000c | 01000008 00000000");
}

// An event "name" whose body holds one string of fill_len bytes.
std::vector<uint8_t> event_of(uint16_t seq, const char *name, size_t fill_len)
{
    blob_buf m;
    size_t d = start_event_call(&m, "send");
    blobmsg_add_string(&m, "id", name);
    size_t t = blobmsg_open_table(&m, "data");
    blobmsg_add_string(&m, "f", std::string(fill_len, char('a' + seq % 26)).c_str());
    blobmsg_close_table(&m, t);
    blob_nest_end(&m, d);
    return frame_of(BUS_MSG_INVOKE, seq, BUS_SYSTEM_OBJECT_EVENT, &m);
}

class BrokerStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        for (raw_peer &p : peers) {
            ASSERT_TRUE(p.connect_to(env.socket()));
            read_hello(p);
        }
    }

    bus_test_env env;
    raw_peer peers[3];
};

TEST_F(BrokerStreamTest, FramesPackedTogetherOrSplitAnywhereAreAllAnswered)
{
    raw_peer &p = peers[0];
    // Pings with containers of 4, 9 (not a multiple of 4: the next frame starts unaligned) and
    // 12 bytes; the broker echoes each container and then sends its status.
    const std::vector<std::string> containers = {"00000004", "00000009 04000005 41",
                                                 "0000000c 01000008 0000002a"};
    std::vector<uint8_t> stream;
    std::vector<std::string> expected;
    for (uint16_t seq = 1; seq <= 6; seq++) {
        const std::string &c = containers[seq % containers.size()];
        std::string h = "00 03 " + hex32(seq).substr(4) + " 00000000 | ";
        std::vector<uint8_t> f = hex_bytes(h + c);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back("00 02 " + hex32(seq).substr(4) + " 00000000 | " + c);
        expected.push_back("00 01 " + hex32(seq).substr(4) +
                           " 00000000 | 0000000c | 01000008 00000000");
    }
    // Where the stream is cut: nowhere, inside a header, right after one, inside the unaligned
    // frame, and into single bytes for the first frames.
    const std::vector<std::vector<size_t>> cuts = {
        {}, {3}, {8}, {14, 15}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {20, 33, 47}};
    for (const std::vector<size_t> &cut : cuts) {
        size_t from = 0;
        for (size_t at : cut) {
            ASSERT_TRUE(p.send_bytes(std::vector<uint8_t>(stream.begin() + ptrdiff_t(from),
                                                          stream.begin() + ptrdiff_t(at))));
            // Time for the broker to read the piece on its own.
            usleep(2000);
            from = at;
        }
        ASSERT_TRUE(
            p.send_bytes(std::vector<uint8_t>(stream.begin() + ptrdiff_t(from), stream.end())));
        for (const std::string &e : expected)
            EXPECT_FRAME(p.read_frame(), e) << "cut after " << (cut.empty() ? 0 : cut[0]);
    }
}

TEST_F(BrokerStreamTest, EachListenerGetsTheEventWithItsOwnObjectId)
{
    // Two listening objects on the first client, one on the second; the third sends.
    uint32_t ids[3] = {add_listener_object(peers[0], 1), add_listener_object(peers[0], 2),
                       add_listener_object(peers[1], 1)};
    listen_for(peers[0], 3, ids[0], "ev.*");
    listen_for(peers[0], 4, ids[1], "ev.big");
    listen_for(peers[1], 2, ids[2], "*");

    // A small event, held whole per recipient, and a large one whose copies share one body.
    for (size_t fill : {size_t(3), size_t(3000)}) {
        SCOPED_TRACE(fill);
        ASSERT_TRUE(peers[2].send_bytes(event_of(uint16_t(fill), "ev.big", fill)));
        EXPECT_FRAME(peers[2].read_frame(), "00 01 ???? 00000001 | 0000000c | 01000008 00000000");
        std::vector<uint8_t> got[3] = {peers[0].read_frame(), peers[0].read_frame(),
                                       peers[1].read_frame()};
        // The first client's two objects may be served in either order.
        if (got[0].size() >= 20 && be32_at(got[0], 16) == ids[1])
            std::swap(got[0], got[1]);
        for (int i = 0; i < 3; i++) {
            ASSERT_GE(got[i].size(), 20u) << i;
            EXPECT_FRAME(lead_of(got[i]),
                         "00 05 ???? 00000000 | ???????? | 03000008 " + hex32(ids[i]));
            // Past the object id every copy is the same, the event's body included.
            EXPECT_EQ(std::vector<uint8_t>(got[i].begin() + 20, got[i].end()),
                      std::vector<uint8_t>(got[0].begin() + 20, got[0].end()))
                << i;
        }
        EXPECT_TRUE(contains(got[0], hex_bytes(hex_str_attr(BUS_ATTR_METHOD, "ev.big"))));
        EXPECT_TRUE(contains(got[0], std::vector<uint8_t>(fill, uint8_t('a' + fill % 26))));
    }
}

TEST_F(BrokerStreamTest, ReaderThatFallsBehindGetsEveryQueuedFrameIntactAndInOrder)
{
    uint32_t listener = add_listener_object(peers[0], 1);
    listen_for(peers[0], 2, listener, "*");
    // Far more than the socket holds, far less than the queue limit: the broker writes what it
    // can, keeps the rest, and finishes the writes as the reader catches up, one frame cut
    // anywhere by a short write.
    const int sent = 120;
    for (int i = 1; i <= sent; i++) {
        ASSERT_TRUE(peers[1].send_bytes(event_of(uint16_t(i), "pile", 4000 + size_t(i))));
        std::vector<uint8_t> st = peers[1].read_frame();
        ASSERT_EQ(st.size(), 20u) << i;
        // Small answers to another client go out meanwhile.
        if (i % 40 == 0) {
            ASSERT_TRUE(peers[2].send_hex("00 03 0001 00000000 | 00000004"));
            EXPECT_FRAME(peers[2].read_frame(), "00 02 0001 00000000 | 00000004");
            EXPECT_FRAME(peers[2].read_frame(),
                         "00 01 0001 00000000 | 0000000c | 01000008 00000000");
        }
    }
    uint16_t last = 0;
    for (int i = 1; i <= sent; i++) {
        std::vector<uint8_t> f = peers[0].read_frame();
        ASSERT_GE(f.size(), 20u) << i;
        EXPECT_FRAME(lead_of(f), "00 05 ???? 00000000 | ???????? | 03000008 " + hex32(listener));
        uint16_t seq = uint16_t(f[2] << 8 | f[3]);
        if (i > 1) {
            EXPECT_EQ(seq, uint16_t(last + 1)) << i;
        }
        last = seq;
        // The string's length tells which event this is: none missing, none repeated.
        EXPECT_TRUE(contains(f, std::vector<uint8_t>(4000 + size_t(i), uint8_t('a' + i % 26))))
            << i;
    }
    EXPECT_TRUE(peers[0].read_frame(200).empty());
}

} // namespace
