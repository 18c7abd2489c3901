// An image file as the reader reads it: its size, and any part of it read into memory that the
// caller gives. The reader asks only for the parts it uses (the file header, the section table and
// names, the sections it reads), so the caller decides where they come from: a file on disk is
// read with the OS's reads at an offset, an image already in memory is copied. The reader also
// asks the caller for the memory that it keeps a part in, and that a compressed section expands
// into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "line_info/byte_reader.h"

namespace line_info {

struct image_file {
    std::uint64_t size = 0;  // the file's size, which every part asked for lies within
    // Reads the bytes at `offset` into the whole of `buffer`, which the reader owns; false when
    // they cannot all be had: the file ends first, or a read fails.
    bool (*read)(void* source, std::uint64_t offset, std::span<std::uint8_t> buffer) = nullptr;
    // Writable memory of exactly `count` bytes, lasting as long as the parts read; empty when
    // there is none.
    std::span<std::uint8_t> (*memory)(void* source, std::size_t count) = nullptr;
    void* source = nullptr;
};

// A part of the file kept in memory: the `count` bytes at `offset`, read into memory of the
// file's own; no bytes (a null pointer) when there is no memory for them or the read fails.
byte_span kept_part(const image_file& file, std::uint64_t offset, std::size_t count);

// An image that lies in memory whole, with the spare memory that its parts are copied into and
// its compressed sections expand into, handed out from the front exactly as asked (no alignment
// added).
struct image_in_memory {
    byte_span bytes;
    std::span<std::uint8_t> spare;
    std::size_t used = 0;
};

image_file file_of(image_in_memory& image);

}  // namespace line_info
