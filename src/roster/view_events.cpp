#include "roster/view_events.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/owned.h"
#include "blob/blobmsg.h"
#include "core/bus_link.h"
#include "core/clock.h"
#include "core/lan_info.h"
#include "core/reply_buf.h"
#include "legacy/neigh_table.h"
#include "log/log.h"
#include "roster/client_blob.h"
#include "roster/live_view.h"
#include "roster/presence.h"

int32_t roster_events_sent = 0;

namespace
{
const char kTag[] = "roster_cycle_end";

template <size_t N> bool same(const char (&a)[N], const char (&b)[N])
{
    // Bytes after the terminator do not count, and the bound N covers an array filled without one.
    return strncmp(a, b, N) == 0;
}

bool moved(const roster_client &a, const roster_client &b)
{
    return !same(a.node, b.node) || !same(a.port, b.port) || !same(a.band, b.band);
}

bool readdressed(const roster_client &a, const roster_client &b)
{
    // The IPv6 array is compared whole, slots past ipv6_count included, so stale bytes there or a
    // mere change of order would read as an update.
    return !same(a.ipv4, b.ipv4) || a.ipv6_count != b.ipv6_count ||
           memcmp(a.ipv6, b.ipv6, sizeof a.ipv6) != 0 || !same(a.hostname, b.hostname);
}

// What listeners were last told, where that differs from roster_clients: a client whose event
// could not go out because the broker was away keeps its last told record here, so the first
// cycle on a connection again tells it once.  Null when listeners know roster_clients.  Whole
// views live on pages of their own, as the view being built does: a block this large that the C
// library mapped and later freed would make it keep every later large block in the heap.
unique_pages<roster_view> g_told;
// The clients whose event did not go out in this cycle's diff, in the diff's (MAC) order.
uint8_t g_untold[2 * kClientSlots][6];
size_t g_untold_count = 0;

void keep_untold(const roster_client &client)
{
    if (g_untold_count < sizeof g_untold / sizeof g_untold[0])
        memcpy(g_untold[g_untold_count++], client.mac_bytes, 6);
}

void send_event(roster_change change, const roster_client &client, void * /*ctx*/)
{
    if (!roster_send_event(change, client))
        keep_untold(client);
}

// Pages, so that a LAN without IPv6 neighbours never has the table resident.
unique_pages<neigh_ipv6_entry> g_ipv6;
size_t g_ipv6_count = 0;
bool g_ipv6_fresh = false; // g_ipv6 holds this cycle's dump
mac_index g_answering;
bool g_answering_known = false;

// How long the LAN bridge keeps a silent MAC, in the clock ticks a neighbour entry counts its
// confirmation in (both USER_HZ); the kernel's default when it cannot be read, no bound when
// the bridge never forgets.
uint32_t bridge_ageing_ticks()
{
    constexpr uint32_t kDefaultTicks = 30000;
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/bridge/ageing_time",
             lanName[0] ? lanName : "br-lan");
    unique_file f(fopen(path, "re"));
    unsigned long ticks = 0;
    if (!f || fscanf(f.get(), "%lu", &ticks) != 1)
        return kDefaultTicks;
    return ticks == 0 || ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
}

bool ipv6_room()
{
    if (!g_ipv6)
        g_ipv6 = pages_calloc<neigh_ipv6_entry>(kClientSlots);
    return g_ipv6 != nullptr;
}
} // namespace

bool roster_send_event(roster_change change, const roster_client &client)
{
    if (!ubus_ctx) {
        // The broker is away: as if the event object were missing, and told again later.
        log_err("Failed to send %s event: %s\n", kClientEventName,
                bus_strerror(BUS_STATUS_CONNECTION_FAILED));
        return false;
    }
    reply_buf_hold hold(kTag);
    blob_buf *buf = hold.buf();
    if (!buf)
        return true;
    blob_buf_init(buf, 0);
    if (blobmsg_add_string(buf, "action", roster_change_name(change)) != 0 ||
        !roster_client_table(buf, "client", client)) {
        log_err("Failed to build %s event\n", kClientEventName);
        return true;
    }
    int ret = bus_send_event(ubus_ctx, kClientEventName, blob_head(buf));
    if (ret != BUS_STATUS_OK)
        log_err("Failed to send %s event: %s\n", kClientEventName, bus_strerror(ret));
    else
        ++roster_events_sent;
    // Lost with the connection, so never delivered.  (A broker that timed out may still deliver
    // what it holds once it reads again: that event is not sent twice.)
    return ret != BUS_STATUS_CONNECTION_FAILED;
}

