// Issues one interface request the way the roster daemon does and prints what came back, so a
// test can run it with the driver stand-in preloaded.
//   simdriver_probe sta <ifname> <buffer-size> <reply-file>   station information
//   simdriver_probe priv <ifname>                              Ethernet private flags
//   simdriver_probe flags <ifname>                             SIOCGIFFLAGS (must reach the kernel)
//   simdriver_probe notsock <ifname>                           station information on a non-socket
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
// net/if.h before linux/wireless.h: the kernel header then leaves the libc definitions alone.
#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
int usage()
{
    fprintf(stderr, "usage: simdriver_probe sta|priv|flags|notsock <ifname> [size file]\n");
    return 2;
}

void set_name(char *dst, const char *name)
{
    strncpy(dst, name, IFNAMSIZ - 1);
}

int station_info(int fd, const char *ifname, size_t size, const char *file)
{
    std::vector<unsigned char> buf(size ? size : 1, 0xA5);
    iwreq req{};
    set_name(req.ifr_name, ifname);
    req.u.data.pointer = buf.data();
    req.u.data.length = static_cast<uint16_t>(size & 0xffff);
    req.u.data.flags = size > 0xffff ? 1 : 0;
    errno = 0;
    int rc = ioctl(fd, 0x89F6, &req);
    int err = rc < 0 ? errno : 0;
    printf("rc=%d errno=%d length=%u flags=%u\n", rc, err, unsigned(req.u.data.length),
           unsigned(req.u.data.flags));
    if (file) {
        FILE *f = fopen(file, "wb");
        if (!f || fwrite(buf.data(), 1, size, f) != size) {
            perror(file);
            return 1;
        }
        fclose(f);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const char *mode = argv[1];
    const char *ifname = argv[2];
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    if (strcmp(mode, "sta") == 0 && argc == 5)
        return station_info(fd, ifname, strtoul(argv[3], nullptr, 10), argv[4]);
    if (strcmp(mode, "notsock") == 0) {
        int nfd = open("/dev/null", O_RDONLY);
        return station_info(nfd, ifname, 4096, nullptr);
    }
    if (strcmp(mode, "priv") == 0 || strcmp(mode, "flags") == 0) {
        ifreq req{};
        set_name(req.ifr_name, ifname);
        memset(&req.ifr_ifru, 0xA5, sizeof req.ifr_ifru);
        errno = 0;
        int rc = ioctl(fd, strcmp(mode, "priv") == 0 ? 0x89D1 : SIOCGIFFLAGS, &req);
        int err = rc < 0 ? errno : 0;
        // The flags are a short: read as a word they would land in the high half on a
        // big-endian machine.  The private flags are the whole word of the data area.
        uint32_t word = 0;
        if (strcmp(mode, "flags") == 0)
            word = static_cast<uint16_t>(req.ifr_flags);
        else
            memcpy(&word, &req.ifr_ifru, sizeof word);
        printf("rc=%d errno=%d word=0x%08x\n", rc, err, word);
        return 0;
    }
    return usage();
}
