// The reader of x64 unwind information and the walk over it, over arbitrary tables and an
// arbitrary stack. The headers of a small image are fixed (its .text, .pdata and .xdata a page
// each); the input gives the rest. Its first eight bytes are the exception directory's RVA and
// size, so that truncated and misplaced directories are tried too; the next eight the stack
// pointer's offset into the stack and the instruction pointer's RVA; then the image's bytes from
// .text on, and the stack holds the input's bytes again. Whatever the bytes, every read stays
// inside the image and the stack, and each caller the walk gives lies in the image's code.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pe_unwind/x64_unwind.h"

namespace {

constexpr std::uint64_t image_base = 0x140000000;
constexpr std::size_t image_size = 0x4000;
constexpr std::size_t headers_size = 0x1000;
constexpr std::size_t optional_header_size = 240;
constexpr std::size_t nt_header = 0x80;
constexpr std::size_t stack_size = 0x2000;

alignas(16) std::uint8_t image[image_size];
alignas(16) std::uint8_t stack_bytes[stack_size];

void put(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t u32_at(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

void write_headers(std::uint32_t directory_rva, std::uint32_t directory_size) {
    std::memset(image, 0, headers_size);
    put(0, pe_unwind::IMAGE_DOS_SIGNATURE, 2);
    put(0x3c, nt_header, 4);
    put(nt_header, pe_unwind::IMAGE_NT_SIGNATURE, 4);
    const std::size_t file = nt_header + 4;
    put(file, pe_unwind::IMAGE_FILE_MACHINE_AMD64, 2);
    put(file + 2, 3, 2);
    put(file + 16, optional_header_size, 2);
    const std::size_t optional = file + pe_unwind::IMAGE_SIZEOF_FILE_HEADER;
    put(optional, pe_unwind::IMAGE_NT_OPTIONAL_HDR64_MAGIC, 2);
    put(optional + 56, image_size, 4);
    put(optional + 108, 16, 4);
    put(optional + 112 + 8 * pe_unwind::IMAGE_DIRECTORY_ENTRY_EXCEPTION, directory_rva, 4);
    put(optional + 116 + 8 * pe_unwind::IMAGE_DIRECTORY_ENTRY_EXCEPTION, directory_size, 4);
    const std::size_t sections = optional + optional_header_size;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t header = sections + i * pe_unwind::IMAGE_SIZEOF_SECTION_HEADER;
        put(header + 8, 0x1000, 4);
        put(header + 12, 0x1000 * (i + 1), 4);
        put(header + 36, i == 0 ? pe_unwind::IMAGE_SCN_MEM_EXECUTE : 0, 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16 || size > image_size - headers_size + 16) return 0;
    write_headers(u32_at(data), u32_at(data + 4));
    const std::uint32_t stack_offset = u32_at(data + 8) % stack_size;
    const std::uint32_t rip = u32_at(data + 12);
    std::memset(image + headers_size, 0, image_size - headers_size);
    std::memcpy(image + headers_size, data + 16, size - 16);
    std::memset(stack_bytes, 0, stack_size);
    std::memcpy(stack_bytes, data, size < stack_size ? size : stack_size);

    const pe_unwind::image_tables tables = pe_unwind::read_image_tables({image_base, image, image_size});
    if (!tables.found) __builtin_trap();  // the headers are a valid image's
    const auto stack_address = reinterpret_cast<std::uintptr_t>(stack_bytes);
    const pe_unwind::memory_range stack{stack_address, stack_bytes, stack_size};
    pe_unwind::register_context context{};
    context.rip = image_base + rip;
    context.integer[pe_unwind::RSP] = stack_address + stack_offset;
    for (std::size_t i = 0; i < pe_unwind::integer_registers; ++i) {
        if (i != pe_unwind::RSP) context.integer[i] = stack_address + 8 * i;
    }

    // Steps as far as they go: each one moves the stack pointer up, inside the stack.
    pe_unwind::register_context stepped = context;
    for (bool after_call = false;; after_call = true) {
        const std::uint64_t below = stepped.integer[pe_unwind::RSP];
        if (pe_unwind::step_to_caller(tables, stack, stepped, after_call) !=
            pe_unwind::step_status::unwound) {
            break;
        }
        const std::uint64_t above = stepped.integer[pe_unwind::RSP];
        if (above <= below || above > stack_address + stack_size) __builtin_trap();
    }

    // The walk, with the stop where the first step leads.
    pe_unwind::register_context first = context;
    if (pe_unwind::step_to_caller(tables, stack, first, false) == pe_unwind::step_status::unwound) {
        std::uint64_t callers[9];
        const std::size_t found = pe_unwind::caller_return_addresses(
            tables, stack, context, first.rip, first.integer[pe_unwind::RSP], callers, 9);
        if (found > 9) __builtin_trap();
        for (std::size_t i = 0; i < found; ++i) {
            if (!pe_unwind::in_code(tables, callers[i])) __builtin_trap();
        }
    }
    return 0;
}
