#include "pe_unwind/x64_unwind.h"

#include <cstddef>
#include <cstdint>

namespace pe_unwind {

namespace {

bool read_little(const memory_range& range, std::uint64_t at, unsigned width,
                 std::uint64_t& value) {
    if (!range.holds(at, width)) return false;
    const std::uint8_t* const bytes = range.bytes + (at - range.address);
    value = 0;
    for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return true;
}

// ---- the headers ----

// Where the fields lie: the DOS header's e_lfanew; in the file header, after the signature;
// in the PE32+ optional header.
constexpr std::uint64_t e_lfanew_offset = 0x3c;
constexpr std::uint64_t machine_offset = 0;
constexpr std::uint64_t number_of_sections_offset = 2;
constexpr std::uint64_t size_of_optional_header_offset = 16;
constexpr std::uint64_t size_of_image_offset = 56;
constexpr std::uint64_t number_of_rva_and_sizes_offset = 108;
constexpr std::uint64_t data_directory_offset = 112;
constexpr std::uint64_t data_directory_size = 8;
// In a section header.
constexpr std::uint64_t virtual_size_offset = 8;
constexpr std::uint64_t virtual_address_offset = 12;
constexpr std::uint64_t characteristics_offset = 36;

struct exception_directory {
    std::uint32_t rva;
    std::uint32_t size;
};

bool read_exception_directory(const memory_range& headers, std::uint64_t optional,
                              exception_directory& directory) {
    std::uint32_t directories = 0;
    if (!read_u32(headers, optional + number_of_rva_and_sizes_offset, directories)) return false;
    if (directories <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) return false;
    const std::uint64_t entry =
        optional + data_directory_offset + IMAGE_DIRECTORY_ENTRY_EXCEPTION * data_directory_size;
    return read_u32(headers, entry, directory.rva) && read_u32(headers, entry + 4, directory.size);
}

// ---- the stack and the codes ----

// An UNWIND_INFO with the place of its codes.
struct info_at {
    UNWIND_INFO info;
    std::uint64_t codes;  // address of the first UNWIND_CODE slot
};

UNWIND_CODE decode(std::uint16_t slot) {
    return {static_cast<std::uint8_t>(slot & 0xff), static_cast<std::uint8_t>((slot >> 8) & 0xf),
            static_cast<std::uint8_t>(slot >> 12)};
}

step_status read_info(const image_tables& tables, std::uint32_t rva, info_at& read) {
    const std::uint64_t at = tables.image.address + rva;
    std::uint32_t header = 0;
    // The format keeps every UNWIND_INFO on a 4-byte boundary.
    if (rva % 4 != 0 || !read_u32(tables.image, at, header)) return step_status::table_outside_image;
    UNWIND_INFO& info = read.info;
    info.Version = header & 0x7;
    info.Flags = (header >> 3) & 0x1f;
    info.SizeOfProlog = (header >> 8) & 0xff;
    info.CountOfCodes = (header >> 16) & 0xff;
    info.FrameRegister = (header >> 24) & 0xf;
    info.FrameOffset = static_cast<std::uint8_t>(header >> 28);
    read.codes = at + 4;
    if (info.Version != 1 && info.Version != 2) return step_status::unknown_version;
    constexpr std::uint8_t known = UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER | UNW_FLAG_CHAININFO;
    if ((info.Flags & ~known) != 0) return step_status::unknown_flags;
    if ((info.Flags & UNW_FLAG_CHAININFO) != 0 &&
        (info.Flags & (UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER)) != 0) {
        return step_status::unknown_flags;
    }
    if (!tables.image.holds(read.codes, std::uint64_t{info.CountOfCodes} * unwind_code_size)) {
        return step_status::table_outside_image;
    }
    return step_status::unwound;
}

// The entry that a chained UNWIND_INFO names, after its codes padded to an even count.
step_status chained_entry(const image_tables& tables, const info_at& read, RUNTIME_FUNCTION& entry) {
    const std::uint64_t slots = (std::uint64_t{read.info.CountOfCodes} + 1) & ~std::uint64_t{1};
    const std::uint64_t at = read.codes + slots * unwind_code_size;
    if (!read_u32(tables.image, at, entry.BeginAddress) ||
        !read_u32(tables.image, at + 4, entry.EndAddress) ||
        !read_u32(tables.image, at + 8, entry.UnwindData)) {
        return step_status::table_outside_image;
    }
    return step_status::unwound;
}

std::uint16_t slot_at(const info_at& read, const image_tables& tables, unsigned index) {
    std::uint16_t slot = 0;
    // Inside the codes, which read_info has checked whole.
    read_u16(tables.image, read.codes + std::uint64_t{index} * unwind_code_size, slot);
    return slot;
}

// How many slots a code takes, or 0 for a code the walk does not know.
unsigned slots_of(const UNWIND_CODE& code, std::uint8_t version) {
    switch (code.UnwindOp) {
        case UWOP_PUSH_NONVOL:
        case UWOP_ALLOC_SMALL:
        case UWOP_SET_FPREG:
        case UWOP_PUSH_MACHFRAME: return 1;
        case UWOP_ALLOC_LARGE: return code.OpInfo == 0 ? 2 : code.OpInfo == 1 ? 3 : 0;
        case UWOP_SAVE_NONVOL:
        case UWOP_SAVE_XMM128: return 2;
        case UWOP_SAVE_NONVOL_FAR:
        case UWOP_SAVE_XMM128_FAR: return 3;
        case UWOP_EPILOG: return version == 2 ? 1 : 0;
        default: return 0;
    }
}

// The UNWIND_INFO chain of a function, outward from its own entry: each structure's codes, then
// the chained entry's, which describe the part of the function that its prolog set up.
struct info_chain {
    info_at infos[most_chained_infos];
    int count;
};

step_status read_chain(const image_tables& tables, std::uint32_t first, info_chain& chain) {
    chain.count = 0;
    std::uint32_t rva = first;
    for (;;) {
        if (chain.count == most_chained_infos) return step_status::chain_too_long;
        info_at& read = chain.infos[chain.count++];
        const step_status status = read_info(tables, rva, read);
        if (status != step_status::unwound) return status;
        if ((read.info.Flags & UNW_FLAG_CHAININFO) == 0) return step_status::unwound;
        RUNTIME_FUNCTION parent{};
        const step_status chained = chained_entry(tables, read, parent);
        if (chained != step_status::unwound) return chained;
        rva = parent.UnwindData;
    }
}

// One code as a step sees it: with the slots after it, where it has them, and the header of the
// UNWIND_INFO that holds it.
struct code_at {
    UNWIND_CODE code;
    std::uint16_t slot1;
    std::uint16_t slot2;
    const UNWIND_INFO* info;
};

// Calls `visit` with each code of the chain, in the order of the arrays (the reverse of the
// prolog's), that undoes part of the prolog that has run: in the function's own UNWIND_INFO,
// those whose instruction ends at or before the instruction pointer's offset; in a chained
// parent's, every one, since the function's part past it runs only after that prolog has run
// whole. Epilog descriptions say nothing of a prolog and are passed over. Ends at the first
// status other than unwound.
template <typename Visit>
step_status for_each_code(const image_tables& tables, const info_chain& chain,
                          std::uint32_t prolog_offset, Visit visit) {
    for (int link = 0; link < chain.count; ++link) {
        const info_at& read = chain.infos[link];
        for (unsigned i = 0; i < read.info.CountOfCodes;) {
            const UNWIND_CODE code = decode(slot_at(read, tables, i));
            // A machine frame is what the processor pushes on an interrupt or an exception; the
            // frames of a program's own calls hold none, and the walk ends there.
            if (code.UnwindOp == UWOP_PUSH_MACHFRAME) return step_status::machine_frame;
            const unsigned slots = slots_of(code, read.info.Version);
            if (slots == 0 || i + slots > read.info.CountOfCodes) return step_status::unknown_code;
            const bool run = link > 0 || code.CodeOffset <= prolog_offset;
            if (code.UnwindOp != UWOP_EPILOG && run) {
                const code_at at{code, slots > 1 ? slot_at(read, tables, i + 1) : std::uint16_t{0},
                                 slots > 2 ? slot_at(read, tables, i + 2) : std::uint16_t{0},
                                 &read.info};
                const step_status status = visit(at);
                if (status != step_status::unwound) return status;
            }
            i += slots;
        }
    }
    return step_status::unwound;
}

// The bytes that an allocation code allocates; 0 for any other code.
std::uint64_t allocated(const code_at& at) {
    switch (at.code.UnwindOp) {
        case UWOP_ALLOC_SMALL: return std::uint64_t{at.code.OpInfo} * 8 + 8;
        case UWOP_ALLOC_LARGE:
            return at.code.OpInfo == 0 ? std::uint64_t{at.slot1} * 8
                                       : at.slot1 | (std::uint64_t{at.slot2} << 16);
        default: return 0;
    }
}

// The state of one frame's unwinding: the registers restored so far and the virtual stack
// pointer, which moves back up the prolog's allocations and pushes as the codes are undone.
struct frame_state {
    register_context context;
    std::uint64_t rsp;
    std::uint64_t frame_pointer_base;  // the frame register less its offset, where it is set
};

// Where the unwinding starts: the stack pointer as the prolog left it. A function that has set
// its frame register can have moved the stack pointer since (alloca); there it is the frame
// register less its offset, less what the prolog allocated after setting it (the codes before
// UWOP_SET_FPREG in the array). Elsewhere the stack pointer is still where the prolog left it.
step_status find_prolog_end(const image_tables& tables, const info_chain& chain,
                            std::uint32_t prolog_offset, frame_state& state) {
    std::uint64_t after_frame_register = 0;
    bool found = false;
    const step_status status =
        for_each_code(tables, chain, prolog_offset, [&](const code_at& at) {
            if (found) return step_status::unwound;
            if (at.code.UnwindOp == UWOP_SET_FPREG) {
                if (at.info->FrameRegister == 0 || at.info->FrameRegister == RSP) {
                    return step_status::bad_register;
                }
                state.frame_pointer_base = state.context.integer[at.info->FrameRegister] -
                                           std::uint64_t{at.info->FrameOffset} * 16;
                found = true;
            }
            after_frame_register += allocated(at);
            return step_status::unwound;
        });
    if (found) state.rsp = state.frame_pointer_base - after_frame_register;
    return status;
}

step_status restore_register(const memory_range& stack, frame_state& state, std::uint8_t number,
                             std::uint64_t at) {
    if (number == RSP) return step_status::bad_register;
    if (!read_u64(stack, at, state.context.integer[number])) return step_status::outside_stack;
    return step_status::unwound;
}

// Undoes one code of the prolog. A save's offset counts from the stack pointer as the prolog
// left it, which the virtual stack pointer still is wherever a save's code lies in the array.
step_status undo(const memory_range& stack, const code_at& at, frame_state& state) {
    const std::uint64_t far_value = at.slot1 | (std::uint64_t{at.slot2} << 16);
    switch (at.code.UnwindOp) {
        case UWOP_PUSH_NONVOL: {
            const step_status status = restore_register(stack, state, at.code.OpInfo, state.rsp);
            state.rsp += 8;
            return status;
        }
        case UWOP_ALLOC_LARGE:
        case UWOP_ALLOC_SMALL: state.rsp += allocated(at); return step_status::unwound;
        case UWOP_SET_FPREG: state.rsp = state.frame_pointer_base; return step_status::unwound;
        case UWOP_SAVE_NONVOL:
            return restore_register(stack, state, at.code.OpInfo,
                                    state.rsp + std::uint64_t{at.slot1} * 8);
        case UWOP_SAVE_NONVOL_FAR:
            return restore_register(stack, state, at.code.OpInfo, state.rsp + far_value);
        default:
            // The XMM registers are not restored: the walk reads none of them.
            return step_status::unwound;
    }
}

// Undoes the frame of the function at `entry`, the instruction pointer `prolog_offset` bytes
// into it.
step_status undo_function(const image_tables& tables, const memory_range& stack,
                          const RUNTIME_FUNCTION& entry, std::uint32_t prolog_offset,
                          frame_state& state) {
    info_chain chain{};
    const step_status read = read_chain(tables, entry.UnwindData, chain);
    if (read != step_status::unwound) return read;
    const step_status found = find_prolog_end(tables, chain, prolog_offset, state);
    if (found != step_status::unwound) return found;
    return for_each_code(tables, chain, prolog_offset,
                         [&](const code_at& at) { return undo(stack, at, state); });
}

}  // namespace

bool read_u8(const memory_range& range, std::uint64_t at, std::uint8_t& value) {
    std::uint64_t wide = 0;
    if (!read_little(range, at, 1, wide)) return false;
    value = static_cast<std::uint8_t>(wide);
    return true;
}

bool read_u16(const memory_range& range, std::uint64_t at, std::uint16_t& value) {
    std::uint64_t wide = 0;
    if (!read_little(range, at, 2, wide)) return false;
    value = static_cast<std::uint16_t>(wide);
    return true;
}

bool read_u32(const memory_range& range, std::uint64_t at, std::uint32_t& value) {
    std::uint64_t wide = 0;
    if (!read_little(range, at, 4, wide)) return false;
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool read_u64(const memory_range& range, std::uint64_t at, std::uint64_t& value) {
    return read_little(range, at, 8, value);
}

image_tables read_image_tables(const memory_range& headers) {
    image_tables tables{};
    std::uint16_t dos_signature = 0;
    std::uint32_t nt_offset = 0;
    std::uint32_t nt_signature = 0;
    if (!read_u16(headers, headers.address, dos_signature) ||
        dos_signature != IMAGE_DOS_SIGNATURE ||
        !read_u32(headers, headers.address + e_lfanew_offset, nt_offset) ||
        !read_u32(headers, headers.address + nt_offset, nt_signature) ||
        nt_signature != IMAGE_NT_SIGNATURE) {
        return tables;
    }
    const std::uint64_t file_header = headers.address + nt_offset + 4;
    const std::uint64_t optional = file_header + IMAGE_SIZEOF_FILE_HEADER;
    std::uint16_t machine = 0;
    std::uint16_t sections = 0;
    std::uint16_t optional_size = 0;
    std::uint16_t magic = 0;
    std::uint32_t image_size = 0;
    if (!read_u16(headers, file_header + machine_offset, machine) ||
        machine != IMAGE_FILE_MACHINE_AMD64 ||
        !read_u16(headers, file_header + number_of_sections_offset, sections) ||
        !read_u16(headers, file_header + size_of_optional_header_offset, optional_size) ||
        !read_u16(headers, optional, magic) || magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        !read_u32(headers, optional + size_of_image_offset, image_size) ||
        sections > most_sections) {
        return tables;
    }
    const std::uint64_t table = optional + optional_size;
    const std::uint64_t table_size = std::uint64_t{sections} * IMAGE_SIZEOF_SECTION_HEADER;
    // The section table lies in the headers, which lie in the image.
    if (!headers.holds(table, table_size) || table + table_size - headers.address > image_size) {
        return tables;
    }
    tables.image = {headers.address, headers.bytes, image_size};
    tables.section_table = static_cast<std::uint32_t>(table - headers.address);
    tables.section_count = sections;
    exception_directory directory{};
    if (read_exception_directory(headers, optional, directory) &&
        tables.image.holds(tables.image.address + directory.rva, directory.size)) {
        tables.exception_directory = directory.rva;
        tables.function_count = directory.size / runtime_function_size;
    }
    tables.found = true;
    return tables;
}

bool in_code(const image_tables& tables, std::uint64_t address) {
    if (!tables.found || !tables.image.holds(address, 1)) return false;
    const std::uint64_t rva = address - tables.image.address;
    for (std::uint16_t i = 0; i < tables.section_count; ++i) {
        const std::uint64_t header = tables.image.address + tables.section_table +
                                     std::uint64_t{i} * IMAGE_SIZEOF_SECTION_HEADER;
        std::uint32_t size = 0;
        std::uint32_t start = 0;
        std::uint32_t characteristics = 0;
        if (!read_u32(tables.image, header + virtual_size_offset, size) ||
            !read_u32(tables.image, header + virtual_address_offset, start) ||
            !read_u32(tables.image, header + characteristics_offset, characteristics)) {
            return false;
        }
        if ((characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 && rva >= start && rva - start < size) {
            return true;
        }
    }
    return false;
}

bool find_function(const image_tables& tables, std::uint32_t rva, RUNTIME_FUNCTION& found) {
    const std::uint64_t entries = tables.image.address + tables.exception_directory;
    // The last entry that begins at or below the RVA: [low, high) holds it while the loop runs.
    std::uint32_t low = 0;
    std::uint32_t high = tables.function_count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        std::uint32_t begin = 0;
        if (!read_u32(tables.image, entries + std::uint64_t{middle} * runtime_function_size,
                      begin)) {
            return false;
        }
        if (begin <= rva) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return false;
    const std::uint64_t at = entries + std::uint64_t{low - 1} * runtime_function_size;
    if (!read_u32(tables.image, at, found.BeginAddress) ||
        !read_u32(tables.image, at + 4, found.EndAddress) ||
        !read_u32(tables.image, at + 8, found.UnwindData)) {
        return false;
    }
    return found.BeginAddress <= rva && rva < found.EndAddress;
}

step_status step_to_caller(const image_tables& tables, const memory_range& stack,
                           register_context& context, bool at_return_address) {
    if (!tables.found || !tables.image.holds(context.rip, 1)) return step_status::outside_image;
    const auto rva = static_cast<std::uint32_t>(context.rip - tables.image.address);
    // A return address may be the first byte after its call's function.
    const std::uint32_t looked_up = at_return_address ? rva - 1 : rva;
    frame_state state{context, context.integer[RSP], 0};
    RUNTIME_FUNCTION entry{};
    if (find_function(tables, looked_up, entry)) {
        const step_status status =
            undo_function(tables, stack, entry, rva - entry.BeginAddress, state);
        if (status != step_status::unwound) return status;
    } else if (at_return_address) {
        // Only a leaf goes without an entry, and a leaf calls nothing: the code that called
        // here is not described.
        return step_status::no_entry;
    }
    if (!read_u64(stack, state.rsp, state.context.rip)) return step_status::outside_stack;
    state.context.integer[RSP] = state.rsp + 8;
    if (state.context.integer[RSP] <= context.integer[RSP]) return step_status::not_above;
    context = state.context;
    return step_status::unwound;
}

std::size_t caller_return_addresses(const image_tables& tables, const memory_range& stack,
                                    register_context context, std::uint64_t stop_address,
                                    std::uint64_t stop_frame, std::uint64_t* callers,
                                    std::size_t capacity) {
    bool at_return_address = false;
    for (int step = 0;; ++step) {
        if (step == most_inner_frames) return 0;
        if (step_to_caller(tables, stack, context, at_return_address) != step_status::unwound) {
            return 0;
        }
        at_return_address = true;
        if (context.rip == stop_address && context.integer[RSP] == stop_frame) break;
    }
    std::size_t found = 0;
    while (found < capacity) {
        if (step_to_caller(tables, stack, context, true) != step_status::unwound) break;
        if (!in_code(tables, context.rip)) break;
        callers[found++] = context.rip;
    }
    return found;
}

}  // namespace pe_unwind
