// The POSIX host: file descriptors 0, 1 and 2, read(2) and write(2), and errno expressed in the
// Windows numbering that the console's result codes are built on.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

extern "C" {
// Set by the C library's start-up code: the stack pointer at process entry, above every frame.
extern void* __libc_stack_end;
}

namespace platform {

namespace {

// errno values as the Windows system error numbers that stand for the same failure.
struct errno_translation {
    int posix_errno;
    os_error windows_error;
};

constexpr os_error windows_invalid_function = 1;
constexpr os_error windows_general_failure = 31;

constexpr errno_translation errno_table[] = {
    {EPERM, 5},                          // access denied
    {ENOENT, 2},                         // file not found
    {EIO, windows_general_failure},      // device not functioning
    {ENXIO, 21},                         // device not ready
    {EBADF, 6},                          // invalid handle
    {EAGAIN, 232},                       // no data: a non-blocking stream has nothing to give now
    {ENOMEM, 8},                         // not enough memory
    {EACCES, 5},                         // access denied
    {EFAULT, 998},                       // invalid access to memory location
    {EBUSY, 170},                        // resource in use
    {EEXIST, 183},                       // already exists
    {ENODEV, 20},                        // unknown unit
    {ENOTDIR, 3},                        // path not found
    {EISDIR, windows_invalid_function},  // a directory cannot be read as a stream
    {EINVAL, 87},                        // invalid parameter
    {ENFILE, 4},                         // too many open files
    {EMFILE, 4},                         // too many open files
    {EFBIG, 223},                        // file too large
    {ENOSPC, 112},                       // disk full
    {ESPIPE, 25},                        // seek error
    {EROFS, 19},                         // write protected
    {EPIPE, 109},                        // broken pipe
    {ENAMETOOLONG, 206},                 // file name too long
    {ENOTEMPTY, 145},                    // directory not empty
    {EDQUOT, 112},                       // disk full
    {ECONNRESET, 64},                    // network name no longer available
    {ENOTCONN, 233},                     // no process on the other end of the pipe
    {ETIMEDOUT, 121},                    // time-out
};

os_error windows_error_for(int posix_errno) {
    for (const errno_translation& row : errno_table) {
        if (row.posix_errno == posix_errno) return row.windows_error;
    }
    return windows_general_failure;
}

// The character set part of a locale name such as "en_US.UTF-8@euro", reduced to lower-case
// letters and digits, into `out`; empty when the name has none.
std::size_t charset_key(const char* locale, char* out, std::size_t capacity) {
    const char* dot = std::strchr(locale, '.');
    std::size_t length = 0;
    if (dot == nullptr) return 0;
    for (const char* c = dot + 1; *c != '\0' && *c != '@' && length < capacity; ++c) {
        char ch = *c;
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out[length++] = ch;
    }
    return length;
}

// The terminal's output encoding is the one the locale environment names, in the usual order of
// precedence: LC_ALL, then LC_CTYPE, then LANG.
const char* locale_in_force() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

bool names_unicode_encoding(const char* locale) {
    static constexpr const char* unicode_keys[] = {"utf7",    "utf8",  "utf16",   "utf16le",
                                                   "utf16be", "utf32", "utf32le", "utf32be"};
    char key[16];
    const std::size_t length = charset_key(locale, key, sizeof key);
    for (const char* candidate : unicode_keys) {
        if (std::strlen(candidate) == length && std::memcmp(candidate, key, length) == 0) {
            return true;
        }
    }
    return false;
}

// A file that is not regular (a directory, a FIFO, a device) is not mapped: its bytes are no
// image's. The file is opened without waiting, since opening a FIFO for reading would otherwise
// block until a writer came.
image_view map_regular_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {nullptr, 0};
    struct stat status {};
    image_view view{nullptr, 0};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (bytes != MAP_FAILED) view = {static_cast<const std::uint8_t*>(bytes), size};
    }
    close(fd);
    return view;
}

constexpr const char* own_image_link = "/proc/self/exe";

// Long enough for any path that the kernel reports for the program.
char own_path_text[PATH_MAX];

int record_main_program_bias(dl_phdr_info* info, std::size_t, void* bias) {
    // The first object reported is the program itself.
    *static_cast<std::uintptr_t*>(bias) = info->dlpi_addr;
    return 1;
}

}  // namespace

void prepare_process() {
    // A write that cannot be made must come back as a failed write, not end the process: a write
    // into a pipe whose reader has gone fails with EPIPE, and one that starts at or past the
    // file-size limit fails with EFBIG.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

os_handle standard_handle(standard_stream which) {
    switch (which) {
        case standard_stream::input: return STDIN_FILENO;
        case standard_stream::output: return STDOUT_FILENO;
        case standard_stream::error: return STDERR_FILENO;
    }
    return -1;
}

namespace {

// The rare path of a read(2) or write(2) that failed: a call that a signal interrupted before it
// moved a byte is simply made again; any other failure is expressed in the Windows numbering.
template <typename Outcome, auto transfer, typename Bytes>
[[gnu::noinline]] Outcome after_failure(int fd, Bytes bytes, std::size_t count) {
    ssize_t moved;
    do {
        if (errno != EINTR) return {0, windows_error_for(errno), true};
        moved = transfer(fd, bytes, count);
    } while (moved < 0);
    return {static_cast<std::size_t>(moved), 0, false};
}

}  // namespace

write_outcome write_bytes(os_handle handle, const std::uint8_t* bytes, std::size_t count) {
    const int fd = static_cast<int>(handle);
    const ssize_t written = write(fd, bytes, count);
    if (written < 0) return after_failure<write_outcome, write>(fd, bytes, count);
    return {static_cast<std::size_t>(written), 0, false};
}

// At the end of a pipe whose writer has gone, read(2) delivers 0 bytes: the end of input.
read_outcome read_bytes(os_handle handle, std::uint8_t* buffer, std::size_t capacity) {
    const int fd = static_cast<int>(handle);
    const ssize_t delivered = read(fd, buffer, capacity);
    if (delivered < 0) return after_failure<read_outcome, read>(fd, buffer, capacity);
    return {static_cast<std::size_t>(delivered), 0, false};
}

bool short_write_is_complete(os_handle handle) {
    return isatty(static_cast<int>(handle)) == 1 && names_unicode_encoding(locale_in_force());
}

void exit_process(std::int32_t status) {
    // The host keeps 8 bits of an exit status; a code that does not fit must still not read as
    // success, so every larger one ends as 255.
    constexpr std::int32_t largest_status = 255;
    _exit(status >= 0 && status <= largest_status ? status : largest_status);
}

const void* stack_top() { return __libc_stack_end; }

image_view own_image() { return map_regular_file(own_image_link); }

const char* own_path() {
    // A path that fills the buffer may have been cut short, so it counts as too long.
    const ssize_t length = readlink(own_image_link, own_path_text, sizeof own_path_text);
    const bool whole = length > 0 && static_cast<std::size_t>(length) < sizeof own_path_text;
    own_path_text[whole ? length : 0] = '\0';
    return own_path_text;
}

image_view map_file(const char* path) { return map_regular_file(path); }

void unmap_file(image_view view) {
    if (view.size != 0) munmap(const_cast<std::uint8_t*>(view.bytes), view.size);
}

debug_file_places debug_file_layout() { return {'/', "/usr/lib/debug"}; }

std::uintptr_t load_bias(std::uint64_t) {
    std::uintptr_t bias = 0;
    dl_iterate_phdr(record_main_program_bias, &bias);
    return bias;
}

}  // namespace platform
