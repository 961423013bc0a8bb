#include "core/reply_buf.h"

#include "log/log.h"

blob_buf reply_buf{};

namespace
{
bool in_use = false;
// A buffer grown past this by one large reply is given back once the reply has been sent, so
// a list of 512 clients does not stay resident between calls.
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
    blob_buf_settle(&reply_buf, kReplyKeep);
}

bool reply_buf_in_use()
{
    return in_use;
}

void reply_buf_release()
{
    blob_buf_free(&reply_buf);
}
