// The process's heap as counted by the allocation wrappers of counting_alloc.cpp.
#pragma once

#include <cstddef>

// Bytes held now, and the most held at any moment since the start (or since the last reset).
size_t counted_heap_held();
size_t counted_heap_peak();
void counted_heap_reset_peak();
