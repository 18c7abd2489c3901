/*
 * Gives an image that lies in memory the shape of an image file: reads copy its bytes out, and its
 * spare memory is handed out from the front. kept_part asks the file for memory first, then reads
 * into it.
 */
#include "line_info/image_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "line_info/byte_reader.h"

namespace line_info {
namespace {

bool copy_out(void* source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const auto& image = *static_cast<const image_in_memory*>(source);
    // The check subtracts rather than adds, so offset plus size cannot overflow: with 100 bytes,
    // offset 90 and a 20-byte buffer, 20 > 10 refuses.
    if (offset > image.bytes.size || buffer.size() > image.bytes.size - offset) return false;
    if (!buffer.empty()) std::memcpy(buffer.data(), image.bytes.bytes + offset, buffer.size());
    return true;
}

std::span<std::uint8_t> spare_memory(void* source, std::size_t count) {
    auto& image = *static_cast<image_in_memory*>(source);
    // A request larger than what remains gets nothing, never a shorter span, so used never passes
    // spare's size.
    if (count > image.spare.size() - image.used) return {};
    const std::span<std::uint8_t> taken = image.spare.subspan(image.used, count);
    image.used += count;
    return taken;
}

}  // namespace

byte_span kept_part(const image_file& file, std::uint64_t offset, std::size_t count) {
    const std::span<std::uint8_t> room = file.memory(file.source, count);
    if (room.size() != count || !file.read(file.source, offset, room)) return {};
    return {room.data(), count};
}

image_file file_of(image_in_memory& image) {
    // A null image counts as size 0, so any part of nonzero length is refused before a copy.
    return {.size = image.bytes.bytes == nullptr ? 0 : image.bytes.size,
            .read = copy_out,
            .memory = spare_memory,
            .source = &image};
}

}  // namespace line_info
