// Bytes the client library writes and how it reads what a broker sends, against a scripted fake
// broker on a unix socket in a temporary folder.
#include "bus_test_util.h"
#include "bus_test_wire.h"
#include "common/temp_root.h"

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "bus/bus_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

// Both arguments are expanded a second time, for the message, when the match fails, so the tests
// below pass frames already stored in a vector. Bars and blanks in a pattern only group the bytes
// for reading.
#define EXPECT_FRAME(frame, pattern)                                                               \
    EXPECT_TRUE(bytes_match((frame), (pattern)))                                                   \
        << "got      " << bytes_hex(frame) << "\nexpected " << (pattern)

// A frame is a version byte, a type byte, a two-byte seq and a four-byte peer id, then one
// attribute holding the rest. An attribute starts with a big-endian word, id in the top byte and
// length below; the length counts that word but not the padding to four bytes. Here the client is
// given id 12345678, and length 4 means an attribute with nothing in it. In 02000009 746f626a
// 00000000 the 9 is 4 plus the five bytes of "tobj" and its NUL.
const char HELLO[] = "00 00 0000 12345678 | 00000004";

// Accepts one client and runs a script on its connection in a thread of its own.
class fake_broker
{
  public:
    // Listens before any thread exists, so a client can connect as soon as the object is built;
    // the connection waits in the backlog until the thread started by run() accepts it.
    fake_broker()
    {
        path_ = dir_.path("/bus.sock");
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
        bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(lfd_, 4);
    }
    // The thread is joined before the socket it accepts on is closed and before the members it
    // uses go away. dir_ is declared first, so it is destroyed last.
    ~fake_broker()
    {
        finish();
        close(lfd_);
    }
    const std::string &path() const { return path_; }

    // Runs script(peer) once a client connected; the hello is sent first unless given.
    void run(std::function<void(raw_peer &)> script, const char *hello = HELLO)
    {
        std::string h = hello;
        // script and h are copied into the thread, so temporaries passed to run() may go away;
        // what script captures by reference must live until the join. accept() blocks until a
        // client connects, so finish() cannot return before one has.
        th_ = std::thread([this, script, h] {
            int fd = accept(lfd_, nullptr, nullptr);
            raw_peer p(fd);
            p.send_hex(h);
            script(p);
            // Set only when the whole script has run, so a test that waits for done() knows that
            // the frames the script reads have all arrived.
            done_ = true;
            // Keep the connection until the test is finished with it.
            while (!release_)
                usleep(1000);
        });
    }
    void finish()
    {
        // The thread looks at release_ only after the script returned, so this waits for the
        // script instead of cutting it short. The join also makes the frames the script stored
        // readable by the test without a lock. A second call, as from the destructor, finds
        // nothing left to join.
        release_ = true;
        if (th_.joinable())
            th_.join();
    }
    bool done() const { return done_; }

  private:
    temp_root dir_{temp_root::no_env};
    std::string path_;
    int lfd_ = -1;
    std::thread th_;
    // Atomic because two threads share them: the script's thread sets done_ and the test's thread
    // sets release_.
    std::atomic<bool> done_{false}, release_{false};
};

// Serves incoming frames until cond() holds (no event loop involved).
template <typename F> bool serve_until(bus_context *ctx, F cond, int timeout_ms = 5000)
{
    // The deadline is checked after cond(), so a condition that already holds gives true without
    // serving anything.
    int64_t end = loop_now_ms() + timeout_ms;
    while (!cond()) {
        if (loop_now_ms() > end)
            return false;
        // Also without new input: calls queued during a synchronous wait are served here.
        bus_handle_input(ctx);
        // The wait is at most 10 ms because cond() may depend on the script's thread, as fb.done()
        // does, and that makes nothing readable here. The result of poll is not needed: the next
        // round tries the input either way.
        pollfd p{bus_fd(ctx), POLLIN, 0};
        poll(&p, 1, 10);
    }
    return true;
}

const blobmsg_policy msg_policy[] = {{"msg", BLOBMSG_TYPE_STRING}};
// What publishing the methods table below must send: attribute 6 of 0x28 = 40 bytes, its own 4
// plus 24 for "m" and 12 for "noarg". The 80 bit in a top byte marks an attribute with a name
// after its header. Each method is a named table (82) of its arguments: "m" lists "msg" with the
// value 3, the string type, and "noarg" lists nothing.
const char SIGNATURE[] = "06000028 82000018 00016d00 85000010 00036d73 67000000 00000003"
                         " 8200000c 00056e6f 61726700";

struct handled {
    std::string method, user, group, msg;
    int calls = 0;
};
// Written by handlers that run on the test's own thread inside serve_until, so it needs no lock. A
// test resets it before it starts counting calls.
handled g_handled;

