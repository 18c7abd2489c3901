// The line-table reader against small hand-built tables, against the test program's own line
// information, and the section finders against hand-built and real image files.
#include "line_info/line_table.h"
#include "image_builder.h"
#include "line_info/compressed_section.h"
#include "line_info/image_sections.h"
#include "own_load_bias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using line_info::byte_span;
using line_info::debug_sections;
using line_info::failure;
using line_info::lookup_result;
using line_info::lookup_status;

using namespace test_image;

// Two sequences: rows at 0x1000 (line 10), 0x1010 (20), 0x1020 (30), end at 0x1030; rows at
// 0x2000 (40), 0x2008 (41), 0x2008 again (42), end at 0x2010.
bytes two_sequences(int address_size, bool big_endian) {
    program_writer p;
    p.w.big_endian = big_endian;
    p.address_size = address_size;
    p.set_address(0x1000).advance_line(9).copy();
    p.advance_pc(0x10).advance_line(10).copy();
    p.advance_line(2).special(0x10, 8);  // 0x1020, line 30
    p.advance_pc(0x10).end_sequence();
    p.set_address(0x2000).advance_line(39).copy();
    p.fixed_advance_pc(8).advance_line(1).copy();
    p.advance_line(1).copy();
    p.fixed_advance_pc(8).end_sequence();
    return p.w.out;
}

struct unit_form {
    const char* name;
    int version;
    bool dwarf64;
    bool big_endian;
    int address_size;
};

class LookupRule : public ::testing::TestWithParam<unit_form> {};

TEST_P(LookupRule, AddressGetsTheRowHoldingTheInstructionBeforeIt) {
    const unit_form form = GetParam();
    unit_shape shape = shape_with_files(form.version);
    shape.dwarf64 = form.dwarf64;
    shape.big_endian = form.big_endian;
    shape.program = two_sequences(form.address_size, form.big_endian);
    built_sections sections;
    add_unit(sections, shape);

    struct lookup_case {
        std::uint64_t address;
        std::optional<std::uint64_t> line;  // nothing: no row covers the address
    };
    const lookup_case cases[] = {
        {0x0fff, {}},  // before the first row
        {0x1000, {}},  // at the first row: the instruction before it has no row
        {0x1001, 10},  // inside a row
        {0x1010, 10},  // at a row's start: the row before
        {0x1011, 20},
        {0x102f, 30},
        {0x1030, 30},  // at the end row: the last row still holds the
                       // instruction before it
        {0x1031, {}},  // past the end row
        {0x1800, {}},  // between two sequences
        {0x2001, 40},
        {0x2008, 40},
        {0x2009, 42},  // two rows at 0x2008: the later one
        {0x2010, 42},
        {0x2011, {}},
        {0, {}},
        {~std::uint64_t{0}, {}},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address);
        const lookup_result result = line_info::look_up(sections.view(), c.address);
        if (!c.line) {
            EXPECT_EQ(result.status, lookup_status::no_row);
            continue;
        }
        ASSERT_EQ(result.status, lookup_status::found);
        EXPECT_EQ(result.position.line, *c.line);
        EXPECT_FALSE(result.position.file_name.empty());
        EXPECT_EQ(result.position.file_name, "main.cpp");
    }
}

INSTANTIATE_TEST_SUITE_P(UnitForms, LookupRule,
                         ::testing::Values(unit_form{"V2", 2, false, false, 8},
                                           unit_form{"V3", 3, false, false, 8},
                                           unit_form{"V4", 4, false, false, 8},
                                           unit_form{"V5", 5, false, false, 8},
                                           unit_form{"V4Address4", 4, false, false, 4},
                                           unit_form{"V4Dwarf64", 4, true, false, 8},
                                           unit_form{"V5Dwarf64", 5, true, false, 8},
                                           unit_form{"V5BigEndian", 5, false, true, 8},
                                           unit_form{"V4BigEndianDwarf64", 4, true, true, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What a linker that drops unused functions leaves in .debug_line: the dropped function's
// sequence, at address 0 and in main.cpp, in a DWARF 4 unit of its own ahead of the real code's.
built_sections discarded_then_real(const bytes& discarded_program, const unit_shape& real) {
    built_sections sections;
    unit_shape discarded = shape_with_files(4);
    discarded.program = discarded_program;
    add_unit(sections, discarded);
    add_unit(sections, real);
    return sections;
}

TEST(LookupAcrossSequences, TheHighestRowWinsAndTheFirstOnATie) {
    unit_shape real = shape_with_files(5);
    real.files = {{"real.cpp", 0}, {"real.cpp", 0}};
    program_writer p;
    p.set_address(0x1000).advance_line(99).copy().advance_pc(0x40).end_sequence();
    // Same start as the one before: the first sequence keeps the answer.
    p.set_address(0x1000).advance_line(199).copy().advance_pc(0x40).end_sequence();
    real.program = p.w.out;
    // The discarded sequence is long enough to cover the real code.
    const built_sections sections = discarded_then_real(one_row(0, 0x3000, 7), real);

    lookup_result r = line_info::look_up(sections.view(), 0x1008);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.file_name, "real.cpp");
    EXPECT_EQ(r.position.line, 100u);

    // Outside the real code, the discarded sequence is all there is.
    r = line_info::look_up(sections.view(), 0x2000);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.file_name, "main.cpp");
    EXPECT_EQ(r.position.line, 7u);
}

TEST(LookupLine, LineZeroAndRowsThatAreNotStatementsAreReported) {
    unit_shape shape = shape_with_files(4);
    program_writer p;
    p.set_address(0x400).advance_line(4).copy();
    p.op(6).advance_line(-5).advance_pc(4).copy();  // negate_stmt, line 0
    p.advance_pc(4).end_sequence();
    shape.program = p.w.out;
    built_sections sections;
    add_unit(sections, shape);
    const lookup_result r = line_info::look_up(sections.view(), 0x406);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.line, 0u);
}

TEST(LookupOpcodes, NewerStandardOpcodesAndUnknownExtendedOnesAreSkipped) {
    unit_shape shape = shape_with_files(4);
    shape.opcode_base = 15;  // opcodes 13 and 14 take two LEB128 arguments each
    program_writer p;
    p.set_address(0x800).advance_line(1).copy();
    p.op(13).w.uleb(1000), p.w.uleb(5);
    p.op(14).w.uleb(0x7f), p.w.uleb(0x80);
    p.w.u8(0), p.w.uleb(4), p.w.u8(0x80), p.w.u8(1), p.w.u8(2), p.w.u8(3);  // unknown extended op
    p.w.u8(0), p.w.uleb(2), p.w.u8(4), p.w.u8(9);                           // set_discriminator
    p.op(8);  // const_add_pc: (255 - 15) / 14 = 17
    p.copy();
    p.advance_pc(1).end_sequence();
    shape.program = p.w.out;
    built_sections sections;
    add_unit(sections, shape);

    lookup_result r = line_info::look_up(sections.view(), 0x800 + 17);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.line, 2u);
    r = line_info::look_up(sections.view(), 0x800 + 18);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.line, 2u);
    // A special opcode with opcode base 15: adjusted 28 = address +2, line -5 + 0.
    EXPECT_EQ(line_info::look_up(sections.view(), 0x800 + 19).status, lookup_status::no_row);
}

TEST(LookupOpcodes, MinInstLengthScalesTheAddress) {
    unit_shape shape = shape_with_files(4);
    shape.min_inst_length = 4;
    program_writer p;
    // Each advance counts instructions of 4 bytes: rows at 0x100, 0x104 and 0x10c, end at 0x110.
    p.set_address(0x100).advance_line(1).copy();
    p.advance_pc(1).advance_line(1).copy();
    p.advance_pc(2).advance_line(1).copy();
    p.advance_pc(1).end_sequence();
    shape.program = p.w.out;
    built_sections sections;
    add_unit(sections, shape);
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0x101, 2}, {0x104, 2}, {0x105, 3},
                                                             {0x10c, 3}, {0x10d, 4}, {0x110, 4}};
    for (auto [address, line] : cases) {
        SCOPED_TRACE(address);
        const lookup_result r = line_info::look_up(sections.view(), address);
        ASSERT_EQ(r.status, lookup_status::found);
        EXPECT_EQ(r.position.line, line);
    }
    EXPECT_EQ(line_info::look_up(sections.view(), 0x111).status, lookup_status::no_row);
}

