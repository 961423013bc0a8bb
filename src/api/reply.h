// Helpers that build a method's reply in reply_buf (or in a given buffer) and send it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blob/blob.h"
#include "bus/bus.h"

// Empties reply_buf and starts a new top-level table in it.
void reply_start();
// Named fields; integers go out in network byte order, as the blob format stores them.
int reply_add_string(const char *name, const char *text);
int reply_add_string(blob_buf *buf, const char *name, const char *text);
int reply_add_u32(const char *name, uint32_t value);
int reply_add_u32(blob_buf *buf, const char *name, uint32_t value);
int reply_add_u8(const char *name, uint8_t value);
// An unnamed nested table: one element of a client or neighbour list.  0 on failure.
size_t reply_open_table();
void reply_close_table(size_t cookie);
// Sends reply_buf as the reply to req.  A bus status.
int reply_send(bus_context *ctx, bus_request_data *req);
