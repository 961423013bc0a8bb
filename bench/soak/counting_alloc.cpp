// Counts the heap of the whole process (the daemon's code, json-c, Lua, the C++ library): every
// allocation function of the C library is wrapped here, so the peak of bytes held is known.
#include "soak/counting_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace
{
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};

void *counted(void *p)
{
    if (p) {
        size_t now = g_held += malloc_usable_size(p);
        size_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void uncount(void *p)
{
    if (p)
        g_held -= malloc_usable_size(p);
}
} // namespace

extern "C" {
void *malloc(size_t n)
{
    return counted(__libc_malloc(n));
}
void *calloc(size_t n, size_t size)
{
    return counted(__libc_calloc(n, size));
}
void *realloc(void *p, size_t n)
{
    uncount(p);
    void *q = __libc_realloc(p, n);
    if (!q && n && p)
        counted(p); // the old block stays
    return counted(q);
}
void free(void *p)
{
    uncount(p);
    __libc_free(p);
}
void *memalign(size_t align, size_t n)
{
    return counted(__libc_memalign(align, n));
}
void *aligned_alloc(size_t align, size_t n)
{
    return counted(__libc_memalign(align, n));
}
int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = counted(__libc_memalign(align, n));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

size_t counted_heap_held()
{
    return g_held.load();
}
size_t counted_heap_peak()
{
    return g_peak.load();
}
void counted_heap_reset_peak()
{
    g_peak.store(g_held.load());
}
