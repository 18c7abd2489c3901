// The stop's pages: what stop_memory hands out of the pages that it asks the OS for.
#include "console/line_info_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fake_platform.h"

namespace {

using console::stop_memory;

struct StopMemory : ::testing::Test {
    void SetUp() override {
        fake_os::reset();
        console::forget_stop_memory();
    }
    void TearDown() override { console::forget_stop_memory(); }
};

std::uintptr_t address_of(std::span<std::uint8_t> span) {
    return reinterpret_cast<std::uintptr_t>(span.data());
}

// Where a request lies among the pages the fake OS gave: which grant, and how far into it.
struct place_in_pages {
    std::size_t grant;
    std::size_t offset;
};

place_in_pages place_of(std::span<std::uint8_t> span) {
    for (std::size_t i = 0; i < fake_os::os.pages.size(); ++i) {
        const auto start = reinterpret_cast<std::uintptr_t>(fake_os::os.pages[i].data());
        const std::uintptr_t at = address_of(span);
        if (at >= start && at + span.size() <= start + fake_os::os.pages[i].size()) {
            return {i, static_cast<std::size_t>(at - start)};
        }
    }
    ADD_FAILURE() << "not inside any pages the OS gave";
    return {0, 0};
}

// Each request is exactly as large as asked, and starts where any object may: the parts it holds
// are read with the alignment of their widest field, and a codec keeps its state there.
TEST_F(StopMemory, EachRequestIsAlignedForAnyObjectAndAsLargeAsAsked) {
    const std::size_t sizes[] = {1, 3, 7, 16, 17, 100, 4095};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::span<std::uint8_t> taken = stop_memory(size);
        ASSERT_EQ(taken.size(), size);
        EXPECT_EQ(address_of(taken) % alignof(std::max_align_t), 0u);
    }
    // Small requests share the pages of one grant, in order and without overlapping.
    EXPECT_EQ(fake_os::os.pages.size(), 1u);
    const std::span<std::uint8_t> first = stop_memory(5);
    const std::span<std::uint8_t> second = stop_memory(5);
    EXPECT_GE(address_of(second), address_of(first) + first.size());
}

// The pages come in steps of at least one, and a request larger than a step is asked for whole,
// in one grant of its own size.
TEST_F(StopMemory, ARequestLargerThanAStepIsAskedForWhole) {
    const std::size_t larger = console::stop_memory_step + 1;
    const std::span<std::uint8_t> large = stop_memory(larger);
    ASSERT_EQ(large.size(), larger);
    ASSERT_EQ(fake_os::os.pages.size(), 1u);
    EXPECT_EQ(fake_os::os.pages[0].size(), larger);
    EXPECT_EQ(place_of(large).offset, 0u);
    // Nothing is left of that grant; a small request gets a step of its own.
    const std::span<std::uint8_t> small = stop_memory(8);
    ASSERT_EQ(small.size(), 8u);
    ASSERT_EQ(fake_os::os.pages.size(), 2u);
    EXPECT_EQ(fake_os::os.pages[1].size(), console::stop_memory_step);
}

// A request that does not fit in what is left of the last grant gets fresh pages, and the tail
// of the old ones is left unused: later requests come from the fresh pages, even one that the
// tail could hold.
TEST_F(StopMemory, TheTailThatANextRequestDoesNotFitIsLeftUnused) {
    const std::size_t step = console::stop_memory_step;
    const std::span<std::uint8_t> most = stop_memory(step - 256);
    ASSERT_EQ(most.size(), step - 256);
    const std::span<std::uint8_t> over = stop_memory(512);
    ASSERT_EQ(over.size(), 512u);
    ASSERT_EQ(fake_os::os.pages.size(), 2u);
    EXPECT_EQ(place_of(over).grant, 1u);
    EXPECT_EQ(place_of(over).offset, 0u);
    const std::span<std::uint8_t> small = stop_memory(16);
    ASSERT_EQ(small.size(), 16u);
    EXPECT_EQ(place_of(small).grant, 1u);
    EXPECT_EQ(place_of(small).offset, 512u);
    EXPECT_EQ(fake_os::os.pages.size(), 2u);
    // The rest of the fresh pages, to their last byte, and then a byte that lies past them.
    const std::span<std::uint8_t> rest = stop_memory(step - 512 - 16);
    EXPECT_EQ(place_of(rest).grant, 1u);
    const std::span<std::uint8_t> past = stop_memory(1);
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(fake_os::os.pages.size(), 3u);
    EXPECT_EQ(place_of(past).grant, 2u);
}

// Where the OS has nothing to give, the request gets nothing; what is left of the pages already
// given still serves a request that fits there.
TEST_F(StopMemory, WhereTheOsHasNoPagesARequestGetsNothing) {
    fake_os::os.page_budget = console::stop_memory_step;
    const std::span<std::uint8_t> first = stop_memory(100);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_TRUE(stop_memory(console::stop_memory_step).empty());
    const std::span<std::uint8_t> fits = stop_memory(100);
    ASSERT_EQ(fits.size(), 100u);
    EXPECT_EQ(place_of(fits).grant, 0u);
    EXPECT_EQ(fake_os::os.pages.size(), 1u);

    SetUp();
    fake_os::os.page_budget = 0;
    EXPECT_TRUE(stop_memory(1).empty());
}

}  // namespace
