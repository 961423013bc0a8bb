// Owning types for heap blocks, page blocks, streams and command pipes: the one set every
// program uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <sys/mman.h>
#include <type_traits>

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// Heap memory from malloc/calloc/realloc/strdup, released with free.
template <class T> using unique_malloc = std::unique_ptr<T, free_deleter>;
using unique_text = unique_malloc<char>;

// Zeroed pages of their own from the kernel, or null (errno set); and back.
inline void *pages_map(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
inline void pages_unmap(void *p, size_t bytes)
{
    if (p)
        munmap(p, bytes);
}

struct pages_deleter {
    size_t bytes = 0;
    void operator()(void *p) const { pages_unmap(p, bytes); }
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
    void *p = pages_map(bytes);
    if (!p)
        return unique_pages<T>(nullptr, pages_deleter{});
    return unique_pages<T>(static_cast<T *>(p), pages_deleter{bytes});
}

// Blocks this large and larger are pages of their own: below the C libraries' own thresholds
// for mapping a block by itself, so a large buffer never lands in the heap and is sure to go
// back to the kernel when released.  (Once glibc has given one of its own mapped blocks back, it
// raises its threshold and keeps later large blocks in the heap, where a freed one stays
// resident.)
constexpr size_t kPagesFrom = 64 * 1024;

// The standard allocator for a growable buffer that may grow large for one message or one file
// and must not keep that memory after it: small blocks from the heap, large ones from pages.
template <class T> struct page_allocator {
    using value_type = T;
    page_allocator() = default;
    template <class U> page_allocator(const page_allocator<U> &) {}
    T *allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        size_t bytes = n * sizeof(T);
        void *p = bytes >= kPagesFrom ? pages_map(bytes) : std::malloc(bytes ? bytes : 1);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n)
    {
        if (n * sizeof(T) >= kPagesFrom)
            pages_unmap(p, n * sizeof(T));
        else
            std::free(p);
    }
    template <class U> bool operator==(const page_allocator<U> &) const { return true; }
    template <class U> bool operator!=(const page_allocator<U> &) const { return false; }
};

// Text built whole for one file or message: as large as the file while it is built, and gone
// from memory once written.
using page_text = std::basic_string<char, std::char_traits<char>, page_allocator<char>>;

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
