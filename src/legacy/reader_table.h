// The heap tables the source readers fill: growth in fixed steps, and the caller's owner.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>

// Resizes block from old_bytes to new_bytes, zeroing the added bytes; nullptr (block kept)
// when that fails.
void *table_resize(void *block, size_t old_bytes, size_t new_bytes);

// The allocator behind table_resize: realloc, or a failing stand-in while a test checks the
// out-of-memory paths.
extern void *(*table_realloc)(void *, size_t);

// Grows *table by step zeroed records and raises *capacity to match.  False when the memory
// cannot be had; *table and *capacity are then left as they were.
template <class T> bool table_grow(T **table, int *capacity, int step)
{
    int have = *table && *capacity > 0 ? *capacity : 0;
    if (step <= 0 || have > INT_MAX - step)
        return false;
    void *grown = table_resize(*table, sizeof(T) * static_cast<size_t>(have),
                               sizeof(T) * static_cast<size_t>(have + step));
    if (!grown)
        return false;
    *table = static_cast<T *>(grown);
    *capacity = have + step;
    return true;
}

// Makes sure record count can be written, growing by step while it cannot (a table handed in
// without memory or with too small a capacity).
template <class T> bool table_room(T **table, int *capacity, int count, int step)
{
    while (!*table || count >= *capacity)
        if (!table_grow(table, capacity, step))
            return false;
    return true;
}

// The caller's side of a reader: a zeroed table of the initial capacity, freed when the owner
// goes, whatever the reader left in it.
template <class T> class reader_table
{
  public:
    reader_table() = default;
    reader_table(const reader_table &) = delete;
    reader_table &operator=(const reader_table &) = delete;
    ~reader_table() { std::free(data_); }

    // Allocates capacity zeroed records; false when that fails.
    bool allocate(int capacity)
    {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        if (capacity <= 0)
            return false;
        data_ = static_cast<T *>(std::calloc(static_cast<size_t>(capacity), sizeof(T)));
        if (!data_)
            return false;
        capacity_ = capacity;
        return true;
    }

    // What the readers take: the table pointer and the capacity they grow.
    T **table() { return &data_; }
    int *capacity() { return &capacity_; }

    const T *data() const { return data_; }
    T *data() { return data_; }
    int size() const { return capacity_; }
    const T &operator[](int i) const { return data_[i]; }

  private:
    T *data_ = nullptr;
    int capacity_ = 0;
};
