// The heap between bursts of work: what the C library keeps of freed blocks, given back.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
// Weak: the router's program, built against glibc's headers here, runs on musl, which has no
// malloc_trim; there the reference stays empty and nothing is called.
#pragma weak malloc_trim
#endif

// Gives the kernel the pages of freed heap blocks.  glibc keeps every freed block's pages, and a
// pad above the heap's top, for reuse: after a check cycle or a large reply they would stay
// resident until the process ends, although a daemon that is idle between cycles holds only a
// fraction of that.  musl's allocator gives freed pages back by itself; there this does nothing.
inline void heap_give_back()
{
#if defined(__GLIBC__)
    if (malloc_trim)
        malloc_trim(0);
#endif
}
