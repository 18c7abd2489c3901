// The POSIX host's file access for separate debug files, against the real file system: only a
// regular file with bytes in it is mapped, and nothing at a path can make the open wait.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

struct PosixFiles : ::testing::Test {
    std::string directory;

    void SetUp() override {
        char pattern[] = "/tmp/quiz-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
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
};

std::string bytes_of(platform::image_view view) {
    return std::string(reinterpret_cast<const char*>(view.bytes), view.size);
}

TEST_F(PosixFiles, a_regular_file_is_mapped_whole_and_through_a_symbolic_link) {
    write_file("regular", "debug bytes");
    ASSERT_EQ(symlink(path("regular").c_str(), path("link").c_str()), 0);
    for (const char* name : {"regular", "link"}) {
        SCOPED_TRACE(name);
        const platform::image_view view = platform::map_file(path(name).c_str());
        EXPECT_EQ(bytes_of(view), "debug bytes");
        platform::unmap_file(view);
    }
}

TEST_F(PosixFiles, anything_but_a_regular_file_with_bytes_is_not_mapped_and_never_waits) {
    write_file("empty", "");
    ASSERT_EQ(mkdir(path("subdirectory").c_str(), 0700), 0);
    // A FIFO without a writer: a blocking open for reading would wait for ever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    alarm(10);  // a hang ends the test program instead of the run
    for (const std::string& p : {path("empty"), path("subdirectory"), path("fifo"),
                                 path("missing"), std::string("/dev/null"), std::string("")}) {
        SCOPED_TRACE(p);
        const platform::image_view view = platform::map_file(p.c_str());
        EXPECT_EQ(view.size, 0u);
        platform::unmap_file(view);
    }
    alarm(0);
}

TEST(PosixOwnPath, is_the_running_programs_file) {
    char expected[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(length, 0);
    expected[length] = '\0';
    EXPECT_STREQ(platform::own_path(), expected);
    EXPECT_EQ(platform::own_path()[0], '/');
    const platform::image_view own = platform::map_file(platform::own_path());
    ASSERT_GE(own.size, 4u);
    EXPECT_EQ(std::memcmp(own.bytes, "\x7f" "ELF", 4), 0);
    platform::unmap_file(own);
}

TEST(PosixDebugFileLayout, is_the_system_folder_of_debug_files) {
    const platform::debug_file_places places = platform::debug_file_layout();
    EXPECT_EQ(places.separator, '/');
    EXPECT_STREQ(places.system_debug_root, "/usr/lib/debug");
}

}  // namespace
