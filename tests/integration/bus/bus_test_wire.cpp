/*
 * Builds, compares and exchanges raw bus frames, so that tests can check the protocol byte by byte
 * without the client library's connection code. Expected bytes are written as hex text, which the
 * hex helpers turn into bytes or match against received ones. Requests start as a container in a
 * blob_buf, get their header from bus_frame and go out through raw_peer. Its read_frame takes the
 * length from the container's head to find where a frame ends, so each read has to start on a
 * frame boundary.
 */
#include "bus_test_wire.h"

#include "bus_test_env.h"

#include "blob/blobmsg.h"
#include "bus/bus_proto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::vector<uint8_t> hex_bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    // The pending high digit, or -1 when none is. Skipped characters leave it alone, so "1 2"
    // gives the single byte 0x12.
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string bytes_hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof(t), "%02x", b[i]);
        s += t;
        // Groups of four bytes, with no space at the end: eight zero bytes give "00000000
        // 00000000".
        if (i % 4 == 3 && i + 1 < b.size())
            s += ' ';
    }
    return s;
}

std::string hex32(uint32_t v)
{
    char t[12];
    snprintf(t, sizeof(t), "%08x", v);
    return t;
}

std::string hex_str_attr(int id, const std::string &s)
{
    // The length counts the 4-byte head, the text and its NUL, but not the padding. For id 2 and
    // "tobj" it is 9, so the head is 02000009, followed by 746f626a 00000000.
    size_t len = 4 + s.size() + 1;
    std::string h = hex32((uint32_t(id) << 24) | uint32_t(len));
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    while ((v.size() % 4) != 0)
        v.push_back(0);
    return h + bytes_hex(v);
}

bool bytes_match(const std::vector<uint8_t> &b, const std::string &pattern)
{
    std::string p;
    for (char ch : pattern)
        if (ch != ' ' && ch != '|')
            p += ch;
    // With the sizes equal, each byte has its own two pattern characters and substr stays in
    // range.
    if (p.size() != b.size() * 2)
        return false;
    for (size_t i = 0; i < b.size(); i++) {
        std::string pair = p.substr(i * 2, 2);
        if (pair == "??")
            continue;
        if (hex_bytes(pair)[0] != b[i])
            return false;
    }
    return true;
}

uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
{
    // Too short a buffer gives 0, which a caller can't tell from a stored zero.
    if (off + 4 > b.size())
        return 0;
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
           b[off + 3];
}

raw_peer::~raw_peer()
{
    close_now();
}

void raw_peer::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    // Forgetting the descriptor keeps a second call, or the destructor, from closing a number that
    // has since been reused.
    fd_ = -1;
}

bool raw_peer::connect_to(const std::string &path)
{
    close_now();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    return connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
}

bool raw_peer::send_bytes(const std::vector<uint8_t> &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // May send only part, hence the loop. MSG_NOSIGNAL makes a closed peer show up as an error
        // instead of a SIGPIPE that would end the test program.
        ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

bool raw_peer::read_exact(uint8_t *p, size_t n, int timeout_ms)
{
    // One deadline covers the whole read, so a peer that trickles bytes can't extend it.
    int64_t end = bus_test_now_ms() + timeout_ms;
    size_t got = 0;
    while (got < n) {
        int64_t left = end - bus_test_now_ms();
        if (left <= 0)
            return false;
        pollfd pf{fd_, POLLIN, 0};
        // A poll timeout or an interruption goes back to the deadline check above, which decides
        // whether to give up.
        if (poll(&pf, 1, int(left)) <= 0)
            continue;
        ssize_t r = read(fd_, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

std::vector<uint8_t> raw_peer::read_frame(int timeout_ms)
{
    // The 8-byte header plus the 4-byte head of the container, the least needed to learn the full
    // size.
    std::vector<uint8_t> f(12);
    if (!read_exact(f.data(), 12, timeout_ms))
        return {};
    // The low 24 bits hold the length, its own 4-byte head included. A length of 20 makes a frame
    // of 28 bytes, 16 of them still to read.
    size_t len = be32_at(f, 8) & 0xffffff;
    // Too small to cover even the head, and len - 4 would wrap around, so the 12 bytes are
    // returned as they are.
    if (len < 4)
        return f;
    f.resize(8 + len);
    if (!read_exact(f.data() + 12, len - 4, timeout_ms))
        return {};
    return f;
}

bool raw_peer::closed_within(int timeout_ms)
{
    int64_t end = bus_test_now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - bus_test_now_ms();
        if (left <= 0)
            return false;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, int(left)) <= 0)
            continue;
        // Data still queued is read and dropped, since EOF only shows after it. Errors such as a
        // reset count as closed too.
        uint8_t buf[4096];
        ssize_t r = read(fd_, buf, sizeof(buf));
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

std::vector<uint8_t> bus_frame(uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *head)
{
    bus_msghdr hdr{0, type, seq, peer};
    std::vector<uint8_t> f(BUS_HDR_LEN);
    bus_msghdr_encode(f.data(), &hdr);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(head);
    f.insert(f.end(), b, b + blob_raw_len(head));
    return f;
}

void bus_put_call(blob_buf *m, uint32_t obj, const char *method)
{
    blob_buf_init(m, 0);
    blob_put_u32(m, BUS_ATTR_OBJID, obj);
    blob_put_string(m, BUS_ATTR_METHOD, method);
    blob_put(m, BUS_ATTR_DATA, nullptr, 0);
}

void bus_put_event_register(blob_buf *m, uint32_t object, const char *pattern)
{
    blob_buf_init(m, 0);
    blob_put_u32(m, BUS_ATTR_OBJID, BUS_SYSTEM_OBJECT_EVENT);
    blob_put_string(m, BUS_ATTR_METHOD, "register");
    // The arguments go inside the data attribute, so it must stay open until both fields are in;
    // closing it settles its length.
    size_t data = blob_nest_start(m, BUS_ATTR_DATA);
    blobmsg_add_u32(m, "object", object);
    blobmsg_add_string(m, "pattern", pattern);
    blob_nest_end(m, data);
}
