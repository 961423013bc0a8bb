// Owning types for heap blocks, streams and command pipes: the one set every program uses.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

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
