// The check, the stop, the run-time error report and the end sequence, over the scripted OS.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "console/error_report.h"
#include "console/io_check.h"
#include "console/text_stream.h"
#include "fake_platform.h"
#include "image_builder.h"
#include "quiz_run_table.h"

using namespace console;
using namespace test_image::standard;

namespace {

struct ReportTest : ::testing::Test {
    void SetUp() override {
        fake_os::reset();
        reset_line_information();
    }
    void TearDown() override { reset_line_information(); }
};

const void* address(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

using line_list = std::vector<std::string>;

// The lines for these addresses, looked up together as a report looks up its addresses.
line_list lines_for(std::initializer_list<std::uintptr_t> values) {
    report_addresses addresses{};
    for (const std::uintptr_t value : values) addresses.address[addresses.count++] = address(value);
    const report_lines lines = address_lines(addresses);
    line_list texts;
    for (std::size_t i = 0; i < addresses.count; ++i) texts.emplace_back(lines.line[i].view());
    return texts;
}

TEST_F(ReportTest, PlainAddressLinesWithoutLineInformation) {
    // The highest address fills every digit of a 64-bit target and only the low eight of a 32-bit
    // one: an address always takes 16 digits, zero-filled.
    const std::string highest = sizeof(void*) == 8 ? "FFFFFFFFFFFFFFFF" : "00000000FFFFFFFF";
    EXPECT_EQ(lines_for({0x401a2b, UINTPTR_MAX, 0}),
              (line_list{"  $0000000000401A2B", "  $" + highest, "  $0000000000000000"}));
}

TEST_F(ReportTest, AddressLineForms) {
    struct row {
        const char* name;
        line_info::source_position position;
        std::string expected_tail;
    };
    const row rows[] = {
        {"directory and file", {"src", "quiz_run.h", 57}, " line 57 of src/quiz_run.h"},
        {"directory ending in a slash", {"/work/", "a.cpp", 3}, " line 3 of /work/a.cpp"},
        {"no directory", {"", "a.cpp", 12}, " line 12 of a.cpp"},
        {"line 0", {"src", "a.cpp", 0}, " of src/a.cpp"},
        {"no file name", {"src", "", 9}, " line 9 of (Unknown file)"},
        {"large line", {"", "b", 4294967296ull}, " line 4294967296 of b"},
        {"largest line", {"", "b", UINT64_MAX}, " line 18446744073709551615 of b"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::string(format_address_line(address(0x10), &r.position).view()),
                  "  $0000000000000010" + r.expected_tail);
    }
}

TEST_F(ReportTest, AddressLineIsCutAt255Bytes) {
    const std::string long_directory(300, 'd');
    const line_info::source_position position{long_directory, "f.cpp", 1};
    const std::string line(format_address_line(address(0x10), &position).view());
    const std::string expected = "  $0000000000000010 line 1 of " + long_directory;
    EXPECT_EQ(line, expected.substr(0, 255));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

// ---- The report's line information, from the image that the scripted platform maps ----

// A program image with code at 0x401000 and one sequence over it: rows at 0x401000 (line 41)
// and 0x401020 (line 42) of src/quiz_run.h, ending at 0x401040.
struct scripted_image {
    test_image::bytes elf;

    scripted_image() {
        const test_image::built_sections debug =
            quiz_run_table::sections_of(quiz_run_table::rows_from(0x401000));
        elf = test_image::make_elf(true, false,
                                   {{".text", SHT_PROGBITS, test_image::bytes(0x1000),
                                     SHF_ALLOC | SHF_EXECINSTR, 0x401000},
                                    {".debug_line", SHT_PROGBITS, debug.line},
                                    {".debug_line_str", SHT_PROGBITS, debug.line_str}});
    }

    void map() { fake_os::os.image = {elf.data(), elf.size()}; }

    // The unit's line_range byte, which 0 makes unreadable. The .debug_line bytes follow the
    // 64-byte file header and the bytes of .text.
    std::uint8_t& line_range() { return elf[64 + 0x1000 + 16]; }
};

TEST_F(ReportTest, LineInformationFoundAndNotFound) {
    scripted_image image;
    image.map();
    EXPECT_EQ(lines_for({0x401010, 0x500000, 0x401000, 0x401021}),
              (line_list{"  $0000000000401010 line 41 of src/quiz_run.h", "  $0000000000500000",
                         "  $0000000000401000", "  $0000000000401021 line 42 of src/quiz_run.h"}));
    // An address without a row takes the plain form, and is no reason to stop looking.
    EXPECT_EQ(lines_for({0x500000}), line_list{"  $0000000000500000"});
    EXPECT_EQ(lines_for({0x401021}), line_list{"  $0000000000401021 line 42 of src/quiz_run.h"});
}

TEST_F(ReportTest, AddressesLessTheLoadBiasAreLookedUp) {
    scripted_image image;
    image.map();
    // A bias that fits a 32-bit address as well, so the test holds on every target.
    fake_os::os.image_base = 0x7f000000;
    EXPECT_EQ(lines_for({0x7f401010, 0x401010}),
              (line_list{"  $000000007F401010 line 41 of src/quiz_run.h", "  $0000000000401010"}));
}

TEST_F(ReportTest, UnreadableLineInformationIsNotTriedAgain) {
    scripted_image image;
    image.map();
    image.line_range() = 0;
    EXPECT_EQ(lines_for({0x401010, 0x401030}),
              (line_list{"  $0000000000401010", "  $0000000000401030"}));
    // Mended after the fact, the information would read again; once found unreadable, it is not
    // read again.
    image.line_range() = 14;
    EXPECT_EQ(lines_for({0x401010}), line_list{"  $0000000000401010"});
    reset_line_information();
    EXPECT_EQ(lines_for({0x401010}), line_list{"  $0000000000401010 line 41 of src/quiz_run.h"});
}

TEST_F(ReportTest, ImagesWithoutUsableLineInformationGiveThePlainForm) {
    struct row {
        const char* name;
        test_image::bytes image;
    };
    test_image::bytes garbage(64, 0x5a);
    const row rows[] = {
        {"no image", {}},
        {"not an image", garbage},
        {"no line section", test_image::make_elf(true, false,
                                                 {{".text", SHT_PROGBITS, test_image::bytes(16),
                                                   SHF_ALLOC | SHF_EXECINSTR, 0x401000}})},
        {"compressed line section",
         test_image::make_elf(
             true, false,
             {{".text", SHT_PROGBITS, test_image::bytes(16), SHF_ALLOC | SHF_EXECINSTR, 0x401000},
              {".debug_line", SHT_PROGBITS, test_image::bytes(40, 1), SHF_COMPRESSED}})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_os::reset();
        reset_line_information();
        fake_os::os.image = {r.image.data(), r.image.size()};
        EXPECT_EQ(lines_for({0x401010}), line_list{"  $0000000000401010"});
        EXPECT_EQ(fake_os::os.image_base_calls, 0) << "no bias is worked out for no sections";
    }
}

TEST_F(ReportTest, AnImageThatEndsBeforeItsSizeGivesThePlainForm) {
    // Its bytes reached the room before the end was found; a file that ends early is still
    // unreadable.
    scripted_image image;
    image.map();
    fake_os::os.ends_early = {fake_os::os.image_path};
    EXPECT_EQ(lines_for({0x401010}), line_list{"  $0000000000401010"});
}

TEST_F(ReportTest, PeImageBaseServesTheLoadBias) {
    test_image::built_sections debug;
    test_image::unit_shape shape = test_image::shape_with_files(4);
    // An image base within 32 bits, so the test holds on every target.
    shape.program = test_image::one_row(0x10001000, 0x20, 7);
    test_image::add_unit(debug, shape);
    const test_image::bytes pe = test_image::make_pe(
        true, 0x10000000,
        {{".text", test_image::bytes(0x20), 0, 0x60000020}, {".debug_line", debug.line, 0}});
    fake_os::os.image = {pe.data(), pe.size()};
    // Loaded 0x10000 above the base that the file records: the row's address lies as far below.
    fake_os::os.image_base = 0x10010000;
    EXPECT_EQ(lines_for({0x10011010, 0x10001010}),
              (line_list{"  $0000000010011010 line 7 of main.cpp", "  $0000000010001010"}));
}

// A walk of the test's making: the return addresses it gives, whatever the stack holds.
std::vector<std::uintptr_t> given_callers;

void give_callers(const stop_record&, report_addresses& addresses) {
    for (const std::uintptr_t caller : given_callers) {
        addresses.address[addresses.count++] = address(caller);
    }
}

line_list report_with_callers(const stop_record& record,
                              const std::vector<std::uintptr_t>& callers) {
    given_callers = callers;
    write_error_report(standard_error, record, give_callers);
    flush_standard_streams();
    const std::string text = fake_os::written_to(fake_os::error_handle);
    return lines_of(text);
}

// A report's lines: the first, the stop's, the callers', and the empty line that ends it.
line_list report_of(const std::string& first, const std::string& stop_line,
                    const line_list& callers) {
    line_list lines{first, stop_line};
    lines.insert(lines.end(), callers.begin(), callers.end());
    lines.emplace_back();
    return lines;
}

TEST_F(ReportTest, ReportLooksUpTheStopAndEveryCaller) {
    scripted_image image;
    image.map();
    EXPECT_EQ(report_with_callers({101, address(0x401011), nullptr}, {0x401030, 0x409000, 0x401002}),
              report_of("Runtime error 101 at $0000000000401011",
                        "  $0000000000401011 line 41 of src/quiz_run.h",
                        {"  $0000000000401030 line 42 of src/quiz_run.h", "  $0000000000409000",
                         "  $0000000000401002 line 41 of src/quiz_run.h"}));

    // With the information unreadable, every line of the report takes the plain form.
    fake_os::reset();
    reset_line_information();
    image.map();
    image.line_range() = 0;
    EXPECT_EQ(report_with_callers({101, address(0x401011), nullptr}, {0x401030, 0x409000, 0x401002}),
              report_of("Runtime error 101 at $0000000000401011", "  $0000000000401011",
                        {"  $0000000000401030", "  $0000000000409000", "  $0000000000401002"}));
}

// A walk that finds no caller (a machine without tables, a build without the walk, a table that
// cannot be read): the report names the stop alone, its first line, the stop's line, and the
// empty line.
TEST_F(ReportTest, ReportWithoutCallersNamesTheStopAlone) {
    scripted_image image;
    image.map();
    EXPECT_EQ(report_with_callers({101, address(0x401011), nullptr}, {}),
              (line_list{"Runtime error 101 at $0000000000401011",
                         "  $0000000000401011 line 41 of src/quiz_run.h", ""}));
}

TEST_F(ReportTest, ReportAtTheCallerLimitNamesNineCallers) {
    std::vector<std::uintptr_t> nine;
    for (std::uintptr_t i = 0; i < most_caller_lines; ++i) nine.push_back(0x100 + 4 * i);
    EXPECT_EQ(report_with_callers({5, address(0x40), nullptr}, nine),
              report_of("Runtime error 5 at $0000000000000040", "  $0000000000000040",
                        {"  $0000000000000100", "  $0000000000000104", "  $0000000000000108",
                         "  $000000000000010C", "  $0000000000000110", "  $0000000000000114",
                         "  $0000000000000118", "  $000000000000011C", "  $0000000000000120"}));
}

// The most addresses that a report holds, the stop's and nine callers', all looked up in the line
// information at once: every one gets its own line, and none is written past the ten places
// (which the sanitizer build sees).
TEST_F(ReportTest, TheMostAddressesOfAReportAreLookedUpTogether) {
    scripted_image image;
    image.map();
    EXPECT_EQ(lines_for({0x401010, 0x401021, 0x500000, 0x401001, 0x401040, 0x401041, 0x401020,
                         0x400fff, 0x40103f, 0x401000}),
              (line_list{"  $0000000000401010 line 41 of src/quiz_run.h",
                         "  $0000000000401021 line 42 of src/quiz_run.h", "  $0000000000500000",
                         "  $0000000000401001 line 41 of src/quiz_run.h",
                         "  $0000000000401040 line 42 of src/quiz_run.h", "  $0000000000401041",
                         "  $0000000000401020 line 41 of src/quiz_run.h", "  $0000000000400FFF",
                         "  $000000000040103F line 42 of src/quiz_run.h", "  $0000000000401000"}));

    // The whole report of a stop with nine callers, each looked up with the stop's address.
    std::vector<std::uintptr_t> nine;
    for (std::uintptr_t i = 0; i < 9; ++i) nine.push_back(0x401002 + 4 * i);
    const std::string of_41 = " line 41 of src/quiz_run.h";
    const line_list callers = {"  $0000000000401002" + of_41,
                               "  $0000000000401006" + of_41,
                               "  $000000000040100A" + of_41,
                               "  $000000000040100E" + of_41,
                               "  $0000000000401012" + of_41,
                               "  $0000000000401016" + of_41,
                               "  $000000000040101A" + of_41,
                               "  $000000000040101E" + of_41,
                               "  $0000000000401022 line 42 of src/quiz_run.h"};
    EXPECT_EQ(report_with_callers({5, address(0x401030), nullptr}, nine),
              report_of("Runtime error 5 at $0000000000401030",
                        "  $0000000000401030 line 42 of src/quiz_run.h", callers));
}

// maximum_operations_per_instruction other than 1 belongs to VLIW machines, which this program
// runs on none of: in its image the value is a garbled byte, and reading on would give wrong
// lines. The table is unreadable, so the report gives no line at all.
TEST_F(ReportTest, SeveralOperationsPerInstructionGiveThePlainForm) {
    scripted_image image;
    image.map();
    image.elf[64 + 0x1000 + 13] = 255;  // after min_inst_length, 12 bytes into the unit
    EXPECT_EQ(report_with_callers({101, address(0x401011), nullptr}, {0x401030}),
              report_of("Runtime error 101 at $0000000000401011", "  $0000000000401011",
                        {"  $0000000000401030"}));
}

// The stop's own walk runs on the test's real stack, whose top the scripted OS leaves unset: it
// reads nothing there and names no caller.
TEST_F(ReportTest, StopWritesTheReportThenExitsWithTheCode) {
    write_text(standard_output, "unended", 0);
    const std::int32_t status =
        fake_os::run_to_exit([&] { stop_with_error(6, address(0x401234), nullptr); });
    EXPECT_EQ(status, 6);
    EXPECT_EQ(fake_os::os.exit_count, 1);
    EXPECT_EQ(stop.stop_code, 6);
    EXPECT_EQ(exit_status, 6);
    const line_list expected =
        report_of("Runtime error 6 at $0000000000401234", "  $0000000000401234", {});
    EXPECT_EQ(lines_of(fake_os::written_to(fake_os::error_handle)), expected);
    // Every report line is its own write, and the write-out comes after the report.
    ASSERT_EQ(fake_os::os.written.size(), expected.size() + 1);
    EXPECT_EQ(fake_os::os.written.back().handle, fake_os::output_handle);
    EXPECT_EQ(fake_os::os.written.back().bytes, "unended");
}

TEST_F(ReportTest, UnwritableStandardErrorKeepsTheStopCode) {
    fake_os::os.writes = {{fake_os::write_step::refused, 0, 6}};
    write_text(standard_output, "unended", 0);
    const std::int32_t status =
        fake_os::run_to_exit([] { stop_with_error(6, address(0x40), nullptr); });
    EXPECT_EQ(status, 6);
    // The first report line fails; nothing after it, not even the write-out, is attempted.
    EXPECT_EQ(fake_os::os.written.size(), 1u);
    EXPECT_EQ(io_result, 101);
}

TEST_F(ReportTest, NormalEndWritesNoReport) {
    write_text(standard_output, "last", 0);
    const std::int32_t status = fake_os::run_to_exit([] { end_program(); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake_os::written_to(fake_os::error_handle), "");
    EXPECT_EQ(fake_os::written_to(fake_os::output_handle), "last");
}

[[gnu::noinline]] void failing_call_site(const void*& expected_address, const void*& own_frame) {
    own_frame = __builtin_dwarf_cfa();
    check_io();  // nothing pending: returns
    io_result = 104;
    check_io();
    expected_address = nullptr;  // not reached
}

TEST_F(ReportTest, CheckTakesTheCodeAndStopsRightAfterItsCallSite) {
    const void* expected_address = this;
    const void* call_site_frame = nullptr;
    const std::int32_t status =
        fake_os::run_to_exit([&] { failing_call_site(expected_address, call_site_frame); });
    EXPECT_EQ(status, 104);
    EXPECT_EQ(expected_address, this);
    EXPECT_EQ(io_result, 0) << "the report is written with the code taken";
    EXPECT_EQ(stop.stop_code, 104);
    // The address lies inside the function that made the check, and the frame is check_io's,
    // whose canonical frame address lies in the frame of the function that made the check: below
    // that function's own, and less than a page below it (its frame holds two pointers).
    const auto stop_at = reinterpret_cast<std::uintptr_t>(stop.stop_address);
    const auto function_start = reinterpret_cast<std::uintptr_t>(&failing_call_site);
    EXPECT_GT(stop_at, function_start);
    EXPECT_LT(stop_at, function_start + 256);
    const auto stop_frame = reinterpret_cast<std::uintptr_t>(stop.stop_frame);
    const auto call_site_cfa = reinterpret_cast<std::uintptr_t>(call_site_frame);
    EXPECT_LT(stop_frame, call_site_cfa);
    EXPECT_GT(stop_frame + 4096, call_site_cfa);
    EXPECT_NE(fake_os::written_to(fake_os::error_handle).find("Runtime error 104 at $"),
              std::string::npos);
}

}  // namespace
