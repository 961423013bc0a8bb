// The broker's removal of closed connections: when memory runs out nothing escapes into the
// event loop, one line is logged, and the removal is finished by a later attempt; until it is
// done, calls to the closed connection's objects are answered by the broker.
#include "broker.h"
#include "bus_test_wire.h"

#include "blob/blobmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

// While set, every allocation through operator new fails as it does when memory runs out.
bool g_fail_allocations = false;

// The replacements pair malloc with free, which GCC cannot see once it inlines them at -O2 and
// takes for a mismatched new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t n)
{
    if (g_fail_allocations)
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace
{

#define EXPECT_FRAME(frame, pattern)                                                               \
    EXPECT_TRUE(bytes_match((frame), (pattern)))                                                   \
        << "got      " << bytes_hex(frame) << "\nexpected " << (pattern)

int64_t g_now = 1000000;
int64_t fake_clock()
{
    return g_now;
}

// A client of the in-process broker: the broker writes to its socket, and what it sends to the
// broker is handed over directly.
struct test_client {
    broker_client *c = nullptr;
    std::unique_ptr<raw_peer> peer;
    uint16_t seq = 0;
};

void connect_client(broker *b, test_client *t)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    t->c = broker_client_add(b, sv[0], 0, 0, getpid(), "root", "root");
    ASSERT_TRUE(t->c);
    t->peer = std::make_unique<raw_peer>(sv[1]);
    EXPECT_FRAME(t->peer->read_frame(), "00 00 0000 " + hex32(t->c->id) + " | 00000004");
}

// Sends the message built in m as the client's next request; returns its seq.
uint16_t send_msg(broker *b, test_client *t, uint8_t type, uint32_t peer, blob_buf *m)
{
    bus_msghdr hdr{0, type, ++t->seq, peer};
    const blob_attr *head = blob_head(m);
    std::vector<uint8_t> frame(BUS_HDR_LEN);
    bus_msghdr_encode(frame.data(), &hdr);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(head);
    frame.insert(frame.end(), p, p + blob_raw_len(head));
    EXPECT_TRUE(broker_client_input(b, t->c, frame.data(), frame.size()));
    return t->seq;
}

// Publishes an object (with path, or anonymous) and returns its id.
uint32_t add_object(broker *b, test_client *t, const char *path)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    if (path)
        blob_put_string(&m, BUS_ATTR_OBJPATH, path);
    send_msg(b, t, BUS_MSG_ADD_OBJECT, 0, &m);
    std::vector<uint8_t> data = t->peer->read_frame();
    EXPECT_FRAME(data, "00 02 ???? 00000000 | 0000000c | 03000008 ????????");
    EXPECT_FRAME(t->peer->read_frame(), "00 01 ???? 00000000 | 0000000c | 01000008 00000000");
    return data.size() >= 20 ? be32_at(data, 16) : 0;
}

// The status of an exact lookup of path: 0 while the object exists.
std::string lookup_status(broker *b, test_client *t, const char *path)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_string(&m, BUS_ATTR_OBJPATH, path);
    send_msg(b, t, BUS_MSG_LOOKUP, 0, &m);
    std::vector<uint8_t> f = t->peer->read_frame();
    return f.size() == 20 && f[1] == BUS_MSG_STATUS ? hex32(be32_at(f, 16)) : bytes_hex(f);
}

TEST(BrokerReap, OutOfMemoryWhileRemovingAClosedConnectionIsRetriedLater)
{
    ASSERT_EQ(loop_init(), 0);
    loop_set_clock(fake_clock);
    broker b;
    broker_init(&b, true);

    test_client owner, other;
    connect_client(&b, &owner);
    connect_client(&b, &other);
    uint32_t obj = add_object(&b, &owner, "tobj");
    uint32_t listener = add_object(&b, &other, nullptr);
    blob_buf m;
    bus_put_event_register(&m, listener, "ubus.object.remove");
    send_msg(&b, &other, BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT, &m);
    EXPECT_FRAME(other.peer->read_frame(), "00 01 0002 00000001 | 0000000c | 01000008 00000000");

    // The owner goes away; the broker notices when it forwards a call to it.
    uint32_t owner_id = owner.c->id;
    owner.peer->close_now();
    bus_put_call(&m, obj, "m");
    uint16_t call = send_msg(&b, &other, BUS_MSG_INVOKE, obj, &m);
    ASSERT_TRUE(owner.c->dead);

    testing::internal::CaptureStderr();
    g_fail_allocations = true;
    EXPECT_NO_THROW(loop_run_once(0));
    g_fail_allocations = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ubusd: removing a closed connection failed (std::bad_alloc), trying again later\n");

    // The broker still serves the others, and the closed connection is still half there.
    ASSERT_EQ(b.clients.count(owner_id), 1u);
    EXPECT_EQ(lookup_status(&b, &other, "tobj"), "00000000");

    testing::internal::CaptureStderr();
    for (int i = 0; i < 100 && b.clients.count(owner_id); i++) {
        g_now += 1000;
        loop_run_once(0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.clients.count(owner_id), 0u);
    // The caller learns that no answer will come, the listener that the object is gone.
    EXPECT_FRAME(other.peer->read_frame(), "00 01 " + hex32(call).substr(4) + " " + hex32(obj) +
                                               " | 00000014 | 01000008 00000005 | 03000008 " +
                                               hex32(obj));
    EXPECT_FRAME(other.peer->read_frame(),
                 "00 05 ???? 00000000 | 0000004c | 03000008 " + hex32(listener) + " | " +
                     hex_str_attr(BUS_ATTR_METHOD, "ubus.object.remove") +
                     " | 07000028 85000010 00026964 00000000 " + hex32(obj) +
                     " 83000011 00047061 74680000 746f626a 00000000");
    EXPECT_EQ(lookup_status(&b, &other, "tobj"), "00000004");

    broker_done(&b);
    loop_set_clock(nullptr);
    loop_done();
}

// The owner will never answer, and its removal may have to wait: a caller is told at once
// instead of waiting for its own timeout.
TEST(BrokerReap, CallToAClosedOwnerNotYetRemovedIsAnsweredAtOnce)
{
    ASSERT_EQ(loop_init(), 0);
    broker b;
    broker_init(&b, true);
    test_client owner, caller;
    connect_client(&b, &owner);
    connect_client(&b, &caller);
    uint32_t obj = add_object(&b, &owner, "tobj");
    std::string o = hex32(obj);

    owner.peer->close_now();
    blob_buf m;
    bus_put_call(&m, obj, "m");
    // The first call finds out that the owner is gone; the second comes before the removal.
    uint16_t first = send_msg(&b, &caller, BUS_MSG_INVOKE, obj, &m);
    ASSERT_TRUE(owner.c->dead);
    uint16_t second = send_msg(&b, &caller, BUS_MSG_INVOKE, obj, &m);
    EXPECT_FRAME(caller.peer->read_frame(), "00 01 " + hex32(second).substr(4) + " " + o +
                                                " | 00000014 | 01000008 00000005 | 03000008 " + o);
    loop_run_once(0);
    EXPECT_FRAME(caller.peer->read_frame(), "00 01 " + hex32(first).substr(4) + " " + o +
                                                " | 00000014 | 01000008 00000005 | 03000008 " + o);
    EXPECT_EQ(lookup_status(&b, &caller, "tobj"), "00000004");

    broker_done(&b);
    loop_done();
}

} // namespace
