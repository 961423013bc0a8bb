// A read stream over a private copy of some bytes, to feed the text-source readers in fuzz
// targets and tests; an empty input reads as an empty file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/owned.h"

class mem_stream
{
  public:
    mem_stream(const uint8_t *data, size_t size) : bytes_(data, data + size)
    {
        f_.reset(size ? fmemopen(bytes_.data(), size, "r") : fopen("/dev/null", "re"));
    }
    FILE *get() const { return f_.get(); }

  private:
    std::vector<uint8_t> bytes_;
    unique_file f_;
};
