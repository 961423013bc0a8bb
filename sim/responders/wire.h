// NetBIOS name-service and mDNS packet reading and building for the simulator's responders
// and query tool; every read is bounds-checked because the bytes come off the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lrs
{

using Bytes = std::vector<uint8_t>;

// Reads big-endian fields from a received datagram; a read past the end fails and leaves
// the reader failed for good, so a parse can check once at the end.
class Reader
{
  public:
    Reader(const uint8_t *data, size_t len) : data_(data), len_(len) {}
    bool u8(uint8_t &v);
    bool u16(uint16_t &v);
    bool u32(uint32_t &v);
    bool skip(size_t n);
    bool seek(size_t off);
    size_t pos() const { return pos_; }
    size_t size() const { return len_; }
    const uint8_t *data() const { return data_; }

  private:
    const uint8_t *data_;
    size_t len_;
    size_t pos_ = 0;
};

// A domain name read with compression pointers followed; labels joined by '.', raw bytes
// kept. Fails on a label longer than 63, a name longer than 255, a pointer outside the
// packet or a pointer loop.
bool read_name(Reader &r, std::string &name);

void put16(Bytes &b, uint16_t v);
void put32(Bytes &b, uint32_t v);
// Writes dotted text as labels; false when a label is empty or longer than 63.
bool put_name(Bytes &b, const std::string &dotted);

constexpr uint16_t kNbPort = 137;
constexpr uint16_t kMdnsPort = 5353;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kTypeNb = 0x20;
constexpr uint16_t kTypeNbstat = 0x21;

// ---- NetBIOS name service

// First-level encoding of a NetBIOS name: 15 characters padded (spaces, or zero bytes for
// the wildcard "*"), a suffix byte, each half-byte as a letter 'A' + nibble.
std::string nb_encode(const std::string &name, uint8_t suffix);
// The reverse, for a 32-letter label; nullopt for anything else. Returns the 15 name
// characters without trailing padding, and the suffix.
struct NbName {
    std::string name;
    uint8_t suffix;
};
std::optional<NbName> nb_decode(const std::string &label);

struct NbQuery {
    uint16_t id;
    uint16_t type;     // kTypeNbstat or kTypeNb
    std::string label; // the first label, 32 letters
    NbName name;
};
// A query with one question of type NB or NBSTAT, class IN; nullopt otherwise.
std::optional<NbQuery> nb_parse_query(const uint8_t *data, size_t len);

struct NbIdentity {
    std::string name;      // up to 15 characters
    std::string workgroup; // up to 15 characters
    uint8_t mac[6];
    uint32_t ipv4; // host order; 0 when the interface has no address yet
};
// The answer to a query, or empty when the query is not for us.
Bytes nb_answer(const NbQuery &q, const NbIdentity &me);

// The request exactly as the roster daemon builds it: 50 bytes, wildcard node status.
Bytes nb_status_request(uint16_t id);
// The name the daemon takes from a node-status reply (first table entry, trailing spaces
// removed), with its acceptance checks; nullopt when it would drop the reply.
std::optional<std::string> nb_status_reply_name(const uint8_t *data, size_t len, uint16_t id);

// ---- mDNS

struct MdnsQuestion {
    std::string name;
    uint16_t type;
    uint16_t qclass; // without the unicast-response bit
    bool unicast_response;
};
struct MdnsQuery {
    uint16_t id;
    std::vector<MdnsQuestion> questions;
};
// A query (not a response) with standard opcode; at most 16 questions are kept.
std::optional<MdnsQuery> mdns_parse_query(const uint8_t *data, size_t len);

// "20.1.168.192.in-addr.arpa" for 192.168.1.20 (host order in).
std::string reverse_name(uint32_t ipv4);

struct MdnsIdentity {
    std::string host; // the first label of the target, e.g. "tv" for tv.local
    uint32_t ipv4;    // host order; 0 when the interface has no address yet
};
// Answer to the query: legacy (source port not 5353) gets the question repeated, the query
// id and a plain class; a multicast answer gets id 0 and the cache-flush bit. Empty when no
// question is about us. Only the first matching question is answered.
Bytes mdns_answer(const MdnsQuery &q, const MdnsIdentity &me, bool legacy);

// The reverse PTR query exactly as the daemon builds it for an address (host order).
Bytes mdns_ptr_request(uint16_t id, uint32_t ipv4);
// The name the daemon takes from a reply at its fixed offsets, with its acceptance checks.
std::optional<std::string> mdns_ptr_reply_name(const uint8_t *data, size_t len, uint16_t id,
                                               uint32_t ipv4);

} // namespace lrs
