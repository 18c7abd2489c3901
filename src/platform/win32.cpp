// The Windows host: the three standard handles, ReadFile and WriteFile, and GetLastError numbers,
// which are already the numbering that the console's result codes are built on.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

namespace {

HANDLE as_win32(os_handle handle) { return reinterpret_cast<HANDLE>(handle); }

os_handle from_win32(HANDLE handle) { return reinterpret_cast<os_handle>(handle); }

// The console output code pages whose encoding is a Unicode transformation format: UTF-7, UTF-8,
// UTF-16 in either byte order, UTF-32 in either byte order.
constexpr UINT unicode_code_pages[] = {65000, 65001, 1200, 1201, 12000, 12001};

bool is_unicode_code_page(UINT code_page) {
    for (const UINT candidate : unicode_code_pages) {
        if (candidate == code_page) return true;
    }
    return false;
}

// A read may ask for no more than one console buffer holds.
constexpr std::size_t largest_read = 256;

// The error a ReadFile gives when the writing end of a pipe has been closed; it is the end of
// input, not a failure. (Some hosts report that end as a read of 0 bytes instead, which needs no
// handling of its own.)
constexpr DWORD broken_pipe = ERROR_BROKEN_PIPE;

// Long enough for any path that Windows gives a module, including the \\?\ forms.
constexpr DWORD longest_path = 32768;
wchar_t own_path_wide[longest_path];

bool own_file_name() {
    const DWORD length = GetModuleFileNameW(nullptr, own_path_wide, longest_path);
    return length != 0 && length < longest_path;
}

// The most that one ReadFile is asked for: its count is a DWORD.
constexpr std::size_t largest_file_read = std::size_t{1} << 30;

// The size of an open file whose bytes may be read: 0 for one that is not on a disk (a pipe, a
// device holds no image's bytes) or is empty.
std::uint64_t disk_file_size(HANDLE file) {
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK) return 0;
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart <= 0) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

// One ReadFile at an offset: the offset travels in the OVERLAPPED structure, and on a handle
// opened for synchronous reads the call returns once the bytes are there.
bool read_piece_at(HANDLE file, std::uint64_t offset, std::uint8_t* buffer, DWORD count,
                   DWORD& delivered) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ReadFile(file, buffer, count, &delivered, &at) != 0;
}

// Paths cross this layer in UTF-8; a path that does not convert whole is no path.
char own_path_utf8[longest_path];
wchar_t opened_path[longest_path];

bool to_utf8(const wchar_t* wide, char* out, int capacity) {
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out, capacity, nullptr,
                               nullptr) > 0;
}

bool from_utf8(const char* text, wchar_t* out, int capacity) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, capacity) > 0;
}

}  // namespace

void prepare_process() {
    // A write into a pipe without a reader already fails with an error on Windows, and there is
    // no signal for a write past a file-size limit to silence.
}

os_handle standard_handle(standard_stream which) {
    switch (which) {
        case standard_stream::input: return from_win32(GetStdHandle(STD_INPUT_HANDLE));
        case standard_stream::output: return from_win32(GetStdHandle(STD_OUTPUT_HANDLE));
        case standard_stream::error: return from_win32(GetStdHandle(STD_ERROR_HANDLE));
    }
    return from_win32(INVALID_HANDLE_VALUE);
}

write_outcome write_bytes(os_handle handle, const std::uint8_t* bytes, std::size_t count) {
    DWORD written = 0;
    if (WriteFile(as_win32(handle), bytes, static_cast<DWORD>(count), &written, nullptr) == 0) {
        return {0, GetLastError(), true};
    }
    return {written, 0, false};
}

read_outcome read_bytes(os_handle handle, std::uint8_t* buffer, std::size_t capacity) {
    const auto asked = static_cast<DWORD>(capacity < largest_read ? capacity : largest_read);
    DWORD delivered = 0;
    if (ReadFile(as_win32(handle), buffer, asked, &delivered, nullptr) == 0) {
        const DWORD error = GetLastError();
        if (error == broken_pipe) return {0, 0, false};
        return {0, error, true};
    }
    return {delivered, 0, false};
}

bool short_write_is_complete(os_handle handle) {
    DWORD console_mode = 0;
    if (GetConsoleMode(as_win32(handle), &console_mode) == 0) return false;
    return is_unicode_code_page(GetConsoleOutputCP());
}

void exit_process(std::int32_t status) {
    // The status passes as the 32 bits the process exit code holds.
    ExitProcess(static_cast<UINT>(status));
}

const void* stack_top() {
    // The bounds that the system keeps for the running thread's stack; the high one lies above
    // every frame.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return reinterpret_cast<const void*>(high);
}

const char* own_path() {
    if (!own_file_name() || !to_utf8(own_path_wide, own_path_utf8, longest_path)) {
        own_path_utf8[0] = '\0';
    }
    return own_path_utf8;
}

// The module's path opens its file, the image that the loader mapped.
const char* own_image_path() { return own_path(); }

// A directory cannot be opened this way at all. Others may read the file meanwhile, but not
// write it.
opened_file open_file(const char* path) {
    if (!from_utf8(path, opened_path, longest_path)) return {0, 0, false};
    HANDLE file = CreateFileW(opened_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {0, 0, false};
    const std::uint64_t size = disk_file_size(file);
    if (size == 0) {
        CloseHandle(file);
        return {0, 0, false};
    }
    return {from_win32(file), size, true};
}

// Each read asks only for what is still missing, so a file that grows gives nothing more; one
// that has shrunk ends a read with 0 bytes, or with ERROR_HANDLE_EOF.
bool read_file_at(const opened_file& file, std::uint64_t offset, std::uint8_t* buffer,
                  std::size_t count) {
    if (!file.opened || offset > file.size || count > file.size - offset) return false;
    std::size_t taken = 0;
    while (taken < count) {
        const std::size_t missing = count - taken;
        const auto asked =
            static_cast<DWORD>(missing < largest_file_read ? missing : largest_file_read);
        DWORD delivered = 0;
        if (!read_piece_at(as_win32(file.handle), offset + taken, buffer + taken, asked,
                           delivered) ||
            delivered == 0) {
            return false;
        }
        taken += delivered;
    }
    return true;
}

void close_file(const opened_file& file) {
    if (file.opened) CloseHandle(as_win32(file.handle));
}

// Committed at once, so that the memory is there when the stop writes it, or not given at all.
std::uint8_t* take_pages(std::size_t size) {
    return static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

// Windows has no system folder of debug files: a program's lies beside it.
debug_file_layout host_debug_file_layout() { return {'\\', ""}; }

// The module handle of the program is the address where the loader placed its image. Asked for
// the module that started the process, GetModuleHandleW cannot fail.
std::uintptr_t image_base() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)); }

// A PE image has no program headers: its own tables are found from its module.
program_headers own_program_headers() { return {nullptr, 0, 0}; }

}  // namespace platform
