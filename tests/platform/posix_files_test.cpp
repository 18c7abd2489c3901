// The POSIX host's file access for the program's image and its separate debug files, against the
// real file system: only a regular file with bytes in it is read, whole or not at all, into no
// more room than it is given, and nothing at a path can make the open wait.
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

    // Reads the file into a fresh room of `capacity` bytes and one more, so that a byte taken
    // past the capacity would show; gives the count read_file reports.
    std::size_t read_into_room(const std::string& p, std::size_t capacity) {
        room.assign(capacity + 1, untouched);
        return platform::read_file(p.c_str(), room.data(), capacity);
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
    for (const char* name : {"regular", "link"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(read_into_room(path(name), 64), 11u);
        EXPECT_EQ(room_text(11), "debug bytes");
        EXPECT_EQ(room[11], untouched);
    }
}

TEST_F(PosixFiles, AFileIsReadWhenItFitsItsRoomAndRefusedUnreadWhenItDoesNot) {
    struct row {
        const char* name;
        std::size_t size;
        std::size_t capacity;
        bool read;
    };
    constexpr std::size_t megabyte = std::size_t{1} << 20;
    const row rows[] = {
        {"room to spare", 11, 64, true},
        {"exactly the room", 11, 11, true},
        {"one byte more than the room", 12, 11, false},
        {"a megabyte, exactly the room", megabyte, megabyte, true},
        {"a megabyte and a byte", megabyte + 1, megabyte, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bytes = patterned(r.size);
        write_file("regular", bytes);
        // Read: the file's bytes, and nothing past them. Refused: not a byte of the room written.
        std::vector<std::uint8_t> expected(r.capacity + 1, untouched);
        if (r.read) std::copy(bytes.begin(), bytes.end(), expected.begin());
        EXPECT_EQ(read_into_room(path("regular"), r.capacity), r.read ? r.size : 0u);
        EXPECT_TRUE(room == expected) << "the room does not hold what it should";
    }
}

TEST_F(PosixFiles, AnythingButARegularFileWithBytesIsRefusedUnreadAndNeverWaits) {
    write_file("empty", "");
    ASSERT_EQ(mkdir(path("subdirectory").c_str(), 0700), 0);
    // A FIFO without a writer: a blocking open for reading would wait for ever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    alarm(10);  // a hang ends the test program instead of the run
    for (const std::string& p :
         {path("empty"), path("subdirectory"), path("fifo"), path("missing"),
          std::string("/dev/null"), std::string("/dev/zero"), std::string("")}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(read_into_room(p, 64), 0u);
        EXPECT_TRUE(room_untouched());
    }
    // Nor is a FIFO read that holds bytes and has a writer.
    const int writer = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "debug bytes", 11), 11);
    EXPECT_EQ(read_into_room(path("fifo"), 64), 0u);
    EXPECT_TRUE(room_untouched());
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
    EXPECT_EQ(read_into_room(short_file, static_cast<std::size_t>(status.st_size)), 0u);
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
    std::vector<std::uint8_t> room(image.size());
    ASSERT_EQ(platform::read_file(platform::own_image_path(), room.data(), room.size()),
              image.size());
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

// A working directory that has been removed has no path: a relative path counts from nowhere.
TEST_F(PosixResolvePath, ARelativePathFromARemovedWorkingDirectoryIsNotResolved) {
    ASSERT_EQ(mkdir("removed", 0700), 0);
    ASSERT_EQ(chdir("removed"), 0);
    ASSERT_EQ(rmdir((directory + "/removed").c_str()), 0);
    char out[PATH_MAX];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(platform::resolve_path("regular", out, sizeof out), 0u);
    EXPECT_EQ(out[0], '\0');
    // An absolute path needs no working directory.
    const std::string absolute = directory + "/regular";
    EXPECT_EQ(platform::resolve_path(absolute.c_str(), out, sizeof out), absolute.size());
    EXPECT_EQ(std::string(out), absolute);
}

TEST(PosixDebugFileLayout, IsTheSystemFolderOfDebugFiles) {
    const platform::debug_file_layout layout = platform::host_debug_file_layout();
    EXPECT_EQ(layout.separator, '/');
    EXPECT_STREQ(layout.system_debug_root, "/usr/lib/debug");
}

}  // namespace
