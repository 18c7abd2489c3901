// The marks of a separate debug file read from a stripped image, the check that a file is the
// image's own, and the paths where such a file is looked for.
#include "line_info/debug_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "image_builder.h"
#include "line_info/image_file.h"
#include "line_info/image_sections.h"

namespace {

using line_info::byte_span;
using namespace test_image;

byte_span span_of(const bytes& b) { return {b.data(), b.size()}; }
byte_span span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

bytes as_bytes(byte_span span) { return bytes(span.bytes, span.bytes + span.size); }

const bytes id = {0xab, 0xcd, 0xef, 0x01, 0x23};

TEST(BuildId, IsTheDescriptorOfTheGnuBuildIdNoteWhereverItStands) {
    struct row {
        const char* name;
        bytes notes;
        bool big_endian;
        bytes expected;
    };
    const row rows[] = {
        {"alone", build_id_note(id), false, id},
        {"big endian", build_id_note(id, true), true, id},
        {"after a property note",
         joined({elf_note(5, std::string("GNU\0", 4), bytes(16)), build_id_note(id)}), false, id},
        {"another owner's note of type 3", elf_note(3, std::string("Go\0\0", 4), id), false, {}},
        {"an owner name without its NUL", elf_note(3, "GNU", id), false, {}},
        {"another type from GNU", elf_note(1, std::string("GNU\0", 4), id), false, {}},
        {"read in the wrong byte order", build_id_note(id), true, {}},
        {"no notes", {}, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(as_bytes(line_info::build_id_in(span_of(r.notes), r.big_endian)), r.expected);
    }
}

TEST(BuildId, NotesThatRunPastTheirSectionGiveNone) {
    const bytes whole = build_id_note(id);
    // Every cut of the note, down to a header that is not whole.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(line_info::build_id_in({whole.data(), size}, false).size, 0u);
    }
    bytes oversized = whole;
    patch_u32(oversized, 4, 0xfffffff0);  // a descriptor size past the end, padded to wrap
    EXPECT_EQ(line_info::build_id_in(span_of(oversized), false).size, 0u);
}

TEST(DebugLink, RecordsAPlainFileNameAndTheCrcInTheImageByteOrder) {
    for (const bool big_endian : {false, true}) {
        const bytes section = debug_link_section("quiz.debug", 0x12345678, big_endian);
        const line_info::debug_link link = line_info::debug_link_in(span_of(section), big_endian);
        EXPECT_TRUE(link.found);
        EXPECT_EQ(link.file_name, "quiz.debug");
        EXPECT_EQ(link.crc, 0x12345678u);
    }
    // A name of a length that leaves no padding before the CRC.
    const bytes unpadded = debug_link_section("abc", 7);
    EXPECT_EQ(unpadded.size(), 8u);
    EXPECT_EQ(line_info::debug_link_in(span_of(unpadded), false).crc, 7u);
}

TEST(DebugLink, ANameThatIsNoPlainFileNameOrACutSectionIsNoLink) {
    const std::string too_long(line_info::most_link_name_length + 1, 'a');
    const std::string longest(line_info::most_link_name_length, 'a');
    struct row {
        const char* name;
        bytes section;
        bool found;
    };
    const row rows[] = {
        {"longest name", debug_link_section(longest, 1), true},
        {"name with dots inside", debug_link_section("..quiz..debug", 1), true},
        {"too long", debug_link_section(too_long, 1), false},
        {"empty name", debug_link_section("", 1), false},
        {"dot", debug_link_section(".", 1), false},
        {"dot dot", debug_link_section("..", 1), false},
        {"parent directory", debug_link_section("../quiz.debug", 1), false},
        {"absolute path", debug_link_section("/etc/passwd", 1), false},
        {"subdirectory", debug_link_section("sub/quiz.debug", 1), false},
        {"Windows separator", debug_link_section("..\\quiz.debug", 1), false},
        {"no CRC", bytes{'q', 0, 0, 0}, false},
        {"CRC cut short", bytes{'q', 0, 0, 0, 1, 2, 3}, false},
        {"no NUL", bytes{'q', 'u', 'i', 'z'}, false},
        {"empty section", bytes{}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(line_info::debug_link_in(span_of(r.section), false).found, r.found);
    }
}

TEST(Crc32, GivesTheCheckValuesOfTheReflectedPolynomial) {
    EXPECT_EQ(line_info::crc32(span_of(std::string("123456789"))), 0xCBF43926u);
    EXPECT_EQ(line_info::crc32(span_of(std::string())), 0u);
    EXPECT_EQ(line_info::crc32(span_of(std::string("a"))), 0xE8B7BE43u);
}

constexpr line_info::debug_file_layout posix_layout{'/', "/usr/lib/debug"};
constexpr line_info::debug_file_layout windows_layout{'\\', ""};

line_info::debug_file_query query_for(std::string_view program, line_info::debug_file_layout layout,
                                      const bytes& build_id,
                                      std::string_view link_name = "quiz.debug") {
    return {span_of(build_id), {link_name, 0, true}, program, layout};
}

// The path of each place in search order as the OS would take it, up to its NUL; "-" where the
// place does not apply. The buffer starts full of 'x', so a path that is not ended shows them.
std::vector<std::string> paths_of(const line_info::debug_file_query& query) {
    std::vector<std::string> paths;
    for (const line_info::debug_file_place place : line_info::debug_file_places) {
        line_info::debug_file_path path;
        std::memset(path.text, 'x', sizeof path.text);
        const bool built = line_info::debug_file_path_for(place, query, path);
        paths.push_back(built ? std::string(path.text, strnlen(path.text, sizeof path.text)) : "-");
    }
    return paths;
}

TEST(DebugFilePaths, AreTheBuildIdPathThenTheLinkBesideInDebugAndUnderTheRoot) {
    using paths = std::vector<std::string>;
    EXPECT_EQ(paths_of(query_for("/usr/games/quiz", posix_layout, id)),
              (paths{"/usr/lib/debug/.build-id/ab/cdef0123.debug", "/usr/games/quiz.debug",
                     "/usr/games/.debug/quiz.debug", "/usr/lib/debug/usr/games/quiz.debug"}));
    EXPECT_EQ(paths_of(query_for("/quiz", posix_layout, {0x00, 0x0f})),
              (paths{"/usr/lib/debug/.build-id/00/0f.debug", "/quiz.debug", "/.debug/quiz.debug",
                     "/usr/lib/debug/quiz.debug"}));
    // Windows: no build-ID place and no system root; a path may use either separator.
    EXPECT_EQ(paths_of(query_for("C:\\games\\quiz.exe", windows_layout, id, "quiz.exe.debug")),
              (paths{"-", "C:\\games\\quiz.exe.debug", "C:\\games\\.debug\\quiz.exe.debug", "-"}));
    EXPECT_EQ(paths_of(query_for("C:/games\\bin/quiz.exe", windows_layout, id)),
              (paths{"-", "C:/games\\bin\\quiz.debug", "C:/games\\bin\\.debug\\quiz.debug", "-"}));
}

TEST(DebugFilePaths, APlaceWithoutWhatItNeedsOrThatDoesNotFitIsNoPath) {
    using paths = std::vector<std::string>;
    // A build ID of one byte has no rest to name the file by.
    EXPECT_EQ(paths_of(query_for("/usr/games/quiz", posix_layout, {0xab}))[0], "-");
    EXPECT_EQ(paths_of(query_for("/usr/games/quiz", posix_layout, {}))[0], "-");
    // A program path without a directory, or none at all, leaves only the build-ID place.
    EXPECT_EQ(paths_of(query_for("quiz", posix_layout, id)),
              (paths{"/usr/lib/debug/.build-id/ab/cdef0123.debug", "-", "-", "-"}));
    EXPECT_EQ(paths_of(query_for("", posix_layout, id))[1], "-");
    line_info::debug_file_query no_link = query_for("/usr/games/quiz", posix_layout, id);
    no_link.link.found = false;
    EXPECT_EQ(paths_of(no_link),
              (paths{"/usr/lib/debug/.build-id/ab/cdef0123.debug", "-", "-", "-"}));

    const bytes long_id(2048, 0x11);
    EXPECT_EQ(paths_of(query_for("/q", posix_layout, long_id))[0], "-");
}

// ---- The proof of a candidate ----

// A candidate as `objcopy --only-keep-debug` leaves one, in memory: its build-ID note when it has
// an ID, and a .debug_line, padded by a section that makes it larger than two pieces of its
// CRC-32.
bytes candidate_file(const bytes& build_id) {
    std::vector<elf_section_entry> sections = {
        {".comment", SHT_PROGBITS, bytes(2 * 64 * 1024 + 1000, 0x33)},
        {".debug_line", SHT_PROGBITS, {1, 2, 3, 4}}};
    if (!build_id.empty()) {
        sections.insert(sections.begin(),
                        {".note.gnu.build-id", SHT_NOTE, build_id_note(build_id), SHF_ALLOC});
    }
    return make_elf(true, false, sections);
}

// zlib's own CRC-32 of the whole file at once: the proof's reckoning, piece by piece, must come to
// the same.
std::uint32_t whole_crc(const bytes& file) {
    return static_cast<std::uint32_t>(::crc32(0, file.data(), static_cast<uInt>(file.size())));
}

// Whether the candidate, read from memory with `spare` bytes to read its parts into, proves to
// be the program's own at the place.
bool proves(line_info::debug_file_place place, const line_info::debug_file_query& query,
            const bytes& candidate, std::size_t spare_size) {
    std::vector<std::uint8_t> headers(candidate.size());
    line_info::image_in_memory searched{.bytes = span_of(candidate), .spare = headers};
    const line_info::image_layout layout =
        line_info::find_debug_sections(line_info::file_of(searched));
    EXPECT_EQ(layout.reason, line_info::failure::none);
    std::vector<std::uint8_t> spare(spare_size);
    line_info::image_in_memory in_memory{.bytes = span_of(candidate), .spare = spare};
    return line_info::proves_to_be_own(place, query, line_info::file_of(in_memory), layout);
}

TEST(DebugFileProof, IsTheBuildIdWhereTheProgramHasOneAndElseTheLinksCrc) {
    const bytes other_id = {0xab, 0xcd, 0xef, 0x01, 0x24};
    const bytes own = candidate_file(id);
    const bytes other = candidate_file(other_id);
    const bytes without_id = candidate_file({});
    bytes last_byte_changed = without_id;
    last_byte_changed.back() ^= 1;
    using line_info::debug_file_place;
    struct row {
        const char* name;
        bytes program_id;  // empty: the program has none
        const bytes* linked;  // the file whose CRC the program's link records
        const bytes* candidate;
        bool at_build_id_place;
        bool at_link_places;
    };
    const row rows[] = {
        {"the program's build ID", id, &other, &own, true, true},
        {"another build ID, though the link's CRC is its own", id, &other, &other, false, false},
        {"no build ID where the program has one, though the CRC is right", id, &without_id,
         &without_id, false, false},
        {"no build ID in either, the CRC right", {}, &without_id, &without_id, false, true},
        {"a build ID that the program lacks, the CRC right", {}, &own, &own, false, true},
        // The byte lies in the last piece, which is shorter than the others.
        {"no build ID in either, the CRC of the file with its last byte changed", {},
         &last_byte_changed, &without_id, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const line_info::debug_file_query query{.build_id = span_of(r.program_id),
                                                .link = {"quiz.debug", whole_crc(*r.linked), true},
                                                .program_path = "/usr/games/quiz",
                                                .layout = posix_layout};
        const std::size_t room = r.candidate->size();
        EXPECT_EQ(proves(debug_file_place::by_build_id, query, *r.candidate, room),
                  r.at_build_id_place);
        for (const debug_file_place place :
             {debug_file_place::beside_program, debug_file_place::in_debug_subdirectory,
              debug_file_place::under_system_root}) {
            EXPECT_EQ(proves(place, query, *r.candidate, room), r.at_link_places);
        }
    }
}

// The CRC is read piece by piece into one piece of the candidate's memory, at most 64 KiB; a file
// smaller than that is read in one piece of its own size. Where there is no memory for the piece
// the candidate does not prove.
TEST(DebugFileProof, TheCrcIsReadIntoOnePieceOfTheCandidatesMemory) {
    const bytes file = candidate_file({});
    const line_info::debug_file_query query{.build_id = {},
                                            .link = {"quiz.debug", whole_crc(file), true},
                                            .program_path = "/usr/games/quiz",
                                            .layout = posix_layout};
    const std::size_t piece = 64 * 1024;
    EXPECT_TRUE(proves(line_info::debug_file_place::beside_program, query, file, piece));
    EXPECT_FALSE(proves(line_info::debug_file_place::beside_program, query, file, piece - 1));

    const bytes small = make_elf(true, false, {{".debug_line", SHT_PROGBITS, {1, 2, 3, 4}}});
    const line_info::debug_file_query small_query{
        .build_id = {},
        .link = {"quiz.debug", whole_crc(small), true},
        .program_path = "/usr/games/quiz",
        .layout = posix_layout};
    EXPECT_TRUE(
        proves(line_info::debug_file_place::beside_program, small_query, small, small.size()));
}

// A path holds 4096 bytes counted with its NUL, as a path that the OS takes may (PATH_MAX): a
// path of 4095 bytes fits, one of 4096 does not. The lengths here are written out, not taken from
// the buffer, so that a buffer of another size fails.
TEST(DebugFilePaths, HoldFourThousandNinetyFiveBytesAndTheirNul) {
    using paths = std::vector<std::string>;
    const std::string name = "quiz.debug";
    // "/" + directory + "/" + "quiz.debug": 12 bytes around the directory, beside the program.
    const std::string fitting = "/" + std::string(4095 - 12, 'd') + "/quiz";
    const paths fits = paths_of(query_for(fitting, posix_layout, id, name));
    ASSERT_EQ(fits[1].size(), 4095u);
    EXPECT_EQ(fits[1], fitting.substr(0, fitting.size() - 4) + name);
    // One byte longer: no place that names the program's directory has a path.
    const paths spoilt = paths_of(query_for("/d" + fitting.substr(1), posix_layout, id, name));
    EXPECT_EQ(spoilt, (paths{"/usr/lib/debug/.build-id/ab/cdef0123.debug", "-", "-", "-"}));

    // A build-ID path: root, "/.build-id/", 2 digits, "/", 2 for each further byte, ".debug".
    // Under a root of 3 bytes an ID of 2037 bytes makes 3 + 11 + 2 + 1 + 4072 + 6 = 4095 bytes;
    // under a root of 4, 4096.
    const bytes longest_id(2037, 0x5a);
    const line_info::debug_file_layout root_of_3{'/', "/rr"};
    const line_info::debug_file_layout root_of_4{'/', "/rrr"};
    const std::string built = paths_of(query_for("/q", root_of_3, longest_id))[0];
    ASSERT_EQ(built.size(), 4095u);
    EXPECT_EQ(built.substr(0, 20), "/rr/.build-id/5a/5a5");
    EXPECT_EQ(built.substr(built.size() - 8), "5a.debug");
    EXPECT_EQ(paths_of(query_for("/q", root_of_4, longest_id))[0], "-");
}

}  // namespace
