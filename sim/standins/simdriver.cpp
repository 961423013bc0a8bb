// Driver stand-in, preloaded into a program: answers the Wi-Fi station-information request and
// the Ethernet private-flags request for the simulated node's interfaces from the simulator's
// state files, and hands every other interface request to the real ioctl.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
// net/if.h before linux/wireless.h: the kernel header then leaves the libc definitions alone.
#include <net/if.h>
#include <linux/wireless.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/owned.h"
#include "base/unique_fd.h"

namespace
{
constexpr unsigned long REQ_STATION_INFO = 0x89F6;
constexpr unsigned long REQ_PRIV_FLAGS = 0x89D1;

// Station record: the daemon steps by the length at offset 0 and only reads a record while
// more than 367 bytes remain, so every record is at least 368 bytes long.
constexpr size_t STA_RECORD_LEN = 368;
constexpr size_t STA_OFF_LEN = 0;
constexpr size_t STA_OFF_FREQ = 2;
constexpr size_t STA_OFF_AID = 4;
constexpr size_t STA_OFF_SIGNAL = 35;
constexpr size_t STA_OFF_MAC = 45;

// Bounds on what the state files may hold; a bigger file is refused rather than cut, so a
// reply never silently lacks stations.
constexpr size_t MAX_STATE_FILE = 1u << 20;
constexpr size_t MAX_LINE = 255;
constexpr size_t MAX_STATIONS = 2048;

typedef int (*ioctl_fn)(int, unsigned long, void *);

ioctl_fn real_ioctl()
{
    static const ioctl_fn fn = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

int pass_through(int fd, unsigned long request, void *arg)
{
    ioctl_fn fn = real_ioctl();
    if (!fn) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, request, arg);
}

// "<LANROSTER_ROOT>/var/run/sim/<rel>"; false when it does not fit.
bool state_path(char *out, size_t size, const char *rel)
{
    const char *root = getenv("LANROSTER_ROOT");
    if (!root)
        root = "";
    size_t n = strlen(root);
    while (n > 0 && root[n - 1] == '/')
        n--;
    int w = snprintf(out, size, "%.*s/var/run/sim/%s", static_cast<int>(n), root, rel);
    return w > 0 && static_cast<size_t>(w) < size;
}

enum read_result { READ_OK, READ_MISSING, READ_FAILED };

// Whole file as NUL-terminated text.
read_result read_state(const char *rel, unique_text *out)
{
    char path[4096];
    if (!state_path(path, sizeof path, rel))
        return READ_FAILED;
    unique_fd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.get() < 0)
        return errno == ENOENT ? READ_MISSING : READ_FAILED;
    struct stat st {
    };
    if (fstat(f.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > MAX_STATE_FILE)
        return READ_FAILED;
    // The writers replace the file by renaming, so an open file never grows.
    size_t size = static_cast<size_t>(st.st_size);
    unique_text buf(static_cast<char *>(malloc(size + 1)));
    if (!buf)
        return READ_FAILED;
    size_t len = 0;
    while (len < size) {
        ssize_t r = read(f.get(), buf.get() + len, size - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return READ_FAILED;
        if (r == 0)
            break;
        len += static_cast<size_t>(r);
    }
    buf.get()[len] = '\0';
    *out = std::move(buf);
    return READ_OK;
}

// Calls fn(line) for every line of text that fits MAX_LINE; longer lines are skipped whole.
template <typename F> void for_each_line(const char *text, F fn)
{
    char line[MAX_LINE + 1];
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n <= MAX_LINE) {
            memcpy(line, p, n);
            line[n] = '\0';
            if (!fn(line))
                return;
        }
        p += n;
        if (*p == '\n')
            p++;
    }
}

// First word of a line of the interface lists.
bool first_word_is(const char *line, const char *name)
{
    char word[IFNAMSIZ + 1];
    return sscanf(line, "%16s", word) == 1 && strcmp(word, name) == 0;
}

bool parse_mac(const char *text, uint8_t mac[6])
{
    unsigned v[6];
    char tail;
    if (strlen(text) != 17 || sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3],
                                     &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

uint16_t band_freq(const char *band)
{
    if (strcmp(band, "2g") == 0)
        return 2437;
    if (strcmp(band, "5g") == 0)
        return 5180;
    if (strcmp(band, "6g") == 0)
        return 5955;
    return 0;
}

struct station {
    uint8_t mac[6];
    int8_t signal;
    uint16_t freq;
};

// Is ifname one of the radio interfaces the stand-in drives?  -1 when the list is unreadable.
int is_sim_radio(const char *ifname)
{
    unique_text text;
    read_result r = read_state("radio/vaps", &text);
    if (r == READ_MISSING)
        return 0;
    if (r != READ_OK)
        return -1;
    bool found = false;
    for_each_line(text.get(), [&](const char *line) {
        found = first_word_is(line, ifname);
        return !found;
    });
    return found ? 1 : 0;
}

// Stations associated to ifname, in association order.  False when the list is unreadable.
bool stations_of(const char *ifname, std::vector<station> *out)
{
    unique_text text;
    read_result r = read_state("radio/stations", &text);
    if (r == READ_MISSING)
        return true; // no station has associated yet
    if (r != READ_OK)
        return false;
    bool ok = true;
    for_each_line(text.get(), [&](const char *line) {
        char mac[18], ifn[IFNAMSIZ + 1], band[4], net[16];
        int sig = 0;
        station s{};
        if (sscanf(line, "%17s %16s %3s %15s %d", mac, ifn, band, net, &sig) != 5 ||
            strcmp(ifn, ifname) != 0 || !parse_mac(mac, s.mac) || sig < -128 || sig > 127)
            return true;
        if (out->size() >= MAX_STATIONS) {
            ok = false;
            return false;
        }
        s.signal = static_cast<int8_t>(sig);
        s.freq = band_freq(band);
        out->push_back(s);
        return true;
    });
    return ok;
}

void put_u16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof v);
}

