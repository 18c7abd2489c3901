// The POSIX host's file access for the program's image and its separate debug files, against the
// real file system: only a regular file with bytes in it is opened, nothing at a path can make
// the open wait, and a read at an offset gives exactly the bytes asked for within the size the
// file had at the open, or fails without a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_path.h"

namespace {

// What a room holds before a read: a byte no test file has where the test looks.
constexpr std::uint8_t untouched = 0xA5;

struct PosixFiles : ::testing::Test {
    std::string directory;
    std::vector<std::uint8_t> room;

    void SetUp() override {
        char pattern[] = "/tmp/quiz-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        alarm(0);
        for (const char* name : {"regular", "empty", "fifo", "link"}) {
            unlink((directory + "/" + name).c_str());
        }
        rmdir((directory + "/subdirectory").c_str());
        rmdir(directory.c_str());
    }

    std::string path(const char* name) const { return directory + "/" + name; }

    void write_file(const char* name, const std::string& bytes) const {
        const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Reads `count` bytes at `offset` of the opened file into a fresh room of one byte more, so
    // that a byte taken past the count would show.
    bool read_into_room(const platform::opened_file& file, std::uint64_t offset,
                        std::size_t count) {
        room.assign(count + 1, untouched);
        return platform::read_file_at(file, offset, room.data(), count);
    }

    // Opens the file and reads it whole into a fresh room; gives the count read, 0 when the file
    // is not opened or its read fails.
    std::size_t read_whole(const std::string& p) {
        const platform::opened_file file = platform::open_file(p.c_str());
        room.assign(1, untouched);
        if (!file.opened) return 0;
        const bool read = read_into_room(file, 0, static_cast<std::size_t>(file.size));
        platform::close_file(file);
        return read ? static_cast<std::size_t>(file.size) : 0;
    }

    std::string room_text(std::size_t count) const {
        return std::string(reinterpret_cast<const char*>(room.data()), count);
    }

    bool room_untouched() const {
        for (const std::uint8_t byte : room) {
            if (byte != untouched) return false;
        }
        return true;
    }
};

// The lowest descriptor that is free: a descriptor left open by the code under test shows as a
// higher one.
int lowest_free_descriptor() {
    const int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

// Bytes that change from position to position, so that a piece read twice, out of place or left
// out shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 251);
    return bytes;
}

TEST_F(PosixFiles, ARegularFileIsReadWholeAndThroughASymbolicLink) {
    write_file("regular", "debug bytes");
    ASSERT_EQ(symlink(path("regular").c_str(), path("link").c_str()), 0);
    const int free_before = lowest_free_descriptor();
    for (const char* name : {"regular", "link"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(read_whole(path(name)), 11u);
        EXPECT_EQ(room_text(11), "debug bytes");
        EXPECT_EQ(room[11], untouched);
        EXPECT_EQ(lowest_free_descriptor(), free_before) << "the file was not closed";
    }
}

TEST_F(PosixFiles, AReadAtAnOffsetGivesThoseBytesWithinTheSizeAtTheOpenOrNone) {
    constexpr std::size_t megabyte = std::size_t{1} << 20;
    const std::string bytes = patterned(megabyte + 7);
    write_file("regular", bytes);
    const platform::opened_file file = platform::open_file(path("regular").c_str());
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.size, bytes.size());
    struct row {
        const char* name;
        std::uint64_t offset;
        std::size_t count;
        bool read;
    };
    const row rows[] = {
        {"the first bytes", 0, 64, true},
        {"bytes inside", 4093, 9, true},
        {"the whole file", 0, megabyte + 7, true},
        {"up to the last byte", megabyte, 7, true},
        {"one byte past the end", megabyte, 8, false},
        {"no bytes at the start", 0, 0, true},
        {"no bytes at the very end", megabyte + 7, 0, true},
        {"no bytes past the end", megabyte + 8, 0, false},
        {"from the end", megabyte + 7, 1, false},
        {"an offset past the end", std::uint64_t{1} << 40, 1, false},
        {"a count that would wrap the offset", 16, ~std::size_t{0} - 8, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t count =
            r.read ? r.count : 16;  // a refused read's room, to see it untouched
        room.assign(count + 1, untouched);
        EXPECT_EQ(platform::read_file_at(file, r.offset, room.data(), r.count), r.read);
        if (r.read) {
            EXPECT_EQ(room_text(r.count),
                      bytes.substr(static_cast<std::size_t>(r.offset), r.count));
            EXPECT_EQ(room[r.count], untouched);
        } else {
            EXPECT_TRUE(room_untouched());
        }
    }
    platform::close_file(file);
}

// Another process may cut the file short or make it longer while the stop reads it: a read that
// reaches past the end fails, and nothing past the size at the open is read.
TEST_F(PosixFiles, AFileThatShrinksOrGrowsAfterTheOpenIsReadNoFurtherThanItsSizeThen) {
    write_file("regular", patterned(8192));
    const platform::opened_file file = platform::open_file(path("regular").c_str());
    ASSERT_TRUE(file.opened);
    ASSERT_EQ(truncate(path("regular").c_str(), 4096), 0);
    EXPECT_TRUE(read_into_room(file, 0, 4096));
    EXPECT_FALSE(read_into_room(file, 4000, 200));
    EXPECT_FALSE(read_into_room(file, 0, 8192));
    write_file("regular", patterned(16384));  // the same file, rewritten longer
    EXPECT_TRUE(read_into_room(file, 0, 8192));
    EXPECT_FALSE(read_into_room(file, 8192, 1));
    platform::close_file(file);
}

TEST_F(PosixFiles, AnythingButARegularFileWithBytesIsNotOpenedAndNeverWaits) {
    write_file("empty", "");
    ASSERT_EQ(mkdir(path("subdirectory").c_str(), 0700), 0);
    // A FIFO without a writer: a blocking open for reading would wait for ever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    alarm(10);  // a hang ends the test program instead of the run
    // A file refused after its open, for what it turned out to be, is closed again.
    const int free_before = lowest_free_descriptor();
    for (const std::string& p :
         {path("empty"), path("subdirectory"), path("fifo"), path("missing"),
          std::string("/dev/null"), std::string("/dev/zero"), std::string("")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(platform::open_file(p.c_str()).opened);
        EXPECT_EQ(lowest_free_descriptor(), free_before) << "a refused file was left open";
    }
    // Nor is a FIFO opened that holds bytes and has a writer.
    const int writer = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "debug bytes", 11), 11);
    EXPECT_FALSE(platform::open_file(path("fifo").c_str()).opened);
    close(writer);
}

// A file of the kernel's own that reports a page as its size and holds a few bytes: it ends
// before the size it had at the open, as a file that another process shrinks does.
TEST_F(PosixFiles, AFileThatEndsBeforeItsSizeIsUnreadable) {
    const char* short_file = "/sys/devices/system/cpu/online";
    struct stat status {};
    if (stat(short_file, &status) != 0) GTEST_SKIP() << short_file << " is missing: no sysfs here";
    std::ifstream in(short_file, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(S_ISREG(status.st_mode));
    ASSERT_GT(static_cast<std::size_t>(status.st_size), held.size());
    EXPECT_EQ(read_whole(short_file), 0u);
}

// Pages asked of the OS: zero-filled, writable (a page that is not ends the test by a signal), as
// many as asked, each request's its own, and none when the address space cannot hold them.
TEST(PosixPages, AreFreshWritableMemoryOrNone) {
    constexpr std::size_t size = std::size_t{3} << 16;
    std::uint8_t* pages = platform::take_pages(size);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(std::count(pages, pages + size, 0), static_cast<std::ptrdiff_t>(size));
    std::fill(pages, pages + size, std::uint8_t{0x5a});
    std::uint8_t* more = platform::take_pages(size);
    ASSERT_NE(more, nullptr);
    EXPECT_TRUE(more + size <= pages || pages + size <= more) << "the two requests overlap";
    EXPECT_EQ(std::count(more, more + size, 0), static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(platform::take_pages(~std::size_t{0} - 4095), nullptr);
}

std::string contents_of(const char* file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the search for debug files sees of the two paths: the image path reads the bytes of the
// file the program was started from, and the program's own path is absolute and names that file,
// so that the places beside it are the program's.
void expect_both_paths_lead_to_the_started_file() {
    const auto started_by = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    ASSERT_NE(started_by, nullptr);
    const std::string image = contents_of(started_by);
    ASSERT_GE(image.size(), 4u);
    EXPECT_EQ(image.compare(0, 4, "\177ELF"), 0);
    const platform::opened_file opened = platform::open_file(platform::own_image_path());
    ASSERT_TRUE(opened.opened);
    ASSERT_EQ(opened.size, image.size());
    std::vector<std::uint8_t> room(image.size());
    ASSERT_TRUE(platform::read_file_at(opened, 0, room.data(), room.size()));
    platform::close_file(opened);
    EXPECT_TRUE(std::string(room.begin(), room.end()) == image) << "not the program's own bytes";

    const std::string own = platform::own_path();
    struct stat own_status {};
    struct stat started_status {};
    ASSERT_TRUE(!own.empty() && own[0] == '/') << own;
    ASSERT_EQ(stat(own.c_str(), &own_status), 0) << own;
    ASSERT_EQ(stat(started_by, &started_status), 0) << started_by;
    EXPECT_EQ(own_status.st_dev, started_status.st_dev);
    EXPECT_EQ(own_status.st_ino, started_status.st_ino);
}

TEST(PosixOwnImage, IsTheFileTheProgramWasStartedFrom) {
    expect_both_paths_lead_to_the_started_file();
}

// Puts /proc back for any test after this one when the whole test program runs in one process.
struct proc_mounted_back {
    ~proc_mounted_back() {
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
};

// The test takes a mount namespace of its own, with /proc gone, and keeps it: the test program's
// file system is the one it changes. (A forked child would leave the rest alone, but a forked
// child of a dynamically linked i686 program hangs under qemu-user.)
TEST(PosixOwnImage, WithoutProcIsStillTheFileTheProgramWasStartedFrom) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
        GTEST_SKIP() << "no private mount namespace without /proc can be made here (it needs "
                        "CAP_SYS_ADMIN)";
    }
    const proc_mounted_back proc_back;
    char first;
    if (readlink("/proc/self/exe", &first, 1) == 1) {
        GTEST_SKIP() << "/proc/self/exe still answers without /proc: an emulator answers for it "
                        "itself, and there is nothing to fall back from";
    }
    expect_both_paths_lead_to_the_started_file();
}

// A tree of files and links under a fresh directory, which is also the working directory while a
// test runs, for the resolution of the program's path where /proc cannot give it.
struct PosixResolvePath : ::testing::Test {
    std::string directory;  // as the kernel names it, links resolved
    std::string started_in;

    void SetUp() override {
        char pattern[] = "/tmp/quiz-resolve-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char* canonical = realpath(pattern, nullptr);
        ASSERT_NE(canonical, nullptr);
        directory = canonical;
        std::free(canonical);
        started_in = std::filesystem::current_path();
        ASSERT_EQ(chdir(directory.c_str()), 0);
        for (const char* folder : {"subdirectory", "subdirectory/deeper"}) {
            ASSERT_EQ(mkdir(folder, 0700), 0) << folder;
        }
        for (const char* file : {"regular", "subdirectory/inner"}) {
            std::ofstream(file) << "bytes";
        }
        const std::string long_way = repeated("./", 2000) + "subdirectory";
        const std::pair<std::string, std::string> links[] = {
            {"subdirectory/up", "../regular"},
            {"chain_start", directory + "/chain_middle"},
            {"chain_middle", "subdirectory/up"},
            {"to_subdirectory", "subdirectory"},
            {"to_deeper", "subdirectory/deeper"},
            {"to_root", "/"},
            {"long_way", long_way},
            {"loop_one", "loop_two"},
            {"loop_two", "loop_one"},
            {"itself", "itself"},
            {"dangling", "missing"},
        };
        for (const auto& [name, target] : links) {
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
        }
    }
    void TearDown() override {
        ASSERT_EQ(chdir(started_in.c_str()), 0);
        std::filesystem::remove_all(directory);
    }

    static std::string repeated(const std::string& piece, std::size_t times) {
        std::string whole;
        for (std::size_t i = 0; i < times; ++i) whole += piece;
        return whole;
    }
};

TEST_F(PosixResolvePath, NamesTheFileItselfOrNothing) {
    struct row {
        const char* name;
        std::string path;
        std::string resolved;  // below the directory; empty: not resolved
    };
    const std::string too_long_for_the_system = repeated("./", PATH_MAX / 2) + "regular";
    const row rows[] = {
        {"an absolute path to a file", directory + "/regular", "/regular"},
        {"a relative path, from the working directory", "regular", "/regular"},
        {"a relative path into a folder", "subdirectory/inner", "/subdirectory/inner"},
        {"dot, dot-dot and doubled separators", ".//subdirectory/./..//regular", "/regular"},
        {"a link to a relative target, from the link's own folder", "subdirectory/up", "/regular"},
        {"a chain of links, absolute and relative", "chain_start", "/regular"},
        {"a link to a folder on the way", "to_subdirectory/inner", "/subdirectory/inner"},
        {"dot-dot after a link to a folder leaves the link's target", "to_deeper/../inner",
         "/subdirectory/inner"},
        {"a link to the root", "to_root" + directory + "/regular", "/regular"},
        {"dot-dot at the root stays there", "/../.." + directory + "/regular", "/regular"},
        {"a target of 4000 bytes", "long_way/inner", "/subdirectory/inner"},
        {"a loop of two links", "loop_one", ""},
        {"a link to itself", "itself", ""},
        {"a link to nothing", "dangling", ""},
        {"a missing file", "missing", ""},
        {"a file taken for a folder", "regular/inner", ""},
        {"no path", "", ""},
        {"a path as long as the system allows", too_long_for_the_system, ""},
        {"a target and the rest after it longer than the system allows",
         "long_way/" + repeated("./", 60) + "inner", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string expected = r.resolved.empty() ? "" : directory + r.resolved;
        char out[PATH_MAX];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(platform::resolve_path(r.path.c_str(), out, sizeof out), expected.size());
        EXPECT_EQ(std::string(out), expected);
    }
}

// The result fills its buffer up to its NUL, or the buffer is left empty. The path on the way
// through a chain of links is longer than the result, and needs no room of the caller's.
TEST_F(PosixResolvePath, IsWholeInItsBufferOrNotThere) {
    const std::string expected = directory + "/regular";
    for (const std::string& path : {expected, std::string("chain_start")}) {
        SCOPED_TRACE(path);
        std::vector<char> exact(expected.size() + 1, 'x');
        EXPECT_EQ(platform::resolve_path(path.c_str(), exact.data(), exact.size()),
                  expected.size());
        EXPECT_EQ(std::string(exact.data()), expected);
        std::vector<char> short_by_one(expected.size(), 'x');
        EXPECT_EQ(platform::resolve_path(path.c_str(), short_by_one.data(), short_by_one.size()),
                  0u);
        EXPECT_EQ(short_by_one[0], '\0');
    }
}

// A working directory that has been removed has no path: a relative path counts from nowhere,
// not from the root, where "tmp" names a folder.
TEST_F(PosixResolvePath, ARelativePathFromARemovedWorkingDirectoryIsNotResolved) {
    ASSERT_EQ(mkdir("removed", 0700), 0);
    ASSERT_EQ(chdir("removed"), 0);
    ASSERT_EQ(rmdir((directory + "/removed").c_str()), 0);
    char out[PATH_MAX];
    // An absolute path needs no working directory.
    for (const std::string& absolute : {directory + "/regular", std::string("/")}) {
        SCOPED_TRACE(absolute);
        EXPECT_EQ(platform::resolve_path(absolute.c_str(), out, sizeof out), absolute.size());
        EXPECT_EQ(std::string(out), absolute);
    }
    for (const char* relative : {"tmp", "regular"}) {
        SCOPED_TRACE(relative);
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(platform::resolve_path(relative, out, sizeof out), 0u);
        EXPECT_EQ(out[0], '\0');
        // Nor does the program's own path become one: it is left as the program was started by.
        EXPECT_STREQ(platform::own_path_without_proc(relative), relative);
    }
}

// The kernel follows at most 40 links in one lookup (Linux's MAXSYMLINKS), and the resolution
// follows exactly as many: a chain that the kernel opens resolves, and one link more does not.
TEST_F(PosixResolvePath, AChainOfLinksResolvesAsFarAsTheKernelFollowsOne) {
    for (const int links : {40, 41}) {
        SCOPED_TRACE(links);
        // chain<links>_1 leads to _2 and so on, the last to the file.
        const std::string name = "chain" + std::to_string(links) + "_";
        for (int i = 1; i <= links; ++i) {
            const std::string target = i == links ? "regular" : name + std::to_string(i + 1);
            ASSERT_EQ(symlink(target.c_str(), (name + std::to_string(i)).c_str()), 0);
        }
        const std::string start = name + "1";
        const int fd = open(start.c_str(), O_RDONLY);
        const bool kernel_follows = fd >= 0;
        if (fd >= 0) close(fd);
        ASSERT_EQ(kernel_follows, links == 40) << "the kernel's own limit is not 40 here";
        char out[PATH_MAX];
        const std::string expected = kernel_follows ? directory + "/regular" : "";
        EXPECT_EQ(platform::resolve_path(start.c_str(), out, sizeof out), expected.size());
        EXPECT_EQ(std::string(out), expected);
    }
}

// Where /proc cannot name the program's file, the path it was started by serves: resolved where
// it can be, else kept as given, made absolute only when it is relative.
TEST_F(PosixResolvePath, TheProgramsOwnPathWithoutProcIsTheStartPathResolvedOrKept) {
    struct row {
        const char* name;
        std::string started_by;
        std::string own;
    };
    const row rows[] = {
        {"a relative start path, resolved", "subdirectory/up", directory + "/regular"},
        {"an absolute start path, resolved", directory + "/chain_start", directory + "/regular"},
        {"an absolute start path that no longer resolves is kept as given",
         directory + "/missing/quiz", directory + "/missing/quiz"},
        {"an absolute start path through a dangling link is kept as given",
         directory + "/dangling", directory + "/dangling"},
        {"a relative start path that no longer resolves, from the working directory",
         "missing/quiz", directory + "/missing/quiz"},
        {"no start path", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::string(platform::own_path_without_proc(r.started_by.c_str())), r.own);
    }
}

// The program's own path is held whole or not at all in Linux's PATH_MAX, 4096 bytes counted
// with the NUL at its end: a start path that does not resolve is kept when it fits so, absolute
// as given or relative with the working directory put in front, and left out when it is one byte
// longer.
TEST_F(PosixResolvePath, TheProgramsOwnPathIsKeptUpTo4096BytesWithItsEnd) {
    constexpr std::size_t most_with_end = 4096;
    // A path of `length` bytes under a missing folder, so that it does not resolve.
    const auto unresolvable = [](const std::string& folder, std::size_t length) {
        std::string path = folder + "missing/";
        path.resize(length, 'x');
        return path;
    };
    const std::size_t relative_room = most_with_end - 1 - (directory.size() + 1);
    struct row {
        const char* name;
        std::string started_by;
        bool kept;
    };
    const row rows[] = {
        {"absolute, 4096 bytes with its end", unresolvable(directory + "/", most_with_end - 1),
         true},
        {"absolute, 4097 bytes with its end", unresolvable(directory + "/", most_with_end), false},
        {"relative, 4096 bytes with its end once absolute", unresolvable("", relative_room), true},
        {"relative, 4097 bytes with its end once absolute", unresolvable("", relative_room + 1),
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string own = platform::own_path_without_proc(r.started_by.c_str());
        if (!r.kept) {
            EXPECT_EQ(own, "");
            continue;
        }
        EXPECT_EQ(own.size(), most_with_end - 1);
        EXPECT_EQ(own, r.started_by[0] == '/' ? r.started_by : directory + "/" + r.started_by);
    }
}

}  // namespace
