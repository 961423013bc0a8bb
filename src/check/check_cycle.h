// The client-information check cycle and the timer that runs it.
#pragma once

#include "loop/loop.h"

// The periodic timer of the check cycle; its callback is _client_update_timeout.
extern loop_timeout l_timeout;

// Milliseconds from the end of one check cycle to the start of the next.
inline constexpr int kCheckPeriodMs = 15000;

// One check cycle, run to completion: the range extender's or the main AP's order of steps,
// by the work mode read at its start.  Lets no exception out: a failed cycle leaves one ERR line.
void check_client_info();
// Arranges for one check cycle as soon as the current callback (a method call) has returned.
void trigger_client_info_check();
// On a range extender: arranges for its report to the main AP kLiveCoalesceMs from now (with
// what follows an association closely in the same one), outside the cycle and leaving the
// cycle's state as it was.
void check_report_soon();
// The timer callback: one check cycle, then re-arm for kCheckPeriodMs.
void _client_update_timeout(loop_timeout *t);
