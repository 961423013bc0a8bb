// A scripted kernel for route-netlink sockets: while armed, every netlink receive of the test
// process takes the next datagram of a script instead of the kernel's answer, and sends can be
// made to fail or to vanish.  Linking scripted_kernel.cpp puts the interposers in place; other
// sockets go to the real calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace scripted_kernel
{
struct datagram {
    std::vector<uint8_t> bytes;
    uint32_t sender = 0; // netlink port id of the sender; the kernel is 0
    int result = 1;      // 1: deliver the bytes; 0: end of file; -1: receive error
};

// Receives come from g_script while g_scripted is set; an empty script fails the receive.
extern bool g_scripted;
extern std::deque<datagram> g_script;

// What a send on a netlink socket does: go through, fail, or vanish on the way (reported as
// sent, never delivered, so the kernel never answers).  g_sends counts the sends not let through.
enum class send_mode { real, fail, drop };
extern send_mode g_send;
extern int g_sends;

// Arms the script with one single-datagram dump per entry for the life of the object.
class dumps
{
  public:
    dumps() { g_scripted = true; }
    ~dumps()
    {
        g_scripted = false;
        g_script.clear();
    }
    dumps(const dumps &) = delete;
    dumps &operator=(const dumps &) = delete;

    // One more dump; its bytes should end with the end-of-dump message.
    void add(const std::vector<uint8_t> &bytes, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            g_script.push_back({bytes});
    }
    // A receive error in place of the next dump.
    void add_failure() { g_script.push_back({{}, 0, -1}); }
    size_t left() const { return g_script.size(); }
};
} // namespace scripted_kernel