// Notes who called and with what, then answers in two ways: a DATA message with "rc", and the
// return value, which the library sends as the status after it. Both are -1, so both must reach
// the wire as ffffffff.
int m_hello(bus_context *ctx, bus_object *, bus_request_data *req, const char *method,
            const blob_attr *msg)
{
    g_handled.calls++;
    g_handled.method = method;
    g_handled.user = req->user;
    g_handled.group = req->group;
    blob_attr *tb[1];
    // tb[0] is null when "msg" is absent or not a string; that is noted as an empty text.
    blobmsg_parse_attr(msg_policy, 1, tb, msg);
    g_handled.msg = tb[0] ? blobmsg_get_string(tb[0]) : "";
    bus_test_body reply;
    blobmsg_add_u32(&reply.b, "rc", uint32_t(-1));
    bus_send_reply(ctx, req, reply.head());
    return -1;
}

// Touches only the counter, so what m_hello noted still stands when this runs right after it.
int m_noarg(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    g_handled.calls++;
    return 0;
}

// The null policy of "noarg" is what becomes the empty table at the end of SIGNATURE.
const bus_method methods[] = {{"m", m_hello, msg_policy, 1}, {"noarg", m_noarg, nullptr, 0}};

TEST(ClientWire, ConnectReadsTheHelloAndRefusesBadOnes)
{
    {
        fake_broker fb;
        // The hello is all that bus_connect waits for, so the script has nothing to do.
        fb.run([](raw_peer &) {});
        bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(bus_local_id(ctx.get()), 0x12345678u);
    }
    const char *bad[] = {
        "00 00 0000 00000001 | 00000004", // ids up to 1 are not clients
        "00 01 0000 12345678 | 00000004", // not a hello
        "01 00 0000 12345678 | 00000004", // unknown version
        "00 00 0000 12345678 | 00000002", // bad length
    };
    for (const char *h : bad) {
        fake_broker fb;
        // Each of these replaces the good hello and differs from it in a single field, so a
        // refusal can be put down to that field.
        fb.run([](raw_peer &) {}, h);
        bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
        EXPECT_FALSE(ctx) << h;
    }
    EXPECT_FALSE(bus_connect("/nonexistent/bus.sock"));
}

// Three publications share one bus_object_type. Its id starts at 0, so the first sends the whole
// signature; the answer's 05000008 8d375e1d fills type.id, and the second sends that id in place
// of the signature.
TEST(ClientWire, PublishSendsSignatureThenTypeId)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame());
        // Success takes two messages: DATA with the new ids, then STATUS 0, which ends the
        // request. Both repeat the seq of the request they answer.
        p.send_hex("00 02 0001 00000000 | 00000014 | 03000008 32123972 | 05000008 8d375e1d");
        p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame());
        p.send_hex("00 02 0002 00000000 | 0000000c | 03000008 11112222");
        p.send_hex("00 01 0002 00000000 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame());
        // A refusal is a status alone, with no data before it; the 2 comes back from
        // bus_add_object as BUS_STATUS_INVALID_ARGUMENT.
        p.send_hex("00 01 0003 00000000 | 0000000c | 01000008 00000002");
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    bus_object_type type{"t_type", 0, methods, 2};
    bus_object obj{"tobj", 0, &type, methods, 2, nullptr};
    bus_object obj2{"obj2", 0, &type, methods, 2, nullptr};
    bus_object dup{"tobj", 0, &type, methods, 2, nullptr};
    EXPECT_EQ(bus_add_object(ctx.get(), &obj), 0);
    EXPECT_EQ(obj.id, 0x32123972u);
    EXPECT_EQ(type.id, 0x8d375e1du);
    EXPECT_EQ(bus_add_object(ctx.get(), &obj2), 0);
    EXPECT_EQ(obj2.id, 0x11112222u);
    EXPECT_EQ(bus_add_object(ctx.get(), &dup), BUS_STATUS_INVALID_ARGUMENT);
    fb.finish();
    ASSERT_EQ(got.size(), 3u);
    // 0x38 is 56 bytes: 4 for the outer header, 12 for the padded path and 40 for the signature.
    // The second frame carries 8 bytes of type id instead of those 40, hence 0x18 = 24.
    EXPECT_FRAME(got[0],
                 std::string("00 06 0001 00000000 | 00000038 | 02000009 746f626a 00000000 | ") +
                     SIGNATURE);
    EXPECT_FRAME(got[1],
                 "00 06 0002 00000000 | 00000018 | 02000009 6f626a32 00000000 | 05000008 8d375e1d");
}

// The broker's side of publishing "tobj": its frame is kept, object 32123972 of type 8d375e1d.
void accept_publish(raw_peer &p, std::vector<std::vector<uint8_t>> *got)
{
    // This frame takes got[0], so the frames a test is really about start at got[1].
    got->push_back(p.read_frame());
    p.send_hex("00 02 0001 00000000 | 00000014 | 03000008 32123972 | 05000008 8d375e1d");
    p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
}

