#include "hostlookup/name_query.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/owned.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "core/text_utf8.h"
#include "core/settings.h"
#include "core/util.h"
#include "log/log.h"

uint16_t NetBiosNum = 1;
uint16_t mDNSNum = 1;
oem_codepage netbios_codepage = kOemCodepageDefault;

host_protocol *protocol_head = nullptr;
host_protocol *protocol_windows = nullptr;
host_protocol *protocol_linux = nullptr;
host_protocol *protocol_tail = nullptr;

namespace
{
constexpr uint16_t kNetbiosPort = 137;
constexpr uint16_t kMdnsPort = 5353;
constexpr uint32_t kMdnsGroup = 0xE00000FB; // 224.0.0.251
constexpr uint64_t kBaseTimeoutMs = 10;
constexpr int kAttempts = 2;

// Node status reply: the answer's type follows the repeated 34-byte encoded name, the count of
// names ends the fixed part, the first 16-byte name follows it.
constexpr size_t kNbAnswerType = 46;
constexpr size_t kNbNameCount = 56;
constexpr size_t kNbFirstName = 57;

// mDNS reply, relative to the request's address labels: the repeated question, a compressed
// owner name, type, class, time to live and data length, then the target's first label.
constexpr size_t kMdnsQuestionRest = 30;
constexpr size_t kMdnsTargetLabel = 42;
// Room the reply must have after the label: the rest of a name in the local domain.
constexpr size_t kMdnsAfterLabel = 6;
// Datagrams one attempt reads at most while it waits for the asked address to answer.
constexpr int kDatagramsPerAttempt = 16;

// Static storage: the records can never fail to exist, and cache entries may point at them for
// the whole run.
host_protocol g_sentinel{};
host_protocol g_windows{};
host_protocol g_linux{};

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The id a query takes from its counter, and the counter after the query.
uint16_t transaction_id(uint16_t counter)
{
    return static_cast<uint16_t>(0x1000u + counter);
}

// A NetBIOS answer is matched by its id and its source alone, and a host of the LAN can send
// from any address it likes: the id must be one it cannot guess.  Without any randomness (a
// kernel too old for getrandom and no /dev/urandom) the counter's id is all there is.
uint16_t unpredictable_id(uint16_t counter)
{
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id))
        return id;
    unique_fd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (urandom && read(urandom.get(), &id, sizeof id) == static_cast<ssize_t>(sizeof id))
        return id;
    return transaction_id(counter);
}
uint16_t next_counter(uint16_t counter)
{
    return static_cast<uint16_t>((counter + 1u) % 0x6000u);
}

bool is_control(uint8_t c)
{
    return c < 0x20 || c == 0x7f;
}

// n bytes of src (up to a NUL) into dst, which holds cap bytes; always terminated.
void copy_field(char *dst, size_t cap, const uint8_t *src, size_t n)
{
    size_t k = 0;
    while (k < n && k + 1 < cap && src[k] != 0)
        ++k;
    memcpy(dst, src, k);
    dst[k] = '\0';
}

// Hands a found name to the caller's heap text.
bool store_name(char **name, const char *found, int len)
{
    char *p = static_cast<char *>(realloc(*name, static_cast<size_t>(len) + 1));
    if (!p)
        return false;
    memcpy(p, found, static_cast<size_t>(len));
    p[len] = '\0';
    *name = p;
    return true;
}

// The reply area of one attempt, after the check every attempt starts with; null (the reason
// logged) when the attempt cannot go on.
unique_malloc<uint8_t> attempt_area(const char *ip)
{
    if (!ip) {
        log_err("no adress\n");
        return nullptr;
    }
    unique_malloc<uint8_t> area(static_cast<uint8_t *>(calloc(1, kNameReplyArea)));
    if (!area)
        log_err("Malloc failed.\n");
    return area;
}

// One datagram that is already waiting, with its sender; 0 when none is.
ssize_t receive_waiting(int sock, uint8_t *area, sockaddr_in &from)
{
    memset(area, 0, kNameReplyArea);
    socklen_t fl = sizeof from;
    ssize_t got = recvfrom(sock, area, kNameReplyArea, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &fl);
    if (got <= 0 || fl < sizeof from || from.sin_family != AF_INET)
        return 0;
    return got;
}

enum class wait_result { timeout, nothing, answer };

// Waits up to wait_ms for a datagram from the address asked and leaves it in area (*got bytes).
// Any host of the LAN hears an mDNS query and could answer it with a name of its choosing; only
// the client speaks for itself, so what comes from elsewhere is dropped and the wait goes on
// for the time that is left.
wait_result wait_for_answer(int sock, uint8_t *area, in_addr asked, int wait_ms, ssize_t *got)
{
    const int64_t end = clock_monotonic_micros() + int64_t{wait_ms} * 1000;
    for (int k = 0; k < kDatagramsPerAttempt; ++k) {
        int64_t left_us = end - clock_monotonic_micros();
        int left_ms = k == 0 ? wait_ms : left_us > 0 ? static_cast<int>((left_us + 999) / 1000) : 0;
        if (setTimeOut(sock, left_ms) != 0)
            return wait_result::timeout;
        sockaddr_in from{};
        *got = receive_waiting(sock, area, from);
        if (*got <= 0)
            return wait_result::nothing;
        if (from.sin_addr.s_addr == asked.s_addr)
            return wait_result::answer;
        if (left_ms == 0)
            break;
    }
    return wait_result::nothing;
}
} // namespace

