// An owned descriptor, closed when its owner goes away (shared by the client and the broker).
#pragma once

#include <unistd.h>

// Ownership moves but is never copied, so two owners do not close the same descriptor. A negative
// value means nothing is held.
class bus_unique_fd
{
  public:
    bus_unique_fd() = default;
    explicit bus_unique_fd(int fd) : fd_(fd) {}
    bus_unique_fd(const bus_unique_fd &) = delete;
    bus_unique_fd &operator=(const bus_unique_fd &) = delete;
    bus_unique_fd(bus_unique_fd &&o) noexcept : fd_(o.release()) {}
    bus_unique_fd &operator=(bus_unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~bus_unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who must now close it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the old descriptor before storing fd, so fd must not be the one already held.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
