// Builds route-netlink neighbour messages byte by byte, for walker tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

struct nl_attr {
    uint16_t type;
    std::vector<uint8_t> payload;
    int len_override = -1; // written into the length field instead of the real length
};

class nl_bytes
{
  public:
    // One message: 16-byte header, 12-byte neighbour body, attributes.  len_override replaces
    // the length field (the bytes written stay the same).
    nl_bytes &neigh(uint8_t family, uint16_t state, std::initializer_list<nl_attr> attrs,
                    int len_override = -1, uint16_t type = 28 /* RTM_NEWNEIGH */)
    {
        size_t start = b.size();
        put32(0);
        put16(type);
        put16(2); // NLM_F_MULTI
        put32(1);
        put32(0);
        b.push_back(family);
        b.push_back(0);
        put16(0);
        put32(3); // ifindex
        put16(state);
        b.push_back(0);
        b.push_back(1);
        for (const nl_attr &a : attrs) {
            size_t at = b.size();
            put16(
                static_cast<uint16_t>(a.len_override >= 0 ? a.len_override : 4 + a.payload.size()));
            put16(a.type);
            b.insert(b.end(), a.payload.begin(), a.payload.end());
            while ((b.size() - at) % 4)
                b.push_back(0);
        }
        set_len(start, len_override >= 0 ? static_cast<uint32_t>(len_override)
                                         : static_cast<uint32_t>(b.size() - start));
        return *this;
    }
    // A bare message of the given total length (e.g. NLMSG_DONE, 20 bytes).
    nl_bytes &bare(uint16_t type, uint32_t len)
    {
        size_t start = b.size();
        b.resize(b.size() + len, 0);
        set_len(start, len);
        memcpy(&b[start + 4], &type, 2);
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    nl_bytes &raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }

    static nl_attr dst(uint8_t a, uint8_t b2, uint8_t c, uint8_t d) { return {1, {a, b2, c, d}}; }
    static nl_attr lladdr(uint8_t last) { return {2, {0x02, 0x00, 0x00, 0x00, 0x00, last}}; }

    std::vector<uint8_t> b;

  private:
    void put16(uint16_t v)
    {
        uint8_t t[2];
        memcpy(t, &v, 2);
        b.insert(b.end(), t, t + 2);
    }
    void put32(uint32_t v)
    {
        uint8_t t[4];
        memcpy(t, &v, 4);
        b.insert(b.end(), t, t + 4);
    }
    void set_len(size_t at, uint32_t len) { memcpy(&b[at], &len, 4); }
};
