// Raw frames for wire tests: hex vectors with wildcards, and a bare socket peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hex text to bytes; spaces and '|' are ignored.
std::vector<uint8_t> hex_bytes(const std::string &hex);
std::string bytes_hex(const std::vector<uint8_t> &b);
// "xxxxxxxx" for a u32, big-endian.
std::string hex32(uint32_t v);
// A plain string attribute (id, NUL included, zero padding) as hex.
std::string hex_str_attr(int id, const std::string &s);
// True if b matches the pattern: hex as above, "??" matches any byte.
bool bytes_match(const std::vector<uint8_t> &b, const std::string &pattern);
uint32_t be32_at(const std::vector<uint8_t> &b, size_t off);
// A whole frame: the header, then the container built in m (a blob_buf's head).
struct blob_attr;
struct blob_buf;
std::vector<uint8_t> bus_frame(uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *head);
// Request containers, built into m from its start: a call of method on obj with an empty body,
// and the registration of object for the events that match pattern.
void bus_put_call(blob_buf *m, uint32_t obj, const char *method);
void bus_put_event_register(blob_buf *m, uint32_t object, const char *pattern);

// One end of a stream socket that speaks in whole frames, blocking with a deadline.
class raw_peer
{
  public:
    raw_peer() = default;
    explicit raw_peer(int fd) : fd_(fd) {}
    ~raw_peer();
    raw_peer(const raw_peer &) = delete;
    raw_peer &operator=(const raw_peer &) = delete;
    raw_peer(raw_peer &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

    // Connects to a unix socket path; false on failure.
    bool connect_to(const std::string &path);
    int fd() const { return fd_; }
    bool send_bytes(const std::vector<uint8_t> &b);
    bool send_hex(const std::string &hex) { return send_bytes(hex_bytes(hex)); }
    // Reads one frame (header + container as its length says); empty on EOF or timeout.
    std::vector<uint8_t> read_frame(int timeout_ms = 5000);
    // True once the other side closed (EOF seen within timeout_ms).
    bool closed_within(int timeout_ms);
    void close_now();

  private:
    bool read_exact(uint8_t *p, size_t n, int timeout_ms);
    int fd_ = -1;
};
