// Owning types for heap blocks, page blocks, streams and command pipes: the one set every
// program uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <type_traits>

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// Heap memory from malloc/calloc/realloc/strdup, released with free.
template <class T> using unique_malloc = std::unique_ptr<T, free_deleter>;
using unique_text = unique_malloc<char>;

struct pages_deleter {
    size_t bytes = 0;
    void operator()(void *p) const
    {
        if (p)
            munmap(p, bytes);
    }
};
// Zeroed pages straight from the kernel, for a working copy as large as a table that a pass
// needs only while it runs: given back whole when released, whatever the C library's allocator
// would keep, so the copy is not resident between passes.  Only the pages written are ever
// resident.
template <class T> using unique_pages = std::unique_ptr<T, pages_deleter>;
// count records of T with every byte zero, or null (errno set) when there is no room.
template <class T> unique_pages<T> pages_calloc(size_t count)
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "plain records only: the pages are used as they come, zero");
    if (count == 0 || count > SIZE_MAX / sizeof(T))
        return unique_pages<T>(nullptr, pages_deleter{});
    size_t bytes = sizeof(T) * count;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return unique_pages<T>(nullptr, pages_deleter{});
    return unique_pages<T>(static_cast<T *>(p), pages_deleter{bytes});
}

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
