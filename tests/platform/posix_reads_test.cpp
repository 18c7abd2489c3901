// A read at an offset as the kernel may answer it: with fewer bytes than asked, interrupted by a
// signal before it moved a byte, failed, or at an end that came early. The test program is linked
// with pread(2) wrapped (-Wl,--wrap), so that a test scripts what each call gives; the file
// underneath is real, and a call past the script reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// What one call of pread gives: at most this many bytes of the file, or a failure.
struct pread_step {
    std::size_t at_most;  // for a delivery: 0 reads as the end of the file
    int error;            // nonzero: the call fails with it, moving nothing
};

pread_step delivers(std::size_t at_most) { return {at_most, 0}; }
pread_step fails(int error) { return {0, error}; }

struct pread_call {
    std::uint64_t offset;
    std::size_t count;
    bool operator==(const pread_call&) const = default;
};

std::deque<pread_step> script;
std::vector<pread_call> calls;
bool scripting = false;

// A loop that never ends a read would make calls for ever; past this many the wrapper fails them,
// and the count of calls shows the loop.
constexpr std::size_t most_calls = 64;

template <typename Offset, typename Real>
ssize_t scripted(int fd, void* buffer, std::size_t count, Offset offset, Real real) {
    if (!scripting) return real(fd, buffer, count, offset);
    calls.push_back({static_cast<std::uint64_t>(offset), count});
    if (calls.size() > most_calls) {
        errno = EIO;
        return -1;
    }
    if (script.empty()) return real(fd, buffer, count, offset);
    const pread_step step = script.front();
    script.pop_front();
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    return real(fd, buffer, count < step.at_most ? count : step.at_most, offset);
}

}  // namespace

// The C library names the call pread or, where off_t is widened to 64 bits, pread64: both are
// wrapped, and whichever the platform layer calls comes here.
extern "C" {
ssize_t __real_pread(int fd, void* buffer, std::size_t count, off_t offset);
ssize_t __real_pread64(int fd, void* buffer, std::size_t count, off64_t offset);

ssize_t __wrap_pread(int fd, void* buffer, std::size_t count, off_t offset) {
    return scripted(fd, buffer, count, offset, __real_pread);
}
ssize_t __wrap_pread64(int fd, void* buffer, std::size_t count, off64_t offset) {
    return scripted(fd, buffer, count, offset, __real_pread64);
}
}

namespace {

// What a room holds before a read, past the bytes the read should fill.
constexpr std::uint8_t untouched = 0xA5;

// Bytes that change from position to position, so that a piece read twice or out of place shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 251);
    return bytes;
}

// A file of patterned bytes, opened through the platform layer.
struct PosixReads : ::testing::Test {
    std::string path;
    std::string bytes = patterned(16384);
    platform::opened_file file{};

    void SetUp() override {
        char pattern[] = "/tmp/quiz-reads-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        path = pattern;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        file = platform::open_file(path.c_str());
        ASSERT_TRUE(file.opened);
        ASSERT_EQ(file.size, bytes.size());
        script.clear();
        calls.clear();
        scripting = true;
    }
    void TearDown() override {
        scripting = false;
        platform::close_file(file);
        unlink(path.c_str());
    }

    // Reads into a room one byte longer than the count, so that a byte put past it shows.
    bool read(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& room) {
        room.assign(count + 1, untouched);
        return platform::read_file_at(file, offset, room.data(), count);
    }
};

std::string text_of(const std::vector<std::uint8_t>& room, std::size_t count) {
    return {reinterpret_cast<const char*>(room.data()), count};
}

// Each call asks for what is still missing, where the bytes so far end, until the count is there;
// a call that a signal interrupted is made again as it was.
TEST_F(PosixReads, AShortOrInterruptedReadIsResumedWhereItStopped) {
    script = {delivers(1), fails(EINTR), delivers(1234), fails(EINTR), fails(EINTR)};
    std::vector<std::uint8_t> room;
    ASSERT_TRUE(read(1000, 5000, room));
    EXPECT_EQ(text_of(room, 5000), bytes.substr(1000, 5000));
    EXPECT_EQ(room[5000], untouched);
    const std::vector<pread_call> expected = {
        {1000, 5000}, {1001, 4999}, {1001, 4999}, {2235, 3765}, {2235, 3765}, {2235, 3765}};
    EXPECT_EQ(calls, expected);
}

// The file grows after the open: a resumed read still asks for no more than what is missing, and
// nothing past the count, nor past the size at the open, is read.
TEST_F(PosixReads, AResumedReadOfAFileThatGrewTakesNothingPastTheCount) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more = patterned(8192);
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
    script = {delivers(100), delivers(100)};
    std::vector<std::uint8_t> room;
    ASSERT_TRUE(read(16384 - 300, 300, room));
    EXPECT_EQ(text_of(room, 300), bytes.substr(16384 - 300));
    EXPECT_EQ(room[300], untouched);
    const std::vector<pread_call> expected = {
        {16384 - 300, 300}, {16384 - 200, 200}, {16384 - 100, 100}};
    EXPECT_EQ(calls, expected);
    calls.clear();
    EXPECT_FALSE(read(16384 - 300, 301, room));
    EXPECT_FALSE(read(16384, 1, room));
    EXPECT_TRUE(calls.empty()) << "a read past the size at the open reached the file";
}

// A read that cannot be had whole fails at once and makes no further call: a failure that is not
// an interruption, or a call that delivers nothing (the file ended early: another process cut it
// short).
TEST_F(PosixReads, AFailedReadOrAnEarlyEndFailsAtOnce) {
    struct row {
        const char* name;
        std::deque<pread_step> script;
        std::size_t calls;
    };
    const row rows[] = {
        {"a failure", {fails(EIO)}, 1},
        {"a failure with nothing to give now", {fails(EAGAIN)}, 1},
        {"the end at once", {delivers(0)}, 1},
        {"the end after a short read", {delivers(10), delivers(0)}, 2},
        {"a failure after an interruption", {fails(EINTR), fails(EIO)}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        script = r.script;
        calls.clear();
        std::vector<std::uint8_t> room;
        EXPECT_FALSE(read(0, 4096, room));
        EXPECT_EQ(calls.size(), r.calls);
    }
}

// A read of no bytes needs no call, and succeeds anywhere within the size at the open, up to its
// very end; a call of pread for 0 bytes would give 0, which reads as the end.
TEST_F(PosixReads, AReadOfNoBytesSucceedsWithoutACallUpToTheVeryEnd) {
    script = {delivers(0), delivers(0), delivers(0)};
    std::vector<std::uint8_t> room;
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{8000}, std::uint64_t{16384}}) {
        SCOPED_TRACE(offset);
        EXPECT_TRUE(read(offset, 0, room));
        EXPECT_EQ(room[0], untouched);
    }
    EXPECT_FALSE(read(16385, 0, room));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