TEST(ClientWire, IncomingInvokeRunsTheHandlerAndSendsItsStatus)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        accept_publish(p, &got);
        // The call as the broker forwards it: caller id in the header, user and group added.
        p.send_hex("0005004d 346de01a | 00000044 | 03000008 32123972 | 0400000a 68656c6c 6f000000"
                   " | 0c000009 726f6f74 00000000 | 0d000009 726f6f74 00000000 | 07000014 8300000f"
                   " 00036d73 67000000 68690000");
        got.push_back(p.read_frame());
        got.push_back(p.read_frame());
        // Errors the library answers itself.
        struct {
            const char *in;
        } errs[] = {
            {"00050050 346de01a | 00000018 | 03000008 99999999 | 04000006 6d000000 | 07000004"},
            {"00050051 346de01a | 0000001c | 03000008 32123972 | 04000009 6e6f7065 00000000 | "
             "07000004"},
            {"00050052 346de01a | 00000018 | 03000008 32123972 | 0400000a 68656c6c 6f000000"},
            {"00050053 346de01a | 00000010 | 03000008 32123972 | 07000004"},
            // No object id: ignored, nothing is sent.
            {"00050054 346de01a | 00000010 | 04000006 6d000000 | 07000004"},
            {"00050055 346de01a | 0000001c | 03000008 32123972 | 0400000a 6e6f6172 67000000 | "
             "07000004"},
        };
        // Six calls go out but five answers are read, because the call without an object id gets
        // none. The last one is a valid "noarg" call: its seq 0055 in got[7] shows that 0054 was
        // passed over.
        for (auto &e : errs)
            p.send_hex(e.in);
        for (int i = 0; i < 5; i++)
            got.push_back(p.read_frame());
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    // The scripted call asks for "hello", so this test needs its own table; the one above names
    // the same handler "m".
    static const bus_method table[] = {{"hello", m_hello, msg_policy, 1},
                                       {"noarg", m_noarg, nullptr, 0}};
    bus_object_type type{"t_type", 0, table, 2};
    bus_object obj{"tobj", 0, &type, table, 2, nullptr};
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);
    // The call may already have arrived while bus_add_object waited for its answer, but it is then
    // queued and served by serve_until, so this reset does not lose it.
    g_handled = handled{};
    // "noarg" may be served in the same read as "hello", hence at least one.
    ASSERT_TRUE(serve_until(ctx.get(), [] { return g_handled.calls >= 1; }));
    EXPECT_EQ(g_handled.method, "hello");
    EXPECT_EQ(g_handled.user, "root");
    EXPECT_EQ(g_handled.group, "root");
    EXPECT_EQ(g_handled.msg, "hi");
    ASSERT_TRUE(serve_until(ctx.get(), [&] { return fb.done(); }));
    fb.finish();
    ASSERT_EQ(got.size(), 8u);
    // Reply data, then the handler's -1 as ff ff ff ff, both to the caller's id.
    EXPECT_FRAME(got[1], "0002004d 346de01a | 00000020 | 03000008 32123972 | 07000014 85000010"
                         " 00027263 00000000 ffffffff");
    EXPECT_FRAME(got[2], "0001004d 346de01a | 00000014 | 01000008 ffffffff | 03000008 32123972");
    // An unknown object gives 4, an unknown method 3, and a missing data attribute or method name
    // 2. The object id in the answer is the one that was asked for, even when there is no such
    // object, as with 99999999.
    EXPECT_FRAME(got[3], "00010050 346de01a | 00000014 | 01000008 00000004 | 03000008 99999999");
    EXPECT_FRAME(got[4], "00010051 346de01a | 00000014 | 01000008 00000003 | 03000008 32123972");
    EXPECT_FRAME(got[5], "00010052 346de01a | 00000014 | 01000008 00000002 | 03000008 32123972");
    EXPECT_FRAME(got[6], "00010053 346de01a | 00000014 | 01000008 00000002 | 03000008 32123972");
    EXPECT_FRAME(got[7], "00010055 346de01a | 00000014 | 01000008 00000000 | 03000008 32123972");
}

// Replies built by the handler below: a large one whose frame fills the socket many times over,
// then a small one.
size_t g_reply_bytes = 0;
// Kept so that the test can compare what arrived with what was sent; the next call overwrites it.
std::string g_reply_text;

// Fills the text with a run of 89 printable characters, '!' to 'y', over and over. None is NUL, so
// c_str() covers the whole text. A lost or repeated block of 4096 bytes would shift the run by 2
// (4096 = 46 * 89 + 2) and show in the comparison.
int m_sized(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    g_handled.calls++;
    g_reply_text.assign(g_reply_bytes, '\0');
    for (size_t i = 0; i < g_reply_bytes; ++i)
        g_reply_text[i] = static_cast<char>('!' + i % 89);
    bus_test_body reply;
    blobmsg_add_string(&reply.b, "fill", g_reply_text.c_str());
    // The result of sending is also the method's status, so a reply that went out is followed by
    // status 0.
    return bus_send_reply(ctx, req, reply.head());
}

// The "fill" text of a DATA frame, or "" when the frame is not one.
std::string reply_fill(const std::vector<uint8_t> &frame)
{
    // The size check comes first so that the type byte, frame[1], exists and the subtraction below
    // cannot wrap.
    if (frame.size() < BUS_HDR_LEN || frame[1] != BUS_MSG_DATA)
        return "";
    const blob_attr *head =
        blob_attr_from_buffer(frame.data() + BUS_HDR_LEN, frame.size() - BUS_HDR_LEN);
    blob_attr *tb[BUS_ATTR_MAX] = {};
    if (!head || blob_parse_attr(head, tb, nullptr, BUS_ATTR_MAX) < 0 || !tb[BUS_ATTR_DATA])
        return "";
    const blobmsg_policy fill[] = {{"fill", BLOBMSG_TYPE_STRING}};
    blob_attr *f[1];
    blobmsg_parse(fill, 1, f, blob_data(tb[BUS_ATTR_DATA]), blob_len(tb[BUS_ATTR_DATA]));
    // The text points into the frame; returning a std::string copies it out.
    return f[0] ? blobmsg_get_string(f[0]) : "";
}

