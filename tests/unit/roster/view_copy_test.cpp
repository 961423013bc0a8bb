// The view is handed on as its count of records: a view that shrinks leaves records of former
// clients past its count, which nothing may take for clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/clock.h"
#include "roster/client_view.h"
#include "roster/view_events.h"
#include "table_entry.h"

namespace
{
roster_client client_of(int n)
{
    roster_client c{};
    c.mac_bytes[0] = 0x02;
    c.mac_bytes[5] = static_cast<uint8_t>(n);
    snprintf(c.mac, sizeof c.mac, "02-00-00-00-00-%02X", n);
    c.online = 1;
    return c;
}

TEST(RosterViewCopy, AShrinkingViewKeepsOnlyItsCountOfClients)
{
    auto to = std::make_unique<roster_view>();
    auto from = std::make_unique<roster_view>();
    to->count = 0;
    for (int n = 1; n <= 6; ++n)
        to->clients[to->count++] = client_of(n);
    from->count = 0;
    for (int n : {2, 5})
        from->clients[from->count++] = client_of(n);

    roster_view_copy(*to, *from);
    ASSERT_EQ(to->count, 2);
    EXPECT_EQ(memcmp(to->clients, from->clients, 2 * sizeof *to->clients), 0);
    for (int n = 1; n <= 6; ++n) {
        roster_client want = client_of(n);
        bool kept = n == 2 || n == 5;
        EXPECT_EQ(roster_view_find(*to, want.mac_bytes) != nullptr, kept) << "client " << n;
    }
    from->count = 0;
    roster_view_copy(*to, *from);
    EXPECT_EQ(to->count, 0);
    EXPECT_EQ(roster_view_find(*to, client_of(2).mac_bytes), nullptr);
}

// Clients leave the tables and others come: after each cycle the view holds exactly the
// tables' clients, and none of those that left comes back from the slots past the count.
TEST(RosterViewCopy, ClientsThatLeftTheTablesNeverComeBackFromPastTheCount)
{
    temp_root root;
    memset(cur_client_list, 0, sizeof cur_client_list);
    clock_steer(1767225600LL * 1000000, 40LL * 1000000);
    roster_start();
    auto mac_of = [](int n) {
        static char text[18];
        snprintf(text, sizeof text, "02-00-00-00-00-%02X", n);
        return text;
    };
    auto cycle = [] {
        clock_advance(15LL * 1000000);
        roster_neigh_dump_seen(nullptr, 0);
        roster_cycle_end(true);
    };
    auto in_view = [](int n) { return roster_view_find(roster_clients, client_of(n).mac_bytes); };
    for (int n = 1; n <= 8; ++n)
        cur_client_list[n - 1] = entry(mac_of(n), "wired", "wired", 0, "NODE-MAIN");
    cycle();
    ASSERT_EQ(roster_clients.count, 8);

    for (int slot : {1, 3, 5, 6, 7})
        memset(&cur_client_list[slot], 0, sizeof cur_client_list[slot]);
    cycle();
    ASSERT_EQ(roster_clients.count, 3);
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(in_view(n) != nullptr, n == 1 || n == 3 || n == 5) << "client " << n;

    cur_client_list[1] = entry(mac_of(9), "wired", "wired", 0, "NODE-MAIN");
    cycle();
    ASSERT_EQ(roster_clients.count, 4);
    for (int n = 1; n <= 9; ++n)
        EXPECT_EQ(in_view(n) != nullptr, n == 1 || n == 3 || n == 5 || n == 9) << "client " << n;
    for (int i = 0; i < roster_clients.count; ++i)
        EXPECT_TRUE(roster_clients.clients[i].online) << roster_clients.clients[i].mac;

    roster_stop();
    clock_release();
    memset(cur_client_list, 0, sizeof cur_client_list);
}
} // namespace
