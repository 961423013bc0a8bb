// Bytes on the broker's socket, written by hand and compared with what the real broker sends;
// malformed input from one client; the socket file's life cycle.
#include "bus_test_env.h"
#include "bus_test_wire.h"

#include "blob/blobmsg.h"
#include "bus/bus_proto.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

#define EXPECT_FRAME(frame, pattern)                                                               \
    EXPECT_TRUE(bytes_match((frame), (pattern)))                                                   \
        << "got      " << bytes_hex(frame) << "\nexpected " << (pattern)

std::string self_user()
{
    passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

std::string self_group()
{
    group *gr = getgrgid(getgid());
    return gr ? gr->gr_name : "";
}

// The hello: type 0, seq 0, peer = the new id, an empty container.
uint32_t read_hello(raw_peer &p)
{
    std::vector<uint8_t> f = p.read_frame();
    EXPECT_FRAME(f, "00 00 0000 ???????? | 00000004");
    uint32_t id = be32_at(f, 4);
    EXPECT_GE(id, 1024u);
    return id;
}

// Signature of two methods: "m" with argument "msg" (STRING) and "noarg" without arguments.
const char SIGNATURE[] = "06000028 82000018 00016d00 85000010 00036d73 67000000 00000003"
                         " 8200000c 00056e6f 61726700";
// {"a":1,"b":"x"} as a DATA attribute.
const char BODY_AB[] = "0700001c 8500000c 00016100 00000001 8300000a 00016200 78000000";

class BrokerWireTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        ASSERT_TRUE(a.connect_to(env.socket()));
        a_id = read_hello(a);
        ASSERT_TRUE(b.connect_to(env.socket()));
        b_id = read_hello(b);
        EXPECT_NE(a_id, b_id);
    }

    // A publishes "tobj"; returns its object id (and the type id in *type).
    uint32_t publish(uint32_t *type)
    {
        a.send_hex(std::string("00 06 0001 00000000 | 00000038 | 02000009 746f626a 00000000 | ") +
                   SIGNATURE);
        std::vector<uint8_t> data = a.read_frame();
        EXPECT_FRAME(data,
                     "00 02 0001 00000000 | 00000014 | 03000008 ???????? | 05000008 ????????");
        EXPECT_FRAME(a.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
        *type = be32_at(data, 24);
        EXPECT_GE(*type, 1024u);
        return be32_at(data, 16);
    }

    // Proof that the object published as "tobj" (id o) is still there: an exact lookup lists it.
    void expect_listed(raw_peer &p, const std::string &seq, const std::string &o)
    {
        p.send_hex("00 04 " + seq + " 00000000 | 00000010 | 02000009 746f626a 00000000");
        EXPECT_FRAME(p.read_frame(), "00 02 " + seq +
                                         " 00000000 | 00000048 | 02000009 746f626a 00000000 | "
                                         "03000008 " +
                                         o +
                                         " | ????????????????????????????????????????????????"
                                         "????????????????????????????????????????????????");
        EXPECT_FRAME(p.read_frame(), "00 01 " + seq + " 00000000 | 0000000c | 01000008 00000000");
    }

    // Proof that a client is still served: a ping and its echo.
    void expect_ping(raw_peer &p, const std::string &seq)
    {
        p.send_hex("00 03 " + seq + " 00000000 | 0000000c | 01000008 0000002a");
        EXPECT_FRAME(p.read_frame(), "00 02 " + seq + " 00000000 | 0000000c | 01000008 0000002a");
        EXPECT_FRAME(p.read_frame(), "00 01 " + seq + " 00000000 | 0000000c | 01000008 00000000");
    }

    bus_test_env env;
    raw_peer a, b;
    uint32_t a_id = 0, b_id = 0;
};

