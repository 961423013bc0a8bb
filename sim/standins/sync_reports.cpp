#include "sync_reports.h"

#include <arpa/inet.h>
#include <cstdio>
#include <deque>
#include <vector>

#include "base/text_copy.h"
#include "bus/bus.h"
#include "loop/loop.h"
#include "meshlink.h"
#include "re_list.h"
#include "standin.h"

namespace
{
// The main AP's daemon merges a report in its next cycle; asked for one now, it tells the
// extender's change within a second instead of up to a whole period later.  The call does not
// wait: the daemon may be in a cycle that is gathering the extenders' lists, and an extender
// may be waiting on this stand-in to take its report meanwhile.
constexpr int kCycleAsks = 4;
bus_request g_cycle_asks[kCycleAsks];
bool g_cycle_ask_busy[kCycleAsks];

void cycle_asked(bus_request *req, int status)
{
    g_cycle_ask_busy[req - g_cycle_asks] = false;
    printf("report: asked lanroster for a cycle: %s\n", bus_strerror(status));
    fflush(stdout);
}

void ask_for_cycle()
{
    int slot = 0;
    while (slot < kCycleAsks && g_cycle_ask_busy[slot])
        slot++;
    if (slot == kCycleAsks) {
        // as many asks as there are slots wait for the daemon: one of them brings the cycle
        printf("report: asked lanroster for a cycle: still waiting for earlier asks\n");
        fflush(stdout);
        return;
    }
    uint32_t id = 0;
    int rc = standin_bus ? bus_lookup_id(standin_bus, "lanroster", &id) : BUS_STATUS_NOT_FOUND;
    if (rc == BUS_STATUS_OK) {
        bus_request *req = &g_cycle_asks[slot];
        *req = bus_request{};
        req->complete_cb = cycle_asked;
        rc = bus_invoke_async(standin_bus, id, "trigger_check", nullptr, req, 2000);
        if (rc == BUS_STATUS_OK) {
            g_cycle_ask_busy[slot] = true;
            return;
        }
    }
    printf("report: asked lanroster for a cycle: %s\n", bus_strerror(rc));
    fflush(stdout);
}

// The reports taken from the link, to be put into the main AP's list of the extenders' clients
// (re_list.h) before the daemon is asked for a cycle: the daemon reads that list in every
// cycle, but its own gathering runs only in the first three of the cycles in a row that find
// one due and then in every third, so reports close together (a roam is two) would otherwise
// wait there for one of the next periodic cycles.  Applied in the order they were taken.
struct taken_report {
    std::string line;
    char from_ip[INET_ADDRSTRLEN];
    char from_id[sizeof(mesh_node::device_id)];
};
// Far more than the extenders of a mesh send while one gathering holds the list.
constexpr size_t kMaxTaken = 64;
std::deque<taken_report> g_taken;
loop_timeout g_apply_retry{};
// How long a report waits for the gathering that holds the list.
constexpr int kApplyRetryMs = 20;

void apply_taken(loop_timeout * /*t*/)
{
    try {
        while (!g_taken.empty()) {
            const taken_report &r = g_taken.front();
            std::string log;
            if (re_list_apply_report(r.line, r.from_id, &log) == apply_result::busy) {
                loop_timeout_set(&g_apply_retry, kApplyRetryMs);
                return;
            }
            printf("report: %s's changes in re_client_list: %s\n", r.from_ip, log.c_str());
            g_taken.pop_front();
        }
        fflush(stdout);
        ask_for_cycle();
    } catch (...) {
        // the marker still asks the daemon for its own gathering
        g_taken.clear();
    }
}

} // namespace

void sync_take_report(const std::string &line, const char *peer_ip)
{
    std::vector<mesh_node> nodes = mesh_nodes_read();
    const mesh_node *from = mesh_node_by_ip(nodes, peer_ip);
    if (!from)
        return; // answered as taken only for a range extender of the node file
    if (g_taken.size() >= kMaxTaken) {
        printf("report: %s's report not put into re_client_list: too many waiting\n",
               g_taken.front().from_ip);
        g_taken.pop_front();
    }
    taken_report r{line, {}, {}};
    copy_text_bounded(r.from_ip, peer_ip);
    copy_text_bounded(r.from_id, from->device_id);
    g_taken.push_back(std::move(r));
    if (!g_apply_retry.pending)
        apply_taken(&g_apply_retry);
}

void sync_reports_start()
{
    g_apply_retry.cb = apply_taken;
}
