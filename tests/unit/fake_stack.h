// A hand-made chain of frames, held in the test's own frame, which lies above the walker's frame
// as a caller's frame does. Each frame's record lies about its frame address as the layout of the
// machine under test places it, so that every machine's walk can be tried on this machine's stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/frame_record.h"

namespace fake_stack {

inline const void* address(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

struct frame_chain {
    static constexpr std::size_t frames = 16;
    // Words per frame, and the word of a frame's address among them: room on either side of the
    // frame address for the record of every machine.
    static constexpr std::size_t stride = 18;
    static constexpr std::size_t frame_word = 2;

    console::frame_record_layout layout = console::native_frame_record;
    const void* words[frames * stride] = {};

    const void* frame(std::size_t index) const { return &words[stride * index + frame_word]; }
    void link(std::size_t index, const void* caller, std::uintptr_t return_address) {
        word(index, layout.link_word) = caller;
        word(index, layout.return_address_word) = address(return_address);
    }
    const void* top() const { return &words[frames * stride]; }

private:
    const void*& word(std::size_t index, std::ptrdiff_t offset) {
        return words[static_cast<std::ptrdiff_t>(stride * index + frame_word) + offset];
    }
};

constexpr bool fits_every_layout() {
    for (const console::frame_record_layout& layout : console::every_frame_record) {
        for (const std::ptrdiff_t word : {layout.link_word, layout.return_address_word}) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(frame_chain::frame_word) + word;
            if (at < 0 || at >= static_cast<std::ptrdiff_t>(frame_chain::stride)) return false;
        }
    }
    return true;
}
static_assert(fits_every_layout(), "a machine's frame record reaches past its frame's words");

}  // namespace fake_stack
