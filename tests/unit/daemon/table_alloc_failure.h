// While one lives, no reader table can grow: the out-of-memory paths of the readers.
#pragma once

#include <cstdlib>

#include "legacy/reader_table.h"

class table_alloc_failure
{
  public:
    table_alloc_failure()
    {
        table_realloc = [](void *, size_t) -> void * { return nullptr; };
    }
    ~table_alloc_failure() { table_realloc = std::realloc; }
    table_alloc_failure(const table_alloc_failure &) = delete;
    table_alloc_failure &operator=(const table_alloc_failure &) = delete;
};
