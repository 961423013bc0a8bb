#include "api/reply.h"

#include "blob/blobmsg.h"
#include "core/startup.h"

void reply_start()
{
    blob_buf_init(&reply_buf, 0);
}

int reply_add_string(blob_buf *buf, const char *name, const char *text)
{
    return blobmsg_add_string(buf, name, text ? text : "");
}
int reply_add_string(const char *name, const char *text)
{
    return reply_add_string(&reply_buf, name, text);
}

int reply_add_u32(blob_buf *buf, const char *name, uint32_t value)
{
    return blobmsg_add_u32(buf, name, value);
}
int reply_add_u32(const char *name, uint32_t value)
{
    return reply_add_u32(&reply_buf, name, value);
}

int reply_add_u8(const char *name, uint8_t value)
{
    return blobmsg_add_u8(&reply_buf, name, value);
}

size_t reply_open_table()
{
    return blobmsg_open_table(&reply_buf, "");
}
void reply_close_table(size_t cookie)
{
    blobmsg_close_table(&reply_buf, cookie);
}

int reply_send(bus_context *ctx, bus_request_data *req)
{
    return bus_send_reply(ctx, req, blob_head(&reply_buf));
}
