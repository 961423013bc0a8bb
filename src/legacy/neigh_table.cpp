#include "legacy/neigh_table.h"

#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "log/log.h"

namespace
{
constexpr size_t kReceiveArea = 16384;
constexpr int kGrowStep = 8192;
// The kernel answers a dump at once; this only bounds how long a kernel that never finishes
// can hold the (single-threaded) daemon.
constexpr int kReceiveWaitMs = 3000;

enum class scan_result { more, done, error };

// Classifies one datagram; left receives the bytes not covered by whole messages.
scan_result scan_datagram(const uint8_t *p, size_t len, size_t &left)
{
    left = len;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        memcpy(&h, p, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left)
            break;
        if (h.nlmsg_type == NLMSG_DONE)
            return scan_result::done;
        if (h.nlmsg_type == NLMSG_ERROR)
            return scan_result::error;
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // A last message without its padding ends inside the datagram: a remnant.  Appending
        // the next datagram right after it would leave the walkers' 4-byte steps out of line.
        if (step > left)
            break;
        p += step;
        left -= step;
    }
    return scan_result::more;
}

// One datagram from the kernel; datagrams from any other sender (a privileged process can
// address this port) are dropped, so they never land in the dump.
ssize_t receive_from_kernel(int fd, uint8_t *area, size_t size)
{
    for (;;) {
        sockaddr_nl from{};
        iovec iov{area, size};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t got = recvmsg(fd, &mh, 0);
        if (got <= 0 || (mh.msg_namelen >= sizeof from && from.nl_pid == 0))
            return got;
    }
}
} // namespace

int get_neigh_table(uint8_t **buf, int *capacity)
{
    log_dbg("get_neigh_table", "get_neigh_table: start\n");
    if (!buf || !capacity)
        return -1;
    unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock.valid()) {
        log_err("ARP_sniffer: netlink socket open error.\n");
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    // A taken port id (another dump socket of this process) is harmless: the kernel picks one.
    (void)bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local);

    nlmsghdr hdr{};
    hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    hdr.nlmsg_type = RTM_GETNEIGH;
    hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    hdr.nlmsg_seq = static_cast<uint32_t>(clock_wall_seconds());
    hdr.nlmsg_pid = 0;
    ndmsg body{};
    body.ndm_family = AF_UNSPEC;

    iovec iov[2] = {{&hdr, sizeof hdr}, {&body, sizeof body}};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr mh{};
    mh.msg_name = &kernel;
    mh.msg_namelen = sizeof kernel;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Without a request no answer comes: waiting for one would only run into the time limit.
    if (sendmsg(sock.get(), &mh, 0) < 0) {
        log_err("ARP_sniffer: netlink send error\n");
        log_err("get_neigh_table: end error\n");
        return -1;
    }
    // A receive that runs out of time fails like any other failed receive.
    timeval wait{};
    wait.tv_sec = kReceiveWaitMs / 1000;
    wait.tv_usec = (kReceiveWaitMs % 1000) * 1000;
    (void)setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    unique_malloc<uint8_t> area(static_cast<uint8_t *>(calloc(1, kReceiveArea)));
    if (!area) {
        log_err("ARP_sniffer: out of memory!\n");
        return -1;
    }
    // A capacity the buffer does not have would be written past.
    if (*capacity < 0 || !*buf)
        *capacity = 0;
    size_t filled = 0;
    for (;;) {
        ssize_t got = receive_from_kernel(sock.get(), area.get(), kReceiveArea);
        if (got < 0) {
            log_err("ARP_sniffer: netlink receive error\n");
            log_err("get_neigh_table: end error\n");
            return -1;
        }
        if (got == 0) {
            log_err("ARP_sniffer: EOF on netlink\n");
            log_err("get_neigh_table: end error\n");
            return -1;
        }
        size_t n = static_cast<size_t>(got);
        size_t left = 0;
        scan_result sr = scan_datagram(area.get(), n, left);
        if (sr == scan_result::error) {
            log_err("ARP_sniffer: NLMSG_ERROR\n");
            log_err("get_neigh_table: end error\n");
            return -1;
        }
        while (static_cast<size_t>(*capacity) < filled + n) {
            if (*capacity > INT32_MAX - kGrowStep) {
                log_err("ARP_sniffer: out of memory!\n");
                return -1;
            }
            void *grown = realloc(*buf, static_cast<size_t>(*capacity) + kGrowStep);
            if (!grown) {
                // *buf still owns the old block; the caller frees it.
                log_err("ARP_sniffer: out of memory!\n");
                return -1;
            }
            *buf = static_cast<uint8_t *>(grown);
            *capacity += kGrowStep;
        }
        memcpy(*buf + filled, area.get(), n);
        if (sr == scan_result::done) {
            sock.reset();
            log_info("get_neigh_table: end\n");
            return static_cast<int>(filled + n);
        }
        if (left != 0) {
            log_err("ARP_sniffer: Remnant of size.\n");
            log_err("get_neigh_table: end error\n");
            return -1;
        }
        filled += n;
    }
}

neigh_dump_buffer::~neigh_dump_buffer()
{
    free(data_);
}

bool neigh_dump_buffer::allocate()
{
    free(data_);
    data_ = static_cast<uint8_t *>(calloc(1, kInitialCapacity));
    capacity_ = data_ ? kInitialCapacity : 0;
    used_ = -1;
    return data_ != nullptr;
}

int neigh_dump_buffer::dump()
{
    used_ = get_neigh_table(&data_, &capacity_);
    return used_;
}
