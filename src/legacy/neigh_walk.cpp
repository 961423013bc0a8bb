#include "legacy/neigh_walk.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace
{
constexpr size_t kNlHdrLen = 16;
constexpr size_t kNdmLen = 12;
constexpr size_t kRtaHdrLen = 4;
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfInet6 = 10;
constexpr uint8_t kAfBridge = 7;

// Rounds up to the 4-byte netlink alignment: 10 becomes 12, and 12 stays 12.
size_t align4(size_t n)
{
    return (n + 3) & ~size_t(3);
}

// Netlink headers are in host byte order; the buffer may be unaligned for a hand-made input.
uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

bool family_admitted(uint8_t family, neigh_families which)
{
    switch (which) {
    case neigh_families::inet:
        return family == kAfInet;
    case neigh_families::inet_inet6:
        return family == kAfInet || family == kAfInet6;
    case neigh_families::inet6:
        return family == kAfInet6;
    case neigh_families::bridge:
        return family == kAfBridge;
    }
    return false;
}

// Fills rec from the attributes of one message; attr/len bound the attribute area.
void read_attrs(const uint8_t *attr, size_t left, neigh_attr_pick pick, neigh_record &rec)
{
    while (left > 3) {
        size_t alen = rd16(attr);
        if (alen <= 3 || alen > left)
            break;
        uint16_t type = rd16(attr + 2);
        const uint8_t *payload = attr + kRtaHdrLen;
        size_t plen = alen - kRtaHdrLen;
        if (type == NEIGH_NDA_DST && plen >= 4 &&
            !(rec.has_dst && pick == neigh_attr_pick::first)) {
            rec.dst_len = static_cast<uint8_t>(plen < sizeof rec.dst ? plen : sizeof rec.dst);
            memset(rec.dst, 0, sizeof rec.dst);
            memcpy(rec.dst, payload, rec.dst_len);
            rec.has_dst = true;
        } else if (type == NEIGH_NDA_LLADDR && plen >= sizeof rec.lladdr &&
                   !(rec.has_lladdr && pick == neigh_attr_pick::first)) {
            memcpy(rec.lladdr, payload, sizeof rec.lladdr);
            rec.has_lladdr = true;
        } else if (type == NEIGH_NDA_CACHEINFO && plen >= 4) {
            rec.confirmed_ticks = rd32(payload);
            rec.has_cacheinfo = true;
        } else if (type == NEIGH_NDA_MASTER && plen >= 4) {
            rec.master = static_cast<int32_t>(rd32(payload));
        }
        size_t step = align4(alen);
        if (step >= left)
            break;
        attr += step;
        left -= step;
    }
}
} // namespace

bool link_message_read(const uint8_t *msg, size_t len, link_record &out)
{
    constexpr size_t kIfinfoLen = 16;
    constexpr uint16_t kIflaIfname = 3;
    out = link_record{};
    if (!msg || len < kNlHdrLen + kIfinfoLen)
        return false;
    const uint8_t *ifi = msg + kNlHdrLen;
    out.ifindex = static_cast<int32_t>(rd32(ifi + 4));
    out.flags = rd32(ifi + 8);
    const uint8_t *attr = ifi + kIfinfoLen;
    size_t left = len - kNlHdrLen - kIfinfoLen;
    while (left > 3) {
        size_t alen = rd16(attr);
        if (alen <= 3 || alen > left)
            break;
        if (rd16(attr + 2) == kIflaIfname) {
            size_t n = std::min(alen - kRtaHdrLen, sizeof out.ifname - 1);
            memcpy(out.ifname, attr + kRtaHdrLen, n);
            out.ifname[n] = '\0';
        }
        size_t step = align4(alen);
        if (step >= left)
            break;
        attr += step;
        left -= step;
    }
    return true;
}

uint32_t neigh_record::dst_ipv4() const
{
    uint32_t v;
    memcpy(&v, dst, sizeof v);
    return v;
}