// A reply larger than the socket holds is written, from where the handler built it, while the
// broker is not reading: the write waits for room and the frame arrives whole, the outgoing
// buffer stays small, and the next reply arrives whole as well.
TEST(ClientWire, ALargeReplyGoesOutWholeWhileTheSocketIsFull)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        accept_publish(p, &got);
        blob_buf call{};
        bus_put_call(&call, 0x32123972, "sized");
        // The second call goes out only after the first reply and its status were read. So got
        // holds reply and status in turn: seq 4d in got[1] and got[2], seq 4e in got[3] and
        // got[4].
        for (uint16_t seq : {0x4d, 0x4e}) {
            p.send_bytes(bus_frame(BUS_MSG_INVOKE, seq, 0x346de01a, blob_head(&call)));
            // Not reading yet: the client's write fills the socket and has to wait.
            usleep(200 * 1000);
            got.push_back(p.read_frame()); // the reply
            got.push_back(p.read_frame()); // its status
        }
        blob_buf_free(&call);
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    static const bus_method table[] = {{"sized", m_sized, nullptr, 0}};
    bus_object_type type{"t_type", 0, table, 1};
    bus_object obj{"tobj", 0, &type, table, 1, nullptr};
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);
    g_handled = handled{};

    // 921600 bytes, less than the 1048576 that the oversized message test below expects to be
    // refused. It is set before serve_until because the handler reads it there.
    g_reply_bytes = 900 * 1024;
    ASSERT_TRUE(serve_until(ctx.get(), [] { return g_handled.calls >= 1; }));
    // Copied because the second call overwrites g_reply_text.
    std::string large = g_reply_text;
    // Capacity is compared, not size: it still shows that the buffer once grew, even after its
    // content has been sent. A 900 KiB reply copied into it would go far past 16 KiB.
    EXPECT_LE(ctx->out.buf.capacity(), 16u * 1024);

    g_reply_bytes = 100;
    ASSERT_TRUE(serve_until(ctx.get(), [&] { return fb.done(); }));
    fb.finish();
    ASSERT_EQ(got.size(), 5u);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 900 KiB.
    EXPECT_TRUE(reply_fill(got[1]) == large) << "the large reply arrived cut or changed";
    EXPECT_FRAME(got[2], "0001004d 346de01a | 00000014 | 01000008 00000000 | 03000008 32123972");
    EXPECT_EQ(reply_fill(got[3]), g_reply_text);
    EXPECT_FRAME(got[4], "0001004e 346de01a | 00000014 | 01000008 00000000 | 03000008 32123972");
}

struct found_object {
    std::string path;
    uint32_t id = 0, type = 0;
    std::string sig;
};

// Copies each field, so the test can look at the result after bus_lookup has returned. The
// signature is kept as hex over blob_raw_len, which includes the attribute's own header, so that
// it can be matched against SIGNATURE from its first word, 06000028.
void keep_found(bus_context *, const bus_object_data *o, void *priv)
{
    auto *v = static_cast<std::vector<found_object> *>(priv);
    found_object f;
    f.path = o->path;
    f.id = o->id;
    f.type = o->type_id;
    if (o->signature) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(o->signature);
        f.sig = bytes_hex(std::vector<uint8_t>(p, p + blob_raw_len(o->signature)));
    }
    v->push_back(f);
}

// Appends instead of assigning, so a DATA message that belongs to another request would show up as
// extra text next to the expected one.
void keep_data(bus_request *req, int, const blob_attr *msg)
{
    auto text = blobmsg_format_json(msg, true);
    static_cast<std::string *>(req->priv)->append(text ? *text : "?");
}

