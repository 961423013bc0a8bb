#include "check/check_cycle.h"

#include <cstring>
#include <new>

#include "base/heap.h"
#include "base/owned.h"
#include "check/fap_report.h"
#include "check/liveness.h"
#include "check/re_clients.h"
#include "check/readiness.h"
#include "check/state_files.h"
#include "clients/client_entry.h"
#include "core/clock.h"
#include "core/reply_buf.h"
#include "core/run_limit.h"
#include "core/work_mode.h"
#include "hooks/online_pass.h"
#include "legacy/client_table_file.h"
#include "log/log.h"
#include "roster/live_view.h"
#include "roster/view_events.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

loop_timeout l_timeout{};

namespace
{
const char kTag[] = "check_client_info";
loop_timeout trigger_timeout{};

// The report of joins and departures to the main AP.  Whether one was attempted, and whether
// the main AP left it unconfirmed.
struct report_result {
    bool attempted = false;
    bool failed = false;
};
report_result step_report_to_fap()
{
    check_re_client_action();
    // send_failed is read only after a send in this cycle, so a value left by an earlier cycle is
    // not taken for this one's outcome.
    if (!need_send)
        return {};
    ubus_send_client_info_to_fap();
    return {true, send_failed != 0};
}

void rebuild_cur_client_list()
{
    client_table_clear(cur_client_list);
    update_myself_client_list();
    client_table_copy(cur_client_list, myself_client_list);
}

// What the main AP last confirmed, from a cycle's report or from one between cycles.  A report
// between cycles tells its changes against this, not against last_client_list, which only the
// cycle advances: a station that joins and leaves between two cycles has its leave told as its
// join was.
client_entry fap_told_list[kClientSlots];

void re_cycle()
{
    if (prev_sysmode != 0) {
        prev_sysmode = 0;
        client_table_clear(last_client_list);
        client_table_clear(fap_told_list);
    }
    if (!check_mesh_dev_versions())
        return;
    if (check_dev_is_heatbeating())
        return;
    log_dbg(kTag, "RE update client info\n");
    rebuild_cur_client_list();
    if (use_dhcp_hook == 1)
        fill_ip_hostname_by_dhcp_hook(cur_client_list);
    save_myself_client_list(cur_client_list);
    report_result report = step_report_to_fap();
    if (report.attempted && report.failed) {
        log_dbg(kTag, "Failed to send client info to FAP, need to resent again\n");
        return;
    }
    if (report.attempted)
        log_dbg(kTag, "!!!sucess to send , update last_client_list!!!\n");
    else
        log_dbg(kTag, "!!!no need to send to FAP, update last_client_list!!!\n");
    client_table_copy(last_client_list, cur_client_list);
    client_table_copy(fap_told_list, cur_client_list);
}

void ap_cycle()
{
    if (prev_sysmode == 0)
        for (client_entry &e : last_client_list)
            if (e.in_use && strcmp(e.wire_type, "wired") == 0)
                memset(&e, 0, sizeof e);
    rebuild_cur_client_list();
    if (use_dhcp_hook == 1) {
        fill_ip_hostname_by_dhcp_hook(cur_client_list);
        get_re_client_list();
        _update_cur_client_list();
    } else {
        get_neigh_table_period();
        get_re_client_list();
        _update_cur_client_list();
        fill_missed_re_client_list();
    }
    check_online_clients();
    prev_sysmode = 1;
    client_table_copy(last_client_list, cur_client_list);
    if (use_dhcp_hook != 1 && client_table_dirty) {
        log_dbg(kTag, "update client table\n");
        save_client_table_to_file();
        client_table_dirty = 0;
    }
}

void run_triggered_check(loop_timeout * /*t*/)
{
    check_client_info();
}

// A range extender's report of what changed since the main AP last confirmed, sent between
// cycles with the client list file it goes with.  The cycle's own state stays as it was (its
// table, what the main AP has been told, the last outcome): the next cycle finds the same
// changes and reports them as it always does, so a report lost here costs nothing but the head
// start.
loop_timeout report_timeout{};
void report_between_cycles(loop_timeout * /*t*/)
{
    try {
        if (prev_sysmode != 0 || !check_mesh_dev_versions() || check_dev_is_heatbeating())
            return;
        // The cycle's tables as they were, for this report only: on pages of their own.
        unique_pages<client_entry> kept = pages_calloc<client_entry>(kClientSlots);
        unique_pages<client_entry> kept_last = pages_calloc<client_entry>(kClientSlots);
        if (!kept || !kept_last)
            throw std::bad_alloc();
        client_table_copy(kept.get(), cur_client_list);
        client_table_copy(kept_last.get(), last_client_list);
        int32_t kept_send_failed = send_failed;
        rebuild_cur_client_list();
        if (use_dhcp_hook == 1)
            fill_ip_hostname_by_dhcp_hook(cur_client_list);
        // The main AP fetches this file once it has taken the report: it must be as new.
        save_myself_client_list(cur_client_list);
        client_table_copy(last_client_list, fap_told_list);
        report_result report = step_report_to_fap();
        log_dbg(kTag, "report between cycles: %s\n",
                !report.attempted ? "nothing to tell"
                : report.failed   ? "not confirmed"
                                  : "sent");
        if (report.attempted && !report.failed)
            client_table_copy(fap_told_list, cur_client_list);
        client_table_copy(cur_client_list, kept.get());
        client_table_copy(last_client_list, kept_last.get());
        send_failed = kept_send_failed;
    } catch (...) {
        log_caught_exception(kTag);
    }
}
} // namespace

void check_client_info()
{
    log_dbg(kTag, "Start check updated client info.\n");
    // Every caller (the timer, trigger_check, access) runs it inside an event-loop callback: a
    // failed cycle ends here with its trace, and the next one runs as usual.
    run_pass pass;
    try {
        int mode = get_sysmode();
        if (mode == 0)
            re_cycle();
        else if (mode == 1)
            ap_cycle();
        roster_cycle_end(mode == 1);
    } catch (...) {
        log_caught_exception(kTag);
    }
    reply_buf_settle();
    // Between cycles the daemon only answers calls: the cycle's working blocks need not stay.
    heap_give_back();
}

void trigger_client_info_check()
{
    log_dbg("trigger_client_info_check", "Trigger to check client info immediately.\n");
    // The timer object has static storage because its callback runs after this function has
    // returned.
    trigger_timeout.cb = run_triggered_check;
    loop_timeout_set(&trigger_timeout, 0);
}

void check_report_soon()
{
    if (report_timeout.pending)
        return;
    report_timeout.cb = report_between_cycles;
    loop_timeout_set(&report_timeout, kLiveCoalesceMs);
}

void _client_update_timeout(loop_timeout * /*t*/)
{
    log_dbg("_client_update_timeout", "timeout start(%ld)\n",
            static_cast<long>(clock_wall_seconds()));
    check_client_info();
    // Armed only after the cycle, so a cycle that takes 4 seconds puts the starts 19 seconds
    // apart. check_client_info catches what a step throws, so a failed cycle does not stop the
    // timer.
    loop_timeout_set(&l_timeout, kCheckPeriodMs);
    log_dbg("_client_update_timeout", "timeout end(%ld)\n",
            static_cast<long>(clock_wall_seconds()));
}
