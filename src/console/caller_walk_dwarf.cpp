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

// How a walk of the callers ended.
enum class walk_end : std::uint8_t { start_up_code, limit, untrusted };

// Lists the return address of each frame outward from `frame`, which is the quiz procedure's.
walk_end list_callers(const program_layout& layout, const byte_range& stack,
                      frame_tables::frame_registers frame, std::uintptr_t previous_cfa,
                      report_addresses& addresses) {
    for (std::size_t caller_lines = 0; caller_lines < most_caller_lines; ++caller_lines) {
        bool is_signed = false;
        switch (frame_tables::step_out(layout.tables, frame_tables::this_machine, stack, frame,
                                       is_signed)) {
            case frame_tables::step_end::stepped: break;
            case frame_tables::step_end::outermost: return walk_end::start_up_code;
            case frame_tables::step_end::untrusted: return walk_end::untrusted;
        }
        // Each frame lies above the one it called.
        if (frame.cfa <= previous_cfa) return walk_end::untrusted;
        previous_cfa = frame.cfa;
        frame.pc = plain(frame.pc, is_signed);
        if (!in_code(layout, frame.pc)) return walk_end::untrusted;
        addresses.address[addresses.count++] = reinterpret_cast<const void*>(frame.pc);
    }
    return walk_end::limit;
}

// From the walk's own registers outward to check_io's frame, the one whose CFA is the stop
// frame and whose return address is the stop address: the quiz procedure's registers at its
// call of check_io, as every frame in between restores them.
bool quiz_frame_from_here(const program_layout& layout, const byte_range& stack,
                          const stop_record& record, frame_tables::frame_registers& frame) {
    const auto stop_address = reinterpret_cast<std::uintptr_t>(record.stop_address);
    const auto stop_frame = reinterpret_cast<std::uintptr_t>(record.stop_frame);
    std::uintptr_t previous_cfa = 0;
    for (int inner = 0; inner < most_inner_frames; ++inner) {
        bool is_signed = false;
        if (frame_tables::step_out(layout.tables, frame_tables::this_machine, stack, frame,
                                   is_signed) != frame_tables::step_end::stepped ||
            frame.cfa <= previous_cfa || frame.cfa > stop_frame) {
            return false;
        }
        previous_cfa = frame.cfa;
        frame.pc = plain(frame.pc, is_signed);
        if (frame.cfa == stop_frame && frame.pc == stop_address) return true;
    }
    return false;
}

}  // namespace

void walk_callers(const stop_record& record, report_addresses& addresses) {
    frame_tables::frame_registers frame;
    frame_tables::capture_frame(frame);
    const program_layout layout = layout_of_program();
    if (!layout.has_tables) return;
    const frame_tables::machine_description& machine = frame_tables::this_machine;
    const std::size_t sp_slot = frame_tables::slot_of(machine.columns, machine.stack_pointer);
    const byte_range stack{frame.registers.value[sp_slot],
                           reinterpret_cast<std::uintptr_t>(platform::stack_top())};
    const auto stop_frame = reinterpret_cast<std::uintptr_t>(record.stop_frame);

    // First from the stop alone: the quiz procedure's stack pointer at its call of check_io is
    // the stop frame (less the area that the ABI keeps above it), and where the frames from there
    // on need no other register, that walk reaches the start-up code without the frames between
    // this one and check_io. A frame that needs a register only those frames restore (a frame
    // pointer) ends it early, and then the walk from here, through them, gives the callers.
    frame_tables::frame_registers quiz{};
    quiz.pc = reinterpret_cast<std::uintptr_t>(record.stop_address);
    quiz.pc_is_return_address = true;
    quiz.registers.value[sp_slot] = stop_frame - machine.cfa_above_stack_pointer;
    quiz.registers.known[sp_slot] = true;
    const std::size_t first = addresses.count;
    if (stop_frame > stack.begin &&
        list_callers(layout, stack, quiz, stop_frame, addresses) != walk_end::untrusted) {
        return;
    }
    addresses.count = first;
    if (quiz_frame_from_here(layout, stack, record, frame)) {
        list_callers(layout, stack, frame, stop_frame, addresses);
    }
}

}  // namespace console
