// Fuzzes the broker's handling of a client's byte stream: framing, attributes, every message
// type, with another client owning an object and listening for events.
#include "broker.h"

#include "blob/blobmsg.h"

#include <cstring>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

std::vector<uint8_t> hex(const char *s)
{
    std::vector<uint8_t> v;
    int hi = -1;
    for (; *s; s++) {
        int d = (*s >= '0' && *s <= '9') ? *s - '0' : (*s >= 'a' && *s <= 'f') ? *s - 'a' + 10 : -1;
        if (d < 0)
            continue;
        if (hi < 0)
            hi = d;
        else {
            v.push_back(uint8_t(hi * 16 + d));
            hi = -1;
        }
    }
    return v;
}

// The other client: publishes "tobj" (methods "m" and "noarg") and an anonymous listener on "*".
const char *const SETUP[] = {
    "00060001000000000000003802000009746f626a0000000006000028820000180001"
    "6d008500001000036d736700000000000000038200000c00056e6f61726700",
    "000600020000000000000004",
};

uint32_t g_next_id;
uint32_t counting_ids()
{
    return g_next_id++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Ids in order from 0x1000: the clients, then the object's type, the object and the
    // listener, so seed inputs can address them.
    g_next_id = 0x1000;
    broker b;
    broker_init(&b, false);
    b.random_source = counting_ids;
    broker_client *owner = broker_client_add(&b, -1, 0, 0, 1, "root", "root");
    broker_client *c = broker_client_add(&b, -1, 1000, 1000, 2, "user", "users");
    if (!owner || !c) {
        broker_done(&b);
        return 0;
    }
    for (const char *s : SETUP) {
        std::vector<uint8_t> f = hex(s);
        broker_client_input(&b, owner, f.data(), f.size());
    }
    // Register the anonymous object for every event, whatever id it got.
    if (owner->objects.size() == 2) {
        blob_buf body;
        blob_buf_init(&body, 0);
        blobmsg_add_u32(&body, "object", owner->objects[1]);
        blobmsg_add_string(&body, "pattern", "*");
        blob_buf msg;
        blob_buf_init(&msg, 0);
        blob_put_u32(&msg, BUS_ATTR_OBJID, BUS_SYSTEM_OBJECT_EVENT);
        blob_put_string(&msg, BUS_ATTR_METHOD, "register");
        blob_put(&msg, BUS_ATTR_DATA, blob_data(blob_head(&body)), blob_len(blob_head(&body)));
        const blob_attr *head = blob_head(&msg);
        std::vector<uint8_t> frame(BUS_HDR_LEN + blob_raw_len(head));
        bus_msghdr hdr{0, BUS_MSG_INVOKE, 3, BUS_SYSTEM_OBJECT_EVENT};
        bus_msghdr_encode(frame.data(), &hdr);
        memcpy(frame.data() + BUS_HDR_LEN, head, blob_raw_len(head));
        broker_client_input(&b, owner, frame.data(), frame.size());
    }
    // The input arrives in two reads split in the middle, as a socket may deliver it.
    size_t half = size / 2;
    if (broker_client_input(&b, c, data, half) && !c->dead)
        broker_client_input(&b, c, data + half, size - half);
    broker_reap(&b);
    broker_done(&b);
    return 0;
}