void netbios_codepage_from_uci()
{
    netbios_codepage = kOemCodepageDefault;
    std::string name;
    if (lanroster_section("names", {{"netbios_codepage", &name}}) && !name.empty() &&
        !oem_codepage_by_name(name.c_str(), &netbios_codepage))
        log_err("NetBIOS code page '%.*s' is not known, using %s\n", 16, name.c_str(),
                oem_codepage_name(kOemCodepageDefault));
}

void initProtocolList()
{
    g_windows = host_protocol{1, kBaseTimeoutMs, windows_ipv4_protocol, nullptr, nullptr};
    g_linux = host_protocol{2, kBaseTimeoutMs, linux_ipv4_protocol, nullptr, nullptr};
    g_sentinel = host_protocol{};
    g_sentinel.next = &g_windows;
    g_windows.next = &g_linux;
    protocol_head = &g_sentinel;
    protocol_windows = &g_windows;
    protocol_linux = &g_linux;
    protocol_tail = &g_linux;
}

int getHostname(const char *ip, char **name, host_protocol **preferred)
{
    host_protocol *first = preferred ? *preferred : nullptr;
    if (first) {
        int ret = general_get_host_by_protocol(ip, name, first);
        if (ret > 0) {
            log_dbg("getHostname", "hostname = %s\n", *name);
            return ret;
        }
    }
    for (host_protocol *p = protocol_head ? protocol_head->next : nullptr; p; p = p->next) {
        if (p == first)
            continue;
        int ret = general_get_host_by_protocol(ip, name, p);
        if (ret > 0) {
            log_dbg("getHostname", "hostname = %s\n", *name);
            if (preferred)
                *preferred = p;
            return ret;
        }
    }
    return 0;
}

int general_get_host_by_protocol(const char *ip, char **name, host_protocol *protocol)
{
    if (!protocol || !name)
        return 0;
    for (int k = 1; k <= kAttempts; ++k) {
        uint64_t wait = protocol->base_timeout / static_cast<uint64_t>(k);
        int wait_ms = wait > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait);
        if (protocol->ipv4_query) {
            int ret = protocol->ipv4_query(ip, name, wait_ms);
            if (ret > 0) {
                log_dbg("general_get_host_by_protocol", "IPv4: hostname = %s\n", *name);
                return ret;
            }
        }
        if (protocol->ipv6_query) {
            int ret = protocol->ipv6_query(ip, name, wait_ms);
            if (ret > 0) {
                log_dbg("general_get_host_by_protocol", "IPv6: hostname = %s\n", *name);
                return ret;
            }
        }
    }
    return 0;
}

// ---- NetBIOS

void netbios_status_request(uint16_t id, uint8_t out[kNetbiosRequestLen])
{
    memset(out, 0, kNetbiosRequestLen);
    put_be16(out, id);
    put_be16(out + 4, 1); // one question
    out[12] = 0x20;
    // The wildcard name "*" padded with zero bytes, each half-byte as 'A' + value.
    out[13] = 0x43;
    out[14] = 0x4B;
    memset(out + 15, 0x41, 30);
    out[45] = 0x00;
    put_be16(out + 46, 0x0021); // node status
    put_be16(out + 48, 0x0001); // internet
}

int netbios_status_reply_name(const uint8_t *reply, size_t len, uint16_t id,
                              char out[kNetbiosNameText + 1])
{
    out[0] = '\0';
    if (!reply || len < kNbFirstName + kNetbiosNameField)
        return 0;
    if (be16(reply) != id || reply[6] != 0 || reply[7] != 1 || reply[kNbAnswerType] != 0 ||
        reply[kNbAnswerType + 1] != 0x21 || reply[kNbNameCount] == 0)
        return 0;
    const uint8_t *field = reply + kNbFirstName;
    size_t n = 0;
    while (n < kNetbiosNameField && field[n] != 0)
        ++n;
    // The 16th byte is the name's service suffix: a control byte there (0x03, 0x1D, ...) says
    // what the name is for and is no character of it.
    if (n == kNetbiosNameField && is_control(field[n - 1]))
        --n;
    while (n > 0 && field[n - 1] == ' ')
        --n;
    // Windows writes the name in the OEM code page of its locale, not in UTF-8.
    return static_cast<int>(oem_to_utf8(out, kNetbiosNameText + 1, field, n, netbios_codepage));
}