TEST(ClientWire, LookupAndInvokeBytesAndReplies)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame()); // lookup "t*"
        p.send_hex(std::string("00 02 0001 00000000 | 00000048 | 02000009 746f626a 00000000 | "
                               "03000008 deadbeef | 05000008 8d375e1d | ") +
                   SIGNATURE);
        // Without a type the entry is skipped.
        p.send_hex("00 02 0001 00000000 | 00000018 | 02000009 746f626a 00000000 | "
                   "03000008 deadbeef");
        p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame()); // lookup of everything
        p.send_hex("00 01 0002 00000000 | 0000000c | 01000008 00000004");
        got.push_back(p.read_frame()); // invoke
        // Replies for another request or another object are not this call's.
        p.send_hex(
            "00 02 0007 deadbeef | 0000001c | 03000008 deadbeef | 07000010 8500000c 00017a00 "
            "00000009");
        // The seq is right but the peer is 1. A reply has to match in both, or this status 0 would
        // end the call before its data came.
        p.send_hex("00 01 0003 00000001 | 0000000c | 01000008 00000000");
        p.send_hex(
            "00 02 0003 deadbeef | 00000020 | 03000008 deadbeef | 07000014 85000010 00027263 "
            "00000000 ffffffff");
        p.send_hex("00 01 0003 deadbeef | 00000014 | 01000008 ffffffff | 03000008 deadbeef");
        got.push_back(p.read_frame()); // invoke without a body
        // A status without a status attribute reads as "invalid argument".
        p.send_hex("00 01 0004 deadbeef | 0000000c | 03000008 deadbeef");
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    std::vector<found_object> found;
    EXPECT_EQ(bus_lookup(ctx.get(), "t*", keep_found, &found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "tobj");
    EXPECT_EQ(found[0].id, 0xdeadbeefu);
    EXPECT_EQ(found[0].type, 0x8d375e1du);
    EXPECT_TRUE(bytes_match(hex_bytes(found[0].sig), SIGNATURE));
    EXPECT_EQ(bus_lookup(ctx.get(), nullptr, keep_found, &found), BUS_STATUS_NOT_FOUND);

    std::string data;
    bus_test_body msg("{\"a\":1,\"b\":\"x\"}");
    // The -1 is the status ffffffff from the wire read as a signed int, passed through from the
    // called method. That data holds only {"rc":-1} shows that the reply with seq 7 was left out.
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", msg.head(), keep_data, &data, 5000), -1);
    EXPECT_EQ(data, "{\"rc\":-1}");
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", nullptr, nullptr, nullptr, 5000),
              BUS_STATUS_INVALID_ARGUMENT);
    fb.finish();
    ASSERT_EQ(got.size(), 4u);
    // The pattern travels as a path attribute, 7 being 4 plus "t*" and its NUL. A null pattern
    // sends no attribute at all, which asks for everything.
    EXPECT_FRAME(got[0], "00 04 0001 00000000 | 0000000c | 02000007 742a0000");
    EXPECT_FRAME(got[1], "00 04 0002 00000000 | 00000004");
    EXPECT_FRAME(got[2], "00 05 0003 deadbeef | 00000030 | 03000008 deadbeef | 04000006 6d000000 | "
                         "0700001c 8500000c 00016100 00000001 8300000a 00016200 78000000");
    // A null message still sends an empty data attribute, 07000004. It has to be there: the client
    // itself answers a call without one with status 2, as with seq 0052 above.
    EXPECT_FRAME(got[3], "00 05 0004 deadbeef | 00000018 | 03000008 deadbeef | 04000006 6d000000 | "
                         "07000004");
}

struct seen_event {
    std::string type, data;
    int count = 0;
};

// priv leads back to the test's seen_event; count lets serve_until notice the delivery.
void on_event(bus_context *, bus_event_handler *ev, const char *type, const blob_attr *msg)
{
    auto *s = static_cast<seen_event *>(ev->priv);
    auto text = blobmsg_format_json(msg, true);
    s->type = type;
    s->data = text ? *text : "?";
    s->count++;
}

TEST(ClientWire, EventSendRegisterAndDelivery)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame()); // send
        p.send_hex("00 01 0001 00000001 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame()); // anonymous object
        p.send_hex("00 02 0002 00000000 | 0000000c | 03000008 3f07c0db");
        p.send_hex("00 01 0002 00000000 | 0000000c | 01000008 00000000");
        // Registering takes two requests: an anonymous object is published to get an id, then
        // object 1 is told to deliver events that match the pattern to that id.
        got.push_back(p.read_frame()); // register
        p.send_hex("00 01 0003 00000001 | 0000000c | 01000008 00000000");
        // An event arrives as an invoke of the handler's object, with the event's type where a
        // method name would stand and 0 as the peer.
        p.send_hex(
            "00050001 00000000 | 00000034 | 03000008 3f07c0db | 0400000c 666f6f2e 62617200 | "
            "0700001c 8500000c 00017800 00000001 8300000a 00017300 61000000");
        // What comes back after an event would be a reply to nobody; the library sends none,
        // so the next frame is the ping's.
        got.push_back(p.read_frame());
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    bus_test_body ev_body("{\"k\":true}");
    EXPECT_EQ(bus_send_event(ctx.get(), "my.ev", ev_body.head()), 0);
    seen_event seen;
    bus_event_handler ev;
    ev.cb = on_event;
    ev.priv = &seen;
    EXPECT_EQ(bus_register_event_handler(ctx.get(), &ev, "foo*"), 0);
    EXPECT_EQ(ev.obj.id, 0x3f07c0dbu);
    ASSERT_TRUE(serve_until(ctx.get(), [&] { return seen.count == 1; }));
    EXPECT_EQ(seen.type, "foo.bar");
    EXPECT_EQ(seen.data, "{\"x\":1,\"s\":\"a\"}");
    // A marker frame that cannot be mistaken for a reply.
    bus_request marker;
    EXPECT_EQ(bus_invoke_async(ctx.get(), 42, "ping", nullptr, &marker, 0), 0);
    ASSERT_TRUE(serve_until(ctx.get(), [&] { return fb.done(); }));
    // The script never answers the ping, and marker is destroyed before ctx, so the request is
    // withdrawn while both still exist.
    bus_abort_request(ctx.get(), &marker);
    fb.finish();
    ASSERT_EQ(got.size(), 4u);
    // Sending an event is a call of "send" on object 1, so peer and object id are both 1; the type
    // goes in as "id" and the body as the table "data".
    EXPECT_FRAME(got[0], "00 05 0001 00000001 | 00000048 | 03000008 00000001 | 04000009 73656e64 "
                         "00000000 | 07000030 83000012 00026964 00000000 6d792e65 76000000 "
                         "82000018 00046461 74610000 87000009 00016b00 01000000");
    EXPECT_FRAME(got[1], "00 06 0002 00000000 | 00000004");
    EXPECT_FRAME(got[2], "00 05 0003 00000001 | 0000004c | 03000008 00000001 | 0400000d 72656769 "
                         "73746572 00000000 | 07000030 85000014 00066f62 6a656374 00000000 "
                         "3f07c0db 83000015 00077061 74746572 6e000000 666f6f2a 00000000");
    EXPECT_FRAME(got[3], "00 05 0004 0000002a | 0000001c | 03000008 0000002a | 04000009 70696e67 "
                         "00000000 | 07000004");
}

