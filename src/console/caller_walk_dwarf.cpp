// The callers from the call-frame information in .eh_frame, which the compiler writes for every
// function of the program and of the C library: found in memory through the program's own
// headers (PT_GNU_EH_FRAME, the search table that -Wl,--eh-frame-hdr keeps in a static link).
#include <cstdint>

#include <elf.h>
#include <link.h>

#include "console/caller_walk.h"
#include "console/return_address.h"
#include "frame_tables/eh_frame.h"
#include "frame_tables/frame_step.h"
#include "frame_tables/machine_registers.h"
#include "platform/platform.h"

namespace console {

namespace {

using frame_tables::byte_range;

// The program's code: its executable loads. A static program has one; a few more are kept
// for a linker that splits its code.
constexpr std::size_t most_code_ranges = 4;

struct program_layout {
    frame_tables::eh_tables tables;
    byte_range code[most_code_ranges];
    std::size_t code_ranges;
    bool has_tables;
};

byte_range segment_range(const ElfW(Phdr) & header, std::uintptr_t load_bias) {
    const std::uintptr_t begin = header.p_vaddr + load_bias;
    return {begin, begin + header.p_memsz};
}

// .eh_frame lies in a loaded segment; no header gives its own end, so the segment's end bounds
// it. The search table's first pointer gives its start.
byte_range frames_in(const ElfW(Phdr) * headers, std::size_t count, std::uintptr_t load_bias,
                     const byte_range& header) {
    frame_tables::cursor from{header.begin + 4, header, false};
    std::uintptr_t start = 0;
    const std::uint8_t encoding = header.holds(header.begin, 2)
                                      ? *reinterpret_cast<const std::uint8_t*>(header.begin + 1)
                                      : frame_tables::pointer_encoding::omit;
    if (!frame_tables::read_encoded(from, encoding, header.begin, start)) return {0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type != PT_LOAD) continue;
        const byte_range load = segment_range(headers[i], load_bias);
        if (load.holds(start, 0) && start < load.end) return {start, load.end};
    }
    return {0, 0};
}

program_layout layout_of_program() {
    program_layout layout{};
    const platform::program_headers found = platform::own_program_headers();
    const auto* const headers = static_cast<const ElfW(Phdr)*>(found.first);
    for (std::size_t i = 0; i < found.count; ++i) {
        const ElfW(Phdr)& header = headers[i];
        if (header.p_type == PT_GNU_EH_FRAME) {
            layout.tables.header = segment_range(header, found.load_bias);
            layout.has_tables = true;
        } else if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0 &&
                   layout.code_ranges < most_code_ranges) {
            layout.code[layout.code_ranges++] = segment_range(header, found.load_bias);
        }
    }
    if (layout.has_tables) {
        layout.tables.frames = frames_in(headers, found.count, found.load_bias, layout.tables.header);
        layout.has_tables = layout.tables.frames.end != 0;
    }
    return layout;
}

bool in_code(const program_layout& layout, std::uintptr_t address) {
    for (std::size_t i = 0; i < layout.code_ranges; ++i) {
        if (layout.code[i].holds(address, 1)) return true;
    }
    return false;
}

// Frames between the walk's own and check_io's: the report's, the end sequence's and the stop's.
constexpr int most_inner_frames = 16;

std::uintptr_t plain(std::uintptr_t return_address, bool is_signed) {
    if (!is_signed) return return_address;
    return reinterpret_cast<std::uintptr_t>(
        plain_return_address(reinterpret_cast<const void*>(return_address)));
}

}  // namespace

void walk_callers(const stop_record& record, report_addresses& addresses) {
    frame_tables::frame_registers frame;
    frame_tables::capture_frame(frame);
    const program_layout layout = layout_of_program();
    if (!layout.has_tables) return;
    const std::size_t sp_slot = frame_tables::slot_of(frame_tables::this_machine.columns,
                                                      frame_tables::this_machine.stack_pointer);
    const byte_range stack{frame.registers.value[sp_slot],
                           reinterpret_cast<std::uintptr_t>(platform::stack_top())};
    const auto stop_address = reinterpret_cast<std::uintptr_t>(record.stop_address);
    const auto stop_frame = reinterpret_cast<std::uintptr_t>(record.stop_frame);

    bool past_the_stop = false;
    int inner_frames = 0;
    std::size_t caller_lines = 0;
    std::uintptr_t previous_cfa = 0;
    while (caller_lines < most_caller_lines) {
        bool is_signed = false;
        if (frame_tables::step_out(layout.tables, frame_tables::this_machine, stack, frame,
                                   is_signed) != frame_tables::step_end::stepped) {
            return;
        }
        // Each frame lies above the one it called.
        if (frame.cfa <= previous_cfa) return;
        previous_cfa = frame.cfa;
        frame.pc = plain(frame.pc, is_signed);
        if (!in_code(layout, frame.pc)) return;
        if (past_the_stop) {
            addresses.address[addresses.count++] = reinterpret_cast<const void*>(frame.pc);
            ++caller_lines;
        } else if (frame.cfa == stop_frame && frame.pc == stop_address) {
            past_the_stop = true;  // the frame left was check_io's
        } else if (++inner_frames == most_inner_frames || frame.cfa > stop_frame) {
            return;
        }
    }
}

}  // namespace console
