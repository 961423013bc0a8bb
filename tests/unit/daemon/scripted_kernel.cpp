/*
 * Defines sendmsg and recvmsg in the test program itself, so calls from the code under test land
 * here first and are passed on to libc or answered locally. The four globals steer both functions:
 * g_send picks what a netlink send does, while g_scripted and g_script decide where a netlink
 * receive gets its data. Sends and script are independent, so a sent request does not select the
 * reply.
 */
#include "scripted_kernel.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

namespace scripted_kernel
{
bool g_scripted = false;
std::deque<datagram> g_script;
send_mode g_send = send_mode::real;
int g_sends = 0;
} // namespace scripted_kernel

using namespace scripted_kernel;

namespace
{
bool is_netlink(int fd)
{
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0 &&
           ss.ss_family == AF_NETLINK;
}
} // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr *mh, int flags)
{
    using real_t = ssize_t (*)(int, const struct msghdr *, int);
    // RTLD_NEXT finds the definition after this one; calling sendmsg by name would recurse.
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sendmsg"));
    if (g_send == send_mode::real || !is_netlink(fd))
        return real(fd, mh, flags);
    ++g_sends;
    if (g_send == send_mode::fail) {
        errno = ENOBUFS;
        return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < mh->msg_iovlen; ++i)
        n += mh->msg_iov[i].iov_len;
    return static_cast<ssize_t>(n);
}

// While a script is armed, netlink sockets receive from it instead of the kernel.
extern "C" ssize_t recvmsg(int fd, struct msghdr *mh, int flags)
{
    using real_t = ssize_t (*)(int, struct msghdr *, int);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "recvmsg"));
    if (!g_scripted || !is_netlink(fd))
        return real(fd, mh, flags);
    if (g_script.empty()) {
        errno = EAGAIN;
        return -1;
    }
    datagram d = g_script.front();
    g_script.pop_front();
    if (d.result < 0) {
        errno = EIO;
        return -1;
    }
    if (d.result == 0)
        return 0;
    // A datagram longer than the first buffer is cut to fit: 100 bytes into 60 deliver 60, and the
    // other 40 are gone with the popped entry.
    size_t n = d.bytes.size() < mh->msg_iov[0].iov_len ? d.bytes.size() : mh->msg_iov[0].iov_len;
    memcpy(mh->msg_iov[0].iov_base, d.bytes.data(), n);
    if (mh->msg_name && mh->msg_namelen >= sizeof(sockaddr_nl)) {
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = d.sender;
        memcpy(mh->msg_name, &from, sizeof from);
        mh->msg_namelen = sizeof from;
    }
    return static_cast<ssize_t>(n);
}