TEST(LookupLine, ASequenceCutOffByTheEndOfItsUnitStillCounts) {
    unit_shape shape = shape_with_files(4);
    program_writer p;
    p.set_address(0x100).advance_line(4).copy().advance_pc(0x10).advance_line(1).copy();
    shape.program = p.w.out;
    built_sections sections;
    add_unit(sections, shape);
    const lookup_result r = line_info::look_up(sections.view(), 0x108);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.line, 5u);
    // Past the last row nothing later covers the address.
    EXPECT_EQ(line_info::look_up(sections.view(), 0x111).status, lookup_status::no_row);
}

struct file_case {
    const char* name;
    int version;
    std::uint64_t file_index;
    const char* directory;
    const char* file_name;
};

class FileOfRow : public ::testing::TestWithParam<file_case> {};

TEST_P(FileOfRow, NamesTheFileWithItsRecordedDirectory) {
    const file_case c = GetParam();
    unit_shape shape;
    shape.version = c.version;
    program_writer p;
    if (c.version >= 5) {
        shape.directories = {"/comp", "inc", ""};
        shape.files = {{"main.cpp", 0}, {"x.h", 1},        {"/abs/y.h", 1}, {"z.h", 2},
                       {"w.h", 7},      {"C:\\w\\a.h", 1}, {"d:/q.h", 1},   {"", 1}};
        // A drive letter is a letter of either case and a colon; a name that only looks like
        // one is relative.
        for (const char* name : {"a:/x.h", "Z:\\x.h", "A:x.h", "z:x.h", "q:", "1:x.h", ":x.h",
                                 "@:x.h", "[:x.h", "`:x.h", "{:x.h", "a"}) {
            shape.files.push_back({name, 1});
        }
    } else {
        shape.directories = {"inc", "/usr/include/"};
        shape.files = {{"main.cpp", 0}, {"a.h", 1}, {"b.h", 2}, {"c.h", 5}, {"\\share\\e.h", 1}};
        p.define_file("d.h", 1);
    }
    const bytes row = one_row(0x1000, 0x10, 3, c.file_index);
    p.w.append(row);
    shape.program = p.w.out;
    built_sections sections;
    add_unit(sections, shape);

    const lookup_result r = line_info::look_up(sections.view(), 0x1008);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.line, 3u);
    // A file without a name gets no directory either.
    EXPECT_EQ(r.position.directory, c.directory);
    EXPECT_EQ(r.position.file_name, c.file_name);
}

