// The daemon's long-lived bus connection, shared by every module that calls, answers or sends.
#pragma once

#include "bus/bus.h"

// Null until start-up has connected, and again after shut-down.
extern bus_context *ubus_ctx;