TEST(ClientWire, TimeoutLateRepliesAndOversizedMessages)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame()); // the call that times out
        // Nothing is sent before this second call is read, so the first can only end by its
        // timeout.
        got.push_back(p.read_frame()); // the next call
        // The late answer to the first, then the answer to the second.
        p.send_hex("00 01 0001 deadbeef | 00000014 | 01000008 00000000 | 03000008 deadbeef");
        // If the late status 0 for seq 1 were taken for this call, the test would see 0 instead of
        // the 3 sent here.
        p.send_hex("00 01 0002 deadbeef | 00000014 | 01000008 00000003 | 03000008 deadbeef");
        // A frame of an unknown version is dropped; a bad length ends the connection.
        got.push_back(p.read_frame());
        // Seq and peer fit the third call, so only the version byte keeps this status 0 from
        // ending it. The length 2 in the next frame is less than the 4 bytes of the header that
        // holds it, and the call ends with BUS_STATUS_CONNECTION_FAILED.
        p.send_hex("01 01 0003 deadbeef | 00000014 | 01000008 00000000 | 03000008 deadbeef");
        p.send_hex("00 01 0003 deadbeef | 00000002");
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    int64_t start = loop_now_ms();
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", nullptr, nullptr, nullptr, 200),
              BUS_STATUS_TIMEOUT);
    EXPECT_GE(loop_now_ms() - start, 200);
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", nullptr, nullptr, nullptr, 5000),
              BUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", nullptr, nullptr, nullptr, 5000),
              BUS_STATUS_CONNECTION_FAILED);

    // Too large to send at all: refused locally.
    bus_test_body big;
    std::string filler(1048576, 'x');
    blobmsg_add_string(&big.b, "f", filler.c_str());
    // The connection has already failed here, so getting BUS_STATUS_INVALID_ARGUMENT shows that
    // the size is judged before the connection is used.
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", big.head(), nullptr, nullptr, 100),
              BUS_STATUS_INVALID_ARGUMENT);
    fb.finish();
    EXPECT_EQ(got.size(), 3u);
}

struct seen_notes {
    std::vector<std::string> lines;
    uint32_t removed = 0;
    int answer = 0;
};

// Puts type, body, user and the no-reply mark on one line, so that a single comparison covers a
// whole notification. The returned answer is what the library sends back as the status.
int on_note(bus_context *, bus_subscriber *sub, bus_request_data *req, const char *type,
            const blob_attr *msg)
{
    auto *s = static_cast<seen_notes *>(sub->priv);
    auto text = blobmsg_format_json(msg, true);
    s->lines.push_back(std::string(type) + " " + (text ? *text : "?") + " " + req->user +
                       (req->no_reply ? " no-reply" : ""));
    return s->answer;
}

// removed starts at 0, which the test reads as "not yet".
void on_removed(bus_context *, bus_subscriber *sub, uint32_t id)
{
    static_cast<seen_notes *>(sub->priv)->removed = id;
}

