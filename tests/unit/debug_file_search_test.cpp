// Where the report finds the line information of a stripped program: the separate debug files
// that the scripted platform holds, which of them are believed, and what of them is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "console/error_report.h"
#include "console/line_info_memory.h"
#include "fake_platform.h"
#include "image_builder.h"
#include "line_info/compressed_section.h"
#include "line_info/debug_file.h"
#include "line_info/image_sections.h"
#include "quiz_run_table.h"

#include <zlib.h>

using namespace console;
using namespace line_info::format_constants;

namespace {

using test_image::bytes;

constexpr std::uint64_t code_start = 0x401000;
const bytes own_id = {0x5e, 0x1f, 0x00, 0x42};
const bytes other_id = {0x5e, 0x1f, 0x00, 0x43};

const std::string program = "/opt/games/quiz";
const std::string by_build_id = "/usr/lib/debug/.build-id/5e/1f0042.debug";
const std::string beside = "/opt/games/quiz.debug";
const std::string in_debug = "/opt/games/.debug/quiz.debug";
const std::string under_root = "/usr/lib/debug/opt/games/quiz.debug";

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// Rows at 0x401000 (line 41) and 0x401020 (line 42) of src/quiz_run.h, and a sequence of a
// discarded function at 0 (line 7).
test_image::built_sections line_sections() {
    bytes rows = quiz_run_table::rows_from(code_start);
    test_image::program_writer discarded;
    discarded.set_file(1).set_address(0).advance_line(6).copy().advance_pc(0x40).end_sequence();
    rows.insert(rows.end(), discarded.w.out.begin(), discarded.w.out.end());
    return quiz_run_table::sections_of(rows);
}

// A section as `objcopy --compress-debug-sections=zlib` stores it in a 64-bit little-endian
// file: an Elf64_Chdr (zlib, the plain size, alignment 1), then the zlib stream.
bytes zlib_section(const bytes& plain) {
    uLongf stream_size = compressBound(plain.size());
    bytes stream(stream_size);
    EXPECT_EQ(compress2(stream.data(), &stream_size, plain.data(), plain.size(), 9), Z_OK);
    stream.resize(stream_size);
    bytes section;
    const auto put = [&section](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            section.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(ELFCOMPRESS_ZLIB, 4);
    put(0, 4);
    put(plain.size(), 8);
    put(1, 8);
    section.insert(section.end(), stream.begin(), stream.end());
    return section;
}

enum class coding { plain, zlib };

// A line section as the file holds it, and its flags.
test_image::elf_section_entry line_section(const char* name, const bytes& plain, coding form) {
    if (form == coding::plain) return {name, SHT_PROGBITS, plain};
    return {name, SHT_PROGBITS, zlib_section(plain), SHF_COMPRESSED};
}

// What `objcopy --only-keep-debug` leaves: the code section without its bytes, at its address,
// the build-ID note (none for an empty ID) and the debug sections.
std::string debug_file(const bytes& build_id, coding form = coding::plain) {
    const test_image::built_sections debug = line_sections();
    std::vector<test_image::elf_section_entry> sections = {
        {".text", SHT_NOBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
        line_section(".debug_line", debug.line, form),
        line_section(".debug_line_str", debug.line_str, form)};
    if (!build_id.empty()) {
        sections.insert(sections.begin(), {".note.gnu.build-id", SHT_NOTE,
                                           test_image::build_id_note(build_id), SHF_ALLOC});
    }
    return text_of(test_image::make_elf(true, false, sections));
}

// The program stripped of its debug sections, with a debug link to a file of the given CRC.
bytes stripped_image(const std::string& link_name, std::uint32_t crc) {
    return test_image::make_elf(
        true, false,
        {{".note.gnu.build-id", SHT_NOTE, test_image::build_id_note(own_id), SHF_ALLOC},
         {".text", SHT_PROGBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         {".gnu_debuglink", SHT_PROGBITS, test_image::debug_link_section(link_name, crc)}});
}

// The same program linked without a build ID: only the debug link's CRC can prove its files.
bytes stripped_image_without_build_id(const std::string& link_name, std::uint32_t crc) {
    return test_image::make_elf(
        true, false,
        {{".text", SHT_PROGBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         {".gnu_debuglink", SHT_PROGBITS, test_image::debug_link_section(link_name, crc)}});
}

// Where a file keeps its .debug_line, as its headers say.
line_info::stored_section line_section_of(const std::string& file) {
    std::vector<std::uint8_t> spare(file.size());  // the headers are copied into it
    line_info::image_in_memory in_memory{
        .bytes = {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
        .spare = spare};
    return line_info::find_debug_sections(line_info::file_of(in_memory)).line;
}

// The report's line for one address.
std::string report_line_for(std::uintptr_t value) {
    report_addresses addresses{};
    addresses.address[addresses.count++] = reinterpret_cast<const void*>(value);
    return std::string(address_lines(addresses).line[0].view());
}

std::uint32_t crc_of(const std::string& file) {
    return line_info::crc32({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
}

const std::string own_debug_file = debug_file(own_id);
const std::string other_debug_file = debug_file(other_id);
const std::string debug_file_without_build_id = debug_file({});

struct DebugFileSearch : ::testing::Test {
    bytes image = stripped_image("quiz.debug", crc_of(own_debug_file));

    void SetUp() override {
        fake_os::reset();
        reset_line_information();
        fake_os::os.own_path = program;
    }
    void TearDown() override { reset_line_information(); }

    std::string line_for(std::uintptr_t value) {
        fake_os::os.image = {image.data(), image.size()};
        return report_line_for(value);
    }
};

const std::string found_line = "  $0000000000401010 line 41 of src/quiz_run.h";
const std::string plain_line = "  $0000000000401010";

TEST_F(DebugFileSearch, EachPlaceServesWhenItsFileProvesToBeTheProgramsOwn) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;
        std::vector<std::string> opened;
        std::string linked = own_debug_file;  // the file whose CRC the debug link records
        std::set<std::string> ends_early = {};
    };
    const std::vector<std::string> every_place = {by_build_id, beside, in_debug, under_root};
    const row rows[] = {
        {"no debug file anywhere", {}, plain_line, every_place},
        {"by build ID", {{by_build_id, own_debug_file}}, found_line, {by_build_id}},
        {"beside the program", {{beside, own_debug_file}}, found_line, {by_build_id, beside}},
        {"in .debug", {{in_debug, own_debug_file}}, found_line, {by_build_id, beside, in_debug}},
        {"under the system root", {{under_root, own_debug_file}}, found_line, every_place},
        {"another build's file at every place",
         {{by_build_id, other_debug_file},
          {beside, other_debug_file},
          {in_debug, other_debug_file},
          {under_root, other_debug_file}},
         plain_line,
         every_place},
        {"the build ID's place holds another build, the link finds the right one",
         {{by_build_id, other_debug_file}, {in_debug, own_debug_file}},
         found_line,
         {by_build_id, beside, in_debug}},
        {"a file of the right CRC that is no debug file",
         {{beside, "garbage"}},
         plain_line,
         every_place,
         "garbage"},
        // The program carries a build ID: that, not the link's CRC, proves a file at any place.
        {"the program's own file compressed again, whose CRC the link does not record",
         {{beside, debug_file(own_id, coding::zlib)}},
         found_line,
         {by_build_id, beside}},
        {"a file without a build ID, whose CRC the link records, at every place",
         {{by_build_id, debug_file_without_build_id},
          {beside, debug_file_without_build_id},
          {in_debug, debug_file_without_build_id},
          {under_root, debug_file_without_build_id}},
         plain_line,
         every_place,
         debug_file_without_build_id},
        {"another build's file whose CRC the link records, beside the program and in .debug",
         {{beside, other_debug_file}, {in_debug, other_debug_file}},
         plain_line,
         every_place,
         other_debug_file},
        // Its bytes were in the room before the end was found: they are still not believed.
        {"the right file ends before its size by build ID and beside the program",
         {{by_build_id, own_debug_file}, {beside, own_debug_file}, {under_root, own_debug_file}},
         found_line,
         every_place,
         own_debug_file,
         {by_build_id, beside}},
        {"the right file ends before its size at the one place that holds it",
         {{in_debug, own_debug_file}},
         plain_line,
         every_place,
         own_debug_file,
         {in_debug}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        for (const auto& [path, file] : r.files) fake_os::os.files[path] = file;
        fake_os::os.ends_early = r.ends_early;
        image = stripped_image("quiz.debug", crc_of(r.linked));
        EXPECT_EQ(line_for(0x401010), r.expected);
        EXPECT_EQ(fake_os::os.opened, r.opened);
        EXPECT_EQ(fake_os::os.open_files, 0) << "a file the stop opened was left open";
    }
}

// A candidate is read only as far as its headers and its build-ID note until it proves to be the
// program's own; only then are its line sections read. The program's own image is read as far as
// its headers and marks. Every file opened is closed.
TEST_F(DebugFileSearch, ACandidateIsReadAsFarAsItsHeadersUntilItProves) {
    fake_os::os.files[by_build_id] = other_debug_file;
    fake_os::os.files[beside] = other_debug_file;
    fake_os::os.files[in_debug] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), found_line);
    const line_info::stored_section line = line_section_of(own_debug_file);
    ASSERT_TRUE(line.found);
    const auto reads_line = [&line](const fake_os::recorded_file_read& read) {
        return read.offset < line.offset + line.size && line.offset < read.offset + read.count;
    };
    std::set<std::string> paths;
    std::set<std::string> line_read;
    for (const fake_os::recorded_file_read& read : fake_os::os.file_reads) {
        paths.insert(read.path);
        if (read.path != "/proc/self/exe" && reads_line(read)) line_read.insert(read.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/proc/self/exe", by_build_id, beside, in_debug}));
    EXPECT_EQ(line_read, std::set<std::string>{in_debug});
    EXPECT_EQ(fake_os::os.open_files, 0);
    // Found once, the file serves every later line without another search.
    const std::size_t reads = fake_os::os.file_reads.size();
    EXPECT_EQ(line_for(0x401021), "  $0000000000401021 line 42 of src/quiz_run.h");
    EXPECT_EQ(fake_os::os.file_reads.size(), reads);
}

// The stop reads the parts its headers lead to, and no byte of a section it does not use, however
// large the file.
TEST_F(DebugFileSearch, AProgramsOwnImageIsReadOnlyWhereItsHeadersLead) {
    const test_image::built_sections debug = line_sections();
    image = test_image::make_elf(
        true, false,
        {{".text", SHT_PROGBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         {".rodata", SHT_PROGBITS, bytes(std::size_t{1} << 20, 0x5a), SHF_ALLOC},
         {".debug_line", SHT_PROGBITS, debug.line},
         {".debug_line_str", SHT_PROGBITS, debug.line_str}});
    EXPECT_EQ(line_for(0x401010), found_line);
    std::size_t read = 0;
    for (const fake_os::recorded_file_read& r : fake_os::os.file_reads) read += r.count;
    EXPECT_LE(read, debug.line.size() + debug.line_str.size() + 4096);
    EXPECT_TRUE(fake_os::os.opened.empty());
}

// A file refused for its size was opened to learn it, and is closed like every other.
TEST_F(DebugFileSearch, AFileLargerThanTheCeilingIsPassedOverUnreadAndClosed) {
    // Larger than the ceiling by one byte, in a sparse tail; refused by its size at the open.
    fake_os::os.files[by_build_id] = own_debug_file;
    fake_os::os.sparse_tail[by_build_id] = line_info::most_section_size + 1 - own_debug_file.size();
    fake_os::os.files[beside] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), found_line);
    EXPECT_EQ(fake_os::os.opened, (std::vector<std::string>{by_build_id, beside}));
    for (const fake_os::recorded_file_read& read : fake_os::os.file_reads) {
        EXPECT_NE(read.path, by_build_id);
    }
    EXPECT_EQ(fake_os::os.open_files, 0);
}

// A file at the ceiling is read as any other: only its headers and line sections, not its tail.
TEST_F(DebugFileSearch, AFileAtTheCeilingIsReadOnlyWhereItsHeadersLead) {
    fake_os::os.files[by_build_id] = own_debug_file;
    fake_os::os.sparse_tail[by_build_id] = line_info::most_section_size - own_debug_file.size();
    EXPECT_EQ(line_for(0x401010), found_line);
    for (const fake_os::recorded_file_read& read : fake_os::os.file_reads) {
        if (read.path == by_build_id) {
            EXPECT_LE(read.offset + read.count, own_debug_file.size());
        }
    }
}

// The memory a stop reads into is asked of the OS at the stop, sized to what is read; where the
// OS has too little to give, the report takes the plain form.
TEST_F(DebugFileSearch, WhereTheOsGivesNoMemoryTheReportTakesThePlainForm) {
    const struct {
        const char* name;
        std::size_t budget;
        std::string expected;
    } rows[] = {
        {"none at all", 0, plain_line},
        {"less than one step", stop_memory_step - 1, plain_line},
        {"one step, which holds all of it", stop_memory_step, found_line},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        fake_os::os.files[by_build_id] = own_debug_file;
        fake_os::os.page_budget = r.budget;
        EXPECT_EQ(line_for(0x401010), r.expected);
    }
}

// A budget that runs out part way through a compressed debug file, after some pages were granted,
// gives the plain form, as does every budget short of what the stop needs; from there on the line
// is found. No file is left open whichever request was refused.
TEST_F(DebugFileSearch, APageBudgetThatRunsOutPartWayGivesThePlainForm) {
    // Line sections large enough that their plain bytes and zlib's state take several steps.
    test_image::unit_shape shape = test_image::shape_with_files(5);
    shape.directories = {"/comp", std::string(100 * 1024, 'd')};  // the second one unused
    shape.files = {{"src/quiz_run.h", 0}};
    shape.program = test_image::one_row(code_start, 0x20, 41, 0);
    test_image::built_sections debug;
    test_image::add_unit(debug, shape);
    const std::string compressed = text_of(test_image::make_elf(
        true, false,
        {{".note.gnu.build-id", SHT_NOTE, test_image::build_id_note(own_id), SHF_ALLOC},
         {".text", SHT_NOBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         line_section(".debug_line", debug.line, coding::zlib),
         line_section(".debug_line_str", debug.line_str, coding::zlib)}));
    const std::string found = "  $0000000000401010 line 41 of /comp/src/quiz_run.h";
    const auto stop_with_budget = [&](std::size_t budget) {
        SetUp();
        fake_os::os.files[by_build_id] = compressed;
        fake_os::os.page_budget = budget;
        return line_for(0x401010);
    };
    ASSERT_EQ(stop_with_budget(~std::size_t{0}), found);
    const std::size_t needed = fake_os::os.pages_given;
    ASSERT_GT(needed, 2 * stop_memory_step) << "the stop should need several grants";
    for (std::size_t budget = 0; budget < needed; budget += 1024) {
        SCOPED_TRACE(budget);
        ASSERT_EQ(stop_with_budget(budget).substr(0, plain_line.size() + 1), plain_line);
        EXPECT_EQ(fake_os::os.open_files, 0);
        if (budget >= stop_memory_step) {
            EXPECT_GT(fake_os::os.pages_given, 0u);
        }
    }
    EXPECT_EQ(stop_with_budget(needed - 1), plain_line);
    EXPECT_EQ(stop_with_budget(needed), found);
    EXPECT_EQ(fake_os::os.open_files, 0);
}

// A program without a build ID has its files proved by the debug link's CRC-32, reckoned over
// the whole file in pieces of no more than 64 KiB.
TEST_F(DebugFileSearch, WithoutABuildIdTheLinksCrcIsReckonedPieceByPiece) {
    const test_image::built_sections debug = line_sections();
    const std::string padded = text_of(test_image::make_elf(
        true, false,
        {{".text", SHT_NOBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         {".comment", SHT_PROGBITS, bytes(200 * 1024, 0x33)},
         line_section(".debug_line", debug.line, coding::plain),
         line_section(".debug_line_str", debug.line_str, coding::plain)}));
    const struct {
        const char* name;
        std::string linked;  // the file whose CRC the link records
        std::string expected;
        std::vector<std::string> opened;
    } rows[] = {
        {"the CRC of the file beside the program", padded, found_line, {beside}},
        {"the CRC of another file", padded + "x", plain_line, {beside, in_debug, under_root}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        image = stripped_image_without_build_id("quiz.debug", crc_of(r.linked));
        fake_os::os.files[beside] = padded;
        EXPECT_EQ(line_for(0x401010), r.expected);
        EXPECT_EQ(fake_os::os.opened, r.opened);
        // The CRC's reads run from the start of the file to its end, after those of its headers.
        std::uint64_t covered = 0;
        for (const fake_os::recorded_file_read& read : fake_os::os.file_reads) {
            if (read.path != beside) continue;
            EXPECT_LE(read.count, line_info::crc32_piece_size);
            if (read.offset == 0) {
                covered = read.count;
            } else if (read.offset == covered) {
                covered += read.count;
            }
        }
        EXPECT_EQ(covered, padded.size());
    }
}

// Where /proc is missing, the host gives the path the program was started by for its image and
// its directory alike; the search takes whatever path the host gives.
TEST_F(DebugFileSearch, TheImageIsReadAtThePathTheHostGives) {
    fake_os::os.image_path = "games/quiz";
    fake_os::os.own_path = "games/quiz";
    fake_os::os.files["games/quiz.debug"] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), found_line);
    ASSERT_FALSE(fake_os::os.file_reads.empty());
    EXPECT_EQ(fake_os::os.file_reads.front().path, "games/quiz");
    EXPECT_EQ(fake_os::os.opened, (std::vector<std::string>{by_build_id, "games/quiz.debug"}));
}

TEST_F(DebugFileSearch, TheDebugFilesCodeSectionsDropADiscardedFunctionsSequence) {
    // The sequence at 0 lies outside the code that the debug file's NOBITS .text records.
    fake_os::os.files[by_build_id] = own_debug_file;
    EXPECT_EQ(line_for(0x10), "  $0000000000000010");
    EXPECT_EQ(line_for(0x401010), found_line);
}

TEST_F(DebugFileSearch, AProgramWithItsOwnLineTableOpensNoOtherFile) {
    const test_image::built_sections debug = line_sections();
    image = test_image::make_elf(
        true, false,
        {{".note.gnu.build-id", SHT_NOTE, test_image::build_id_note(own_id), SHF_ALLOC},
         {".text", SHT_PROGBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         {".debug_line", SHT_PROGBITS, debug.line},
         {".debug_line_str", SHT_PROGBITS, debug.line_str},
         {".gnu_debuglink", SHT_PROGBITS,
          test_image::debug_link_section("quiz.debug", crc_of(own_debug_file))}});
    fake_os::os.files[by_build_id] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), found_line);
    EXPECT_TRUE(fake_os::os.opened.empty());
}

// Compressed line sections are expanded wherever they serve: in the program's own image, and in
// a debug file once it has proved to be the program's own, never before: a file that does not
// prove has no byte of its line sections read.
TEST_F(DebugFileSearch, CompressedSectionsAreExpandedInTheFileThatServesAlone) {
    const test_image::built_sections debug = line_sections();
    const bytes compressed_image = test_image::make_elf(
        true, false,
        {{".note.gnu.build-id", SHT_NOTE, test_image::build_id_note(own_id), SHF_ALLOC},
         {".text", SHT_PROGBITS, bytes(0x1000), SHF_ALLOC | SHF_EXECINSTR, code_start},
         line_section(".debug_line", debug.line, coding::zlib),
         line_section(".debug_line_str", debug.line_str, coding::zlib)});
    const std::string own_compressed = debug_file(own_id, coding::zlib);
    const std::string other_compressed = debug_file(other_id, coding::zlib);
    struct row {
        const char* name;
        bytes image;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> opened;
    };
    const row rows[] = {
        {"the program's own image", compressed_image, {}, {}},
        {"the debug file by build ID", image, {{by_build_id, own_compressed}}, {by_build_id}},
        {"another build's by build ID, then the plain one beside the program",
         stripped_image("quiz.debug", crc_of(own_debug_file)),
         {{by_build_id, other_compressed}, {beside, own_debug_file}},
         {by_build_id, beside}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        for (const auto& [path, file] : r.files) fake_os::os.files[path] = file;
        image = r.image;
        EXPECT_EQ(line_for(0x401010), found_line);
        EXPECT_EQ(fake_os::os.opened, r.opened);
        // Only the last file opened serves; the ones before it are refused.
        for (const fake_os::recorded_file_read& read : fake_os::os.file_reads) {
            if (r.opened.empty() || read.path == r.opened.back() || read.path == "/proc/self/exe") {
                continue;
            }
            const line_info::stored_section line = line_section_of(fake_os::os.files[read.path]);
            EXPECT_FALSE(read.offset < line.offset + line.size &&
                         line.offset < read.offset + read.count)
                << read.path << " has its line section read";
        }
    }
}

TEST_F(DebugFileSearch, ALinkNameThatIsNoPlainFileNameIsNeverOpened) {
    image = stripped_image("../quiz.debug", crc_of(own_debug_file));
    fake_os::os.files["/opt/quiz.debug"] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), plain_line);
    EXPECT_EQ(fake_os::os.opened, (std::vector<std::string>{by_build_id}));
}

TEST_F(DebugFileSearch, WithoutTheProgramsPathOnlyTheBuildIdPlaceIsTried) {
    fake_os::os.own_path = "";
    fake_os::os.files[beside] = own_debug_file;
    EXPECT_EQ(line_for(0x401010), plain_line);
    EXPECT_EQ(fake_os::os.opened, (std::vector<std::string>{by_build_id}));
}

// A PE program carries no build ID: its debug file lies beside it or in its .debug folder, and
// its addresses are taken off the image base that the program's own file records.
TEST_F(DebugFileSearch, AWindowsProgramLooksBesideItselfAndInItsDebugFolder) {
    // A base that a 32-bit target's addresses can hold too.
    constexpr std::uint64_t image_base = 0x10000000;
    // make_pe puts its first section at image base + 0x1000: the code the rows lie in, once
    // the line table's addresses are moved there.
    const test_image::built_sections pe_debug =
        quiz_run_table::sections_of(quiz_run_table::rows_from(image_base + 0x1000));
    const bytes pe_debug_file = test_image::make_pe(true, image_base,
                                                    {{".text", bytes(0x40), 0, 0x60000020},
                                                     {".debug_line", pe_debug.line, 0},
                                                     {".debug_line_str", pe_debug.line_str, 0}});
    const std::string debug_text = text_of(pe_debug_file);
    image = test_image::make_pe(
        true, image_base,
        {{".text", bytes(0x40), 0, 0x60000020},
         {".gnu_debuglink", test_image::debug_link_section("quiz.exe.debug", crc_of(debug_text)),
          0}});
    fake_os::os.own_path = "Z:\\games\\quiz.exe";
    fake_os::os.layout = {'\\', ""};
    fake_os::os.image_base = image_base + 0x10000;
    fake_os::os.files["Z:\\games\\.debug\\quiz.exe.debug"] = debug_text;
    fake_os::os.image = {image.data(), image.size()};
    EXPECT_EQ(report_line_for(image_base + 0x11010),
              "  $0000000010011010 line 41 of src/quiz_run.h");
    EXPECT_EQ(fake_os::os.opened, (std::vector<std::string>{"Z:\\games\\quiz.exe.debug",
                                                            "Z:\\games\\.debug\\quiz.exe.debug"}));
}

}  // namespace