int windows_ipv4_protocol(const char *ip, char **name, int wait_ms)
{
    const char *tag = "windows_ipv4_protocol";
    unique_malloc<uint8_t> area = attempt_area(ip);
    if (!area || !name)
        return 0;

    uint16_t id = unpredictable_id(NetBiosNum);
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return 0;
    uint8_t request[kNetbiosRequestLen];
    netbios_status_request(id, request);
    NetBiosNum = next_counter(NetBiosNum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kNetbiosPort);
    if (inet_pton(AF_INET, ip, &to.sin_addr) != 1)
        return 0;
    if (sendto(sock.get(), request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) < 0)
        return 0;
    ssize_t got = 0;
    wait_result waited = wait_for_answer(sock.get(), area.get(), to.sin_addr, wait_ms, &got);
    if (waited == wait_result::timeout)
        log_dbg(tag, "TIMEOUT\n");
    if (waited != wait_result::answer)
        return 0;
    char found[kNetbiosNameText + 1];
    int len = netbios_status_reply_name(area.get(), static_cast<size_t>(got), id, found);
    if (len <= 0 || !store_name(name, found, len))
        return 0;
    char raw[kNetbiosNameField + 1];
    copy_field(raw, sizeof raw, area.get() + kNbFirstName, kNetbiosNameField);
    log_dbg(tag, "get from NetBIOS: %s, %s\n", raw, *name);
    return len;
}

// ---- mDNS

size_t mdns_ptr_request(const char *ip, uint16_t id, uint8_t out[kMdnsRequestMax],
                        size_t *labels_len)
{
    in_addr addr{};
    if (!ip || inet_pton(AF_INET, ip, &addr) != 1)
        return 0;
    const uint8_t *octet = reinterpret_cast<const uint8_t *>(&addr.s_addr);
    memset(out, 0, kMdnsRequestMax);
    put_be16(out, id);
    put_be16(out + 4, 1); // one question
    size_t at = 12;
    for (int i = 3; i >= 0; --i) {
        char text[4];
        int n = snprintf(text, sizeof text, "%u", static_cast<unsigned>(octet[i]));
        out[at++] = static_cast<uint8_t>(n);
        memcpy(out + at, text, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
    }
    size_t d = at - 12;
    // "in-addr" and "arpa" as labels, and the zero byte that ends the name.
    static const uint8_t kTail[14] = {7,   'i', 'n', '-', 'a', 'd', 'd',
                                      'r', 4,   'a', 'r', 'p', 'a', 0};
    memcpy(out + at, kTail, sizeof kTail);
    at += sizeof kTail;
    put_be16(out + at, 12);    // PTR
    put_be16(out + at + 2, 1); // internet, unicast-response bit clear
    at += 4;
    if (labels_len)
        *labels_len = d;
    return at;
}

int mdns_ptr_reply_name(const uint8_t *reply, size_t len, uint16_t id, size_t labels_len,
                        char out[kHostNameMax + 1])
{
    out[0] = '\0';
    if (!reply || len < labels_len + kMdnsQuestionRest)
        return 0;
    if (be16(reply) != id || reply[6] != 0 || reply[7] != 1)
        return 0;
    size_t at = labels_len + kMdnsTargetLabel;
    if (len <= at)
        return 0;
    size_t n = reply[at];
    if (n == 0 || len < at + 1 + n + kMdnsAfterLabel)
        return 0;
    // A zero byte inside the label ends the name; a responder's name is meant to be UTF-8, and
    // whatever else it sends is made so here.
    const char *label = reinterpret_cast<const char *>(reply + at + 1);
    return static_cast<int>(text_to_utf8(out, kHostNameMax + 1, label, n));
}

int linux_ipv4_protocol(const char *ip, char **name, int wait_ms)
{
    const char *tag = "linux_ipv4_protocol";
    unique_malloc<uint8_t> area = attempt_area(ip);
    if (!area || !name)
        return 0;

    // Bound to the LAN address (any port): the query leaves on the LAN, and responders answer
    // a query from a port other than 5353 with a unicast reply to it.
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, lanIP, &local.sin_addr) != 1 ||
        bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return 0;

    uint16_t id = transaction_id(mDNSNum);
    uint8_t request[kMdnsRequestMax];
    size_t d = 0;
    size_t request_len = mdns_ptr_request(ip, id, request, &d);
    if (request_len == 0)
        return 0;
    mDNSNum = next_counter(mDNSNum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr.s_addr = htonl(kMdnsGroup);
    if (sendto(sock.get(), request, request_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) <
        0)
        return 0;
    in_addr asked{};
    inet_pton(AF_INET, ip, &asked); // mdns_ptr_request took it already
    ssize_t got = 0;
    wait_result waited = wait_for_answer(sock.get(), area.get(), asked, wait_ms, &got);
    if (waited == wait_result::timeout)
        log_dbg(tag, "TIMEOUT\n");
    if (waited != wait_result::answer)
        return 0;
    char found[kHostNameMax + 1];
    int len = mdns_ptr_reply_name(area.get(), static_cast<size_t>(got), id, d, found);
    if (len <= 0 || !store_name(name, found, len))
        return 0;
    char raw[kHostNameMax + 1];
    size_t data_at = d + kMdnsTargetLabel + 1;
    copy_field(raw, sizeof raw, area.get() + data_at, static_cast<size_t>(got) - data_at);
    log_dbg(tag, "get from mDNS: %s, %s\n", raw, *name);
    return len;
}
