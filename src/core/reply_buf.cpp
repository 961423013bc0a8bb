#include "core/reply_buf.h"

#include "log/log.h"

blob_buf reply_buf{};

namespace
{
bool in_use = false;
// A buffer grown past this by a large reply is given back at the end of the next check cycle,
// so a list of 512 clients does not stay resident on a quiet router; calls in between (a page
// polling the roster) reuse it instead of faulting in fresh pages for every reply.
constexpr size_t kReplyKeep = 16 * 1024;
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
    if (!held_)
        return;
    in_use = false;
}

bool reply_buf_in_use()
{
    return in_use;
}

void reply_buf_settle()
{
    if (!in_use)
        blob_buf_settle(&reply_buf, kReplyKeep);
}

void reply_buf_release()
{
    blob_buf_free(&reply_buf);
}
