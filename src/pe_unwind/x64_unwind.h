// The x64 unwind data of a mapped PE image: the exception directory's RUNTIME_FUNCTION entries,
// their UNWIND_INFO structures in .xdata and the UNWIND_CODE slots in them, read to step from one
// frame to its caller's. Pure and heap-free: every byte comes through a memory_range, whose reads
// are checked against its bounds, so the same code reads the running program's own image and
// stack and, in the tests, bytes built by hand.
//
// <windows.h> defines several of these names (UNW_FLAG_CHAININFO, RUNTIME_FUNCTION, ...) as
// macros or types of its own: no file that includes this header may include it.
#pragma once

#if defined(UNW_FLAG_CHAININFO) || defined(IMAGE_DIRECTORY_ENTRY_EXCEPTION)
#error "a system header has defined the unwind data's names: include it elsewhere"
#endif

#include <cstddef>
#include <cstdint>

namespace pe_unwind {

// Bytes that lie at `address` in the walked process: in the program, its own memory; in a test,
// a buffer given any address it likes. Every read names an address and a width, and is refused
// unless the whole of it lies inside.
struct memory_range {
    std::uint64_t address = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;

    bool holds(std::uint64_t at, std::uint64_t count) const {
        return at >= address && at - address <= size && count <= size - (at - address);
    }
};

// Little-endian reads, false where the bytes do not lie inside the range.
bool read_u8(const memory_range& range, std::uint64_t at, std::uint8_t& value);
bool read_u16(const memory_range& range, std::uint64_t at, std::uint16_t& value);
bool read_u32(const memory_range& range, std::uint64_t at, std::uint32_t& value);
bool read_u64(const memory_range& range, std::uint64_t at, std::uint64_t& value);

// ---- the format's constants ----

inline constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5a4d;     // "MZ"
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20b;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SIZEOF_FILE_HEADER = 20;
inline constexpr std::uint32_t IMAGE_SIZEOF_SECTION_HEADER = 40;
// The format allows no more sections than this.
inline constexpr std::uint16_t most_sections = 96;

// UNWIND_INFO's Flags.
inline constexpr std::uint8_t UNW_FLAG_EHANDLER = 0x1;
inline constexpr std::uint8_t UNW_FLAG_UHANDLER = 0x2;
inline constexpr std::uint8_t UNW_FLAG_CHAININFO = 0x4;

// UNWIND_CODE's UnwindOp.
inline constexpr std::uint8_t UWOP_PUSH_NONVOL = 0;
inline constexpr std::uint8_t UWOP_ALLOC_LARGE = 1;
inline constexpr std::uint8_t UWOP_ALLOC_SMALL = 2;
inline constexpr std::uint8_t UWOP_SET_FPREG = 3;
inline constexpr std::uint8_t UWOP_SAVE_NONVOL = 4;
inline constexpr std::uint8_t UWOP_SAVE_NONVOL_FAR = 5;
inline constexpr std::uint8_t UWOP_EPILOG = 6;  // version 2 only
inline constexpr std::uint8_t UWOP_SAVE_XMM128 = 8;
inline constexpr std::uint8_t UWOP_SAVE_XMM128_FAR = 9;
inline constexpr std::uint8_t UWOP_PUSH_MACHFRAME = 10;

// The integer registers as UNWIND_CODE's OpInfo and UNWIND_INFO's FrameRegister number them.
enum register_number : std::uint8_t {
    RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15
};
inline constexpr std::size_t integer_registers = 16;

// The sizes of the structures as the image stores them.
inline constexpr std::uint32_t runtime_function_size = 12;
inline constexpr std::uint32_t unwind_code_size = 2;

struct RUNTIME_FUNCTION {
    std::uint32_t BeginAddress;  // relative to the image base, as every address here
    std::uint32_t EndAddress;    // one past the function's last byte
    std::uint32_t UnwindData;    // its UNWIND_INFO
};

struct UNWIND_INFO {
    std::uint8_t Version;
    std::uint8_t Flags;
    std::uint8_t SizeOfProlog;
    std::uint8_t CountOfCodes;   // UNWIND_CODE slots; the array is padded to an even count
    std::uint8_t FrameRegister;  // 0: the function sets no frame register
    std::uint8_t FrameOffset;    // scaled by 16
};

struct UNWIND_CODE {
    std::uint8_t CodeOffset;  // the prolog offset of the end of the instruction it describes
    std::uint8_t UnwindOp;
    std::uint8_t OpInfo;
};

// ---- the image ----

// What the walk needs of the mapped image, read from its headers.
struct image_tables {
    memory_range image;                   // ImageBase up to SizeOfImage
    std::uint32_t exception_directory;    // RVA of the RUNTIME_FUNCTION entries
    std::uint32_t function_count;         // whole entries in the exception directory
    std::uint32_t section_table;          // RVA of the section headers
    std::uint16_t section_count;
    bool found;                           // false: the headers are not a PE32+ x64 image's
};

// Reads the headers at the start of `headers`, which must hold them (in the program, the first
// page of the image, which the loader always maps whole); the image then reaches SizeOfImage
// from the same start, as the loader mapped it. An exception directory that does not lie inside
// the image counts as none: every lookup then finds no entry.
image_tables read_image_tables(const memory_range& headers);

// Whether an address lies inside an executable section of the image.
bool in_code(const image_tables& tables, std::uint64_t address);

// The entry whose function holds the RVA, by binary search over entries sorted by BeginAddress;
// false where none holds it or an entry cannot be read.
bool find_function(const image_tables& tables, std::uint32_t rva, RUNTIME_FUNCTION& found);

// ---- one frame ----

// The registers that a step reads and restores. The stack pointer is integer[RSP].
struct register_context {
    std::uint64_t rip;
    std::uint64_t integer[integer_registers];
};

enum class step_status : std::uint8_t {
    unwound,               // the context is now the caller's, at its return address
    outside_image,         // the instruction pointer lies outside the image
    no_entry,              // a return address into code that no entry describes
    table_outside_image,   // an UNWIND_INFO, its codes or a chained entry lie outside the image
    unknown_version,       // an UNWIND_INFO version other than 1 and 2
    unknown_flags,         // a flag the format does not define, or a handler on a chained entry
    unknown_code,          // an UnwindOp, or an OpInfo of it, that the format does not define
    bad_register,          // a code that would load the stack pointer, or a frame register 0
    chain_too_long,        // more chained entries than any function has: a loop
    machine_frame,         // a frame that the processor pushed on an interrupt or an exception
    outside_stack,         // a read of the stack outside its bounds
    not_above,             // the caller's stack pointer does not lie above the callee's
};

// Chained UNWIND_INFO structures followed for one frame at most, the primary one included.
inline constexpr int most_chained_infos = 32;

// Steps `context` from a frame to its caller's, reading the stack only inside `stack`. The
// first frame of a walk is at an instruction of its function (`at_return_address` false); every
// later one is at a return address, which may lie just past the function's last byte when its
// last instruction is a call, so its function is looked up at the byte before it. A function
// without an entry is a leaf: it has moved no stack pointer and saved nothing, and its return
// address is at the stack pointer; but a leaf calls nothing, so a return address without an
// entry ends the walk. On any status but `unwound` the context is left as it was.
step_status step_to_caller(const image_tables& tables, const memory_range& stack,
                           register_context& context, bool at_return_address);

// ---- the walk ----

// The frames a walk steps through before it reaches the stop's: the report's, the end
// sequence's and the stop's own.
inline constexpr int most_inner_frames = 16;

// From the context that the walk captured in its own frame, steps outward until the frame that
// returns to `stop_address` with its caller's stack pointer at `stop_frame` (check_io's
// canonical frame address); each return address after that one, as long as it lies in the
// image's code, goes into `callers`, at most `capacity` of them. Returns how many it wrote;
// whatever ends the walk, what it found up to there stays.
std::size_t caller_return_addresses(const image_tables& tables, const memory_range& stack,
                                    register_context context, std::uint64_t stop_address,
                                    std::uint64_t stop_frame, std::uint64_t* callers,
                                    std::size_t capacity);

}  // namespace pe_unwind
