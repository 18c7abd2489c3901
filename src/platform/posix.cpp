// The POSIX host: file descriptors 0, 1 and 2, read(2) and write(2), and errno expressed in the
// Windows numbering that the console's result codes are built on.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_path.h"

extern "C" {
// Set by the C library's start-up code: the stack pointer at process entry, above every frame.
extern void* __libc_stack_end;
// Set by the linker: the program's ELF header, where the image maps the file's first byte. The name
// is the linker's, reserved as it is.
extern const ElfW(Ehdr) __ehdr_start;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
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

// The size of an open file whose bytes may be read: 0 for one that is not regular (a directory, a
// FIFO, a device holds no image's bytes) or is empty.
std::uint64_t regular_file_size(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

constexpr const char* own_image_link = "/proc/self/exe";

// Long enough for any path that the kernel reports for the program.
char own_path_text[PATH_MAX];

// Whether /proc/self/exe leads to the program's file: not where /proc is not mounted (a container,
// a chroot, a private mount namespace). Reading one byte of the link is enough to know; the link
// opens the file even when its path is too long to be had whole.
bool own_image_link_works() {
    char first;
    return readlink(own_image_link, &first, 1) == 1;
}

// The path the kernel was given at exec, as the program's start-up found it; empty when it passed
// none. It opens the program's file as long as nothing has moved it and the directory it was
// started in has not changed (the quiz never changes it). It is not argv[0], which the starter
// may set to anything. The kernel searches no PATH: a shell's search hands it the path it found,
// so a name without a separator is one in the directory the program was started in.
const char* exec_path() {
    const auto path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr ? path : "";
}

// The working directory as the kernel names it, links resolved, NUL-terminated in `buffer`; false
// when it cannot be had whole. The system call itself rather than getcwd(3): where the kernel's
// answer does not fit or is no path, the C library walks up the tree with opendir, which
// allocates.
bool working_directory(char* buffer, std::size_t capacity) {
    return syscall(SYS_getcwd, buffer, capacity) > 0 && buffer[0] == '/';
}

int record_main_program_base(dl_phdr_info* info, std::size_t, void* base) {
    // The first object reported is the program itself; its dlpi_addr is the base address.
    *static_cast<std::uintptr_t*>(base) = info->dlpi_addr;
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

// Where the C library's start-up code took the stack pointer, or higher where its own frames lie
// above that point (s390x's _start hands its main entry a stack end 16 bytes below that entry's
// frame): the kernel lays the program's file name out at the top of the initial stack, above
// every frame.
const void* stack_top() {
    const std::uintptr_t start_up = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    const std::uintptr_t file_name = getauxval(AT_EXECFN);
    return reinterpret_cast<const void*>(file_name > start_up ? file_name : start_up);
}

// The auxiliary vector gives where the headers lie in a static link and a dynamic one alike;
// dl_iterate_phdr would take the loader's lock. The bias is PT_PHDR's where the image has one (a
// dynamic link); a static one, position-independent or not, has none, and there the linker's
// __ehdr_start marks where the file's first byte, the start of its first load, was placed.
program_headers own_program_headers() {
    const std::uintptr_t at = getauxval(AT_PHDR);
    const auto* const first = reinterpret_cast<const ElfW(Phdr)*>(at);
    const std::size_t count = first == nullptr ? 0 : getauxval(AT_PHNUM);
    const auto file_start = reinterpret_cast<std::uintptr_t>(&__ehdr_start);
    std::uintptr_t load_bias = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (first[i].p_type == PT_LOAD && first[i].p_offset == 0) {
            load_bias = file_start - first[i].p_vaddr;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (first[i].p_type == PT_PHDR) load_bias = at - first[i].p_vaddr;
    }
    return {first, count, load_bias};
}

// The file is opened without waiting, since opening a FIFO for reading would otherwise block
// until a writer came; it is then refused for not being regular.
opened_file open_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {-1, 0, false};
    const std::uint64_t size = regular_file_size(fd);
    if (size == 0) {
        close(fd);
        return {-1, 0, false};
    }
    return {fd, size, true};
}

// pread(2) leaves the file position alone and asks for what is still missing each time, so a
// file that shrinks meanwhile shows as a read of 0 bytes and one that grows gives nothing more.
bool read_file_at(const opened_file& file, std::uint64_t offset, std::uint8_t* buffer,
                  std::size_t count) {
    if (!file.opened || offset > file.size || count > file.size - offset) return false;
    if (offset + count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    std::size_t taken = 0;
    while (taken < count) {
        const ssize_t delivered = pread(static_cast<int>(file.handle), buffer + taken,
                                        count - taken, static_cast<off_t>(offset + taken));
        if (delivered < 0 && errno == EINTR) continue;
        if (delivered <= 0) return false;
        taken += static_cast<std::size_t>(delivered);
    }
    return true;
}

void close_file(const opened_file& file) {
    if (file.opened) close(static_cast<int>(file.handle));
}

// Anonymous pages: no file is mapped, so no file that changes meanwhile can end the stop by a
// signal, and the memory is charged only when a stop asks for it.
std::uint8_t* take_pages(std::size_t size) {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

const char* own_image_path() { return own_image_link_works() ? own_image_link : exec_path(); }

namespace {

// Copies a path into the program's path buffer whole, or leaves it empty.
const char* kept_as_own_path(const char* path, std::size_t length) {
    const bool fits = length < sizeof own_path_text;
    std::memmove(own_path_text, path, fits ? length : 0);
    own_path_text[fits ? length : 0] = '\0';
    return own_path_text;
}

// The path the program was started by, made absolute when it is relative and the working
// directory can be had: the place under the system's debug root is named by the program's
// absolute directory. Where the directory cannot be had, the relative path still serves the
// places beside the program.
const char* own_path_started_by(const char* started_by) {
    const std::size_t length = std::strlen(started_by);
    if (length == 0 || started_by[0] == '/') return kept_as_own_path(started_by, length);
    if (!working_directory(own_path_text, sizeof own_path_text)) {
        return kept_as_own_path(started_by, length);
    }
    const std::size_t directory_length = std::strlen(own_path_text);
    const bool at_root = directory_length == 1;  // "/" already ends with the separator
    const std::size_t whole = directory_length + (at_root ? 0 : 1) + length;
    if (whole >= sizeof own_path_text) return kept_as_own_path("", 0);
    if (!at_root) own_path_text[directory_length] = '/';
    std::memcpy(own_path_text + directory_length + (at_root ? 0 : 1), started_by, length + 1);
    return own_path_text;
}

// As many links as the kernel follows in one lookup: a path that needs more is a loop, or as good
// as one, and the kernel could not have started the program by it.
constexpr int links_followed_at_most = 40;

// A path under construction: absolute, NUL-terminated, without a trailing separator except at
// the root.
struct built_path {
    char text[PATH_MAX];
    std::size_t length;
};

// Adds one component; false when the result and its NUL would not fit.
bool append_component(built_path& path, std::string_view name) {
    const bool at_root = path.length == 1;  // "/" already ends with the separator
    const std::size_t whole = path.length + (at_root ? 0 : 1) + name.size();
    if (whole >= sizeof path.text) return false;
    if (!at_root) path.text[path.length] = '/';
    std::memcpy(path.text + whole - name.size(), name.data(), name.size());
    path.length = whole;
    path.text[whole] = '\0';
    return true;
}

// Takes off the last component; ".." of the root is the root.
void drop_component(built_path& path) {
    while (path.length > 1 && path.text[path.length - 1] != '/') --path.length;
    if (path.length > 1) --path.length;
    path.text[path.length] = '\0';
}

void restart_at_root(built_path& path) {
    path.length = 1;
    path.text[0] = '/';
    path.text[1] = '\0';
}

// One resolution under way: the path built so far, and what is still to be resolved. Its 8 KiB
// are static, and so is a link's target: the resolution runs at a stop, which comes at whatever
// depth the stopped program had reached, with no telling how much of its stack is left. Nothing
// else can be using them: a process stops once, and it resolves one path at a time.
struct resolution {
    built_path built;
    char pending[PATH_MAX];
    std::size_t next;  // where the rest of `pending` starts
    int links;         // followed so far
};

// Where the resolution starts: at the root for an absolute path, else at the working directory.
bool start_resolution(const char* path, resolution& r) {
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof r.pending) return false;
    std::memcpy(r.pending, path, length + 1);
    if (path[0] == '/') {
        restart_at_root(r.built);
        return true;
    }
    if (!working_directory(r.built.text, sizeof r.built.text)) return false;
    r.built.length = std::strlen(r.built.text);
    return true;
}

// The next component still to be resolved; empty at the end.
std::string_view next_component(resolution& r) {
    while (r.pending[r.next] == '/') ++r.next;
    const std::size_t first = r.next;
    while (r.pending[r.next] != '\0' && r.pending[r.next] != '/') ++r.next;
    return {r.pending + first, r.next - first};
}

// Where the last component built is a link, its target takes its place in front of the rest:
// an absolute target from the root, a relative one from the link's directory. False when the
// component is missing or unreadable, when the target would not fit, or when it is one link too
// many.
bool follow_link(resolution& r) {
    static char target[PATH_MAX];  // the link's target, then that and the rest after it
    const ssize_t length = readlink(r.built.text, target, sizeof target);
    if (length < 0) return errno == EINVAL;  // there, and no link
    const std::size_t target_length = static_cast<std::size_t>(length);
    const std::size_t rest_length = std::strlen(r.pending + r.next);
    // A target that fills the buffer may have been cut short.
    if (target_length == 0 || target_length + rest_length >= sizeof target ||
        ++r.links > links_followed_at_most) {
        return false;
    }
    std::memcpy(target + target_length, r.pending + r.next, rest_length + 1);
    std::memcpy(r.pending, target, target_length + rest_length + 1);
    r.next = 0;
    if (target[0] == '/') {
        restart_at_root(r.built);
    } else {
        drop_component(r.built);
    }
    return true;
}

bool take_component(resolution& r, std::string_view name) {
    if (name == ".") return true;
    if (name == "..") {
        drop_component(r.built);
        return true;
    }
    return append_component(r.built, name) && follow_link(r);
}

}  // namespace

// The path is built apart from `out`, whose room need hold only the result: on the way it can be
// longer, through a link's own path.
std::size_t resolve_path(const char* path, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = '\0';
    static resolution r;
    r.next = 0;
    r.links = 0;
    bool resolved = start_resolution(path, r);
    for (std::string_view name = next_component(r); resolved && !name.empty();
         name = next_component(r)) {
        resolved = take_component(r, name);
    }
    if (!resolved || r.built.length >= capacity) return 0;
    std::memcpy(out, r.built.text, r.built.length + 1);
    return r.built.length;
}

// Without /proc, the path the program was started by with its links resolved, so that the places
// beside the program are those beside its file, not beside a link to it. Where it cannot be
// resolved (the working directory gone, a component moved since the start, a result too long)
// the path as started by is what is left; a file found beside it still has to prove itself.
const char* own_path_without_proc(const char* started_by) {
    if (resolve_path(started_by, own_path_text, sizeof own_path_text) != 0) return own_path_text;
    return own_path_started_by(started_by);
}

const char* own_path() {
    const ssize_t length = readlink(own_image_link, own_path_text, sizeof own_path_text);
    if (length < 0) return own_path_without_proc(exec_path());
    // A path that fills the buffer may have been cut short, so it counts as too long.
    return kept_as_own_path(own_path_text, static_cast<std::size_t>(length));
}

debug_file_layout host_debug_file_layout() { return {'/', "/usr/lib/debug"}; }

std::uintptr_t image_base() {
    std::uintptr_t base = 0;
    dl_iterate_phdr(record_main_program_base, &base);
    return base;
}

}  // namespace platform
