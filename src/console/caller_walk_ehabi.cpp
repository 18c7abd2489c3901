// The callers from 32-bit Arm's exception index, `.ARM.exidx`, and its table, `.ARM.extab`, which
// the compiler writes for every function of the program and of the C library, in ARM and in
// Thumb-2 code alike. The tables are read where the loader mapped them, found through the
// program's own program headers.
#include <elf.h>

#include <cstdint>

#include "console/caller_walk.h"
#include "platform/platform.h"
#include "frame_tables/ehabi.h"

namespace console {

namespace {

namespace ehabi = frame_tables::ehabi;

static_assert(sizeof(void*) == 4, "the Arm exception index serves 32-bit Arm alone");

std::uint32_t address_of(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

const std::uint8_t* bytes_at(std::uint32_t address) {
    return reinterpret_cast<const std::uint8_t*>(std::uintptr_t{address});
}

ehabi::memory_window window_of(const Elf32_Phdr& header, std::uint32_t bias) {
    const std::uint32_t start = header.p_vaddr + bias;
    return {bytes_at(start), start, header.p_memsz};
}

// What a walk reads besides the stack: the index, the read-only segment that holds it (where its
// out-of-line entries must lie too), and the program's code, where every return address must lie.
struct own_tables {
    ehabi::unwind_tables tables;
    ehabi::memory_window code;
    bool found;
};

bool segment_holds(const ehabi::memory_window& segment, const ehabi::memory_window& part) {
    return ehabi::holds(segment, part.address, part.size);
}

own_tables find_own_tables() {
    const platform::program_headers headers = platform::own_program_headers();
    own_tables own{};
    if (headers.first == nullptr) return own;
    const auto* const header = static_cast<const Elf32_Phdr*>(headers.first);
    const auto bias = static_cast<std::uint32_t>(headers.load_bias);
    bool have_index = false;
    for (std::size_t i = 0; i < headers.count; ++i) {
        if (header[i].p_type == PT_ARM_EXIDX) {
            own.tables.exidx = window_of(header[i], bias);
            have_index = true;
        }
    }
    if (!have_index) return own;
    for (std::size_t i = 0; i < headers.count; ++i) {
        if (header[i].p_type != PT_LOAD) continue;
        const ehabi::memory_window segment = window_of(header[i], bias);
        if ((header[i].p_flags & PF_W) == 0 && segment_holds(segment, own.tables.exidx)) {
            own.tables.extab = segment;
        }
        if ((header[i].p_flags & PF_X) != 0) own.code = segment;
    }
    own.found = own.tables.extab.size != 0 && own.code.size != 0;
    return own;
}

// This frame's callee-saved registers r4 to r11, its stack pointer and its program counter, as
// they are at this point of walk_callers: its entry in the index describes its frame there, after
// its prologue. STM stores r4-r11 in ARM and in Thumb-2 code alike (no writeback, so the base may
// be one of them); reading pc gives an address a few bytes on, still within the function.
[[gnu::always_inline]] inline void capture_registers(ehabi::core_registers& registers) {
    std::uint32_t* const callee_saved = &registers.r[4];
    std::uint32_t sp = 0;
    std::uint32_t lr = 0;
    std::uint32_t pc = 0;
    asm volatile("stm %3, {r4-r11}\n\t"
                 "mov %0, sp\n\t"
                 "mov %1, lr\n\t"
                 "mov %2, pc"
                 : "=r"(sp), "=r"(lr), "=r"(pc)
                 : "r"(callee_saved)
                 : "memory");
    registers.r[13] = sp;
    registers.r[14] = lr;
    registers.r[15] = pc;
}

// Frames between the walk's own and check_io's: the report's, the end sequence's and the stop's.
constexpr int most_inner_frames = 16;

// A return address's own code address: the lowest bit only marks a return into Thumb code.
std::uint32_t code_address(std::uint32_t return_address) { return return_address & ~1u; }

}  // namespace

void walk_callers(const stop_record& record, report_addresses& addresses) {
    ehabi::core_registers registers{};
    capture_registers(registers);
    const own_tables own = find_own_tables();
    if (!own.found) return;
    const std::uint32_t top = address_of(platform::stack_top());
    if (top <= registers.r[13]) return;
    const ehabi::memory_window stack{bytes_at(registers.r[13]), registers.r[13],
                                     top - registers.r[13]};
    // The first frame's pc lies inside its function; each return address after it lies just
    // past a call, which may be its function's last instruction, so the entry is looked up for
    // the byte before it.
    std::uint32_t lookup = registers.r[15];
    bool past_the_stop = false;
    std::size_t caller_lines = 0;
    for (int frame = 0; frame < most_inner_frames + static_cast<int>(most_caller_lines); ++frame) {
        const std::uint32_t sp = registers.r[13];
        if (ehabi::unwind_frame(own.tables, stack, lookup, registers) !=
            ehabi::unwind_status::unwound) {
            return;
        }
        const std::uint32_t return_address = code_address(registers.r[15]);
        // A caller's frame lies above its callee's and still on the stack, and its code is the
        // program's: a dynamically linked program's start-up code lies in the C library's object,
        // whose tables are its own.
        if (registers.r[13] <= sp || registers.r[13] > top) return;
        if (!ehabi::holds(own.code, return_address, 1)) return;
        if (past_the_stop) {
            addresses.address[addresses.count++] = bytes_at(return_address);
            if (++caller_lines == most_caller_lines) return;
        } else if (bytes_at(return_address) == record.stop_address &&
                   bytes_at(registers.r[13]) == record.stop_frame) {
            past_the_stop = true;
        }
        lookup = return_address - 1;
    }
}

}  // namespace console