void roster_live_untold(const uint8_t mac[6], const roster_client *before)
{
    unique_pages<roster_view> was = pages_calloc<roster_view>(1);
    unique_pages<roster_view> kept = pages_calloc<roster_view>(1);
    // Out of memory: the change is lost, as any event the broker refuses.
    if (!was || !kept)
        return;
    if (before)
        was->clients[was->count++] = *before;
    const uint8_t untold[1][6] = {{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}};
    roster_keep_told(*was, g_told ? *g_told : roster_clients, untold, 1, *kept);
    g_told = std::move(kept);
}

void roster_neigh_dump_seen(const uint8_t *buf, size_t len)
{
    if (!ipv6_room())
        return;
    g_ipv6_count = collect_neigh_ipv6(buf, len, g_ipv6.get(), kClientSlots);
    g_ipv6_fresh = true;
    // A stale entry, or one being probed (by the kernel or by our liveness pass) that has had
    // no answer yet, only remembers the client: behind another node's uplink the bridges keep
    // a departed MAC for as long, and it would be told as a roam there before its leave.  So
    // does a reachable one confirmed longer ago than our bridge keeps a silent MAC: the answer
    // that confirmed it came through our bridge, so it dates from before the client fell
    // silent (a client can vanish well within the kernel's 15-45 s of reachability).
    index_neigh_lladdrs(buf, len, &g_answering, NEIGH_NUD_REACHABLE, bridge_ageing_ticks());
    g_answering_known = true;
}

roster_change roster_classify(const roster_client *before, const roster_client *after)
{
    // A missing record and an offline one count the same, so vanishing and going offline both end
    // as leave.
    bool was = before && before->online;
    bool is = after && after->online;
    if (!was && is)
        return roster_change::join;
    if (was && !is)
        return roster_change::leave;
    if (!was)
        return roster_change::none;
    // Tested before the addresses: a client that changes port and IPv4 address in one cycle gives
    // a single roam, with no update beside it.
    if (moved(*before, *after))
        return roster_change::roam;
    if (readdressed(*before, *after))
        return roster_change::update;
    return roster_change::none;
}

const char *roster_change_name(roster_change change)
{
    switch (change) {
    case roster_change::join:
        return "join";
    case roster_change::leave:
        return "leave";
    case roster_change::roam:
        return "roam";
    case roster_change::update:
        return "update";
    case roster_change::none:
        break;
    }
    return "";
}

void roster_keep_told(const roster_view &told, const roster_view &next, const uint8_t (*untold)[6],
                      size_t untold_count, roster_view &out)
{
    auto is_untold = [&](const uint8_t *mac) {
        for (size_t k = 0; k < untold_count; k++)
            if (memcmp(untold[k], mac, 6) == 0)
                return true;
        return false;
    };
    out.count = 0;
    int i = 0, j = 0;
    while (i < told.count || j < next.count) {
        const roster_client *b = i < told.count ? &told.clients[i] : nullptr;
        const roster_client *a = j < next.count ? &next.clients[j] : nullptr;
        int order = !b ? 1 : !a ? -1 : memcmp(b->mac_bytes, a->mac_bytes, 6);
        const roster_client *old = order <= 0 ? b : nullptr;
        const roster_client *now = order >= 0 ? a : nullptr;
        i += order <= 0;
        j += order >= 0;
        const roster_client *keep = is_untold((old ? old : now)->mac_bytes) ? old : now;
        if (keep && out.count < kClientSlots)
            out.clients[out.count++] = *keep;
    }
}

