// A read at an offset as the kernel may answer it: with fewer bytes than asked, interrupted by a
// signal before it moved a byte, failed, or at an end that came early; and a standard stream's
// read or write, interrupted or failed. The test program is linked with pread(2), read(2) and
// write(2) wrapped (-Wl,--wrap), so that a test scripts what each call gives; the file or pipe
// underneath is real, and a call past the script reaches it.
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

// The failures that the next calls of read or write meet, one errno each; past them a call is
// made as it was asked.
std::deque<int> stream_failures;
int stream_calls = 0;

template <typename Bytes, typename Real>
ssize_t scripted_stream(int fd, Bytes bytes, std::size_t count, Real real) {
    if (!scripting) return real(fd, bytes, count);
    ++stream_calls;
    if (stream_failures.empty()) return real(fd, bytes, count);
    errno = stream_failures.front();
    stream_failures.pop_front();
    return -1;
}

}  // namespace

// The C library names the call pread or, where off_t is widened to 64 bits, pread64: both are
// wrapped, and whichever the platform layer calls comes here. So are read and write, of the
// standard streams.
extern "C" {
ssize_t __real_read(int fd, void* buffer, std::size_t count);
ssize_t __real_write(int fd, const void* bytes, std::size_t count);

ssize_t __wrap_read(int fd, void* buffer, std::size_t count) {
    return scripted_stream(fd, buffer, count, __real_read);
}
ssize_t __wrap_write(int fd, const void* bytes, std::size_t count) {
    return scripted_stream(fd, bytes, count, __real_write);
}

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

// A pipe whose read end holds a few bytes, for the standard streams' one OS read or write.
struct PosixStreams : ::testing::Test {
    int ends[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], "abc", 3), 3);
        stream_failures.clear();
        stream_calls = 0;
        scripting = true;
    }
    void TearDown() override {
        scripting = false;
        close(ends[0]);
        close(ends[1]);
    }
};

// A call that a signal interrupted before it moved a byte is made again, as often as it is.
TEST_F(PosixStreams, AnInterruptedReadOrWriteIsMadeAgain) {
    stream_failures = {EINTR, EINTR};
    std::uint8_t room[8];
    const platform::read_outcome read = platform::read_bytes(ends[0], room, sizeof room);
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(read.count, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), 3), "abc");
    EXPECT_EQ(stream_calls, 3);

    stream_failures = {EINTR};
    stream_calls = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>("de");
    const platform::write_outcome written = platform::write_bytes(ends[1], bytes, 2);
    EXPECT_FALSE(written.failed);
    EXPECT_EQ(written.written, 2u);
    EXPECT_EQ(stream_calls, 2);
}

// Any other failure is given in the Windows system error numbering, as the number of the error
// that means the same (winerror.h's names beside each), and the call is not made again.
TEST_F(PosixStreams, AFailureIsTheWindowsErrorOfTheSameMeaning) {
    struct row {
        int posix_errno;
        platform::os_error windows_error;
    };
    const row rows[] = {
        {EPERM, 5},           // ERROR_ACCESS_DENIED
        {EACCES, 5},          // ERROR_ACCESS_DENIED
        {ENOENT, 2},          // ERROR_FILE_NOT_FOUND
        {ENOTDIR, 3},         // ERROR_PATH_NOT_FOUND
        {ENFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
        {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
        {EBADF, 6},           // ERROR_INVALID_HANDLE
        {ENOMEM, 8},          // ERROR_NOT_ENOUGH_MEMORY
        {EROFS, 19},          // ERROR_WRITE_PROTECT
        {ENODEV, 20},         // ERROR_BAD_UNIT
        {ENXIO, 21},          // ERROR_NOT_READY
        {ESPIPE, 25},         // ERROR_SEEK
        {EIO, 31},            // ERROR_GEN_FAILURE
        {ECONNRESET, 64},     // ERROR_NETNAME_DELETED
        {EINVAL, 87},         // ERROR_INVALID_PARAMETER
        {EPIPE, 109},         // ERROR_BROKEN_PIPE
        {ENOSPC, 112},        // ERROR_DISK_FULL
        {EDQUOT, 112},        // ERROR_DISK_FULL
        {ETIMEDOUT, 121},     // ERROR_SEM_TIMEOUT
        {ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
        {EBUSY, 170},         // ERROR_BUSY
        {EEXIST, 183},        // ERROR_ALREADY_EXISTS
        {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
        {EFBIG, 223},         // ERROR_FILE_TOO_LARGE
        {EAGAIN, 232},        // ERROR_NO_DATA: a non-blocking stream has nothing to give now
        {ENOTCONN, 233},      // ERROR_PIPE_NOT_CONNECTED
        {EFAULT, 998},        // ERROR_NOACCESS
        {EISDIR, 1},          // ERROR_INVALID_FUNCTION: a directory cannot be read as a stream
        {ENOTSOCK, 31},       // one of no other meaning: ERROR_GEN_FAILURE
        {ELOOP, 31},          // ERROR_GEN_FAILURE
    };
    std::uint8_t room[8];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>("de");
    for (const row& r : rows) {
        SCOPED_TRACE(r.posix_errno);
        stream_failures = {r.posix_errno, r.posix_errno};
        stream_calls = 0;
        const platform::read_outcome read = platform::read_bytes(ends[0], room, sizeof room);
        EXPECT_TRUE(read.failed);
        EXPECT_EQ(read.count, 0u);
        EXPECT_EQ(read.error, r.windows_error);
        const platform::write_outcome written = platform::write_bytes(ends[1], bytes, 2);
        EXPECT_TRUE(written.failed);
        EXPECT_EQ(written.error, r.windows_error);
        EXPECT_EQ(stream_calls, 2);
    }
}

}  // namespace
