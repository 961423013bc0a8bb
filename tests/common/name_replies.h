// Hand-made replies to the daemon's name queries, laid out as real responders send them; each
// field can be bent to make a reply the daemon must drop.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lrtest
{

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A NetBIOS node status reply: header, the wildcard name repeated, then the node name table
// (first entry name16, then a group entry) and the statistics block.
struct nb_reply {
    uint16_t id = 0x1001;
    uint16_t answers = 1;
    uint16_t type = 0x0021;
    uint8_t names = 2;
    std::string name16 = std::string("DESKTOP        ") + '\0'; // 16 bytes

    bytes build() const
    {
        bytes b;
        put16(b, id);
        put16(b, 0x8400);
        put16(b, 0);
        put16(b, answers);
        put16(b, 0);
        put16(b, 0);
        b.push_back(0x20);
        b.push_back('C');
        b.push_back('K');
        b.insert(b.end(), 30, 'A');
        b.push_back(0);
        put16(b, type);
        put16(b, 1);
        b.insert(b.end(), 4, 0); // time to live
        bytes rd;
        rd.push_back(names);
        std::string n = name16;
        n.resize(16, ' ');
        rd.insert(rd.end(), n.begin(), n.end());
        put16(rd, 0x0400);
        const char group[] = "WORKGROUP      ";
        rd.insert(rd.end(), group, group + 15);
        rd.push_back(0x00);
        put16(rd, 0x8400);
        rd.insert(rd.end(), 46, 0); // unit id and statistics
        put16(b, static_cast<uint16_t>(rd.size()));
        b.insert(b.end(), rd.begin(), rd.end());
        return b;
    }
};

// A legacy unicast mDNS answer to a PTR request: the question repeated from the request, an
// answer whose owner is a pointer to it, and the target "<label>.local".
struct mdns_reply {
    bytes request; // as the daemon sent it
    uint16_t id = 0;
    uint16_t answers = 1;
    std::string label = "tv";
    int label_len = -1;             // the length byte written; -1: label.size()
    std::string rest = "\x05local"; // after the label, before the closing zero

    bytes build() const
    {
        bytes b;
        put16(b, id);
        put16(b, 0x8400);
        put16(b, 1);
        put16(b, answers);
        put16(b, 0);
        put16(b, 0);
        b.insert(b.end(), request.begin() + 12, request.end());
        put16(b, 0xC00C);
        put16(b, 12);
        put16(b, 1);
        b.insert(b.end(), {0, 0, 0, 10});
        bytes rd;
        rd.push_back(static_cast<uint8_t>(label_len < 0 ? label.size() : label_len));
        rd.insert(rd.end(), label.begin(), label.end());
        rd.insert(rd.end(), rest.begin(), rest.end());
        rd.push_back(0);
        put16(b, static_cast<uint16_t>(rd.size()));
        b.insert(b.end(), rd.begin(), rd.end());
        return b;
    }
};

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const bytes &b)
{
    return hex(b.data(), b.size());
}

} // namespace lrtest