INSTANTIATE_TEST_SUITE_P(
    DirectoryTables, FileOfRow,
    ::testing::Values(file_case{"V5Directory0IsTheCompilationDirectory", 5, 0, "/comp",
                                "main.cpp"},
                      file_case{"V5ListedDirectory", 5, 1, "inc", "x.h"},
                      file_case{"V5AbsoluteNameGetsNoDirectory", 5, 2, "", "/abs/y.h"},
                      file_case{"V5EmptyDirectory", 5, 3, "", "z.h"},
                      file_case{"V5DirectoryOutsideTheTable", 5, 4, "", "w.h"},
                      file_case{"V5DriveLetterBackslashName", 5, 5, "", "C:\\w\\a.h"},
                      file_case{"V5DriveLetterSlashName", 5, 6, "", "d:/q.h"},
                      file_case{"V5FileWithoutAName", 5, 7, "", ""},
                      file_case{"V5FileOutsideTheTable", 5, 20, "", ""},
                      file_case{"V5LowerDriveLetterSlash", 5, 8, "", "a:/x.h"},
                      file_case{"V5UpperDriveLetterBackslash", 5, 9, "", "Z:\\x.h"},
                      file_case{"V5FirstUpperDriveLetter", 5, 10, "", "A:x.h"},
                      file_case{"V5LastLowerDriveLetter", 5, 11, "", "z:x.h"},
                      file_case{"V5DriveLetterAlone", 5, 12, "", "q:"},
                      file_case{"V5DigitBeforeAColonIsRelative", 5, 13, "inc", "1:x.h"},
                      file_case{"V5ColonFirstIsRelative", 5, 14, "inc", ":x.h"},
                      file_case{"V5SignBeforeUpperLettersIsRelative", 5, 15, "inc", "@:x.h"},
                      file_case{"V5SignAfterUpperLettersIsRelative", 5, 16, "inc", "[:x.h"},
                      file_case{"V5SignBeforeLowerLettersIsRelative", 5, 17, "inc", "`:x.h"},
                      file_case{"V5SignAfterLowerLettersIsRelative", 5, 18, "inc", "{:x.h"},
                      file_case{"V5OneLetterNameIsRelative", 5, 19, "inc", "a"},
                      file_case{"V4Directory0IsNotRecorded", 4, 1, "", "main.cpp"},
                      file_case{"V4FirstListedDirectory", 4, 2, "inc", "a.h"},
                      file_case{"V4DirectoryWithTrailingSlash", 4, 3, "/usr/include/", "b.h"},
                      file_case{"V4DirectoryOutsideTheTable", 4, 4, "", "c.h"},
                      file_case{"V4BackslashName", 4, 5, "", "\\share\\e.h"},
                      file_case{"V4FileFromDefineFile", 4, 6, "inc", "d.h"},
                      file_case{"V4FileIndex0", 4, 0, "", ""},
                      file_case{"V4FileOutsideTheTable", 4, 7, "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FileOfRow, NamesThroughDebugStrAndDebugLineStr) {
    unit_shape shape = shape_with_files(5);
    shape.file_format = {{DW_LNCT_directory_index, DW_FORM_udata}, {DW_LNCT_path, DW_FORM_strp}};
    shape.directories = {"/build", "src"};
    shape.files = {{"one.cpp", 0}, {"two.cpp", 1}};
    shape.dwarf64 = true;
    shape.program = one_row(0x10, 4, 8, 1);
    built_sections sections;
    sections.str = {'p', 'a', 'd', 0};  // names start past offset 0
    sections.line_str = {0};
    add_unit(sections, shape);
    const lookup_result r = line_info::look_up(sections.view(), 0x11);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_EQ(r.position.directory, "src");
    EXPECT_EQ(r.position.file_name, "two.cpp");
}

// Every form that a DWARF 5 entry format may name for the fields that a file entry has (6.2.4.1),
// each taking its own width: read with another, the fields after it, and the entries after the
// first, are read from the wrong bytes. A name through the string-offsets table counts as none.
TEST(FileOfRow, EachFormOfAnEntryFieldTakesItsOwnWidth) {
    constexpr std::uint64_t vendor_content = 0x2001;  // DW_LNCT_lo_user, which a reader skips
    const struct {
        const char* name;
        entry_format format;
        const char* directory;
        const char* file_name;
    } cases[] = {
        {"path as strx",
         {{DW_LNCT_path, DW_FORM_strx}, {DW_LNCT_directory_index, DW_FORM_udata}},
         "",
         ""},
        {"path as strx2",
         {{DW_LNCT_path, DW_FORM_strx2}, {DW_LNCT_directory_index, DW_FORM_udata}},
         "",
         ""},
        {"path as strx3",
         {{DW_LNCT_path, DW_FORM_strx3}, {DW_LNCT_directory_index, DW_FORM_udata}},
         "",
         ""},
        {"path as strx4",
         {{DW_LNCT_path, DW_FORM_strx4}, {DW_LNCT_directory_index, DW_FORM_udata}},
         "",
         ""},
        {"strx2 before the path",
         {{vendor_content, DW_FORM_strx2},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"strx3 before the path",
         {{vendor_content, DW_FORM_strx3},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"strx4 before the path",
         {{vendor_content, DW_FORM_strx4},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"strx before the path",
         {{vendor_content, DW_FORM_strx},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"directory index as data1",
         {{DW_LNCT_path, DW_FORM_string}, {DW_LNCT_directory_index, DW_FORM_data1}},
         "inc",
         "x.h"},
        {"directory index as data2",
         {{DW_LNCT_directory_index, DW_FORM_data2}, {DW_LNCT_path, DW_FORM_string}},
         "inc",
         "x.h"},
        {"timestamp as block",
         {{DW_LNCT_timestamp, DW_FORM_block},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"timestamp as data4 and size as data8",
         {{DW_LNCT_timestamp, DW_FORM_data4},
          {DW_LNCT_size, DW_FORM_data8},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"size as data1 and data2",
         {{DW_LNCT_size, DW_FORM_data1},
          {DW_LNCT_size, DW_FORM_data2},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"MD5 as data16 before the path",
         {{DW_LNCT_MD5, DW_FORM_data16},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
        {"vendor blocks of each length form",
         {{vendor_content, DW_FORM_block1},
          {vendor_content, DW_FORM_block2},
          {vendor_content, DW_FORM_block4},
          {DW_LNCT_path, DW_FORM_string},
          {DW_LNCT_directory_index, DW_FORM_udata}},
         "inc",
         "x.h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit_shape shape = shape_with_files(5);
        shape.file_format = c.format;
        shape.directories = {"/comp", "inc"};
        shape.files = {{"main.cpp", 0}, {"x.h", 1}};
        shape.program = one_row(0x10, 4, 8, 1);
        built_sections sections;
        add_unit(sections, shape);
        const lookup_result r = line_info::look_up(sections.view(), 0x11);
        ASSERT_EQ(r.status, lookup_status::found) << "reason " << static_cast<int>(r.reason);
        EXPECT_EQ(r.position.line, 8u);
        EXPECT_EQ(r.position.directory, c.directory);
        EXPECT_EQ(r.position.file_name, c.file_name);
    }
}

// A DWARF 5 unit says how wide its addresses are, and any width from 1 to 8 bytes is one: its
// DW_LNE_set_address operands of 3, 5, 6 or 7 bytes are read in the unit's byte order. An
// operand of another width than the unit's is a length that does not fit the opcode.
TEST(LookupRule, ADwarf5UnitOfAnOddAddressSizeIsRead) {
    const struct {
        int address_size;
        std::uint64_t start;  // the widest value of that many bytes that leaves room for the rows
    } cases[] = {{3, 0xfedc00}, {5, 0xfedcba9800}, {6, 0xfedcba987600}, {7, 0xfedcba98765400}};
    for (const auto& c : cases) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.address_size << " bytes, big-endian " << big_endian);
            unit_shape shape = shape_with_files(5);
            shape.address_size = c.address_size;
            shape.big_endian = big_endian;
            program_writer p;
            p.w.big_endian = big_endian;
            p.address_size = c.address_size;
            p.set_file(1).set_address(c.start).advance_line(11).copy();
            p.advance_pc(0x10).advance_line(1).copy().advance_pc(0x10).end_sequence();
            shape.program = p.w.out;
            built_sections sections;
            add_unit(sections, shape);
            const std::pair<std::uint64_t, std::uint64_t> rows[] = {{c.start + 1, 12},
                                                                    {c.start + 0x10, 12},
                                                                    {c.start + 0x11, 13},
                                                                    {c.start + 0x20, 13}};
            for (auto [address, line] : rows) {
                const lookup_result r = line_info::look_up(sections.view(), address);
                ASSERT_EQ(r.status, lookup_status::found) << std::hex << address;
                EXPECT_EQ(r.position.line, line) << std::hex << address;
            }
            EXPECT_EQ(line_info::look_up(sections.view(), c.start).status, lookup_status::no_row);
            EXPECT_EQ(line_info::look_up(sections.view(), c.start + 0x21).status,
                      lookup_status::no_row);

            // The same unit with 8-byte operands: unreadable, whatever the byte order.
            unit_shape wide = shape;
            program_writer q;
            q.w.big_endian = big_endian;
            q.set_file(1).set_address(c.start).advance_line(11).copy().advance_pc(8).end_sequence();
            wide.program = q.w.out;
            built_sections wrong;
            add_unit(wrong, wide);
            EXPECT_EQ(line_info::look_up(wrong.view(), c.start + 1).reason,
                      failure::bad_extended_length);
        }
    }
}

TEST(FileOfRow, ANameInTheStringOffsetsTableCountsAsNoName) {
    unit_shape shape = shape_with_files(5);
    shape.file_format = {{DW_LNCT_path, DW_FORM_strx1}, {DW_LNCT_directory_index, DW_FORM_udata}};
    shape.program = one_row(0x10, 4, 8, 1);
    built_sections sections;
    add_unit(sections, shape);
    const lookup_result r = line_info::look_up(sections.view(), 0x11);
    ASSERT_EQ(r.status, lookup_status::found);
    EXPECT_TRUE(r.position.file_name.empty());
    EXPECT_EQ(r.position.line, 8u);
}

// A section's size as a 32-bit length field holds it: no test's section comes near 4 GiB.
std::uint32_t length_of(const bytes& section) { return static_cast<std::uint32_t>(section.size()); }

// A well-formed unit whose bytes the garbling cases below start from.
built_sections good_v5_unit() {
    built_sections sections;
    unit_shape shape = shape_with_files(5);
    shape.program = one_row(0x1000, 0x10, 3, 1);
    add_unit(sections, shape);
    return sections;
}

struct garbling {
    const char* name;
    void (*garble)(built_sections&);
    failure reason;
};

// Offsets in a DWARF 5 32-bit unit: 0 unit_length, 4 version, 6 address size, 7 segment
// selector size, 8 header_length, 12 min_inst_length, 13 max_ops, 14 default_is_stmt,
// 15 line_base, 16 line_range, 17 opcode_base, 18 standard_opcode_lengths, 30 directory format
// (its count, then DW_LNCT_path and its form), 38 file format (its count, then DW_LNCT_path).
const garbling garblings[] = {
    {"empty_section", [](built_sections& s) { s.line.clear(); }, failure::no_line_section},
    {"truncated_header", [](built_sections& s) { s.line.resize(14), patch_u32(s.line, 0, 10); },
     failure::truncated_unit},
    {"unit_length_past_the_section",
     [](built_sections& s) { patch_u32(s.line, 0, length_of(s.line) - 3); },
     failure::truncated_unit},
    {"short_unit_length", [](built_sections& s) { s.line.resize(3); }, failure::truncated_unit},
    {"reserved_unit_length", [](built_sections& s) { patch_u32(s.line, 0, 0xfffffff0); },
     failure::reserved_unit_length},
    {"header_length_past_the_unit",
     [](built_sections& s) { patch_u32(s.line, 8, length_of(s.line)); }, failure::truncated_unit},
    {"header_length_short_of_the_tables", [](built_sections& s) { --s.line[8]; },
     failure::truncated_unit},
    {"header_length_past_the_tables", [](built_sections& s) { ++s.line[8]; },
     failure::header_length_mismatch},
    {"version_1", [](built_sections& s) { s.line[4] = 1; }, failure::bad_version},
    {"version_6", [](built_sections& s) { s.line[4] = 6; }, failure::bad_version},
    {"address_size_0", [](built_sections& s) { s.line[6] = 0; }, failure::bad_address_size},
    {"address_size_9", [](built_sections& s) { s.line[6] = 9; }, failure::bad_address_size},
    // No advance moves a row: every row would stay at the address last set, and an address
    // would be answered by a row of another line.
    {"min_inst_length_0", [](built_sections& s) { s.line[12] = 0; }, failure::bad_header_field},
    {"line_range_0", [](built_sections& s) { s.line[16] = 0; }, failure::bad_header_field},
    // Several operations per instruction belong to VLIW machines, which this program runs on
    // none of: such a value is a garbled byte, and reading on would move rows to other lines.
    {"max_ops_0", [](built_sections& s) { s.line[13] = 0; }, failure::bad_header_field},
    {"max_ops_2", [](built_sections& s) { s.line[13] = 2; }, failure::bad_header_field},
    {"max_ops_255", [](built_sections& s) { s.line[13] = 255; }, failure::bad_header_field},
    {"opcode_base_0", [](built_sections& s) { s.line[17] = 0; }, failure::bad_header_field},
    {"unknown_form", [](built_sections& s) { s.line[32] = 0x7e; }, failure::unknown_form},
    // A path's content code turned to 0: the entries would be named by nothing.
    {"file_format_without_path", [](built_sections& s) { s.line[39] = 0; },
     failure::entry_format_without_path},
    {"directory_format_without_path", [](built_sections& s) { s.line[31] = 0; },
     failure::entry_format_without_path},
    {"line_strp_outside_debug_line_str", [](built_sections& s) { s.line_str.resize(2); },
     failure::string_outside_section},
    {"no_debug_line_str", [](built_sections& s) { s.line_str.clear(); },
     failure::string_outside_section},
    {"unterminated_name_in_debug_line_str", [](built_sections& s) { s.line_str.back() = 'x'; },
     failure::string_outside_section},
    {"extended_opcode_past_the_unit",
     [](built_sections& s) {
         // The last opcode is end_sequence (00 01 01): give it a length past the unit.
         s.line[s.line.size() - 2] = 0x7f;
     },
     failure::truncated_unit},
    {"set_address_of_9_bytes",
     [](built_sections& s) {
         program_writer p;
         p.w.u8(0), p.w.uleb(10), p.w.u8(2), p.w.u64(0), p.w.u8(0);
         s.line.insert(s.line.end(), p.w.out.begin(), p.w.out.end());
         patch_u32(s.line, 0, length_of(s.line) - 4);
     },
     failure::bad_set_address},
    {"line_below_zero",
     [](built_sections& s) {
         program_writer p;  // the line register is 1 after the end_sequence: 1 - 3 is garbage
         p.advance_line(-3).set_address(0x3000).copy();
         s.line.insert(s.line.end(), p.w.out.begin(), p.w.out.end());
         patch_u32(s.line, 0, length_of(s.line) - 4);
     },
     failure::line_below_zero},
    {"malformed_second_unit",
     [](built_sections& s) {
         const bytes first = s.line;
         s.line.insert(s.line.end(), first.begin(), first.end());
         s.line[first.size() + 16] = 0;  // line_range 0 in a unit after the good one
     },
     failure::bad_header_field},
    {"trailing_bytes_after_a_unit",
     [](built_sections& s) { s.line.push_back(0), s.line.push_back(0); }, failure::truncated_unit},
};

TEST(GarbledTable, IsUnreadableForEveryAddressAndNamesTheFault) {
    {
        // The table the cases start from reads well.
        const built_sections good = good_v5_unit();
        ASSERT_EQ(line_info::look_up(good.view(), 0x1008).status, lookup_status::found);
    }
    for (const garbling& g : garblings) {
        SCOPED_TRACE(g.name);
        built_sections s = good_v5_unit();
        g.garble(s);
        const std::uint64_t addresses[] = {0, 0x1008, 0x5000};
        lookup_result results[std::size(addresses)];
        line_info::look_up(s.view(), addresses, results);
        for (const lookup_result& r : results) {
            EXPECT_EQ(r.status, lookup_status::unreadable);
            EXPECT_EQ(r.reason, g.reason);
        }
        EXPECT_EQ(line_info::look_up(s.view(), 0x1008).reason, g.reason);
    }
}

// A known extended opcode whose length is one byte off: one too short leaves its last operand
// byte to be read as the next opcode, one too long takes the next opcode's byte into its
// operands. Either way the program would be read on from a wrong byte, so the table is
// unreadable; at the right length it reads.
TEST(GarbledTable, AKnownExtendedOpcodeWhoseLengthIsOneOffIsUnreadable) {
    struct opcode_case {
        const char* name;
        int version;
        std::uint8_t opcode;
        bytes operands;
        failure too_short = failure::bad_extended_length;
        // An 8-byte address and one byte more is more than any address.
        failure too_long = failure::bad_extended_length;
        failure exact = failure::none;
    };
    const opcode_case opcodes[] = {
        {"end_sequence", 4, 1, {}},
        {"end_sequence", 5, 1, {}},
        {"set_address",
         4,
         2,
         {0x00, 0x10, 0, 0, 0, 0, 0, 0},
         failure::bad_extended_length,
         failure::bad_set_address},
        {"set_address, 4 bytes", 4, 2, {0x00, 0x10, 0, 0}},
        {"set_address",
         5,
         2,
         {0x00, 0x10, 0, 0, 0, 0, 0, 0},
         failure::bad_extended_length,
         failure::bad_set_address},
        {"define_file", 4, 3, {'x', '.', 'c', 0, 1, 0, 0}},
        {"set_discriminator", 4, 4, {5}},
        {"set_discriminator, two-byte operand", 5, 4, {0x85, 0x01}},
    };
    struct length_case {
        int off_by;
        failure opcode_case::*reason;
        lookup_status status;
        std::uint64_t line;
    };
    const length_case lengths[] = {{-1, &opcode_case::too_short, lookup_status::unreadable, 0},
                                   {0, &opcode_case::exact, lookup_status::found, 3},
                                   {1, &opcode_case::too_long, lookup_status::unreadable, 0}};
    for (const opcode_case& op : opcodes) {
        for (const length_case& length : lengths) {
            SCOPED_TRACE(testing::Message() << op.name << " in DWARF " << op.version
                                            << ", length off by " << length.off_by);
            program_writer p;
            p.set_address(0x1000).advance_line(2).copy().advance_pc(8);
            p.w.u8(0);
            p.w.uleb(static_cast<std::uint64_t>(1 + std::ssize(op.operands) + length.off_by));
            p.w.u8(op.opcode);
            p.w.append(op.operands);
            // The byte that a length one too long takes in: a DW_LNS_copy otherwise.
            if (length.off_by > 0) p.op(1);
            p.advance_pc(8).end_sequence();
            unit_shape shape = shape_with_files(op.version);
            shape.program = p.w.out;
            built_sections sections;
            add_unit(sections, shape);
            const lookup_result r = line_info::look_up(sections.view(), 0x1004);
            EXPECT_EQ(r.reason, op.*length.reason);
            EXPECT_EQ(r.status, length.status);
            EXPECT_EQ(r.position.line, length.line);
        }
    }
}

// Of DW_LNE_set_address the operand is one address: a width that the length gives but no
// address has is a length one off, and no address is wider than 8 bytes.
TEST(GarbledTable, ASetAddressOperandOfNoAddressWidthIsUnreadable) {
    const struct {
        int version;
        std::size_t width;
        failure reason;
    } cases[] = {
        {4, 1, failure::bad_extended_length},
        {4, 2, failure::none},
        {4, 3, failure::bad_extended_length},
        {4, 4, failure::none},
        {4, 5, failure::bad_extended_length},
        {4, 7, failure::bad_extended_length},
        {4, 8, failure::none},
        {5, 4, failure::bad_extended_length},  // the unit's address_size is 8
        {5, 8, failure::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "DWARF " << c.version << ", " << c.width << " bytes");
        program_writer p;
        p.address_size = static_cast<int>(c.width);
        p.set_address(0x40).advance_line(2).copy().advance_pc(8).end_sequence();
        unit_shape shape = shape_with_files(c.version);
        shape.program = p.w.out;
        built_sections sections;
        add_unit(sections, shape);
        EXPECT_EQ(line_info::look_up(sections.view(), 0x44).reason, c.reason);
    }
}

// A unit whose header_length reaches past its tables into the line program would start the
// program at the wrong byte. Here the program opens with advance_line 97 (03 e1 00), so a start
// 3 bytes late still decodes, to the right address and line 1 instead of 98: a wrong line, which
// is worse than none.
TEST(GarbledTable, AHeaderLengthPastTheTablesIsUnreadableNotAWrongLine) {
    for (int version : {3, 4, 5}) {
        SCOPED_TRACE(version);
        unit_shape shape = shape_with_files(version);
        program_writer p;
        p.advance_line(97).set_address(0x1000).copy().advance_pc(0x10).end_sequence();
        shape.program = p.w.out;
        ASSERT_EQ(shape.program[0], 3);
        built_sections sections;
        add_unit(sections, shape);
        const lookup_result right = line_info::look_up(sections.view(), 0x1008);
        ASSERT_EQ(right.status, lookup_status::found);
        ASSERT_EQ(right.position.line, 98u);

        // header_length follows unit_length and version, and for DWARF 5 the two sizes.
        const std::size_t header_length_at = version >= 5 ? 8 : 6;
        sections.line[header_length_at] += 3;
        const lookup_result r = line_info::look_up(sections.view(), 0x1008);
        EXPECT_EQ(r.status, lookup_status::unreadable) << "line " << r.position.line;
        EXPECT_EQ(r.reason, failure::header_length_mismatch);
    }
}

TEST(GarbledTable, UnterminatedStringsInAVersion4HeaderAreUnreadable) {
    unit_shape shape = shape_with_files(4);
    shape.program = one_row(0x1000, 0x10, 3, 1);
    built_sections sections;
    add_unit(sections, shape);
    // The header ends with the file list's terminating NUL; remove it and its entry's last
    // attribute bytes so that the list runs to the end of the header without an end.
    bytes& line = sections.line;
    const std::size_t header_end = 10 + line[6];  // v4: header_length at offset 6, header at 10
    ASSERT_EQ(line[header_end - 1], 0);
    line.erase(line.begin() + static_cast<std::ptrdiff_t>(header_end - 4), line.end());
    line[6] = static_cast<std::uint8_t>(line[6] - 4);
    patch_u32(line, 0, length_of(line) - 4);
    EXPECT_EQ(line_info::look_up(sections.view(), 0x1008).status, lookup_status::unreadable);

    // An unterminated name inside a define_file.
    built_sections defined;
    shape.program = one_row(0x1000, 0x10, 3, 1);
    shape.program.insert(shape.program.end(), {0, 3, 3, 'a', 'b'});
    add_unit(defined, shape);
    EXPECT_EQ(line_info::look_up(defined.view(), 0x1008).status, lookup_status::unreadable);
}

TEST(StringSections, ANameCountsWhenItEndsInsideItsSectionWhateverTheLastByte) {
    // Directory 1's name is the last string of .debug_line_str, and file 1 lies in it.
    unit_shape shape = shape_with_files(5);
    shape.directories = {"/comp", "src"};
    shape.files = {{"main.cpp", 0}, {"run.h", 1}};
    shape.program = one_row(0x1000, 0x10, 3, 1);
    struct string_case {
        const char* name;
        void (*change)(bytes& line_str);
        bool readable;
    };
    const string_case cases[] = {
        {"ends_in_nul", [](bytes&) {}, true},
        {"bytes_after_the_last_name", [](bytes& b) { b.push_back('x'), b.push_back('y'); }, true},
        // The section still ends in NUL, but the last name's offset is its size.
        {"offset_at_the_end", [](bytes& b) { b.resize(b.size() - 4); }, false},
        {"offset_past_the_end", [](bytes& b) { b.resize(b.size() - 6); }, false},
    };
    for (const string_case& c : cases) {
        SCOPED_TRACE(c.name);
        built_sections sections;
        add_unit(sections, shape);
        ASSERT_EQ(text_of_bytes(sections.line_str).substr(sections.line_str.size() - 4),
                  std::string("src\0", 4));
        c.change(sections.line_str);
        const lookup_result r = line_info::look_up(sections.view(), 0x1008);
        if (!c.readable) {
            EXPECT_EQ(r.status, lookup_status::unreadable);
            continue;
        }
        ASSERT_EQ(r.status, lookup_status::found);
        EXPECT_EQ(r.position.directory, "src");
        EXPECT_EQ(r.position.file_name, "run.h");
    }
}

// ---- Lookups over several units and both string sections ----

// A discarded function's sequence at address 0 (rows at 0, end at 0x10) in a DWARF 4 unit, then
// the two sequences of two_sequences() in a DWARF 5 unit whose names go through both string
// sections.
built_sections sections_with_gaps() {
    unit_shape real = shape_with_files(5);
    real.files = {{"real.cpp", 0}, {"real.cpp", 0}};
    real.file_format = {{DW_LNCT_path, DW_FORM_strp}, {DW_LNCT_directory_index, DW_FORM_udata}};
    real.program = two_sequences(8, false);
    return discarded_then_real(one_row(0, 0x10, 7), real);
}

// Every address alone, and all of them in one batch as the report asks, which takes more than
// one pass over the units.
TEST(LookupOverUnits, AnswersInsideAndOutsideTheRowsAloneAndInOneBatch) {
    const built_sections sections = sections_with_gaps();
    // An address that no row covers has no line and no file name.
    struct lookup_case {
        std::uint64_t address;
        std::uint64_t line;  // 0: no row covers the address
        const char* file_name;
    };
    const lookup_case cases[] = {
        {0x1008, 10, "real.cpp"},
        {0, 0, ""},            // at the lowest row: nothing below it
        {0x1, 7, "main.cpp"},  // in the sequence at 0, which counts like any other
        {0x10, 7, "main.cpp"},
        {0x11, 0, ""},    // between the sequence at 0 and the real code
        {0x1800, 0, ""},  // between two sequences
        {0x2001, 40, "real.cpp"},
        {0x2010, 42, "real.cpp"},  // at the highest row, the end of the last sequence
        {0x2011, 0, ""},           // just above every row
        {0x406874, 0, ""},
        {~std::uint64_t{0}, 0, ""},
        {0x1031, 0, ""},
        {0x1030, 30, "real.cpp"},
    };
    std::uint64_t addresses[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) addresses[i] = cases[i].address;
    lookup_result batch[std::size(cases)];
    line_info::look_up(sections.view(), addresses, batch);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const lookup_case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address);
        for (const lookup_result& got :
             {line_info::look_up(sections.view(), c.address), batch[i]}) {
            EXPECT_EQ(got.status, c.line == 0 ? lookup_status::no_row : lookup_status::found);
            EXPECT_EQ(got.position.line, c.line);
            EXPECT_EQ(got.position.file_name, c.file_name);
        }
    }
}

TEST(LookupOverUnits, EachSectionAndTheByteOrderCount) {
    const built_sections sections = sections_with_gaps();
    built_sections higher;  // rows from 0x5000 to 0x5010
    unit_shape shape = shape_with_files(4);
    shape.program = one_row(0x5000, 0x10, 5);
    add_unit(higher, shape);
    struct change_case {
        const char* name;
        void (*change)(debug_sections&, const built_sections& higher);
        // The lookup at 0x5008, outside the first sections' rows; a line only when found.
        lookup_status status;
        std::uint64_t line;
    };
    const change_case cases[] = {
        {"unchanged", [](debug_sections&, const built_sections&) {}, lookup_status::no_row, 0},
        {"other_line_section",
         [](debug_sections& s, const built_sections& h) {
             s.line = {h.line.data(), h.line.size()};
         },
         lookup_status::found, 5},
        {"shorter_line_section", [](debug_sections& s, const built_sections&) { --s.line.size; },
         lookup_status::unreadable, 0},
        {"no_line_str_section", [](debug_sections& s, const built_sections&) { s.line_str = {}; },
         lookup_status::unreadable, 0},
        {"shorter_str_section", [](debug_sections& s, const built_sections&) { s.str.size -= 2; },
         lookup_status::unreadable, 0},
        {"other_byte_order", [](debug_sections& s, const built_sections&) { s.big_endian = true; },
         lookup_status::unreadable, 0},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_sections changed = sections.view();
        c.change(changed, higher);
        const lookup_result got = line_info::look_up(changed, 0x5008);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.position.line, c.line);
    }
}

// ---- The test program's own line information ----

// What the lookup reads of an image in memory, with what its headers say: the reason is the
// search's, or else that of making the line sections plain.
struct found_sections {
    failure reason = failure::none;
    line_info::debug_sections sections;
    std::uint64_t recorded_base = 0;
    std::vector<std::uint8_t> memory;  // where the sections were read to
};

// Room for every part that is read, and for any section of a test image expanded.
std::vector<std::uint8_t> spare_for(const bytes& image) {
    return std::vector<std::uint8_t>(image.size() + (std::size_t{1} << 20));
}

line_info::image_layout layout_of(const bytes& image) {
    std::vector<std::uint8_t> spare = spare_for(image);
    line_info::image_in_memory in_memory{.bytes = {image.data(), image.size()}, .spare = spare};
    return line_info::find_debug_sections(line_info::file_of(in_memory));
}

found_sections found_in(const bytes& image) {
    found_sections found;
    found.memory = spare_for(image);
    line_info::image_in_memory in_memory{.bytes = {image.data(), image.size()},
                                         .spare = found.memory};
    const line_info::image_file file = line_info::file_of(in_memory);
    const line_info::image_layout layout = line_info::find_debug_sections(file);
    const line_info::line_sections plain = line_info::plain_line_sections(file, layout);
    found.reason = layout.reason != failure::none ? layout.reason : plain.reason;
    found.sections = plain.sections;
    found.recorded_base = layout.recorded_base;
    return found;  // the memory moves with its bytes
}

bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const int first_line_of_known_function = __LINE__ + 1;
[[gnu::noinline]] int known_function(int n) {
    volatile int sum = 0;
    for (int i = 0; i < n; ++i) sum = sum + i * 3;
    return sum;
}
const int last_line_of_known_function = __LINE__ - 1;

TEST(OwnLineInformation, PlacesAFunctionOfThisTestInThisFile) {
    const bytes image = read_file("/proc/self/exe");
    ASSERT_FALSE(image.empty());
    const found_sections found = found_in(image);
    ASSERT_EQ(found.reason, failure::none);

    const auto function_address = reinterpret_cast<std::uintptr_t>(&known_function);
    const std::uint64_t recorded = function_address - main_program_bias();
    const lookup_result r = line_info::look_up(found.sections, recorded + 4);
    ASSERT_EQ(r.status, lookup_status::found);
    ASSERT_FALSE(r.position.file_name.empty());
    EXPECT_TRUE(r.position.file_name.ends_with("line_table_test.cpp")) << r.position.file_name;
    EXPECT_GE(r.position.line, static_cast<std::uint64_t>(first_line_of_known_function));
    EXPECT_LE(r.position.line, static_cast<std::uint64_t>(last_line_of_known_function));
    EXPECT_EQ(known_function(3), 9);
}

// ---- ELF section finding ----

std::string text_of(byte_span span) {
    return std::string(reinterpret_cast<const char*>(span.bytes), span.size);
}

// A section's bytes as the image stores them.
std::string stored_text(const bytes& image, const line_info::stored_section& section) {
    if (!section.found) return "(not found)";
    return std::string(reinterpret_cast<const char*>(image.data()) + section.offset,
                       static_cast<std::size_t>(section.size));
}

TEST(FindElfSections, FindsTheDebugSectionsInEachClassAndByteOrder) {
    for (bool is64 : {false, true}) {
        for (bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big-endian " << big_endian);
            const bytes elf =
                make_elf(is64, big_endian,
                         {{".text", SHT_PROGBITS, {1, 2, 3}},
                          // Longer names that start with wanted ones are other sections.
                          {".debug_line_str.extra", SHT_PROGBITS, {'x'}},
                          {".debug_line.dwo", SHT_PROGBITS, {'y'}},
                          {".debug_str", SHT_PROGBITS, {'s', 't', 'r'}},
                          {".debug_line", SHT_PROGBITS, {'l', 'i', 'n', 'e'}},
                          {".debug_line_str", SHT_PROGBITS, {'n', 'a', 'm', 'e', 's'}}});
            const auto found = found_in(elf);
            ASSERT_EQ(found.reason, failure::none);
            EXPECT_EQ(text_of(found.sections.line), "line");
            EXPECT_EQ(text_of(found.sections.line_str), "names");
            // .debug_str is found, and read only for a table that names a string in it.
            EXPECT_EQ(stored_text(elf, layout_of(elf).str), "str");
            EXPECT_EQ(found.sections.big_endian, big_endian);
        }
    }
}

// A file with more sections than its header's fields hold keeps the count in section 0's sh_size
// (e_shnum 0), the name table's index in its sh_link (e_shstrndx SHN_XINDEX), or both; either may
// be there alone.
TEST(FindElfSections, ReadsTheSectionCountAndNameTableIndexKeptInSection0) {
    const struct {
        const char* name;
        bool count;
        bool names_index;
    } cases[] = {{"both", true, true},
                 {"the count alone", true, false},
                 {"the name table's index alone", false, true}};
    for (const auto& c : cases) {
        for (bool is64 : {false, true}) {
            for (bool big_endian : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", 64-bit " << is64 << " big-endian " << big_endian);
                bytes elf = make_elf(is64, big_endian,
                                     {{".debug_str", SHT_PROGBITS, {'s', 't', 'r'}},
                                      {".debug_line", SHT_PROGBITS, {'l', 'i', 'n', 'e'}}});
                keep_in_section_0(elf, c.count, c.names_index);
                const auto found = found_in(elf);
                ASSERT_EQ(found.reason, failure::none);
                EXPECT_EQ(text_of(found.sections.line), "line");
                // .debug_str is found, and read only for a table that names a string in it.
                EXPECT_EQ(stored_text(elf, layout_of(elf).str), "str");
            }
        }
    }
}

TEST(FindElfSections, NamesAreReadToTheirEndsInANameTableNotEndedByANul) {
    const bytes elf = make_elf(true, false, {{".debug_line", SHT_PROGBITS, {'l', 'i', 'n', 'e'}}});
    // The name table is the last section: its sh_size is the low byte at 32 of the last header.
    const std::size_t size_at = elf.size() - 64 + 32;
    // Past the null header to the first byte of the next one, which is no NUL: every name still
    // ends inside the table.
    bytes longer = elf;
    longer[size_at] = static_cast<std::uint8_t>(longer[size_at] + 64 + 1);
    const auto found = found_in(longer);
    ASSERT_EQ(found.reason, failure::none);
    EXPECT_EQ(text_of(found.sections.line), "line");
    // Short of the last name's NUL: ".shstrtab" runs to the table's end.
    bytes shorter = elf;
    --shorter[size_at];
    EXPECT_EQ(found_in(shorter).reason, failure::string_outside_section);
}

// A NOBITS section has no bytes in the file, whatever its sh_offset and sh_size say: it is no
// line table, and one of the same name after it with bytes is the one.
TEST(FindElfSections, ANobitsOrMissingLineSectionIsAbsent) {
    for (bool is64 : {false, true}) {
        for (bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big-endian " << big_endian);
            // Its sh_offset and sh_size point at the next section's bytes, which lie in the file.
            const bytes nobits = make_elf(is64, big_endian,
                                          {{".debug_line", SHT_NOBITS, {1, 2, 3, 4}},
                                           {".debug_str", SHT_PROGBITS, {'s', 't', 'r', 0}}});
            EXPECT_EQ(found_in(nobits).reason, failure::no_line_section);
            const bytes then_progbits =
                make_elf(is64, big_endian,
                         {{".debug_line", SHT_NOBITS, {1, 2, 3, 4}},
                          {".debug_line", SHT_PROGBITS, {'l', 'i', 'n', 'e'}}});
            const auto found = found_in(then_progbits);
            ASSERT_EQ(found.reason, failure::none);
            EXPECT_EQ(text_of(found.sections.line), "line");
        }
    }
    const bytes none = make_elf(false, false, {{".debug_lines", SHT_PROGBITS, {1}}});
    EXPECT_EQ(found_in(none).reason, failure::no_line_section);
}

// A compressed section is found, and its expansion, not the search, fails when its header
// cannot be read; a search that then fails answers with no sections.
TEST(FindElfSections, CompressedSectionsWithoutAReadableHeaderFailTheirExpansion) {
    const bytes flagged =
        make_elf(true, false, {{".debug_line", SHT_PROGBITS, {1, 2, 3, 4}, SHF_COMPRESSED}});
    const bytes flagged_names =
        make_elf(true, false,
                 {{".debug_line", SHT_PROGBITS, {1, 2, 3, 4}},
                  {".debug_line_str", SHT_PROGBITS, {1, 2, 3, 4}, SHF_COMPRESSED}});
    const bytes renamed =
        make_elf(false, false, {{".zdebug_line", SHT_PROGBITS, {'Z', 'L', 'I', 'B'}}});
    for (const bytes* image : {&flagged, &flagged_names, &renamed}) {
        ASSERT_EQ(layout_of(*image).reason, failure::none);
        const found_sections found = found_in(*image);
        EXPECT_EQ(found.reason, failure::bad_compression_header);
        EXPECT_EQ(found.sections.line.bytes, nullptr);
        EXPECT_EQ(found.sections.line_str.bytes, nullptr);
    }
}

TEST(FindElfSections, RecordsWhereTheCodeLies) {
    const bytes elf =
        make_elf(true, false,
                 {{".init", SHT_PROGBITS, bytes(0x10), SHF_ALLOC | SHF_EXECINSTR, 0x800},
                  {".rodata", SHT_PROGBITS, bytes(0x20), SHF_ALLOC, 0x900},
                  {".text", SHT_PROGBITS, bytes(0x100), SHF_ALLOC | SHF_EXECINSTR, 0x1000},
                  {".debug_line", SHT_PROGBITS, {'l'}}});
    const auto found = found_in(elf);
    ASSERT_EQ(found.reason, failure::none);
    const line_info::code_ranges& code = found.sections.code;
    EXPECT_TRUE(code.known);
    const std::pair<std::uint64_t, bool> cases[] = {{0, false},
                                                    {0x7ff, false},
                                                    {0x800, true},
                                                    {0x80f, true},
                                                    {0x810, false},
                                                    {0x900, false},
                                                    {0xfff, false},
                                                    {0x1000, true},
                                                    {0x10ff, true},
                                                    {0x1100, false},
                                                    {~std::uint64_t{0}, false}};
    for (auto [address, inside] : cases) {
        EXPECT_EQ(code.contains(address), inside) << std::hex << address;
    }
}

// Past the code ranges that a layout holds, the last one widens to take in every further code
// section, below it or above it: a sequence there still counts, and so may one in a gap that the
// widened range spans, but none outside every range.
TEST(FindElfSections, CodeSectionsPastTheRangesHeldWidenTheLast) {
    std::vector<elf_section_entry> sections;
    // Sixteen code sections of 0x100 bytes at 0x10000, 0x11000, ..., 0x1f000, then one below
    // them all and one above.
    for (std::uint64_t i = 0; i < 16; ++i) {
        sections.push_back(
            {".text", SHT_PROGBITS, bytes(0x100), SHF_ALLOC | SHF_EXECINSTR, 0x10000 + 0x1000 * i});
    }
    sections.push_back(
        {".text.low", SHT_PROGBITS, bytes(0x100), SHF_ALLOC | SHF_EXECINSTR, 0x8000});
    sections.push_back(
        {".text.high", SHT_PROGBITS, bytes(0x100), SHF_ALLOC | SHF_EXECINSTR, 0x30000});
    // An empty code section holds no code.
    sections.push_back({".text.empty", SHT_PROGBITS, {}, SHF_ALLOC | SHF_EXECINSTR, 0x40000});
    built_sections debug;
    unit_shape shape = shape_with_files(4);
    program_writer p;
    for (const std::uint64_t start : {0x8000u, 0x10000u, 0x1f000u, 0x30000u, 0x40000u}) {
        p.set_address(start).advance_line(static_cast<std::int64_t>(start >> 12)).copy();
        p.advance_pc(0x10).end_sequence();
    }
    shape.program = p.w.out;
    add_unit(debug, shape);
    sections.push_back({".debug_line", SHT_PROGBITS, debug.line});
    const bytes elf = make_elf(true, false, sections);  // the sections found point into it
    const auto found = found_in(elf);
    ASSERT_EQ(found.reason, failure::none);
    const line_info::code_ranges& code = found.sections.code;
    const std::pair<std::uint64_t, bool> inside[] = {
        {0x10000, true},
        {0x100ff, true},
        {0x1f0ff, true},
        {0x8000, true},
        {0x30000, true},
        {0x300ff, true},
        {0x7fff, false},
        {0x30100, false},
        {0x40000, false},
        // Gaps that the widened last range spans.
        {0x10100, true},
        {0x20000, true},
    };
    for (auto [address, in_code] : inside) {
        EXPECT_EQ(code.contains(address), in_code) << std::hex << address;
    }
    for (const std::uint64_t start : {0x8000u, 0x10000u, 0x1f000u, 0x30000u}) {
        const lookup_result r = line_info::look_up(found.sections, start + 1);
        ASSERT_EQ(r.status, lookup_status::found) << std::hex << start;
        EXPECT_EQ(r.position.line, 1 + (start >> 12));
    }
    EXPECT_EQ(line_info::look_up(found.sections, 0x40001).status, lookup_status::no_row);
}

// What a linker that drops unused functions leaves behind: the dropped function's sequence at
// address 0, long enough to reach over the real code, which in a position-independent image
// starts near 0. Its rows start higher than the real code's, so they would win the tie-break.
TEST(DiscardedCode, ASequenceThatStartsOutsideTheCodeAnswersForNothing) {
    program_writer d;
    d.set_address(0).advance_line(6).copy();      // line 7 at 0
    d.advance_pc(0x1004).advance_line(1).copy();  // line 8 at 0x1004
    d.advance_pc(0x2000).end_sequence();          // to 0x3004
    unit_shape real = shape_with_files(5);
    real.program = one_row(0x1000, 0x40, 100);
    const built_sections debug = discarded_then_real(d.w.out, real);
    const bytes elf =
        make_elf(true, false,
                 {{".text", SHT_PROGBITS, bytes(0x100), SHF_ALLOC | SHF_EXECINSTR, 0x1000},
                  {".debug_line", SHT_PROGBITS, debug.line},
                  {".debug_line_str", SHT_PROGBITS, debug.line_str}});
    const auto found = found_in(elf);
    ASSERT_EQ(found.reason, failure::none);

    const std::uint64_t addresses[] = {0x1008, 0x1, 0x1040, 0x1041, 0x2000};
    lookup_result results[std::size(addresses)];
    line_info::look_up(found.sections, addresses, results);
    ASSERT_EQ(results[0].status, lookup_status::found);
    EXPECT_EQ(results[0].position.file_name, "main.cpp");
    EXPECT_EQ(results[0].position.line, 100u);
    EXPECT_EQ(results[2].status, lookup_status::found);
    for (std::size_t i : {1u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << addresses[i]);
        EXPECT_EQ(results[i].status, lookup_status::no_row)
            << "line " << results[i].position.line << " of " << results[i].position.file_name;
    }
}

// ---- PE section finding ----

TEST(FindPeSections, FindsLongNamesThroughTheStringTable) {
    for (bool pe32_plus : {false, true}) {
        SCOPED_TRACE(pe32_plus ? "PE32+" : "PE32");
        const std::uint64_t base = pe32_plus ? 0x140000000u : 0x400000u;
        bytes pe = make_pe(pe32_plus, base,
                           {{".text", {0xc3}, 0x1ff, 0x60000020},
                            {".debug_line", {'l', 'i', 'n', 'e'}, 0x1fc},
                            {".debug_str", {'s', 't', 'r'}, 0},
                            {".debug_line_str", {'n', 'a', 'm', 'e', 's'}, 3}});
        // A linker stamps the file with its time: the fields around it are read as they lie.
        set_coff_field(pe, TimeDateStamp_at, 0x6512a7c3);
        const auto found = found_in(pe);
        ASSERT_EQ(found.reason, failure::none);
        EXPECT_EQ(found.recorded_base, base);
        EXPECT_EQ(text_of(found.sections.line), "line");  // clipped to the virtual size
        EXPECT_EQ(stored_text(pe, layout_of(pe).str), "str");
        EXPECT_EQ(text_of(found.sections.line_str), "names");
        EXPECT_FALSE(found.sections.big_endian);
        // The code is the one byte of .text at its virtual address, 0x1000 above the image base.
        EXPECT_TRUE(found.sections.code.known);
        EXPECT_FALSE(found.sections.code.contains(base + 0xfff));
        EXPECT_TRUE(found.sections.code.contains(base + 0x1000));
        EXPECT_FALSE(found.sections.code.contains(base + 0x1001));
        EXPECT_FALSE(found.sections.code.contains(base + 0x2000));
    }
}

// A section holds code when its Characteristics say it holds code or may be executed, either
// alone; one that is only readable holds none.
TEST(FindPeSections, CodeIsWhatHoldsCodeOrMayBeExecuted) {
    const struct {
        const char* name;
        std::uint32_t characteristics;
        bool code;
    } cases[] = {
        {"IMAGE_SCN_CNT_CODE alone", IMAGE_SCN_CNT_CODE, true},
        {"IMAGE_SCN_MEM_EXECUTE alone", IMAGE_SCN_MEM_EXECUTE, true},
        {"code, executable and readable",
         IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ, true},
        {"IMAGE_SCN_MEM_READ alone", IMAGE_SCN_MEM_READ, false},
        {"initialized data (0x40)", 0x40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes pe = make_pe(true, 0x140000000u,
                                 {{".text", {0xc3, 0xc3}, 0, c.characteristics},
                                  {".debug_line", {'l', 'i', 'n', 'e'}, 0}});
        const auto found = found_in(pe);
        ASSERT_EQ(found.reason, failure::none);
        EXPECT_EQ(found.sections.code.contains(0x140001000u), c.code);
        EXPECT_EQ(found.sections.code.contains(0x140001001u), c.code);
        EXPECT_FALSE(found.sections.code.contains(0x140001002u));
    }
}

// A long name stands in the COFF string table, which follows the symbol table: a file whose
// PointerToSymbolTable is 0 has neither, whatever NumberOfSymbols says, and a "/NNN" name there
// names no section the reader knows.
TEST(FindPeSections, WithoutASymbolTableALongNameNamesNothing) {
    for (const std::uint32_t symbols : {0u, 2u, 0x40u}) {
        SCOPED_TRACE(testing::Message() << "NumberOfSymbols " << symbols);
        bytes pe = make_pe(true, 0x140000000u,
                           {{".text", {0xc3}, 0, 0x60000020}, {".debug_line", {1, 2, 3}, 0}});
        set_coff_field(pe, PointerToSymbolTable_at, 0);
        set_coff_field(pe, NumberOfSymbols_at, symbols);
        const auto found = found_in(pe);
        EXPECT_EQ(found.reason, failure::no_line_section);
        EXPECT_EQ(found.recorded_base, 0x140000000u);
    }
}

// ---- Garbled image files ----

bytes good_elf() { return make_elf(true, false, {{".debug_line", SHT_PROGBITS, {1, 2, 3, 4}}}); }
bytes good_pe() { return make_pe(true, 0x140000000u, {{".debug_line", {1, 2, 3}, 0}}); }

struct garbled_image {
    const char* name;
    bytes (*good)();
    void (*garble)(bytes&);
    failure reason;
};

// The ELF offsets are those of a 64-bit file: e_shoff at 0x28, e_shentsize 0x3a, e_shnum 0x3c,
// e_shstrndx 0x3e; its sections are null, .debug_line and .shstrtab. The PE file's COFF header
// is at 0x44, its optional header at 0x58 and its section table 0xf0 past that.
const garbled_image garbled_images[] = {
    {"empty", good_elf, [](bytes& b) { b.clear(); }, failure::not_an_image},
    {"elf_bad_magic", good_elf, [](bytes& b) { b[1] = 'X'; }, failure::not_an_image},
    {"elf_bad_class", good_elf, [](bytes& b) { b[4] = 3; }, failure::not_an_image},
    {"elf_bad_byte_order", good_elf, [](bytes& b) { b[5] = 0; }, failure::not_an_image},
    {"elf_truncated_file_header", good_elf, [](bytes& b) { b.resize(40); },
     failure::truncated_image},
    {"elf_truncated_section_table", good_elf, [](bytes& b) { b.pop_back(); },
     failure::truncated_image},
    {"elf_section_table_past_the_end", good_elf, [](bytes& b) { b[0x28 + 7] = 0x70; },
     failure::truncated_image},
    {"elf_no_section_table", good_elf,
     [](bytes& b) { std::fill(b.begin() + 0x28, b.begin() + 0x30, 0); },
     failure::bad_section_table},
    {"elf_small_entry_size", good_elf, [](bytes& b) { b[0x3a] = 32; }, failure::bad_section_table},
    {"elf_name_table_index_past_the_table", good_elf, [](bytes& b) { b[0x3e] = 9; },
     failure::bad_section_table},
    {"elf_huge_section_count", good_elf, [](bytes& b) { b[0x3c] = 0xff, b[0x3d] = 0xff; },
     failure::truncated_image},
    // The debug section's sh_size, then its sh_name.
    {"elf_section_past_the_end", good_elf, [](bytes& b) { b[b.size() - 2 * 64 + 32 + 4] = 0x10; },
     failure::section_outside_image},
    {"elf_name_outside_the_name_table", good_elf, [](bytes& b) { b[b.size() - 2 * 64 + 1] = 0x10; },
     failure::string_outside_section},
    {"pe_no_dos_magic", good_pe, [](bytes& b) { b[0] = 'X'; }, failure::not_an_image},
    {"pe_truncated_dos_header", good_pe, [](bytes& b) { b.resize(0x3d); },
     failure::truncated_image},
    {"pe_header_past_the_end", good_pe, [](bytes& b) { b[0x3e] = 0x10; }, failure::truncated_image},
    {"pe_no_signature", good_pe, [](bytes& b) { b[0x41] = 'X'; }, failure::not_an_image},
    {"pe_unknown_optional_magic", good_pe, [](bytes& b) { b[0x40 + 24] = 0x07; },
     failure::not_an_image},
    {"pe_optional_header_too_small", good_pe, [](bytes& b) { b[0x40 + 20] = 16; },
     failure::truncated_image},
    {"pe_truncated_in_the_section_table", good_pe,
     [](bytes& b) { b.resize(0x40 + 24 + 0xf0 + 20); }, failure::truncated_image},
    {"pe_truncated_in_the_optional_header", good_pe, [](bytes& b) { b.resize(0x40 + 24 + 0x20); },
     failure::truncated_image},
    {"pe_section_past_the_end", good_pe, [](bytes& b) { b[0x40 + 24 + 0xf0 + 23] = 0x10; },
     failure::section_outside_image},
};

TEST(FindDebugSections, GarbledHeadersNameTheFaultAndAnswerNothing) {
    for (bytes (*good)() : {good_elf, good_pe}) {
        const bytes b = good();
        ASSERT_EQ(found_in(b).reason, failure::none);
    }
    for (const garbled_image& c : garbled_images) {
        SCOPED_TRACE(c.name);
        bytes b = c.good();
        c.garble(b);
        const auto found = found_in(b);
        EXPECT_EQ(found.reason, c.reason);
        EXPECT_EQ(found.sections.line.bytes, nullptr);
        EXPECT_EQ(found.recorded_base, 0u);
    }
}

TEST(FindPeSections, LongNamesThatTheStringTableDoesNotHoldAreFaults) {
    bytes pe = make_pe(false, 0x400000u, {{".debug_line", {1, 2, 3}, 0}});
    // The string table is the file's tail: cut it short of the size it records, then point a
    // name past its end.
    bytes cut = pe;
    cut.pop_back();
    EXPECT_EQ(found_in(cut).reason, failure::truncated_image);
    const std::size_t name_at = 0x40 + 24 + 0xe0;
    pe[name_at + 1] = '9', pe[name_at + 2] = '9';
    EXPECT_EQ(found_in(pe).reason, failure::string_outside_section);
}

}  // namespace
