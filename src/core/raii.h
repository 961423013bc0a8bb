// Owning wrappers for the descriptors, streams and heap buffers the daemon handles.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

// A descriptor closed on scope exit.
class unique_fd
{
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// Heap memory from malloc/calloc/realloc/strdup, released with free.
template <class T> using unique_malloc = std::unique_ptr<T, free_deleter>;
using unique_text = unique_malloc<char>;

struct file_closer {
    void operator()(FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct pipe_closer {
    void operator()(FILE *f) const
    {
        if (f)
            ::pclose(f);
    }
};
// A command's output stream from popen, closed (and the command waited for) with pclose.
using unique_pipe = std::unique_ptr<FILE, pipe_closer>;
