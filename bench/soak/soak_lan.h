// A main AP's LAN that changes between accelerated check cycles: clients join, leave, roam
// between bands and nodes, renew their leases under new addresses, and two range extenders
// report theirs.  The changes land where the daemon reads them (a real bridge and neighbour
// table in a network namespace of this process, the lease, DHCP hook and RE list files, the
// association events), the cycles run in this process on the steered clock, and the model of
// who is where is the ground truth the client tables are compared with.  The PRNG is seeded, so
// a run repeats exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_root.h"

// Moves the process into a network namespace and a mount namespace of its own, with /sys
// mounted again so that the bridge tools see the new namespace's bridge.  False, with the
// reason, when that is not possible here (no root).
bool soak_enter_namespaces(std::string *why);

// The process's own figures.
struct soak_figures {
    long rss_kib = 0;       // VmRSS
    long rss_peak_kib = 0;  // VmHWM
    int fds = 0;            // open descriptors
    size_t heap_in_use = 0; // allocated bytes, as the C library counts them
};
soak_figures soak_read_figures();

class soak_lan
{
  public:
    // Clients in the pool and at most how many of them are on the LAN at once.
    static constexpr int kPool = 400;
    static constexpr int kMaxPresent = 120;

    explicit soak_lan(uint64_t seed);
    ~soak_lan();
    soak_lan(const soak_lan &) = delete;
    soak_lan &operator=(const soak_lan &) = delete;

    // Makes the bridge, its ports and the node's files, and sets the daemon up as a main AP in
    // AP mode with the DHCP hook in use.  Call inside soak_enter_namespaces' namespaces.
    bool up(std::string *why);
    // A few random changes of the LAN (possibly none), applied where the daemon reads them.
    void churn();
    // One check cycle, one period of the clock after the previous one.
    void cycle();
    // Where the client tables (and the list "get" serves from them) differ from the model; ""
    // when they agree.
    std::string mismatch() const;
    // The model's present clients, for a reader of the daemon's replies: mac, ip, hostname,
    // wire_type, connection_type, device_id, one line each, sorted by mac.
    std::string expected_lines() const;

    int present() const;
    long events() const { return events_; }
    const temp_root &root() const { return root_; }

  private:
    enum class at : uint8_t { absent, wireless, wired, extender };
    struct client {
        char mac[18];
        char ip[16];
        char hostname[32];
        at where;
        uint8_t port;     // wireless: radio 0/1; wired: eth1/eth2; extender: which one
        uint8_t ext_band; // band index on an extender
        uint8_t signal[3];
        int8_t client_type;
    };

    uint64_t next();
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    int pick(at where);
    bool take_ip(client &c);
    void drop_ip(client &c);

    void join(client &c);
    void leave(client &c);
    void roam_band(client &c);
    void roam_node(client &c);
    void renew(client &c);
    void extender_report(client &c);

    void flush();
    void write_files() const;

    temp_root root_;
    uint64_t state_;
    std::vector<client> pool_;
    std::vector<uint8_t> ip_used_;
    std::string neigh_ops_, fdb_ops_;
    long events_ = 0;
    bool leased_ = false;
    std::string saved_path_;
};