TEST(ClientWire, SubscriberRequestsNotificationsAndRemoval)
{
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame()); // the subscriber's object
        p.send_hex("00 02 0001 00000000 | 0000000c | 03000008 3f07c0db");
        p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame()); // subscribe
        p.send_hex("00 01 0002 00000000 | 0000000c | 01000008 00000000");
        // A notification as the broker delivers it, then one that wants no answer.
        p.send_hex("00 05 0007 346de01a | 0000003c | 03000008 3f07c0db | 04000007 65760000 | "
                   "0c000009 726f6f74 00000000 | 0d000009 726f6f74 00000000 | "
                   "07000010 8500000c 00017800 00000001");
        got.push_back(p.read_frame()); // its answer
        p.send_hex("00 05 0008 346de01a | 00000020 | 0a000005 01000000 | 03000008 3f07c0db | "
                   "04000007 65760000 | 07000004");
        // The watched object is gone.
        p.send_hex("00 09 0001 00000000 | 00000014 | 03000008 3f07c0db | 08000008 deadbeef");
        // Nothing answers the second notification: the next frame is the unsubscribe.
        got.push_back(p.read_frame());
        p.send_hex("00 01 0003 00000000 | 0000000c | 01000008 00000004");
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    seen_notes seen;
    seen.answer = 3;
    bus_subscriber sub;
    sub.cb = on_note;
    sub.remove_cb = on_removed;
    sub.priv = &seen;
    // Without an object of its own the subscriber has no id to give, so this is refused locally:
    // the first frame the broker reads, got[0] with seq 1, is the publication below.
    EXPECT_EQ(bus_subscribe(ctx.get(), &sub, 0xdeadbeef), BUS_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(bus_register_subscriber(ctx.get(), &sub), 0);
    EXPECT_EQ(sub.obj.id, 0x3f07c0dbu);
    EXPECT_EQ(bus_subscribe(ctx.get(), &sub, 0xdeadbeef), 0);
    ASSERT_TRUE(serve_until(ctx.get(), [&] { return seen.removed != 0; }));
    EXPECT_EQ(seen.removed, 0xdeadbeefu);
    // The second notification carries no user attribute, so the user is empty and two blanks stand
    // before "no-reply".
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"ev {\"x\":1} root", "ev {}  no-reply"}));
    EXPECT_EQ(bus_unsubscribe(ctx.get(), &sub, 0xdeadbeef), BUS_STATUS_NOT_FOUND);
    fb.finish();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FRAME(got[0], "00 06 0001 00000000 | 00000004");
    EXPECT_FRAME(got[1], "00 08 0002 00000000 | 00000014 | 03000008 3f07c0db | 08000008 deadbeef");
    EXPECT_FRAME(got[2], "00 01 0007 346de01a | 00000014 | 01000008 00000003 | 03000008 3f07c0db");
    // Type 09 goes both ways: from the client it asks to end a subscription, and from the broker
    // it reports that the watched object is gone. Attribute 3 is the subscriber's object and 8 the
    // watched one.
    EXPECT_FRAME(got[3], "00 09 0003 00000000 | 00000014 | 03000008 3f07c0db | 08000008 deadbeef");
}

int g_presence_calls;
// Runs when the broker sends type 0a with attribute 9, whose byte, 1 or 0, ends up in
// obj.has_subscribers.
void on_presence(bus_context *, bus_object *)
{
    g_presence_calls++;
}

// A notification is done once every subscriber the broker named has answered.
TEST(ClientWire, NotifyWaitsForTheListedSubscribers)
{
    // The broker's first answer to a notification: attribute b lists the subscribers that will
    // reply, 0x14 = 20 bytes being its header plus two entries of 8. The status 0 next to the list
    // does not finish the request; the two listed ids still have to answer.
    const std::string ack_two = "| 00000028 | 03000008 32123972 | 0b000014 00000008 aaaaaaaa "
                                "00000008 bbbbbbbb | 01000008 00000000";
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame());
        p.send_hex("00 02 0001 00000000 | 0000000c | 03000008 32123972");
        p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
        p.send_hex("00 0a 0001 00000000 | 00000014 | 03000008 32123972 | 09000005 01000000");
        got.push_back(p.read_frame()); // only one of two subscribers answers
        p.send_hex("00 01 0002 32123972 " + ack_two);
        p.send_hex("00 01 0002 aaaaaaaa | 00000014 | 01000008 00000000 | 03000008 aaaaaaaa");
        got.push_back(p.read_frame()); // both answer, a stranger's answer in between
        // The missing answer to seq 2 comes too late and must not count for seq 3, which lists the
        // same subscriber.
        p.send_hex("00 01 0002 bbbbbbbb | 00000014 | 01000008 00000000 | 03000008 bbbbbbbb");
        p.send_hex("00 01 0003 32123972 " + ack_two);
        // Answers may come in another order than the list, and a subscriber's own status, here 2,
        // does not change the result: bus_notify still returns 0.
        p.send_hex("00 01 0003 bbbbbbbb | 00000014 | 01000008 00000002 | 03000008 bbbbbbbb");
        p.send_hex("00 01 0003 cccccccc | 00000014 | 01000008 00000000 | 03000008 cccccccc");
        p.send_hex("00 01 0003 aaaaaaaa | 00000014 | 01000008 00000000 | 03000008 aaaaaaaa");
        got.push_back(p.read_frame()); // no answers wanted
        got.push_back(p.read_frame()); // refused
        p.send_hex("00 01 0005 32123972 | 0000000c | 01000008 00000006");
        got.push_back(p.read_frame()); // nobody subscribed
        // An empty list, 0b000004, leaves nobody to wait for, so the request is done at once with
        // status 0.
        p.send_hex("00 01 0006 32123972 | 00000018 | 03000008 32123972 | 0b000004 | "
                   "01000008 00000000");
        p.send_hex("00 0a 0002 00000000 | 00000014 | 03000008 32123972 | 09000005 00000000");
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    bus_object obj{"tobj", 0, nullptr, methods, 2, nullptr};
    obj.subscribe_cb = on_presence;
    g_presence_calls = 0;
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);
    ASSERT_TRUE(serve_until(ctx.get(), [] { return g_presence_calls == 1; }));
    EXPECT_TRUE(obj.has_subscribers);

    bus_test_body msg("{\"x\":1}");
    EXPECT_EQ(bus_notify(ctx.get(), &obj, "ev", msg.head(), 300), BUS_STATUS_TIMEOUT);
    EXPECT_EQ(bus_notify(ctx.get(), &obj, "ev", msg.head(), 5000), 0);
    // With a timeout of -1 the call returns 0 without any answer from the script, and the frame
    // tells subscribers not to reply through 0a000005 01000000.
    EXPECT_EQ(bus_notify(ctx.get(), &obj, "ev", nullptr, -1), 0);
    EXPECT_EQ(bus_notify(ctx.get(), &obj, "ev", nullptr, 5000), BUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(bus_notify(ctx.get(), &obj, "ev", nullptr, 5000), 0);
    ASSERT_TRUE(serve_until(ctx.get(), [] { return g_presence_calls == 2; }));
    EXPECT_FALSE(obj.has_subscribers);
    // Its id is still 0, as it was never published, so there is nothing to notify about.
    bus_object unpublished{"x", 0, nullptr, methods, 2, nullptr};
    EXPECT_EQ(bus_notify(ctx.get(), &unpublished, "ev", nullptr, 5000),
              BUS_STATUS_INVALID_ARGUMENT);
    fb.finish();
    ASSERT_EQ(got.size(), 6u);
    const std::string note = "| 00000024 | 03000008 32123972 | 04000007 65760000 | "
                             "07000010 8500000c 00017800 00000001";
    EXPECT_FRAME(got[1], "00 0a 0002 32123972 " + note);
    EXPECT_FRAME(got[2], "00 0a 0003 32123972 " + note);
    EXPECT_FRAME(got[3], "00 0a 0004 32123972 | 00000020 | 03000008 32123972 | "
                         "04000007 65760000 | 07000004 | 0a000005 01000000");
    EXPECT_FRAME(got[4], "00 0a 0005 32123972 | 00000018 | 03000008 32123972 | "
                         "04000007 65760000 | 07000004");
}

