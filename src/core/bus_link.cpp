/*
 * Defines the shared connection pointer, which is null before anything assigns it.
 */
#include "core/bus_link.h"

bus_context *ubus_ctx = nullptr;
