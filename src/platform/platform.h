// The narrow layer between the console and the host OS. Everything the program asks of the OS
// goes through these functions; each host has one source file that defines them (posix.cpp,
// win32.cpp), and the tests link a scripted fake in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An OS stream as the host names it: a file descriptor on POSIX, a HANDLE on Windows.
using os_handle = std::intptr_t;

enum class standard_stream : std::uint8_t { input, output, error };

// One-time process set-up that the console needs before any stream is used (on POSIX: a write
// into a pipe without a reader, or one at the file-size limit, must fail instead of killing the
// process).
void prepare_process();

// The OS stream bound to a standard stream. Nothing is checked: a missing or unusable stream
// shows when an operation on it fails.
os_handle standard_handle(standard_stream which);

// OS error numbers are always given in the Windows numbering, whatever the host.
using os_error = std::uint32_t;

// Outcomes are small plain structs, returned by value. Each machine's calling convention decides
// how they travel: in two registers on x86-64, aarch64 and riscv64 Linux; through memory that the
// caller provides on i686 and s390x Linux, which return every struct that way, and on Windows x64,
// which does so for one larger than 8 bytes.
struct write_outcome {
    std::size_t written;  // bytes the OS took; meaningful when not failed
    os_error error;       // meaningful when failed
    bool failed;          // the OS refused the write
};

// Exactly one OS write of the given bytes.
write_outcome write_bytes(os_handle handle, const std::uint8_t* bytes, std::size_t count);

struct read_outcome {
    std::size_t count;  // bytes delivered, 0 at end of input and after a failure
    os_error error;     // meaningful when failed
    bool failed;        // the OS read failed; end of input (also a closed pipe) is no failure
};

// Exactly one OS read of at most `capacity` bytes.
read_outcome read_bytes(os_handle handle, std::uint8_t* buffer, std::size_t capacity);

// Whether a write that took fewer bytes than asked still counts as complete: true only for a
// terminal whose output encoding is a Unicode transformation format.
bool short_write_is_complete(os_handle handle);

// Ends the process with the given status; nothing is closed or written first.
[[noreturn]] void exit_process(std::int32_t status);

// The top end (highest address) of the running thread's stack.
const void* stack_top();

// The running program's own ELF program headers, as the loader mapped them (Linux hosts), and
// its load bias: the run-time address of anything in the image minus the address that the file
// records. The unwind tables (PT_GNU_EH_FRAME, PT_ARM_EXIDX) and the program's code (PT_LOAD
// with PF_X) are found through them, in memory; no file is read. `first` points at `count`
// headers of the machine's own ELF class; none (count 0) where the host cannot tell.
struct program_headers {
    const void* first;
    std::size_t count;
    std::uintptr_t load_bias;
};
program_headers own_program_headers();

// A file opened for reads at offsets: the size it had when it was opened bounds every read.
struct opened_file {
    os_handle handle;    // meaningful when opened
    std::uint64_t size;  // at the open; never 0 for an opened file
    bool opened;
};

// Opens the regular file at a NUL-terminated path for reading; not opened when it is missing,
// unreadable, empty or not a regular file. Opening never waits: a FIFO at the path is refused.
opened_file open_file(const char* path);

// Exactly `count` bytes at `offset` of an opened file, which must lie within the size it had at
// the open; false when they do not, or when the file ends first (another process shrank it) or a
// read fails. A file that grows meanwhile gives no byte past that size.
bool read_file_at(const opened_file& file, std::uint64_t offset, std::uint8_t* buffer,
                  std::size_t count);

void close_file(const opened_file& file);

// Fresh zero-filled memory of at least `size` bytes, readable and writable, asked of the OS for
// the rest of the process and aligned for any object; nullptr when the OS has none to give.
std::uint8_t* take_pages(std::size_t size);

// The path that opens the running program's own image file, NUL-terminated in storage that lasts
// for the process: on Linux /proc/self/exe where that works, else the path the program was started
// by; the module's path on Windows. Empty when there is none.
const char* own_image_path();

// The running program's own file path as the host names it (UTF-8 on Windows), NUL-terminated
// in storage that lasts for the process; empty when it cannot be had or is too long. Where
// /proc/self/exe cannot be read, it is the path the program was started by, made absolute from
// the working directory when it is relative and with its symbolic links resolved, so that it
// names the program's file and not a link to it; where it cannot be resolved it is left as
// started by, made absolute when it can be (left relative when that directory cannot be had).
const char* own_path();

// Where the host keeps programs' separate debug files.
struct debug_file_layout {
    char separator;                 // between a directory and a name
    const char* system_debug_root;  // the system's folder of debug files; empty when none
};
debug_file_layout host_debug_file_layout();

// Where the running program's image lies: the run-time address of the base that its file
// records. A PE file records its ImageBase, and the module lies where the loader placed it. An
// ELF file's addresses count from 0, and the loader reports the image's base address, the
// run-time address minus the file's. Only the file itself keeps a PE image's recorded base: a
// loader that moves the image may write where it put it into the headers it maps.
std::uintptr_t image_base();

}  // namespace platform
