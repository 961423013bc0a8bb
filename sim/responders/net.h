// Socket plumbing shared by the simulator's responders and query tool.
#pragma once

#include <cstdint>
#include <string>

namespace lrs
{

// Owns one descriptor; closes it when it goes.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct IfInfo {
    int index = 0;
    uint32_t ipv4 = 0; // host order, 0 without an address
    uint32_t mask = 0; // host order
    uint8_t mac[6] = {};
};
// What the interface has now; false when it does not exist.
bool if_info(const std::string &ifname, IfInfo &out);

// A UDP socket bound to the address (host order) and port; invalid Fd on failure, with
// the reason on standard error.
Fd udp_bound(uint32_t addr, uint16_t port, bool reuse);

bool parse_ipv4(const std::string &text, uint32_t &out); // host order
std::string ipv4_text(uint32_t addr);

// SIGTERM and SIGINT end the serving loops.
void install_stop_handlers();
bool stop_requested();

} // namespace lrs
