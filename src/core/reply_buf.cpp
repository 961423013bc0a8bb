/*
 * One flag guards the shared buffer: the hold that finds it clear sets it and later clears it, so
 * a refused hold's destructor changes nothing.
 */
#include "core/reply_buf.h"

#include "log/log.h"

blob_buf reply_buf{};

namespace
{
bool in_use = false;
} // namespace

reply_buf_hold::reply_buf_hold(const char *who)
{
    if (in_use) {
        log_err("%s: reply buffer already in use, message not built\n", who ? who : "reply");
        return;
    }
    in_use = true;
    held_ = true;
}

reply_buf_hold::~reply_buf_hold()
{
    if (held_)
        in_use = false;
}

bool reply_buf_in_use()
{
    return in_use;
}

void reply_buf_release()
{
    blob_buf_free(&reply_buf);
}
