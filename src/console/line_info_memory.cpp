#include "console/line_info_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace console {
namespace {

// What is left of the pages asked for last.
struct free_pages {
    void* next;
    std::size_t left;
};

constinit free_pages pages{nullptr, 0};

constexpr std::size_t granted_size(std::size_t size) {
    return size < stop_memory_step ? stop_memory_step : size;
}

}  // namespace

std::span<std::uint8_t> stop_memory(std::size_t size) {
    constexpr std::size_t alignment = alignof(std::max_align_t);
    void* start = std::align(alignment, size, pages.next, pages.left);
    if (start == nullptr) {
        // What is left of the last pages is too small: it is left unused. The OS's pages are
        // aligned for any object.
        const std::size_t asked = granted_size(size);
        std::uint8_t* fresh = platform::take_pages(asked);
        if (fresh == nullptr) return {};
        pages = {fresh, asked};
        start = fresh;
    }
    pages.next = static_cast<std::uint8_t*>(start) + size;
    pages.left -= size;
    return {static_cast<std::uint8_t*>(start), size};
}

void forget_stop_memory() { pages = {nullptr, 0}; }

}  // namespace console
