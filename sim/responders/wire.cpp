/*
 * Parses and builds NetBIOS name-service and mDNS packets in memory, without touching a socket. On
 * the responder side a datagram goes through a Reader into a query struct, and the answer function
 * turns that and an identity into reply bytes, empty when there is nothing to say. On the asking
 * side a request builder is paired with a reply reader that uses fixed offsets instead of a
 * Reader. Those offsets depend on the exact layout the answer functions write, so the two must
 * change together.
 */
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lrs
{

bool Reader::u8(uint8_t &v)
{
    // One past the end marks the failed state, distinct from pos_ == len_, which just means that
    // everything was read.
    if (pos_ >= len_) {
        pos_ = len_ + 1; // past the end: every later read fails as well
        return false;
    }
    v = data_[pos_++];
    return true;
}

bool Reader::u16(uint16_t &v)
{
    // v is written after both bytes are in, so a failure leaves it unchanged; a lone last byte is
    // still consumed.
    uint8_t a = 0, b = 0;
    if (!u8(a) || !u8(b))
        return false;
    v = static_cast<uint16_t>(a << 8 | b);
    return true;
}

bool Reader::u32(uint32_t &v)
{
    uint16_t a = 0, b = 0;
    if (!u16(a) || !u16(b))
        return false;
    v = static_cast<uint32_t>(a) << 16 | b;
    return true;
}

bool Reader::skip(size_t n)
{
    // The first test keeps len_ - pos_ from wrapping around in the failed state, and comparing
    // against the remainder avoids an overflow of pos_ + n.
    if (pos_ > len_ || n > len_ - pos_) {
        pos_ = len_ + 1;
        return false;
    }
    pos_ += n;
    return true;
}

bool Reader::seek(size_t off)
{
    // A refused seek leaves the position alone. A successful one also clears the failed state, so
    // a caller must test for that state beforehand, as read_name does.
    if (off > len_)
        return false;
    pos_ = off;
    return true;
}

// Walks the packet with its own offset and moves the reader at the end, so on failure the reader
// stays where it was, while name may hold the labels read so far. A lone zero byte is the root
// name and gives an empty string with success.
bool read_name(Reader &r, std::string &name)
{
    name.clear();
    const uint8_t *data = r.data();
    const size_t len = r.size();
    size_t off = r.pos();
    size_t resume = 0; // where the reader goes on after the first pointer
    bool jumped = false;
    int hops = 0;
    size_t wire_len = 0;
    if (off > len)
        return false;
    for (;;) {
        if (off >= len)
            return false;
        const uint8_t l = data[off];
        if ((l & 0xC0) == 0xC0) {
            // The hop limit is what ends a pointer loop; 16 jumps are followed and the next one
            // fails.
            if (off + 1 >= len || ++hops > 16)
                return false;
            // The pointer is 14 bits wide: C0 0C gives offset 12, the first byte after the header.
            const size_t target = static_cast<size_t>(l & 0x3F) << 8 | data[off + 1];
            // Fields after the name follow the first pointer, not the place it leads to, so later
            // jumps must not change resume.
            if (!jumped) {
                resume = off + 2;
                jumped = true;
            }
            if (target >= len)
                return false;
            off = target;
            continue;
        }
        if ((l & 0xC0) != 0)
            return false; // the two reserved label kinds
        if (l == 0) {
            off += 1;
            break;
        }
        if (off + 1 + l > len)
            return false;
        // Counts length bytes and label bytes as they would stand uncompressed; the extra 1 in the
        // test is the closing zero byte.
        wire_len += 1u + l;
        if (wire_len + 1 > 255)
            return false;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char *>(data + off + 1), l);
        off += 1u + l;
    }
    return r.seek(jumped ? resume : off);
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

bool put_name(Bytes &b, const std::string &dotted)
{
    size_t start = 0;
    // Built aside so that b is unchanged when a later label turns out to be bad.
    Bytes out;
    // The <= lets a trailing dot be seen as an empty label and refused: for "a." the second round
    // starts at 2, the size, and finds length 0. Empty text fails the same way.
    while (start <= dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        const size_t l = dot - start;
        if (l == 0 || l > 63)
            return false;
        out.push_back(static_cast<uint8_t>(l));
        out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                   dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    if (out.size() > 255)
        return false;
    b.insert(b.end(), out.begin(), out.end());
    return true;
}

static bool iequal(const std::string &a, const std::string &b)
{
    // The size test comes first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// ---- NetBIOS

std::string nb_encode(const std::string &name, uint8_t suffix)
{
    uint8_t raw[16];
    const bool wildcard = name == "*";
    // The padding must be chosen before the name is copied in: "*" becomes 0x2A and fourteen zero
    // bytes, while other names are filled up with spaces.
    std::memset(raw, wildcard ? 0 : ' ', sizeof raw);
    for (size_t i = 0; i < 15 && i < name.size(); i++)
        raw[i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(name[i])));
    raw[15] = suffix;
    std::string out;
    // High half first: 'T' is 0x54 and becomes "FE".
    for (uint8_t c : raw) {
        out += static_cast<char>('A' + (c >> 4));
        out += static_cast<char>('A' + (c & 0x0F));
    }
    return out;
}

std::optional<NbName> nb_decode(const std::string &label)
{
    if (label.size() != 32)
        return std::nullopt;
    uint8_t raw[16];
    for (size_t i = 0; i < 16; i++) {
        // "FE" gives 5 and 4, hence 0x54. Lowercase letters fall outside 0 to 15 and are refused.
        const int hi = label[2 * i] - 'A', lo = label[2 * i + 1] - 'A';
        if (hi < 0 || hi > 15 || lo < 0 || lo > 15)
            return std::nullopt;
        raw[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Both kinds of padding are stripped, so an encoded wildcard comes back as plain "*", the form
    // nb_answer compares with. The suffix in raw[15] is not part of the trim.
    size_t n = 15;
    while (n > 0 && (raw[n - 1] == ' ' || raw[n - 1] == 0))
        n--;
    return NbName{std::string(reinterpret_cast<const char *>(raw), n), raw[15]};
}

std::optional<NbQuery> nb_parse_query(const uint8_t *data, size_t len)
{
    Reader r(data, len);
    uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0, type = 0, qclass = 0;
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return std::nullopt;
    // Turns away responses (top bit) and nonzero opcodes (the four bits below it). The other three
    // counts are read to get past them and are not tested.
    if ((flags & 0x8000) != 0 || ((flags >> 11) & 0x0F) != 0 || qd != 1)
        return std::nullopt;
    std::string name;
    if (!read_name(r, name) || !r.u16(type) || !r.u16(qclass))
        return std::nullopt;
    if (qclass != 1 || (type != kTypeNb && type != kTypeNbstat))
        return std::nullopt;
    // Labels after the first, a NetBIOS scope, are dropped here and do not return in the answer.
    const std::string label = name.substr(0, name.find('.'));
    auto decoded = nb_decode(label);
    if (!decoded)
        return std::nullopt;
    return NbQuery{id, type, label, *decoded};
}

// Writes 18 bytes: 15 padded uppercase characters, the suffix and the flags. The table's entry
// count and the reply offsets rely on this fixed size.
static void put_nb_entry(Bytes &b, const std::string &name, uint8_t suffix, uint16_t flags)
{
    for (size_t i = 0; i < 15; i++)
        b.push_back(i < name.size()
                        ? static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(name[i])))
                        : ' ');
    b.push_back(suffix);
    put16(b, flags);
}

// Echoes the label as received, so the asker sees its own encoding again. The status branch needs
// no address and answers the wildcard too; the name branch needs both an address and a matching
// name.
Bytes nb_answer(const NbQuery &q, const NbIdentity &me)
{
    Bytes b;
    const bool wildcard = q.name.name == "*";
    if (q.type == kTypeNbstat) {
        if (!wildcard && !iequal(q.name.name, me.name))
            return b;
        put16(b, q.id);
        put16(b, 0x8400); // response, authoritative
        put16(b, 0);
        put16(b, 1);
        put16(b, 0);
        put16(b, 0);
        b.push_back(32);
        b.insert(b.end(), q.label.begin(), q.label.end());
        b.push_back(0);
        put16(b, kTypeNbstat);
        put16(b, 1);
        put32(b, 0);
        // Comes to 101 bytes: the count, three entries of 18, the MAC and 40 zeros. The count
        // lands at offset 56 of the packet and the first name at 57, where nb_status_reply_name
        // looks.
        Bytes rd;
        rd.push_back(3);
        put_nb_entry(rd, me.name, 0x00, 0x0400);      // workstation, active
        put_nb_entry(rd, me.name, 0x20, 0x0400);      // file server, active
        put_nb_entry(rd, me.workgroup, 0x00, 0x8400); // group name, active
        rd.insert(rd.end(), me.mac, me.mac + 6);
        rd.resize(rd.size() + 40, 0); // the rest of the statistics block
        put16(b, static_cast<uint16_t>(rd.size()));
        b.insert(b.end(), rd.begin(), rd.end());
        return b;
    }
    // A name query: only for our own name, and only once we have an address to give.
    if (wildcard || !iequal(q.name.name, me.name) || me.ipv4 == 0 ||
        (q.name.suffix != 0x00 && q.name.suffix != 0x20))
        return b;
    put16(b, q.id);
    put16(b, 0x8500); // response, authoritative, recursion desired echoed
    put16(b, 0);
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    b.push_back(32);
    b.insert(b.end(), q.label.begin(), q.label.end());
    b.push_back(0);
    put16(b, kTypeNb);
    put16(b, 1);
    put32(b, 300000);
    // Six bytes of data: two of flags and four of address.
    put16(b, 6);
    put16(b, 0x0000); // unique name, broadcast node
    put32(b, me.ipv4);
    return b;
}

Bytes nb_status_request(uint16_t id)
{
    Bytes b;
    put16(b, id);
    put16(b, 0x0000);
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    // The length 32, then what nb_encode gives for "*" with suffix 0: "CK" is 0x2A, and thirty 'A'
    // letters are fifteen zero bytes.
    b.push_back(0x20);
    b.push_back(0x43);
    b.push_back(0x4B);
    b.insert(b.end(), 30, 0x41);
    b.push_back(0x00);
    put16(b, kTypeNbstat);
    put16(b, 0x0001);
    return b;
}

// The daemon reads a reply into a zeroed 1024-byte area and looks at fixed offsets; reading
// the same way gives the same verdicts, including for short replies.
namespace
{
// Offsets past the received bytes read as zero, so the readers can look at them before comparing
// lengths. Input beyond 1024 bytes is ignored.
struct Area {
    uint8_t b[1024] = {};
    size_t len = 0;
    Area(const uint8_t *data, size_t n)
    {
        len = std::min(n, sizeof b);
        if (len > 0)
            std::memcpy(b, data, len);
    }
};
} // namespace

std::optional<std::string> nb_status_reply_name(const uint8_t *data, size_t len, uint16_t id)
{
    Area a(data, len);
    if (a.len == 0)
        return std::nullopt;
    // Checks the id, exactly one answer, type NBSTAT at 46 and a nonzero table count at 56. These
    // places hold for a reply without a question and with a 34-byte name: 12 + 34 = 46. A reply
    // that stops before 56 fails on the zero fill.
    if (a.b[0] != (id >> 8) || a.b[1] != (id & 0xFF) || a.b[6] != 0 || a.b[7] != 1 ||
        a.b[46] != 0 || a.b[47] != 0x21 || a.b[56] == 0)
        return std::nullopt;
    size_t n = 0;
    // Covers 16 bytes, so the suffix is included: 0x00 ends the scan, and 0x20 is a space that the
    // trim below removes.
    while (n < 16 && a.b[57 + n] != 0)
        n++;
    std::string name(reinterpret_cast<const char *>(a.b + 57), n);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.empty())
        return std::nullopt;
    return name;
}

// ---- mDNS

std::optional<MdnsQuery> mdns_parse_query(const uint8_t *data, size_t len)
{
    Reader r(data, len);
    uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return std::nullopt;
    if ((flags & 0x8000) != 0 || ((flags >> 11) & 0x0F) != 0 || qd == 0)
        return std::nullopt;
    MdnsQuery q{id, {}};
    // Questions past the sixteenth are ignored, but a malformed one before that drops the whole
    // query.
    for (uint16_t i = 0; i < qd && i < 16; i++) {
        MdnsQuestion question;
        uint16_t qclass = 0;
        if (!read_name(r, question.name) || !r.u16(question.type) || !r.u16(qclass))
            return std::nullopt;
        // The top bit of the class asks for a unicast reply: 0x8001 is class 1 with the bit set.
        question.unicast_response = (qclass & 0x8000) != 0;
        question.qclass = qclass & 0x7FFF;
        q.questions.push_back(std::move(question));
    }
    return q;
}

std::string reverse_name(uint32_t ip)
{
    return std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
           std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24) + ".in-addr.arpa";
}

