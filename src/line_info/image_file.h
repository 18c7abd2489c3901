// An image file as the reader reads it: its size, and the bytes of any part of it that the reader
// asks for. The reader asks only for the parts it uses (the file header, the section table and
// names, the sections it reads), so the caller decides where they come from: a file on disk is
// read part by part into memory the caller has, an image already in memory shows them in place.
// The reader also asks the caller for the memory that a compressed section expands into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "line_info/byte_reader.h"

namespace line_info {

struct image_file {
    std::uint64_t size = 0;  // the file's size, which every part asked for lies within
    // The `count` bytes at `offset`, whole; no bytes (a null pointer) when they cannot be had:
    // the file ends first, a read fails, or there is no memory to read them into.
    byte_span (*read)(void* source, std::uint64_t offset, std::size_t count) = nullptr;
    // Writable memory of exactly `count` bytes, lasting as long as the parts read; empty when
    // there is none.
    std::span<std::uint8_t> (*memory)(void* source, std::size_t count) = nullptr;
    void* source = nullptr;
};

// An image that lies in memory whole, with the spare memory that its compressed sections expand
// into, handed out from the front exactly as asked (no alignment added).
struct image_in_memory {
    byte_span bytes;
    std::span<std::uint8_t> spare;
    std::size_t used = 0;
};

image_file file_of(image_in_memory& image);

}  // namespace line_info