// Station information: records into the caller's buffer, or the size needed as a positive
// result when it is too small (the caller then asks again with a buffer of that size).
int answer_station_info(iwreq *req, const char *ifname)
{
    std::vector<station> list;
    if (!stations_of(ifname, &list)) {
        errno = EIO;
        return -1;
    }
    size_t need = list.size() * STA_RECORD_LEN;
    // A length that does not fit 16 bits comes with flag 1 standing for the lost 65536.
    size_t have = req->u.data.length + ((req->u.data.flags & 1) ? 0x10000u : 0u);
    if (need > have)
        return static_cast<int>(need);
    if (need > 0 && !req->u.data.pointer) {
        errno = EFAULT;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(req->u.data.pointer);
    for (size_t i = 0; i < list.size(); i++) {
        uint8_t *rec = out + i * STA_RECORD_LEN;
        memset(rec, 0, STA_RECORD_LEN);
        put_u16(rec + STA_OFF_LEN, static_cast<uint16_t>(STA_RECORD_LEN));
        put_u16(rec + STA_OFF_FREQ, list[i].freq);
        put_u16(rec + STA_OFF_AID, static_cast<uint16_t>(i + 1));
        memcpy(rec + STA_OFF_SIGNAL, &list[i].signal, 1);
        memcpy(rec + STA_OFF_MAC, list[i].mac, 6);
    }
    req->u.data.length = static_cast<uint16_t>(need & 0xffff);
    return 0;
}

// Private flags of a simulated Ethernet port; 1 when the port is not one of ours.
int answer_priv_flags(ifreq *req, const char *ifname, int *result)
{
    unique_text text;
    read_result r = read_state("eth/privflags", &text);
    if (r == READ_MISSING)
        return 1;
    if (r != READ_OK) {
        errno = EIO;
        *result = -1;
        return 0;
    }
    bool found = false;
    unsigned long flags = 0;
    for_each_line(text.get(), [&](const char *line) {
        char name[IFNAMSIZ + 1];
        char value[32];
        if (sscanf(line, "%16s %31s", name, value) != 2 || strcmp(name, ifname) != 0)
            return true;
        char *end = nullptr;
        errno = 0;
        flags = strtoul(value, &end, 0);
        found = errno == 0 && end && *end == '\0' && flags <= 0xffffffffUL;
        return !found;
    });
    if (!found)
        return 1;
    uint32_t word = static_cast<uint32_t>(flags);
    memcpy(&req->ifr_ifru, &word, sizeof word);
    *result = 0;
    return 0;
}

bool is_socket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// The name as the kernel reads it: at most IFNAMSIZ - 1 characters.
void request_name(const void *arg, char name[IFNAMSIZ])
{
    memcpy(name, arg, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
}

int simulated_ioctl(int fd, unsigned long request, void *arg)
{
    if ((request != REQ_STATION_INFO && request != REQ_PRIV_FLAGS) || !arg || !is_socket(fd))
        return pass_through(fd, request, arg);
    char name[IFNAMSIZ];
    request_name(arg, name);
    if (request == REQ_STATION_INFO) {
        int ours = is_sim_radio(name);
        if (ours < 0) {
            errno = EIO;
            return -1;
        }
        if (!ours)
            return pass_through(fd, request, arg);
        return answer_station_info(static_cast<iwreq *>(arg), name);
    }
    int result = 0;
    if (answer_priv_flags(static_cast<ifreq *>(arg), name, &result) != 0)
        return pass_through(fd, request, arg);
    return result;
}

// with-driver preloads the driver (and the sanitizer runtime ahead of it) for one program, not
// for the commands that program runs: a tool started by one of the daemon's scripts would get
// the sanitizer runtime too, and its leak report at exit fails it (mktemp does).  So the
// preload list goes back to what it was before with-driver, which left that in the environment.
__attribute__((constructor)) void restore_preload_list()
{
    const char *before = getenv("LR_SIM_PRELOAD_BEFORE");
    if (!before)
        return; // preloaded by other means: the caller decides what its children get
    if (before[0])
        setenv("LD_PRELOAD", before, 1);
    else
        unsetenv("LD_PRELOAD");
    unsetenv("LR_SIM_PRELOAD_BEFORE");
}
} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    try {
        return simulated_ioctl(fd, request, arg);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}
