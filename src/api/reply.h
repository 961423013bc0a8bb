// Helpers that build a method's reply in reply_buf (under a hold) or in a given buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blob/blob.h"
#include "bus/bus.h"
#include "core/reply_buf.h"

// Empties reply_buf and starts a new top-level table in it; nothing when r does not hold it.
void reply_start(const reply_buf_hold &r);
// Named fields; integers go out in network byte order, as the blob format stores them.  A hold
// that was refused writes nothing and fails.
int reply_add_string(const reply_buf_hold &r, const char *name, const char *text);
int reply_add_string(blob_buf *buf, const char *name, const char *text);
int reply_add_u32(const reply_buf_hold &r, const char *name, uint32_t value);
int reply_add_u32(blob_buf *buf, const char *name, uint32_t value);
int reply_add_u8(const reply_buf_hold &r, const char *name, uint8_t value);
// An unnamed nested table: one element of a client or neighbour list.  0 on failure.
size_t reply_open_table(const reply_buf_hold &r);
void reply_close_table(const reply_buf_hold &r, size_t cookie);
// Sends reply_buf as the reply to req.  A bus status; BUS_STATUS_UNKNOWN_ERROR without the hold.
int reply_send(const reply_buf_hold &r, bus_context *ctx, bus_request_data *req);
