#include "line_info/image_file.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "line_info/byte_reader.h"

namespace line_info {
namespace {

byte_span part_in_place(void* source, std::uint64_t offset, std::size_t count) {
    const auto& image = *static_cast<const image_in_memory*>(source);
    if (offset > image.bytes.size || count > image.bytes.size - offset) return {};
    return {image.bytes.bytes + offset, count};
}

std::span<std::uint8_t> spare_memory(void* source, std::size_t count) {
    auto& image = *static_cast<image_in_memory*>(source);
    if (count > image.spare.size() - image.used) return {};
    const std::span<std::uint8_t> taken = image.spare.subspan(image.used, count);
    image.used += count;
    return taken;
}

}  // namespace

image_file file_of(image_in_memory& image) {
    return {.size = image.bytes.bytes == nullptr ? 0 : image.bytes.size,
            .read = part_in_place,
            .memory = spare_memory,
            .source = &image};
}

}  // namespace line_info