size_t roster_diff(const roster_view &before, const roster_view &after, roster_change_fn fn,
                   void *ctx)
{
    size_t calls = 0;
    int i = 0, j = 0;
    while (i < before.count || j < after.count) {
        const roster_client *b = i < before.count ? &before.clients[i] : nullptr;
        const roster_client *a = j < after.count ? &after.clients[j] : nullptr;
        int order = !b ? 1 : !a ? -1 : memcmp(b->mac_bytes, a->mac_bytes, 6);
        roster_change change;
        roster_client gone;
        const roster_client *told = a;
        if (order < 0) {
            change = roster_classify(b, nullptr);
            gone = *b;
            gone.online = 0;
            gone.online_since = 0;
            gone.online_since_mono = 0;
            told = &gone;
            ++i;
        } else if (order > 0) {
            change = roster_classify(nullptr, a);
            ++j;
        } else {
            change = roster_classify(b, a);
            ++i;
            ++j;
        }
        if (change != roster_change::none) {
            ++calls;
            if (fn)
                fn(change, *told, ctx);
        }
    }
    return calls;
}

void roster_cycle_end(bool main_ap)
{
    // Two views are alive at once only here (the last one and the one being built): the new one
    // is kept off the stack, on pages of its own that go back when the cycle ends.
    unique_pages<roster_view> next = pages_calloc<roster_view>(1);
    if (!next)
        throw std::bad_alloc();
    if (!g_ipv6_fresh) {
        neigh_dump_buffer dump;
        if (ipv6_room() && dump.allocate() && dump.dump() >= 0) {
            roster_neigh_dump_seen(dump.data(), dump.used());
        } else {
            g_ipv6_count = 0;
            g_answering_known = false;
            log_dbg(kTag, "no neighbour dump, no IPv6 addresses this cycle\n");
        }
    }
    g_ipv6_fresh = false;
    size_t ipv6_count = g_ipv6_count;
    roster_view_inputs in{};
    in.table = cur_client_list;
    in.table_tells_online = main_ap;
    in.ipv6 = g_ipv6.get();
    in.ipv6_count = ipv6_count;
    in.previous = &roster_clients;
    in.history = &roster_history;
    // Noticed at the cycle, the step of the date re-anchors what this run recorded before the
    // view is built from it: a client that joined before NTP synced does not keep that date.
    int64_t step = clock_anchor_check();
    if (step != 0) {
        log_note("Wall clock stepped by %lld s, times of this run re-anchored\n",
                 static_cast<long long>(step));
        if (history_reanchor(roster_history))
            history_dirty = 1;
    }
    in.now_mono = clock_monotonic_seconds();
    in.now = clock_wall_of_monotonic(in.now_mono);
    in.answering = g_answering_known ? &g_answering : nullptr;
    // What events told since the last cycle goes out first, so the cycle's own changes are
    // told against the view as it now stands.
    live_flush_now();
    in.held_offline = live_held_offline;
    roster_view_build(in, *next);
    live_cycle_reconcile(*next, in.answering);
    if (main_ap)
        live_hold_mesh_departures(*next);
    const roster_view &told = g_told ? *g_told : roster_clients;
    g_untold_count = 0;
    size_t changed = roster_diff(told, *next, send_event, nullptr);
    log_dbg(kTag, "%d clients, %zu changed\n", next->count, changed);
    if (g_untold_count == 0) {
        g_told.reset();
    } else {
        unique_pages<roster_view> kept = pages_calloc<roster_view>(1);
        if (kept)
            roster_keep_told(told, *next, g_untold, g_untold_count, *kept);
        // Out of memory: the untold events are lost, as any event the broker refuses.
        g_told = std::move(kept);
    }
    roster_view_copy(roster_clients, *next);
    history_save_due();
}

void roster_start()
{
    roster_clients.count = 0;
    presence_settings_load();
    live_reset();
    history_start();
}

void roster_stop()
{
    live_reset();
    history_save_now();
    g_told.reset();
    g_ipv6.reset();
    g_ipv6_count = 0;
    g_ipv6_fresh = false;
    g_answering.clear();
    g_answering_known = false;
}
