/*
 * Builds replies in the buffer behind a reply_buf_hold and sends them. A caller starts the reply,
 * adds fields or tables, closes each table it opened and then sends, all under one hold.
 */
#include "api/reply.h"

#include "blob/blobmsg.h"

void reply_start(const reply_buf_hold &r)
{
    if (r.held())
        blob_buf_init(r.buf(), 0);
}

int reply_add_string(blob_buf *buf, const char *name, const char *text)
{
    // Null text goes out as an empty string, so the field is still present in the reply.
    return blobmsg_add_string(buf, name, text ? text : "");
}
int reply_add_string(const reply_buf_hold &r, const char *name, const char *text)
{
    return reply_add_string(r.buf(), name, text);
}

int reply_add_u32(blob_buf *buf, const char *name, uint32_t value)
{
    return blobmsg_add_u32(buf, name, value);
}
int reply_add_u32(const reply_buf_hold &r, const char *name, uint32_t value)
{
    return reply_add_u32(r.buf(), name, value);
}

int reply_add_u8(const reply_buf_hold &r, const char *name, uint8_t value)
{
    return blobmsg_add_u8(r.buf(), name, value);
}

size_t reply_open_table(const reply_buf_hold &r)
{
    // The returned cookie marks where the table began and has to be given to reply_close_table
    // before the reply is sent.
    return blobmsg_open_table(r.buf(), "");
}
void reply_close_table(const reply_buf_hold &r, size_t cookie)
{
    if (r.held())
        blobmsg_close_table(r.buf(), cookie);
}

int reply_send(const reply_buf_hold &r, bus_context *ctx, bus_request_data *req)
{
    // Checked before blob_head, which needs a real buffer.
    if (!r.held())
        return BUS_STATUS_UNKNOWN_ERROR;
    return bus_send_reply(ctx, req, blob_head(r.buf()));
}