TEST_F(BrokerWireTest, PublishLookupInvokeAndReplies)
{
    uint32_t type;
    uint32_t obj = publish(&type);
    ASSERT_GE(obj, 1024u);
    std::string o = hex32(obj);

    // Lookup by exact path and by pattern: one DATA with path, id, type and signature.
    std::string found = "00000048 | 02000009 746f626a 00000000 | 03000008 " + o + " | 05000008 " +
                        hex32(type) + " | " + SIGNATURE;
    b.send_hex("00 04 0001 00000000 | 00000010 | 02000009 746f626a 00000000");
    EXPECT_FRAME(b.read_frame(), "00 02 0001 00000000 | " + found);
    EXPECT_FRAME(b.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
    b.send_hex("00 04 0002 00000000 | 0000000c | 02000007 742a0000");
    EXPECT_FRAME(b.read_frame(), "00 02 0002 00000000 | " + found);
    EXPECT_FRAME(b.read_frame(), "00 01 0002 00000000 | 0000000c | 01000008 00000000");
    b.send_hex("00 04 0003 00000000 | 0000000c | 02000005 00000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0003 00000000 | 0000000c | 01000008 00000002");
    b.send_hex("00 04 0004 00000000 | 00000010 | 02000009 6e6f7065 00000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0004 00000000 | 0000000c | 01000008 00000004");

    // Invoke: forwarded to the owner with the caller's id and credentials, no status yet.
    b.send_hex("00 05 0005 " + o + " | 00000030 | 03000008 " + o + " | 04000006 6d000000 | " +
               BODY_AB);
    std::string user = hex_str_attr(12, self_user()), grp = hex_str_attr(13, self_group());
    size_t len = 4 + 8 + 8 + hex_bytes(user).size() + hex_bytes(grp).size() + 28;
    EXPECT_FRAME(a.read_frame(), "00 05 0005 " + hex32(b_id) + " | " + hex32(uint32_t(len)) +
                                     " | 03000008 " + o + " | 04000006 6d000000 | " + user + grp +
                                     BODY_AB);

    // The owner answers with data and status -1; the caller sees both with peer = object id.
    std::string data =
        "00000020 | 03000008 " + o + " | 07000014 85000010 00027263 00000000 ffffffff";
    std::string status = "00000014 | 01000008 ffffffff | 03000008 " + o;
    a.send_hex("00 02 0005 " + hex32(b_id) + " | " + data);
    a.send_hex("00 01 0005 " + hex32(b_id) + " | " + status);
    EXPECT_FRAME(b.read_frame(), "00 02 0005 " + o + " | " + data);
    EXPECT_FRAME(b.read_frame(), "00 01 0005 " + o + " | " + status);

    // Replies for an object the sender does not own are dropped, as is a status without status.
    b.send_hex("00 01 0009 " + hex32(a_id) + " | 00000014 | 01000008 00000000 | 03000008 " + o);
    a.send_hex("00 01 0006 " + hex32(b_id) + " | 0000000c | 03000008 " + o);
    expect_ping(a, "0007");
    expect_ping(b, "0006");

    // Invoke errors straight from the broker.
    b.send_hex("00 05 0007 00000000 | 0000000c | 03000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 0007 00000000 | 0000000c | 01000008 00000002");
    b.send_hex("00 05 0008 00001234 | 00000014 | 03000008 00001234 | 04000006 6d000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0008 00001234 | 0000000c | 01000008 00000004");
    // An OBJID that is not a u32 counts as absent.
    b.send_hex("00 05 000a 00000000 | 00000018 | 03000009 61626364 00000000 | 04000006 6d000000");
    EXPECT_FRAME(b.read_frame(), "00 01 000a 00000000 | 0000000c | 01000008 00000002");

    // A second object of the same type refers to it by id and gets no type back.
    a.send_hex("00 06 0008 00000000 | 00000018 | 02000009 6f626a32 00000000 | 05000008 " +
               hex32(type));
    EXPECT_FRAME(a.read_frame(), "00 02 0008 00000000 | 0000000c | 03000008 ????????");
    EXPECT_FRAME(a.read_frame(), "00 01 0008 00000000 | 0000000c | 01000008 00000000");
    // A duplicate path fails with 2 and no data.
    a.send_hex("00 06 0009 00000000 | 00000018 | 02000009 746f626a 00000000 | 05000008 " +
               hex32(type));
    EXPECT_FRAME(a.read_frame(), "00 01 0009 00000000 | 0000000c | 01000008 00000002");

    // Removing: someone else's object is refused; the owner gets DATA and STATUS, the
    // type only with its last object.
    b.send_hex("00 07 000b 00000000 | 0000000c | 03000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 000b 00000000 | 0000000c | 01000008 00000006");
    a.send_hex("00 07 000a 00000000 | 0000000c | 03000008 " + o);
    EXPECT_FRAME(a.read_frame(), "00 02 000a 00000000 | 0000000c | 03000008 " + o);
    EXPECT_FRAME(a.read_frame(), "00 01 000a 00000000 | 0000000c | 01000008 00000000");
}

TEST_F(BrokerWireTest, EventsRegistrationAndDelivery)
{
    // An anonymous object for the listener.
    a.send_hex("00 06 0001 00000000 | 00000004");
    std::vector<uint8_t> data = a.read_frame();
    EXPECT_FRAME(data, "00 02 0001 00000000 | 0000000c | 03000008 ????????");
    EXPECT_FRAME(a.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
    std::string l = hex32(be32_at(data, 16));

    // register {"object": id, "pattern": "foo*"}
    a.send_hex("00 05 0002 00000001 | 0000004c | 03000008 00000001 | 0400000d 72656769 73746572 "
               "00000000 | 07000030 85000014 00066f62 6a656374 00000000 " +
               l + " 83000015 00077061 74746572 6e000000 666f6f2a 00000000");
    EXPECT_FRAME(a.read_frame(), "00 01 0002 00000001 | 0000000c | 01000008 00000000");

    // send {"id": "foo.bar", "data": {"x":1,"s":"a"}}
    b.send_hex("00 05 0001 00000001 | 00000054 | 03000008 00000001 | 04000009 73656e64 00000000 | "
               "0700003c 83000014 00026964 00000000 666f6f2e 62617200 82000024 00046461 74610000 "
               "8500000c 00017800 00000001 8300000a 00017300 61000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0001 00000001 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(a.read_frame(),
                 "00 05 0001 00000000 | 00000034 | 03000008 " + l +
                     " | 0400000c 666f6f2e 62617200 | 0700001c 8500000c 00017800 00000001 "
                     "8300000a 00017300 61000000");

    // Errors: a reserved name, a missing "data", an unknown method of the event object.
    b.send_hex("00 05 0002 00000001 | 0000003c | 03000008 00000001 | 04000009 73656e64 00000000 | "
               "07000024 83000013 00026964 00000000 75627573 2e780000 8200000c 00046461 74610000");
    EXPECT_FRAME(b.read_frame(), "00 01 0002 00000001 | 0000000c | 01000008 00000006");
    b.send_hex("00 05 0003 00000001 | 00000030 | 03000008 00000001 | 04000009 73656e64 00000000 | "
               "07000018 83000014 00026964 00000000 666f6f2e 62617200");
    EXPECT_FRAME(b.read_frame(), "00 01 0003 00000001 | 0000000c | 01000008 00000002");
    b.send_hex("00 05 0004 00000001 | 0000001c | 03000008 00000001 | 04000009 6e6f7065 00000000 "
               "| 07000004");
    EXPECT_FRAME(b.read_frame(), "00 01 0004 00000001 | 0000000c | 01000008 00000001");
    // Registering an object of another client.
    b.send_hex("00 05 0005 00000001 | 0000004c | 03000008 00000001 | 0400000d 72656769 73746572 "
               "00000000 | 07000030 85000014 00066f62 6a656374 00000000 " +
               l + " 83000015 00077061 74746572 6e000000 666f6f2a 00000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0005 00000001 | 0000000c | 01000008 00000006");

    // The sender's own listeners are skipped: A sends, A's object hears nothing.
    a.send_hex("00 05 0003 00000001 | 00000054 | 03000008 00000001 | 04000009 73656e64 00000000 | "
               "0700003c 83000014 00026964 00000000 666f6f2e 62617200 82000024 00046461 74610000 "
               "8500000c 00017800 00000001 8300000a 00017300 61000000");
    EXPECT_FRAME(a.read_frame(), "00 01 0003 00000001 | 0000000c | 01000008 00000000");
    expect_ping(a, "0004");
}

TEST_F(BrokerWireTest, PingUnknownTypesAndOwnerLeavingMidCall)
{
    expect_ping(b, "0001");
    b.send_hex("00 0c 0002 00000000 | 00000004");
    EXPECT_FRAME(b.read_frame(), "00 01 0002 00000000 | 0000000c | 01000008 00000001");
    b.send_hex("00 00 0003 00000000 | 00000004");
    EXPECT_FRAME(b.read_frame(), "00 01 0003 00000000 | 0000000c | 01000008 00000001");

    uint32_t type;
    std::string o = hex32(publish(&type));
    b.send_hex("00 05 0004 " + o + " | 00000030 | 03000008 " + o + " | 04000006 6d000000 | " +
               BODY_AB);
    ASSERT_FALSE(a.read_frame().empty());
    a.close_now();
    // The caller is answered at once instead of waiting for its own timeout.
    EXPECT_FRAME(b.read_frame(),
                 "00 01 0004 " + o + " | 00000014 | 01000008 00000005 | 03000008 " + o);
    b.send_hex("00 04 0005 00000000 | 00000010 | 02000009 746f626a 00000000");
    EXPECT_FRAME(b.read_frame(), "00 01 0005 00000000 | 0000000c | 01000008 00000004");
}

// An owner that no longer reads (shut down for reading: writing to it fails, but it has not
// closed) never answers: every call to it is answered by the broker at once.
TEST_F(BrokerWireTest, CallsToAnOwnerThatStoppedReadingAreAnsweredAtOnce)
{
    uint32_t type;
    uint32_t obj = publish(&type);
    std::string o = hex32(obj);
    ASSERT_EQ(shutdown(a.fd(), SHUT_RD), 0);
    blob_buf m;
    bus_put_call(&m, obj, "m");
    std::vector<uint8_t> calls = bus_frame(BUS_MSG_INVOKE, 2, obj, blob_head(&m));
    std::vector<uint8_t> second = bus_frame(BUS_MSG_INVOKE, 3, obj, blob_head(&m));
    calls.insert(calls.end(), second.begin(), second.end());
    ASSERT_TRUE(b.send_bytes(calls));
    for (const char *seq : {"0002", "0003"})
        EXPECT_FRAME(b.read_frame(), std::string("00 01 ") + seq + " " + o +
                                         " | 00000014 | 01000008 00000005 | 03000008 " + o);
    // It is still connected, and so its object is still there; once it closes, both go.
    expect_listed(b, "0004", o);
    a.close_now();
    bool removed = false;
    for (int i = 0; i < 500 && !removed; i++) {
        b.send_hex("00 04 0005 00000000 | 00000010 | 02000009 746f626a 00000000");
        std::vector<uint8_t> f = b.read_frame();
        removed = f.size() == 20 && f[1] == BUS_MSG_STATUS;
        if (removed) {
            EXPECT_FRAME(f, "00 01 0005 00000000 | 0000000c | 01000008 00000004");
        } else {
            b.read_frame(); // the status after the entry
            usleep(10000);
        }
    }
    EXPECT_TRUE(removed);
}

// A peer that writes more than one round of reading at once and closes straight after is served
// to the end of what it sent: the largest reply with its status, and the events it sent after
// the broker could no longer answer it.
TEST_F(BrokerWireTest, BurstOverOneMebibyteThenCloseIsHandledWhole)
{
    uint32_t type;
    uint32_t obj = publish(&type);
    std::string o = hex32(obj);

    uint32_t listener = 0;
    {
        b.send_hex("00 06 0001 00000000 | 00000004");
        std::vector<uint8_t> data = b.read_frame();
        EXPECT_FRAME(b.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
        listener = be32_at(data, 16);
        blob_buf m;
        bus_put_event_register(&m, listener, "burst.*");
        ASSERT_TRUE(
            b.send_bytes(bus_frame(BUS_MSG_INVOKE, 2, BUS_SYSTEM_OBJECT_EVENT, blob_head(&m))));
        EXPECT_FRAME(b.read_frame(), "00 01 0002 00000001 | 0000000c | 01000008 00000000");
    }
    b.send_hex("00 05 0003 " + o + " | 00000030 | 03000008 " + o + " | 04000006 6d000000 | " +
               BODY_AB);
    ASSERT_FALSE(a.read_frame().empty());

    // The whole burst has to sit in the socket at once, so that the broker finds it there.
    int sndbuf = 8 << 20;
    if (setsockopt(a.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) < 0)
        GTEST_SKIP() << "a send buffer this large needs CAP_NET_ADMIN";

    // The largest reply there is, and its status.
    std::vector<uint8_t> burst =
        hex_bytes("00 02 0003 " + hex32(b_id) + " | 00100000 | 03000008 " + o);
    uint32_t d = uint32_t(1048576 - 4 - 8) | (7u << 24);
    for (int i = 0; i < 4; i++)
        burst.push_back(uint8_t(d >> (24 - 8 * i)));
    burst.resize(8 + 1048576, 0);
    std::vector<uint8_t> status =
        hex_bytes("00 01 0003 " + hex32(b_id) + " | 00000014 | 01000008 00000000 | 03000008 " + o);
    burst.insert(burst.end(), status.begin(), status.end());
    // Events with a large member the broker ignores; their statuses can no longer be delivered.
    const int events = 3;
    std::string pad(400000, 'x');
    for (int i = 1; i <= events; i++) {
        blob_buf m;
        blob_buf_init(&m, 0);
        blob_put_u32(&m, BUS_ATTR_OBJID, BUS_SYSTEM_OBJECT_EVENT);
        blob_put_string(&m, BUS_ATTR_METHOD, "send");
        size_t data = blob_nest_start(&m, BUS_ATTR_DATA);
        blobmsg_add_string(&m, "id", ("burst." + std::to_string(i)).c_str());
        blobmsg_close_table(&m, blobmsg_open_table(&m, "data"));
        blobmsg_add_string(&m, "pad", pad.c_str());
        blob_nest_end(&m, data);
        std::vector<uint8_t> f =
            bus_frame(BUS_MSG_INVOKE, uint16_t(10 + i), BUS_SYSTEM_OBJECT_EVENT, blob_head(&m));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_GT(burst.size(), 2u * 1048576);
    ASSERT_EQ(kill(env.broker_pid(), SIGSTOP), 0);
    bool sent = a.send_bytes(burst);
    a.close_now();
    ASSERT_EQ(kill(env.broker_pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);

    std::vector<uint8_t> reply = b.read_frame(10000);
    ASSERT_EQ(reply.size(), 8u + 1048576u);
    EXPECT_FRAME(std::vector<uint8_t>(reply.begin(), reply.begin() + 24),
                 "00 02 0003 " + o + " | 00100000 | 03000008 " + o + " | 070ffff4");
    EXPECT_FRAME(b.read_frame(),
                 "00 01 0003 " + o + " | 00000014 | 01000008 00000000 | 03000008 " + o);
    for (int i = 1; i <= events; i++) {
        std::vector<uint8_t> ev = b.read_frame();
        EXPECT_FRAME(ev, "00 05 ???? 00000000 | 0000001c | 03000008 " + hex32(listener) + " | " +
                             hex_str_attr(BUS_ATTR_METHOD, "burst." + std::to_string(i)) +
                             " | 07000004");
    }
    expect_ping(b, "0004");
}

std::vector<uint8_t> ping_of_size(size_t container_len)
{
    // One DATA attribute fills the container.
    std::vector<uint8_t> f(8 + container_len, 0);
    f[1] = 3;
    f[3] = 1;
    uint32_t l = uint32_t(container_len), d = uint32_t(container_len - 4) | (7u << 24);
    for (int i = 0; i < 4; i++) {
        f[8 + size_t(i)] = uint8_t(l >> (24 - 8 * i));
        f[12 + size_t(i)] = uint8_t(d >> (24 - 8 * i));
    }
    return f;
}

// An invoke of the largest size a client may send: OBJID, METHOD "m" and a DATA attribute
// filling the rest of a container of container_len bytes.
std::vector<uint8_t> invoke_of_size(uint32_t obj, size_t container_len)
{
    std::vector<uint8_t> f =
        hex_bytes("00 05 0003 " + hex32(obj) + " | " + hex32(uint32_t(container_len)) +
                  " | 03000008 " + hex32(obj) + " | 04000006 6d000000");
    uint32_t d = uint32_t(container_len - 4 - 8 - 8) | (7u << 24);
    for (int i = 0; i < 4; i++)
        f.push_back(uint8_t(d >> (24 - 8 * i)));
    f.resize(8 + container_len, 0);
    return f;
}

TEST_F(BrokerWireTest, CallTooLargeToForwardFailsForTheCallerOnly)
{
    uint32_t type;
    uint32_t obj = publish(&type);
    std::string o = hex32(obj);
    // Legal as sent, but the broker's user and group attributes would take it over the limit.
    ASSERT_TRUE(b.send_bytes(invoke_of_size(obj, 1048576)));
    EXPECT_FRAME(b.read_frame(10000), "00 01 0003 " + o + " | 0000000c | 01000008 00000002");
    // The owner got nothing and is still connected; its object is still there.
    expect_ping(a, "0002");
    expect_listed(b, "0004", o);

    // One that still fits with the names added is forwarded whole.
    std::string user = hex_str_attr(12, self_user()), grp = hex_str_attr(13, self_group());
    size_t fits = 1048576 - hex_bytes(user).size() - hex_bytes(grp).size();
    ASSERT_TRUE(b.send_bytes(invoke_of_size(obj, fits)));
    std::vector<uint8_t> fwd = a.read_frame(10000);
    ASSERT_EQ(fwd.size(), 8u + 1048576u);
    EXPECT_EQ(be32_at(fwd, 4), b_id);
}

TEST_F(BrokerWireTest, MalformedFramesDropOnlyTheirSender)
{
    struct bad_case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool dropped;
    };
    const bad_case cases[] = {
        {"length below 4", hex_bytes("00 03 0001 00000000 | 00000002"), true},
        {"length 0", hex_bytes("00 03 0001 00000000 | 00000000"), true},
        {"padded length over 1 MiB", hex_bytes("00 03 0001 00000000 | 00100001"), true},
        {"length field at its maximum", hex_bytes("00 03 0001 00000000 | 00ffffff"), true},
        {"extended container over the limit", hex_bytes("00 03 0001 00000000 | 80200000"), true},
        {"children overrunning their container",
         hex_bytes("00 05 0001 00000000 | 0000000c | 03000020 00000001"), false},
        {"attribute ids out of range",
         hex_bytes("00 05 0001 00000000 | 0000000c | 7f000008 00000001"), false},
    };
    for (const bad_case &c : cases) {
        raw_peer bad;
        ASSERT_TRUE(bad.connect_to(env.socket()));
        read_hello(bad);
        ASSERT_TRUE(bad.send_bytes(c.bytes));
        if (c.dropped)
            EXPECT_TRUE(bad.closed_within(5000)) << c.what;
        else
            EXPECT_FRAME(bad.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000002");
        expect_ping(b, "0001");
    }

    // A header cut short, then the connection closes.
    {
        raw_peer cut;
        ASSERT_TRUE(cut.connect_to(env.socket()));
        read_hello(cut);
        cut.send_hex("00 03 00");
    }
    expect_ping(b, "0002");

    // A container length that is not a multiple of 4: the frame ends where the length says and
    // the next one is read from there.
    b.send_hex(
        "00 03 0003 00000000 | 00000005 ff 00 03 0004 00000000 | 0000000c | 01000008 0000002a");
    EXPECT_FRAME(b.read_frame(), "00 02 0003 00000000 | 00000005 ff");
    EXPECT_FRAME(b.read_frame(), "00 01 0003 00000000 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(b.read_frame(), "00 02 0004 00000000 | 0000000c | 01000008 0000002a");
    EXPECT_FRAME(b.read_frame(), "00 01 0004 00000000 | 0000000c | 01000008 00000000");

    // The largest message is accepted and echoed whole; one byte more drops the sender.
    std::vector<uint8_t> big = ping_of_size(1048576);
    ASSERT_TRUE(a.send_bytes(big));
    std::vector<uint8_t> echo = a.read_frame(10000);
    ASSERT_EQ(echo.size(), big.size());
    big[1] = 2;
    EXPECT_TRUE(echo == big);
    EXPECT_FRAME(a.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
    std::vector<uint8_t> too_big = ping_of_size(1048580);
    a.send_bytes(std::vector<uint8_t>(too_big.begin(), too_big.begin() + 16));
    EXPECT_TRUE(a.closed_within(5000));
    expect_ping(b, "0005");
}

TEST_F(BrokerWireTest, SubscribeNotifyAndTargetRemoval)
{
    uint32_t type;
    std::string o = hex32(publish(&type));
    b.send_hex("00 06 0001 00000000 | 00000004");
    std::vector<uint8_t> data = b.read_frame();
    EXPECT_FRAME(data, "00 02 0001 00000000 | 0000000c | 03000008 ????????");
    EXPECT_FRAME(b.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
    std::string s = hex32(be32_at(data, 16));

    // The first subscriber makes the owner hear that someone listens.
    b.send_hex("00 08 0002 00000000 | 00000014 | 03000008 " + s + " | 08000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 0002 00000000 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(a.read_frame(),
                 "00 0a 0001 00000000 | 00000014 | 03000008 " + o + " | 09000005 01000000");

    // A notification: the owner learns who got it, the subscriber gets it as a call.
    a.send_hex("00 0a 0002 " + o + " | 00000024 | 03000008 " + o +
               " | 04000007 65760000 | 07000010 8500000c 00017800 00000001");
    EXPECT_FRAME(a.read_frame(), "00 01 0002 " + o + " | 00000020 | 03000008 " + o +
                                     " | 0b00000c 00000008 " + s + " | 01000008 00000000");
    std::string user = hex_str_attr(12, self_user()), grp = hex_str_attr(13, self_group());
    size_t len = 4 + 8 + 8 + hex_bytes(user).size() + hex_bytes(grp).size() + 16;
    EXPECT_FRAME(b.read_frame(), "00 05 0002 " + hex32(a_id) + " | " + hex32(uint32_t(len)) +
                                     " | 03000008 " + s + " | 04000007 65760000 | " + user + grp +
                                     "07000010 8500000c 00017800 00000001");
    b.send_hex("00 01 0002 " + hex32(a_id) + " | 00000014 | 01000008 00000000 | 03000008 " + s);
    EXPECT_FRAME(a.read_frame(),
                 "00 01 0002 " + s + " | 00000014 | 01000008 00000000 | 03000008 " + s);

    // Unsubscribing, errors, then the target going away.
    b.send_hex("00 09 0003 00000000 | 00000014 | 03000008 " + s + " | 08000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 0003 00000000 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(a.read_frame(),
                 "00 0a 0002 00000000 | 00000014 | 03000008 " + o + " | 09000005 00000000");
    b.send_hex("00 09 0004 00000000 | 00000014 | 03000008 " + s + " | 08000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 0004 00000000 | 0000000c | 01000008 00000004");
    b.send_hex("00 08 0005 00000000 | 0000000c | 03000008 " + s);
    EXPECT_FRAME(b.read_frame(), "00 01 0005 00000000 | 0000000c | 01000008 00000002");
    a.send_hex("00 0a 0003 " + s + " | 00000014 | 03000008 " + s + " | 04000007 65760000");
    EXPECT_FRAME(a.read_frame(), "00 01 0003 " + s + " | 0000000c | 01000008 00000006");
    b.send_hex("00 08 0006 00000000 | 00000014 | 03000008 " + s + " | 08000008 " + o);
    EXPECT_FRAME(b.read_frame(), "00 01 0006 00000000 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(a.read_frame(),
                 "00 0a 0003 00000000 | 00000014 | 03000008 " + o + " | 09000005 01000000");
    a.send_hex("00 07 0004 00000000 | 0000000c | 03000008 " + o);
    EXPECT_FRAME(a.read_frame(),
                 "00 02 0004 00000000 | 00000014 | 03000008 " + o + " | 05000008 " + hex32(type));
    EXPECT_FRAME(a.read_frame(), "00 01 0004 00000000 | 0000000c | 01000008 00000000");
    EXPECT_FRAME(b.read_frame(),
                 "00 09 ???? 00000000 | 00000014 | 03000008 " + s + " | 08000008 " + o);
}

// A listener that stops reading loses events beyond its queue, but the sender is never held up
// and the listener gets events again once it reads.
TEST_F(BrokerWireTest, SlowReaderQueueIsBounded)
{
    a.send_hex("00 06 0001 00000000 | 00000004");
    std::vector<uint8_t> data = a.read_frame();
    EXPECT_FRAME(a.read_frame(), "00 01 0001 00000000 | 0000000c | 01000008 00000000");
    std::string l = hex32(be32_at(data, 16));
    // register {"object": id, "pattern": "*"}
    a.send_hex("00 05 0002 00000001 | 00000048 | 03000008 00000001 | 0400000d 72656769 73746572 "
               "00000000 | 0700002c 85000014 00066f62 6a656374 00000000 " +
               l + " 83000012 00077061 74746572 6e000000 2a000000");
    EXPECT_FRAME(a.read_frame(), "00 01 0002 00000001 | 0000000c | 01000008 00000000");

    // Events of about 8 KiB: {"id": "big", "data": {"f": "xxx..."}}
    std::string filler(8192, 'x');
    auto event_frame = [&](uint16_t seq, const char *name) {
        std::vector<uint8_t> f = hex_bytes("00 05 0000 00000001 | 00000000 | 03000008 00000001 | "
                                           "04000009 73656e64 00000000");
        f[2] = uint8_t(seq >> 8);
        f[3] = uint8_t(seq);
        std::vector<uint8_t> id = hex_bytes("83000010 00026964 00000000");
        for (const char *p = name; *p; p++)
            id.push_back(uint8_t(*p));
        id.push_back(0);
        id[3] = uint8_t(id.size());
        while (id.size() % 4)
            id.push_back(0);
        std::vector<uint8_t> str = hex_bytes("83000000 00016600");
        str.insert(str.end(), filler.begin(), filler.end());
        str.push_back(0);
        uint32_t slen = uint32_t(str.size());
        str[1] = uint8_t(slen >> 16), str[2] = uint8_t(slen >> 8), str[3] = uint8_t(slen);
        while (str.size() % 4)
            str.push_back(0);
        std::vector<uint8_t> tbl = hex_bytes("82000000 00046461 74610000");
        tbl.insert(tbl.end(), str.begin(), str.end());
        uint32_t tlen = uint32_t(tbl.size());
        tbl[1] = uint8_t(tlen >> 16), tbl[2] = uint8_t(tlen >> 8), tbl[3] = uint8_t(tlen);
        std::vector<uint8_t> dat = {0x07, 0, 0, 0};
        dat.insert(dat.end(), id.begin(), id.end());
        dat.insert(dat.end(), tbl.begin(), tbl.end());
        uint32_t dlen = uint32_t(dat.size());
        dat[1] = uint8_t(dlen >> 16), dat[2] = uint8_t(dlen >> 8), dat[3] = uint8_t(dlen);
        f.insert(f.end(), dat.begin(), dat.end());
        uint32_t clen = uint32_t(f.size() - 8);
        f[9] = uint8_t(clen >> 16), f[10] = uint8_t(clen >> 8), f[11] = uint8_t(clen);
        return f;
    };
    const int sent = 400;
    for (int i = 1; i <= sent; i++) {
        ASSERT_TRUE(b.send_bytes(event_frame(uint16_t(i), "big")));
        std::vector<uint8_t> st = b.read_frame();
        ASSERT_EQ(st.size(), 20u) << i;
        EXPECT_EQ(st[1], BUS_MSG_STATUS);
    }
    int got = 0;
    for (;;) {
        std::vector<uint8_t> f = a.read_frame(500);
        if (f.empty())
            break;
        got++;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, sent);
    ASSERT_TRUE(b.send_bytes(event_frame(uint16_t(sent + 1), "after")));
    EXPECT_EQ(b.read_frame().size(), 20u);
    std::vector<uint8_t> after = a.read_frame();
    ASSERT_GT(after.size(), 32u);
    EXPECT_FRAME(std::vector<uint8_t>(after.begin() + 20, after.begin() + 32),
                 "0400000a 61667465 72000000");
}

// A listing larger than the queue limit arrives whole, even when the caller reads it late.
TEST_F(BrokerWireTest, LargeListingIsNotCutShort)
{
    const int objects = 600;
    std::string name(4000, 'm');
    for (int i = 0; i < objects; i++) {
        // ADD_OBJECT {OBJPATH "oNNN", SIGNATURE {name: {}}}
        std::vector<uint8_t> f = hex_bytes("00 06 0000 00000000 | 00000000 | 02000009");
        f[2] = uint8_t((i + 1) >> 8);
        f[3] = uint8_t(i + 1);
        char path[8];
        snprintf(path, sizeof(path), "o%03d", i);
        f.insert(f.end(), path, path + 4);
        f.insert(f.end(), {0, 0, 0, 0});
        std::vector<uint8_t> m = {0x82, 0, 0, 0, uint8_t(name.size() >> 8), uint8_t(name.size())};
        m.insert(m.end(), name.begin(), name.end());
        m.push_back(0);
        while (m.size() % 4)
            m.push_back(0);
        m[2] = uint8_t(m.size() >> 8), m[3] = uint8_t(m.size());
        std::vector<uint8_t> sig = {0x06, 0, uint8_t((m.size() + 4) >> 8), uint8_t(m.size() + 4)};
        f.insert(f.end(), sig.begin(), sig.end());
        f.insert(f.end(), m.begin(), m.end());
        size_t len = f.size() - 8;
        f[10] = uint8_t(len >> 8), f[11] = uint8_t(len);
        ASSERT_TRUE(a.send_bytes(f));
        EXPECT_EQ(a.read_frame()[1], BUS_MSG_DATA);
        EXPECT_EQ(a.read_frame()[1], BUS_MSG_STATUS);
    }
    b.send_hex("00 04 0001 00000000 | 00000004");
    usleep(300000);
    int listed = 0;
    for (;;) {
        std::vector<uint8_t> f = b.read_frame();
        ASSERT_FALSE(f.empty()) << "after " << listed << " entries";
        if (f[1] == BUS_MSG_STATUS) {
            EXPECT_FRAME(f, "00 01 0001 00000000 | 0000000c | 01000008 00000000");
            break;
        }
        listed++;
    }
    EXPECT_EQ(listed, objects);
}

TEST_F(BrokerWireTest, MonitorSeesTraffic)
{
    a.send_hex("00 05 0001 00000003 | 00000014 | 03000008 00000003 | 04000008 61646400");
    // The monitor may see its own answer first; read up to that answer.
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> f = a.read_frame();
        ASSERT_FALSE(f.empty());
        if (f[1] == BUS_MSG_STATUS) {
            EXPECT_FRAME(f, "00 01 0001 00000003 | 0000000c | 01000008 00000000");
            break;
        }
    }
    expect_ping(b, "0009");
    std::string bid = hex32(b_id);
    EXPECT_FRAME(a.read_frame(), "00 0b ???? 00000000 | 00000038 | 00000008 " + bid +
                                     " | 01000008 00000000 | 02000005 00000000 | 03000008 00000009"
                                     " | 04000008 00000003 | 0500000c 01000008 0000002a");
    EXPECT_FRAME(a.read_frame(), "00 0b ???? 00000000 | 00000038 | 00000008 " + bid +
                                     " | 01000008 00000000 | 02000005 01000000 | 03000008 00000009"
                                     " | 04000008 00000002 | 0500000c 01000008 0000002a");
    EXPECT_FRAME(a.read_frame(), "00 0b ???? 00000000 | 00000038 | 00000008 " + bid +
                                     " | 01000008 00000000 | 02000005 01000000 | 03000008 00000009"
                                     " | 04000008 00000001 | 0500000c 01000008 00000000");
}

TEST(BrokerSocket, CreatedWorldWritableAndRemovedOnExit)
{
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    struct stat st;
    ASSERT_EQ(stat(env.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((env.root() + "/var/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    int status = env.stop_broker();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(env.socket().c_str(), F_OK), 0);

    // Another path under the root (its folders are made), over the socket of a broker that was
    // killed.
    std::string path = env.root() + "/run/other/bus.sock";
    std::vector<std::string> argv = {bus_test_binary("tools/ubusd/ubusd"), "-s",
                                     "/run/other/bus.sock"};
    auto start = [&](bus_test_proc &broker) {
        broker = bus_test_proc(argv);
        raw_peer p;
        int64_t end = bus_test_now_ms() + 10000;
        while (!p.connect_to(path) && bus_test_now_ms() < end)
            usleep(10000);
        read_hello(p);
    };
    bus_test_proc killed, broker;
    start(killed);
    killed.stop(SIGKILL);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    start(broker);
    EXPECT_EQ(broker.stop(SIGTERM), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A file that is not a socket is left alone, and the broker does not start.
    std::string file = env.root() + "/run/other/notes";
    ASSERT_EQ(system(("echo keep > " + file).c_str()), 0);
    run_result r = bus_test_run({bus_test_binary("tools/ubusd/ubusd"), "-s", "/run/other/notes"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

} // namespace

namespace
{
// With its descriptor table full the broker stops watching its socket for a moment instead of
// spinning on accept; once clients leave it serves new ones again.
TEST(BrokerSocket, FullDescriptorTableDefersNewClients)
{
    bus_test_env env;
    ASSERT_TRUE(env.ok());
    std::string path = env.root() + "/run/lim/bus.sock";
    bus_test_proc broker({"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" -s /run/lim/bus.sock",
                          bus_test_binary("tools/ubusd/ubusd")});
    std::vector<raw_peer> peers(40);
    int64_t end = bus_test_now_ms() + 10000;
    while (!peers[0].connect_to(path) && bus_test_now_ms() < end)
        usleep(10000);
    read_hello(peers[0]);
    size_t greeted = 1;
    for (size_t i = 1; i < peers.size(); i++) {
        ASSERT_TRUE(peers[i].connect_to(path));
        if (!peers[i].read_frame(300).empty())
            greeted++;
    }
    EXPECT_LT(greeted, peers.size()) << "the limit did not bite";
    // Once the table has room again, a newcomer is greeted: the paused listener came back.
    for (raw_peer &p : peers)
        p.close_now();
    usleep(300000);
    raw_peer late;
    ASSERT_TRUE(late.connect_to(path));
    read_hello(late);
    EXPECT_EQ(broker.stop(SIGTERM), 0);
}
} // namespace
