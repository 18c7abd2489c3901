#include "fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/io_check.h"
#include "console/text_stream.h"

namespace fake_os {

state os;
std::vector<std::string> open_paths;

// Besides the scripted state, this clears the console's stop record and exit status, then opens
// the standard streams again.
void reset() {
    os = state{};
    open_paths.clear();
    console::stop = {};
    console::exit_status = 0;
    console::open_standard_streams();
}

// Joins, in order, every recorded write to the handle: "ab" then "c" to the error handle gives
// "abc".
std::string written_to(platform::os_handle handle) {
    std::string all;
    for (const recorded_write& write : os.written) {
        if (write.handle == handle) all += write.bytes;
    }
    return all;
}

}  // namespace fake_os

namespace platform {

using fake_os::os;

void prepare_process() {}

os_handle standard_handle(standard_stream which) {
    switch (which) {
        case standard_stream::input: return fake_os::input_handle;
        case standard_stream::output: return fake_os::output_handle;
        case standard_stream::error: return fake_os::error_handle;
    }
    return -1;
}

// A write is recorded before its step is taken, so even a refused write appears in os.written.
// With no queued step, the whole count is written.
write_outcome write_bytes(os_handle handle, const std::uint8_t* bytes, std::size_t count) {
    os.written.push_back({handle, std::string(reinterpret_cast<const char*>(bytes), count)});
    if (os.writes.empty()) return {count, 0, false};
    const fake_os::write_step step = os.writes.front();
    os.writes.pop_front();
    switch (step.kind) {
        case fake_os::write_step::whole: return {count, 0, false};
        case fake_os::write_step::short_by:
            // The min keeps the count from wrapping: count 3 with 5 missing reports 0 written.
            return {count - std::min(count, step.missing), 0, false};
        case fake_os::write_step::refused: return {0, step.error, true};
    }
    return {count, 0, false};
}

read_outcome read_bytes(os_handle handle, std::uint8_t* buffer, std::size_t capacity) {
    os.read_calls.push_back({handle, capacity});
    // An empty queue reads 0 bytes and no error.
    if (os.reads.empty()) return {0, 0, false};
    fake_os::read_step& step = os.reads.front();
    if (step.fails) {
        const os_error error = step.error;
        os.reads.pop_front();
        return {0, error, true};
    }
    // A chunk larger than the buffer is delivered over several reads, as the OS would.
    const std::size_t count = std::min(capacity, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), count);
    step.bytes.erase(0, count);
    if (step.bytes.empty()) os.reads.pop_front();
    return {count, 0, false};
}

bool short_write_is_complete(os_handle) { return os.terminal_with_unicode; }

void exit_process(std::int32_t status) {
    ++os.exit_count;
    os.exit_status = status;
    // Control goes back to the test's jump target, so no code after exit_process runs, and the
    // status stays in os.exit_status.
    if (os.exit_target != nullptr) std::longjmp(*os.exit_target, 1);
    std::abort();  // a test ended the process without expecting it
}

const void* stack_top() { return os.stack_top; }

program_headers own_program_headers() { return os.program_headers; }

const char* own_image_path() { return os.image_path.c_str(); }

const char* own_path() { return os.own_path.c_str(); }

namespace {

using fake_os::open_paths;

const std::string* bytes_at(const std::string& path) {
    // A single static copy serves the image, so the returned pointer holds only until the next
    // lookup of the image path.
    static std::string image_bytes;
    if (path == os.image_path) {
        if (os.image.size == 0) return nullptr;
        image_bytes.assign(reinterpret_cast<const char*>(os.image.bytes), os.image.size);
        return &image_bytes;
    }
    const auto file = os.files.find(path);
    // An empty file counts as absent, so opening it fails.
    return file == os.files.end() || file->second.empty() ? nullptr : &file->second;
}

}  // namespace

opened_file open_file(const char* path) {
    const std::string opened(path);
    if (opened != os.image_path) os.opened.push_back(opened);
    const std::string* bytes = bytes_at(opened);
    if (bytes == nullptr) return {-1, 0, false};
    const auto tail = os.sparse_tail.find(opened);
    // The sparse tail counts toward the size: 10 bytes with a tail of 4 give size 14.
    const std::uint64_t size = bytes->size() + (tail == os.sparse_tail.end() ? 0 : tail->second);
    open_paths.push_back(opened);
    ++os.open_files;
    // A handle is an index into open_paths. Paths are not removed on close, so handles keep
    // working until reset.
    return {static_cast<os_handle>(open_paths.size() - 1), size, true};
}

bool read_file_at(const opened_file& file, std::uint64_t offset, std::uint8_t* buffer,
                  std::size_t count) {
    const std::string& path = open_paths.at(static_cast<std::size_t>(file.handle));
    os.file_reads.push_back({path, offset, count});
    // The check is written as a subtraction so that offset plus count cannot overflow.
    if (offset > file.size || count > file.size - offset) return false;
    const std::string* bytes = bytes_at(path);  // an opened file has bytes
    // With ends_early set, any read that reaches the last byte fails, even though the reported
    // size covers it.
    if (os.ends_early.count(path) != 0 && offset + count >= bytes->size()) return false;
    // Past the bytes lies the sparse tail, if any, which reads as zeros.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + i;
        buffer[i] = at < bytes->size()
                        ? static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(at)])
                        : 0;
    }
    return true;
}

void close_file(const opened_file& file) {
    if (file.opened) --os.open_files;
}

std::uint8_t* take_pages(std::size_t size) {
    if (size > os.page_budget - os.pages_given) return nullptr;
    os.pages_given += size;
    // Aligned for any object, as the OS's pages are: a vector's storage comes from operator new.
    return os.pages.emplace_back(size).data();
}

debug_file_layout host_debug_file_layout() { return os.layout; }

std::uintptr_t image_base() {
    // The count lets tests see whether a load bias was worked out.
    ++os.image_base_calls;
    return os.image_base;
}

}  // namespace platform