// A call that reaches the client while it waits for its own answer is served after the wait.
int g_order_step;
// Holds the value of g_order_step at the time the handler ran, or 0 while it has not run. The test
// takes a number from the same counter, so the larger one came later.
int g_handler_step;
int m_record(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *)
{
    g_handler_step = ++g_order_step;
    return 0;
}

TEST(ClientWire, CallsArrivingDuringASyncWaitAreQueued)
{
    ASSERT_EQ(loop_init(), 0);
    fake_broker fb;
    std::vector<std::vector<uint8_t>> got;
    fb.run([&](raw_peer &p) {
        got.push_back(p.read_frame());
        p.send_hex("00 02 0001 00000000 | 0000000c | 03000008 32123972");
        p.send_hex("00 01 0001 00000000 | 0000000c | 01000008 00000000");
        got.push_back(p.read_frame()); // our call
        p.send_hex(
            "00050063 346de01a | 00000018 | 03000008 32123972 | 04000006 72000000 | 07000004");
        // Gives the client time to read the incoming call while it is still waiting, before the
        // answer that ends the wait.
        usleep(50000);
        p.send_hex("00 01 0002 deadbeef | 00000014 | 01000008 00000000 | 03000008 deadbeef");
        got.push_back(p.read_frame()); // the queued call's status
    });
    bus_ctx_ptr ctx(bus_connect(fb.path().c_str()));
    ASSERT_TRUE(ctx);
    static const bus_method rec[] = {{"r", m_record, nullptr, 0}};
    bus_object obj{nullptr, 0, nullptr, rec, 1, nullptr};
    // Ties the connection to the event loop, which has to serve the queued call here; serve_until
    // is not used in this test.
    bus_add_loop(ctx.get());
    ASSERT_EQ(bus_add_object(ctx.get(), &obj), 0);
    g_order_step = 0;
    g_handler_step = 0;
    EXPECT_EQ(bus_invoke(ctx.get(), 0xdeadbeef, "m", nullptr, nullptr, nullptr, 5000), 0);
    int call_returned = ++g_order_step;
    // Still 0 although the call was sent 50 ms before the answer: the handler did not run inside
    // bus_invoke.
    EXPECT_EQ(g_handler_step, 0);
    int64_t end = loop_now_ms() + 5000;
    // The script sends nothing more, so no new input can prompt the client. The queued call has to
    // be served by the loop on its own, and done() turns true only when its status has reached the
    // script.
    while (!fb.done() && loop_now_ms() < end)
        loop_run_once(10);
    EXPECT_GT(g_handler_step, call_returned);
    fb.finish();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FRAME(got[2], "00010063 346de01a | 00000014 | 01000008 00000000 | 03000008 32123972");
    // The context is tied to the loop, so it goes first, before loop_done.
    ctx.reset();
    loop_done();
}

} // namespace
