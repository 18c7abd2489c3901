// The one way the line-information reader reads the bytes of an image file: a cursor over a span
// that checks every read against the span's end. The bytes are untrusted. The first read that
// does not fit, or the first check of a caller that fails, records its reason in a status that
// every cursor taken from the same start shares; from then on every read through any of them
// gives zero and moves nothing, so a caller tests once after a run of reads, and the reason that
// reaches the caller is the first one met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "line_info/byte_order.h"
#include "line_info/failure.h"

namespace line_info {

// A read-only run of bytes; empty when the section is absent.
struct byte_span {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// The first failure of one read of an image or of its sections.
struct read_status {
    failure reason = failure::none;
};

struct byte_reader {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    bool big_endian = false;
    failure overrun = failure::truncated_unit;  // what a read past the end means here
    read_status* status = nullptr;

    bool failed() const { return status->reason != failure::none; }
    std::size_t left() const { return size - pos; }
    bool at_end() const { return pos == size; }

    // Records the reason, unless an earlier failure already holds one, and ends this cursor.
    void fail(failure reason) {
        if (status->reason == failure::none) status->reason = reason;
        pos = size;
    }

    // A caller's check of a value it has read: false, and the reason recorded, when it fails.
    bool require(bool holds, failure reason) {
        if (!holds) fail(reason);
        return holds && !failed();
    }

    const std::uint8_t* take(std::uint64_t count) {
        if (failed() || count > left()) {
            fail(overrun);
            return nullptr;
        }
        const std::uint8_t* start = bytes + pos;
        pos += static_cast<std::size_t>(count);
        return start;
    }

    void skip(std::uint64_t count) { take(count); }

    // The next byte, or false when there is none.
    bool next_byte(std::uint8_t& byte) {
        if (pos == size || failed()) {
            fail(overrun);
            return false;
        }
        byte = bytes[pos++];
        return true;
    }

    // An unsigned value of 1 to 8 bytes in the image's byte order. Only DW_LNE_set_address
    // takes the odd widths.
    std::uint64_t unsigned_of(std::size_t width) {
        const std::uint8_t* start = take(width);
        if (start == nullptr) return 0;
        switch (width) {
            case 1: return *start;
            case 2: return value_at<std::uint16_t>(start, big_endian);
            case 4: return value_at<std::uint32_t>(start, big_endian);
            case 8: return value_at<std::uint64_t>(start, big_endian);
            default: break;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = big_endian ? i : width - 1 - i;
            value = (value << 8) | start[index];
        }
        return value;
    }

    std::uint8_t u8() {
        std::uint8_t byte = 0;
        next_byte(byte);
        return byte;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_of(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_of(4)); }
    std::uint64_t u64() { return unsigned_of(8); }

    // The value bits of a LEB128 whose first byte is `byte`, with `shift` left past its last
    // byte and `byte` holding that last byte. Bits past the 64th are dropped: an over-long
    // encoding still ends where its bytes end.
    std::uint64_t leb_bits(std::uint8_t& byte, unsigned& shift) {
        std::uint64_t value = 0;
        shift = 0;
        for (;;) {
            if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7fu) << shift;
            shift += 7;
            if ((byte & 0x80u) == 0 || !next_byte(byte)) return value;
        }
    }

    std::uint64_t uleb() {
        std::uint8_t byte = 0;
        if (!next_byte(byte)) return 0;
        // Most values in a line table fit in one byte.
        if ((byte & 0x80u) == 0) return byte;
        unsigned shift = 0;
        const std::uint64_t value = leb_bits(byte, shift);
        return failed() ? 0 : value;
    }

    // The two's-complement bits of a signed LEB128, so that callers add it with unsigned wrap.
    std::uint64_t sleb() {
        std::uint8_t byte = 0;
        if (!next_byte(byte)) return 0;
        unsigned shift = 0;
        std::uint64_t value = leb_bits(byte, shift);
        if (failed()) return 0;
        if (shift < 64 && (byte & 0x40u) != 0) value |= ~std::uint64_t{0} << shift;
        return value;
    }

    // The NUL-terminated string at the cursor; one that runs to the end of the bytes is a
    // failure of the given kind.
    std::string_view c_string(failure unterminated) {
        if (failed()) return {};
        const void* nul = pos == size ? nullptr : std::memchr(bytes + pos, 0, size - pos);
        if (nul == nullptr) {
            fail(unterminated);
            return {};
        }
        const auto length =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (bytes + pos));
        const std::string_view text(reinterpret_cast<const char*>(bytes + pos), length);
        pos += length + 1;
        return text;
    }
    std::string_view c_string() { return c_string(overrun); }

    // The next `count` bytes as a cursor of their own; this one moves past them.
    byte_reader child(std::uint64_t count) {
        byte_reader part = *this;
        part.bytes = nullptr;
        part.size = 0;
        part.pos = 0;
        const std::uint8_t* start = take(count);
        if (start == nullptr) return part;
        part.bytes = start;
        part.size = static_cast<std::size_t>(count);
        return part;
    }

    // The `count` bytes at `offset` from the start, as a cursor of their own; `outside` is the
    // failure when they do not lie inside. This cursor does not move.
    byte_reader part(std::uint64_t offset, std::uint64_t count, failure outside) {
        byte_reader piece = *this;
        piece.bytes = nullptr;
        piece.size = 0;
        piece.pos = 0;
        if (failed()) return piece;
        if (offset > size || count > size - offset) {
            fail(outside);
            return piece;
        }
        piece.bytes = bytes + offset;
        piece.size = static_cast<std::size_t>(count);
        return piece;
    }
    byte_reader part(std::uint64_t offset, std::uint64_t count) {
        return part(offset, count, overrun);
    }

    // A fixed-width field at `offset` from the start.
    std::uint64_t unsigned_at(std::uint64_t offset, std::size_t width) {
        return part(offset, width).unsigned_of(width);
    }

    // The NUL-terminated string at `offset` in a string section or name table.
    std::string_view string_at(std::uint64_t offset) {
        return part(offset, size - (offset < size ? offset : size), failure::string_outside_section)
            .c_string(failure::string_outside_section);
    }

    byte_span span() const { return {bytes, size}; }
};

inline byte_reader reader_over(byte_span span, bool big_endian, failure overrun,
                               read_status& status) {
    byte_reader reader;
    reader.bytes = span.bytes;
    reader.size = span.bytes == nullptr ? 0 : span.size;
    reader.big_endian = big_endian;
    reader.overrun = overrun;
    reader.status = &status;
    return reader;
}

}  // namespace line_info