size_t neigh_walk(const uint8_t *buf, size_t len, const neigh_walk_opts &opts, neigh_visit_fn visit,
                  void *ctx)
{
    size_t yielded = 0;
    if (!buf)
        return 0;
    const uint8_t *msg = buf;
    size_t remaining = len;
    while (remaining >= kNlHdrLen) {
        size_t mlen = rd32(msg);
        if (mlen < kNlHdrLen || mlen > remaining)
            break;
        if (mlen >= kNlHdrLen + kNdmLen) {
            const uint8_t *ndm = msg + kNlHdrLen;
            neigh_record rec{};
            rec.msg_type = rd16(msg + 4);
            rec.family = ndm[0];
            memcpy(&rec.ifindex, ndm + 4, sizeof rec.ifindex);
            rec.state = rd16(ndm + 8);
            rec.flags = ndm[10];
            rec.type = ndm[11];
            if (rec.state != NEIGH_NUD_NOARP && family_admitted(rec.family, opts.families)) {
                read_attrs(ndm + kNdmLen, mlen - kNlHdrLen - kNdmLen, opts.pick, rec);
                if ((!opts.need_dst || rec.has_dst) && (!opts.need_lladdr || rec.has_lladdr)) {
                    ++yielded;
                    if (visit && !visit(rec, ctx))
                        break;
                }
            }
        }
        size_t step = align4(mlen);
        if (step >= remaining)
            break;
        msg += step;
        remaining -= step;
    }
    return yielded;
}

void index_neigh_lladdrs(const uint8_t *buf, size_t len, mac_index *ix, uint16_t states,
                         uint32_t confirmed_within)
{
    static const char kPresent = 0; // the item of every entry: only presence is asked
    ix->clear();
    neigh_walk(buf, len, kNeighByLladdr, [&](const neigh_record &rec) {
        if ((rec.state & states) && (!rec.has_cacheinfo || rec.confirmed_ticks <= confirmed_within))
            ix->add(rec.lladdr, &kPresent);
        return true;
    });
    ix->seal();
}

bool find_client_in_neigh(const uint8_t *buf, size_t len, const uint8_t mac[6])
{
    bool found = false;
    neigh_walk(buf, len, kNeighByLladdr, [&](const neigh_record &rec) {
        const uint8_t *m = rec.lladdr;
        log_dbg("find_client_in_neigh", "mac_addr:%02x-%02x-%02x-%02x-%02x-%02x\n", m[0], m[1],
                m[2], m[3], m[4], m[5]);
        found = memcmp(m, mac, 6) == 0;
        // Stopping at a match also keeps a later neighbour from overwriting found.
        return !found;
    });
    return found;
}

namespace
{
bool mac_less(const neigh_ipv6_entry &a, const uint8_t *mac)
{
    return memcmp(a.mac, mac, sizeof a.mac) < 0;
}

// Adds addr to e in ascending order unless it is there already or e is full.
void add_address(neigh_ipv6_entry &e, const uint8_t addr[16])
{
    int at = 0;
    while (at < e.count && memcmp(e.addr[at], addr, 16) < 0)
        ++at;
    // A ninth address is dropped whatever its order, so the entry keeps the first eight distinct
    // ones met, not the eight lowest.
    if ((at < e.count && memcmp(e.addr[at], addr, 16) == 0) || e.count == kNeighIpv6PerMac)
        return;
    memmove(e.addr[at + 1], e.addr[at], 16 * static_cast<size_t>(e.count - at));
    memcpy(e.addr[at], addr, 16);
    ++e.count;
}
} // namespace

size_t collect_neigh_ipv6(const uint8_t *buf, size_t len, neigh_ipv6_entry *out, size_t max)
{
    size_t n = 0;
    neigh_walk(buf, len, kNeighIpv6Pairs, [&](const neigh_record &rec) {
        // A destination of 4 to 15 bytes also passes read_attrs, padded with zeros; it is no full
        // IPv6 address and is passed over.
        if (rec.dst_len != 16)
            return true;
        neigh_ipv6_entry *it = std::lower_bound(out, out + n, rec.lladdr, mac_less);
        if (it == out + n || memcmp(it->mac, rec.lladdr, 6) != 0) {
            // A full out refuses new MACs, but the walk goes on, since entries already there can
            // still gain addresses.
            if (n == max)
                return true;
            memmove(it + 1, it, sizeof *it * static_cast<size_t>(out + n - it));
            memset(it, 0, sizeof *it);
            memcpy(it->mac, rec.lladdr, 6);
            ++n;
        }
        add_address(*it, rec.dst);
        return true;
    });
    return n;
}

const neigh_ipv6_entry *find_neigh_ipv6(const neigh_ipv6_entry *entries, size_t n,
                                        const uint8_t mac[6])
{
    // lower_bound gives the first entry not below mac, which may be another MAC or the end, hence
    // both tests.
    const neigh_ipv6_entry *it = std::lower_bound(entries, entries + n, mac, mac_less);
    return it != entries + n && memcmp(it->mac, mac, 6) == 0 ? it : nullptr;
}
