/*
 * Resizes heap blocks through a replaceable allocator pointer and zeroes the bytes a growing block
 * gains at its end.
 */
#include "legacy/reader_table.h"

#include <cstring>

void *(*table_realloc)(void *, size_t) = std::realloc;

void *table_resize(void *block, size_t old_bytes, size_t new_bytes)
{
    void *grown = table_realloc(block, new_bytes);
    if (!grown)
        return nullptr;
    if (new_bytes > old_bytes)
        std::memset(static_cast<char *>(grown) + old_bytes, 0, new_bytes - old_bytes);
    return grown;
}
