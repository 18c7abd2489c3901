// A scripted stand-in for the OS: reads deliver the chunks a test chose, writes are recorded one
// per OS call, failures are injected on demand, and the process exit returns to the test.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake_os {

inline constexpr platform::os_handle input_handle = 0;
inline constexpr platform::os_handle output_handle = 1;
inline constexpr platform::os_handle error_handle = 2;

// One OS read as the script has it: the bytes delivered, or a failure.
struct read_step {
    std::string bytes;
    bool fails = false;
    platform::os_error error = 0;
};

// How one OS write behaves: taken whole, taken in part, or refused.
struct write_step {
    enum kind_t { whole, short_by, refused } kind = whole;
    std::size_t missing = 0;       // for short_by
    platform::os_error error = 0;  // for refused
};

struct recorded_write {
    platform::os_handle handle;
    std::string bytes;  // what the program asked to write
};

struct recorded_read {
    platform::os_handle handle;
    std::size_t capacity;
};

// Bytes that the test keeps alive for as long as the fake may read them.
struct byte_view {
    const std::uint8_t* bytes;
    std::size_t size;
};

// One read of an opened file: where, and how many bytes from where.
struct recorded_file_read {
    std::string path;
    std::uint64_t offset;
    std::size_t count;
};

struct state {
    std::deque<read_step> reads;    // consumed in order; when empty, reads give end of input
    std::deque<write_step> writes;  // consumed in order; when empty, writes are taken whole
    bool terminal_with_unicode = false;
    std::vector<recorded_write> written;
    std::vector<recorded_read> read_calls;
    int exit_count = 0;
    std::int32_t exit_status = -1;
    std::jmp_buf* exit_target = nullptr;
    const void* stack_top = nullptr;            // no frames to walk unless a test sets it
    platform::program_headers program_headers{nullptr, 0, 0};  // no tables unless a test sets them
    byte_view image{nullptr, 0};                // no line information unless a test sets it
    std::string image_path = "/proc/self/exe";  // what own_image_path gives; the image lies there
    std::uintptr_t image_base = 0;  // where the loader placed the image: an ELF one's bias
    int image_base_calls = 0;
    // The file system as far as the search for debug files sees it: regular files by path.
    std::string own_path;  // empty: the program's path cannot be had
    std::map<std::string, std::string> files;
    // Paths whose file ends before the size it had at the open: the last byte cannot be read, so
    // a read that reaches it fails, as the host's does.
    std::set<std::string> ends_early;
    // Paths whose file is this much larger at the open than its bytes: a sparse tail that no
    // read reaches unless it reads the whole file.
    std::map<std::string, std::uint64_t> sparse_tail;
    platform::debug_file_layout layout{'/', "/usr/lib/debug"};
    // Every path open_file was asked for but the image's, in order.
    std::vector<std::string> opened;
    std::vector<recorded_file_read> file_reads;  // every read of an opened file, the image's too
    int open_files = 0;                          // opened and not yet closed
    // Pages for take_pages: each asked for is kept here until the next reset, and none is given
    // once the bytes given would pass `page_budget`.
    std::vector<std::vector<std::uint8_t>> pages;
    std::size_t pages_given = 0;
    std::size_t page_budget = ~std::size_t{0};
};

extern state os;

// The path of each file opened, by the handle that its open gave.
extern std::vector<std::string> open_paths;

// Puts the fake and the three console streams back to their start-up state.
void reset();

// All bytes written to one handle, in order.
std::string written_to(platform::os_handle handle);

// Runs `body` until it ends the process; returns the exit status. The console keeps only plain
// data, so leaving it by longjmp skips nothing that needs to run.
template <typename Body>
std::int32_t run_to_exit(Body body) {
    std::jmp_buf target;
    os.exit_target = &target;
    if (setjmp(target) == 0) {
        body();
        os.exit_target = nullptr;
        return -1;  // the body returned without ending the process
    }
    os.exit_target = nullptr;
    return os.exit_status;
}

}  // namespace fake_os