Bytes mdns_answer(const MdnsQuery &q, const MdnsIdentity &me, bool legacy)
{
    Bytes b;
    if (me.ipv4 == 0 || me.host.empty())
        return b;
    const std::string target = me.host + ".local";
    const MdnsQuestion *hit = nullptr;
    uint16_t type = 0;
    // The question's type can be ANY, so the type to answer with is kept separately. An ANY
    // question matches as PTR by the reverse name or as A by the host name.
    for (const auto &question : q.questions) {
        if (question.qclass != 1 && question.qclass != kTypeAny)
            continue;
        const bool ptr = question.type == kTypePtr || question.type == kTypeAny;
        const bool a = question.type == kTypeA || question.type == kTypeAny;
        if (ptr && iequal(question.name, reverse_name(me.ipv4))) {
            hit = &question;
            type = kTypePtr;
            break;
        }
        if (a && iequal(question.name, target)) {
            hit = &question;
            type = kTypeA;
            break;
        }
    }
    if (hit == nullptr)
        return b;
    // Prepared before the header, so a host name that put_name refuses still returns an empty
    // answer.
    Bytes rdata;
    if (type == kTypePtr) {
        if (!put_name(rdata, target))
            return b;
    } else {
        put32(rdata, me.ipv4);
    }
    put16(b, legacy ? q.id : 0);
    put16(b, 0x8400);
    put16(b, legacy ? 1 : 0);
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    if (legacy) {
        // A legacy resolver expects its question back; the answer then points at it.
        if (!put_name(b, hit->name))
            return Bytes{};
        put16(b, hit->type);
        put16(b, 1);
        // A pointer to offset 12, where the repeated question's name starts right after the
        // header.
        put16(b, 0xC00C);
    } else if (!put_name(b, type == kTypePtr ? hit->name : target)) {
        return Bytes{};
    }
    put16(b, type);
    put16(b, legacy ? 1 : 0x8001); // multicast answers flush caches: we own this record
    put32(b, legacy ? 10 : 120);
    put16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

static size_t addr_labels(Bytes &b, uint32_t ip)
{
    const size_t before = b.size();
    for (int shift = 0; shift < 32; shift += 8) {
        const std::string octet = std::to_string((ip >> shift) & 0xFF);
        b.push_back(static_cast<uint8_t>(octet.size()));
        b.insert(b.end(), octet.begin(), octet.end());
    }
    return b.size() - before;
}

Bytes mdns_ptr_request(uint16_t id, uint32_t ip)
{
    Bytes b;
    put16(b, id);
    put16(b, 0x0000);
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    addr_labels(b, ip);
    // The literal is split because 'a' is a hex digit and would otherwise be taken into the \x04
    // escape.
    static const char tail[] = "\x07in-addr\x04"
                               "arpa";
    b.insert(b.end(), tail, tail + sizeof tail); // with the closing zero byte
    put16(b, kTypePtr);
    put16(b, 1);
    return b;
}

std::optional<std::string> mdns_ptr_reply_name(const uint8_t *data, size_t len, uint16_t id,
                                               uint32_t ip)
{
    Bytes labels;
    // The labels are rebuilt just for their length, since the offsets below shift with it. Their
    // content is not compared with the reply.
    const size_t d = addr_labels(labels, ip);
    Area a(data, len);
    // d + 30 is the size of the request itself: 12 of header, d, 14 of tail, and 4 of type and
    // class.
    if (a.len < d + 30 || a.b[0] != (id >> 8) || a.b[1] != (id & 0xFF) || a.b[6] != 0 ||
        a.b[7] != 1)
        return std::nullopt;
    // Assumes the question is repeated and the answer's name is a 2-byte pointer: d + 30, then 2 +
    // 2 + 2 + 4 + 2 bytes up to the data, whose first byte is a label length. For "tv", n is 2 and
    // a legacy mdns_answer has d + 52 bytes, above the d + 51 required. The result is that first
    // label, without ".local".
    const size_t n = a.b[d + 42];
    if (a.len < d + 49 + n || n == 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(a.b + d + 43), n);
}

} // namespace lrs
