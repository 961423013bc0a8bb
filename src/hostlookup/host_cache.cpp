#include "hostlookup/host_cache.h"

#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/clock.h"
#include "hostlookup/name_query.h"
#include "log/log.h"

static_assert(kMacHostNameMax >= static_cast<int32_t>(kHostNameMax),
              "a name found by a query fits the cache whole");

mac_host_entry *mac_host_head = nullptr;
int32_t mac_host_table_num = 0;

namespace
{
int64_t age_of(const mac_host_entry *e, int64_t now)
{
    // Signed 64-bit arithmetic: after the clock steps back from 1000 to 990 the age is -10, which
    // counts as fresh, not as a huge unsigned age.
    return now - static_cast<int64_t>(e->stored_time);
}

// The entry an over-full cache gives up: the last one, in list order, stored before the current
// second; the first one when every entry was stored in it.
void drop_one(int64_t now)
{
    mac_host_entry *victim = mac_host_head, *victim_prev = nullptr, *prev = nullptr;
    for (mac_host_entry *e = mac_host_head; e; prev = e, e = e->next) {
        // Stored seconds 5, 7, 9, 9 with now at 9 give up the 7. The entry just stored carries the
        // current second, so it does not qualify here.
        if (static_cast<int64_t>(e->stored_time) < now) {
            victim = e;
            victim_prev = prev;
        }
    }
    removeMACHost(victim_prev, victim);
}
} // namespace

void addMACHost(const char *name, int32_t len, const uint8_t mac[6], host_protocol *protocol)
{
    if (!name || !mac || len <= 0)
        return;
    // Never read past the name's own end, whatever length the caller passed.
    // One byte past the bound tells whether the cut falls inside a character.
    size_t seen =
        strnlen(name, static_cast<size_t>(len <= kMacHostNameMax ? len : kMacHostNameMax + 1));
    size_t n = text_cut_length(name, seen, static_cast<size_t>(kMacHostNameMax));
    if (n == 0)
        return;
    int64_t now = clock_monotonic_seconds();

    unique_text text(strndup(name, n));
    if (!text)
        return;

    mac_host_entry *e = mac_host_head, *tail = nullptr;
    while (e && memcmp(e->mac, mac, sizeof e->mac) != 0) {
        tail = e;
        e = e->next;
    }
    if (!e) {
        e = static_cast<mac_host_entry *>(calloc(1, sizeof *e));
        if (!e)
            return;
        if (tail)
            tail->next = e;
        else
            mac_host_head = e;
        ++mac_host_table_num;
    }
    free(e->name);
    e->name = text.release();
    e->name_len = static_cast<int32_t>(n);
    memcpy(e->mac, mac, sizeof e->mac);
    e->stored_time = static_cast<uint32_t>(now);
    if (protocol)
        e->protocol = protocol;

    if (mac_host_table_num > kMacHostTableMax)
        drop_one(now);
}

mac_host_entry *findMACHost(const uint8_t mac[6], int *fresh)
{
    int64_t now = clock_monotonic_seconds();
    if (fresh)
        *fresh = 0;
    if (!mac)
        return nullptr;
    mac_host_entry *prev = nullptr, *e = mac_host_head;
    while (e) {
        int64_t age = age_of(e, now);
        if (memcmp(e->mac, mac, sizeof e->mac) == 0) {
            if (fresh && age <= kMacHostFreshSeconds)
                *fresh = 1;
            return e;
        }
        mac_host_entry *next = e->next;
        if (age > kMacHostExpirySeconds)
            removeMACHost(prev, e);
        else
            prev = e;
        e = next;
    }
    return nullptr;
}

void removeMACHost(mac_host_entry *prev, mac_host_entry *entry)
{
    if (!entry)
        return;
    if (prev && prev->next == entry) {
        prev->next = entry->next;
    } else {
        mac_host_entry **link = &mac_host_head;
        while (*link && *link != entry)
            link = &(*link)->next;
        if (!*link)
            return;
        *link = entry->next;
    }
    free(entry->name);
    free(entry);
    --mac_host_table_num;
}

// Changes nothing: expired entries are printed too, with their stored second rather than an age.
void printMACHostList()
{
    const char *tag = "printMACHostList";
    log_dbg(tag, "==============================================\n");
    log_dbg(tag, "size of mac_host_list is %d\n", mac_host_table_num);
    log_dbg(tag, "MAC\tlast_acess_time\thostname\n");
    for (const mac_host_entry *e = mac_host_head; e; e = e->next)
        log_dbg(tag, "%02x-%02x-%02x-%02x-%02x-%02x\t%u\t'%s'\n", e->mac[0], e->mac[1], e->mac[2],
                e->mac[3], e->mac[4], e->mac[5], e->stored_time, e->name);
    log_dbg(tag, "==============================================\n");
}
