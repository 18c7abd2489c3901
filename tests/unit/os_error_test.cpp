// OS error numbers (Windows numbering) to I/O result codes.
#include <gtest/gtest.h>

#include "console/os_error.h"
#include "console/text_stream.h"

namespace {

TEST(OsError, TableOfCodes) {
    struct row {
        platform::os_error error;
        std::uint16_t code;
    };
    // The rows stay in columns.
    // clang-format off
    const row rows[] = {
        {2, 2},     {3, 3},       {5, 5},      {6, 6},         {18, 18},    {19, 150},
        {25, 156},  {31, 162},    {32, 5},     {33, 33},       {112, 101},  {145, 5},
        {183, 5},   {206, 3},     {109, 109},  {232, 232},     {998, 998},  {65535, 65535},
        {65537, 1}, {0x12345, 0x2345},
        // Numbers that would come out as 0 and so pass a failure off as success.
        {0, 162},   {65536, 162}, {0x30000, 162},
    };
    // clang-format on
    for (const row& r : rows) {
        EXPECT_EQ(console::io_code_for(r.error), r.code) << "OS error " << r.error;
        console::io_result = 0;
        console::map_os_error(r.error);
        EXPECT_EQ(console::io_result, r.code) << "OS error " << r.error;
    }
    console::io_result = 0;
}

}  // namespace
