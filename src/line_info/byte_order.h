// Fixed-width fields of an image file, read in the file's byte order whatever the host's.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace line_info {

inline std::uint16_t byte_swapped(std::uint16_t value) { return __builtin_bswap16(value); }
inline std::uint32_t byte_swapped(std::uint32_t value) { return __builtin_bswap32(value); }
inline std::uint64_t byte_swapped(std::uint64_t value) { return __builtin_bswap64(value); }

// A field as one load rather than byte by byte: headers and line programs read many of them.
// Only the byte reader calls it, once it has checked that the field lies inside its bytes.
template <typename Value>
Value value_at(const std::uint8_t* start, bool big_endian) {
    Value value;
    std::memcpy(&value, start, sizeof value);
    if (big_endian != (std::endian::native == std::endian::big)) value = byte_swapped(value);
    return value;
}

}  // namespace line_info
