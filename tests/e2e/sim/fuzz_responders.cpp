// Fuzzes what the simulator's responders and query tool read off the network: queries the
// responders parse and answer, and replies the query tool accepts by the daemon's rules.
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const lrs::NbIdentity nb_me{"PRINTER", "LRSIM", {2, 0, 0, 0, 0, 1}, 0xC0A80114};
    if (auto q = lrs::nb_parse_query(data, size))
        (void)lrs::nb_answer(*q, nb_me);
    const lrs::MdnsIdentity md_me{"tv", 0xC0A80114};
    if (auto q = lrs::mdns_parse_query(data, size)) {
        (void)lrs::mdns_answer(*q, md_me, true);
        (void)lrs::mdns_answer(*q, md_me, false);
    }
    (void)lrs::nb_status_reply_name(data, size, 0x1001);
    (void)lrs::mdns_ptr_reply_name(data, size, 0x1001, 0xC0A80114);
    lrs::Reader r(data, size);
    std::string name;
    (void)lrs::read_name(r, name);
    return 0;
}
