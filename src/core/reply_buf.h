// The one buffer in which every method reply and every event of the daemon is built.
#pragma once

#include "blob/blob.h"

extern blob_buf reply_buf;

// Holds reply_buf while one message is built in it.  A second hold taken while the first is
// still building (an event sent from inside a handler that is building its reply) is refused
// with an ERR line and leaves the buffer alone, so neither message is corrupted.
class reply_buf_hold
{
  public:
    // who names the operation in the refusal line.
    explicit reply_buf_hold(const char *who);
    ~reply_buf_hold();
    reply_buf_hold(const reply_buf_hold &) = delete;
    reply_buf_hold &operator=(const reply_buf_hold &) = delete;

    bool held() const { return held_; }
    // reply_buf while held, else null (adding to null fails without writing).
    blob_buf *buf() const { return held_ ? &reply_buf : nullptr; }

  private:
    bool held_ = false;
};

// True while some reply_buf_hold holds the buffer.
bool reply_buf_in_use();
// Gives back the memory a large reply grew the buffer to, unless a message is being built.
void reply_buf_settle();
// Releases the buffer's memory at shut-down.
void reply_buf_release();
