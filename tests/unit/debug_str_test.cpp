// .debug_str, read only for a line table whose header names a string in it (DW_FORM_strp): GCC's
// and clang's tables name their files through .debug_line_str or in the header itself, so a stop
// reads it, and expands it, only for a table that needs it, and only such a table is spoilt when
// it is damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_builder.h"
#include "line_info/compressed_section.h"
#include "line_info/image_file.h"
#include "line_info/image_sections.h"
#include "line_info/line_table.h"

namespace {

using line_info::failure;
using line_info::lookup_status;
using namespace test_image;

// How a table names its file src/quiz.cpp.
enum class naming { line_strp, strp, inline_string, strx1, version_4 };

// A unit with one row at 0x1000 (line 7) of src/quiz.cpp in directory /comp; its directory names
// go through .debug_line_str in DWARF 5.
built_sections table_naming(naming how) {
    unit_shape shape = shape_with_files(how == naming::version_4 ? 4 : 5);
    if (how == naming::version_4) {
        shape.directories = {"/comp"};
        shape.files = {{"src/quiz.cpp", 1}};
    } else {
        shape.directories = {"/comp"};
        shape.files = {{"src/quiz.cpp", 0}};
        const std::uint64_t form = how == naming::line_strp ? DW_FORM_line_strp
                                   : how == naming::strp    ? DW_FORM_strp
                                   : how == naming::strx1   ? DW_FORM_strx1
                                                            : DW_FORM_string;
        shape.file_format = {{DW_LNCT_path, form}, {DW_LNCT_directory_index, DW_FORM_udata}};
    }
    shape.program = one_row(0x1000, 0x10, 7, how == naming::version_4 ? 1 : 0);
    built_sections debug;
    add_unit(debug, shape);
    // Strings that no table names stand in .debug_str all the same, as a compiler's do.
    add_string(debug.str, "unsigned int");
    return debug;
}

// How .debug_str is stored.
enum class str_stored { plain, zlib, zlib_cut_short, zlib_size_one_more, absent };

elf_section_entry str_section(str_stored how, const bytes& plain) {
    const bytes stream = zlib_stream(plain);
    const auto compressed = [](std::uint64_t size, const bytes& s) {
        return elf_section_entry{".debug_str", SHT_PROGBITS,
                                 elf_compressed(true, false, ELFCOMPRESS_ZLIB, size, s),
                                 SHF_COMPRESSED};
    };
    switch (how) {
        case str_stored::plain: return {".debug_str", SHT_PROGBITS, plain};
        case str_stored::zlib: return compressed(plain.size(), stream);
        case str_stored::zlib_cut_short:
            return compressed(plain.size(), bytes(stream.begin(), stream.end() - 4));
        case str_stored::zlib_size_one_more: return compressed(plain.size() + 1, stream);
        case str_stored::absent: break;
    }
    return {".comment", SHT_PROGBITS, plain};
}

// An image in memory whose reads are recorded.
struct recorded_image {
    bytes image;
    std::vector<std::uint8_t> spare;
    line_info::image_in_memory in_memory;
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // offset, count

    explicit recorded_image(bytes b)
        : image(std::move(b)), spare(image.size() + (std::size_t{1} << 20)) {
        in_memory = {.bytes = {image.data(), image.size()}, .spare = spare, .used = 0};
    }
    recorded_image(const recorded_image&) = delete;

    static bool read(void* source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
        auto& self = *static_cast<recorded_image*>(source);
        self.reads.emplace_back(offset, buffer.size());
        return line_info::file_of(self.in_memory).read(&self.in_memory, offset, buffer);
    }
    static std::span<std::uint8_t> memory(void* source, std::size_t count) {
        auto& self = *static_cast<recorded_image*>(source);
        return line_info::file_of(self.in_memory).memory(&self.in_memory, count);
    }
    line_info::image_file file() {
        return {.size = image.size(), .read = read, .memory = memory, .source = this};
    }

    bool read_any_of(const line_info::stored_section& section) const {
        for (const auto& [offset, count] : reads) {
            if (section.found && offset < section.offset + section.size &&
                section.offset < offset + count) {
                return true;
            }
        }
        return false;
    }
};

TEST(DebugStr, IsReadOnlyForATableThatNamesAStringInItAndSpoilsOnlySuchATable) {
    struct row {
        const char* name;
        naming how;
        str_stored stored;
        bool str_read;
        lookup_status status;
        failure reason;
        std::string_view file_name;  // when found
    };
    const row rows[] = {
        {"line_strp, .debug_str plain", naming::line_strp, str_stored::plain, false,
         lookup_status::found, failure::none, "src/quiz.cpp"},
        {"line_strp, .debug_str cut short", naming::line_strp, str_stored::zlib_cut_short, false,
         lookup_status::found, failure::none, "src/quiz.cpp"},
        {"an inline string, .debug_str cut short", naming::inline_string,
         str_stored::zlib_cut_short, false, lookup_status::found, failure::none, "src/quiz.cpp"},
        {"DWARF 4, .debug_str declared larger", naming::version_4, str_stored::zlib_size_one_more,
         false, lookup_status::found, failure::none, "src/quiz.cpp"},
        // A name in the string-offsets table is no name to the reader: .debug_str would not help.
        {"strx1, .debug_str cut short", naming::strx1, str_stored::zlib_cut_short, false,
         lookup_status::found, failure::none, ""},
        {"strp, .debug_str plain", naming::strp, str_stored::plain, true, lookup_status::found,
         failure::none, "src/quiz.cpp"},
        {"strp, .debug_str compressed", naming::strp, str_stored::zlib, true,
         lookup_status::found, failure::none, "src/quiz.cpp"},
        {"strp, .debug_str cut short", naming::strp, str_stored::zlib_cut_short, true,
         lookup_status::unreadable, failure::bad_compressed_data, ""},
        {"strp, .debug_str declared larger", naming::strp, str_stored::zlib_size_one_more, true,
         lookup_status::unreadable, failure::expanded_size_mismatch, ""},
        {"strp, no .debug_str", naming::strp, str_stored::absent, false,
         lookup_status::unreadable, failure::string_outside_section, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const built_sections debug = table_naming(r.how);
        recorded_image image(make_elf(
            true, false,
            {{".text", SHT_PROGBITS, bytes(0x20), SHF_ALLOC | SHF_EXECINSTR, 0x1000},
             {".debug_line", SHT_PROGBITS, debug.line},
             {".debug_line_str", SHT_PROGBITS, debug.line_str},
             str_section(r.stored, debug.str)}));
        const line_info::image_layout layout = line_info::find_debug_sections(image.file());
        ASSERT_EQ(layout.reason, failure::none);
        ASSERT_EQ(layout.str.found, r.stored != str_stored::absent);
        const line_info::line_sections found = line_info::plain_line_sections(image.file(), layout);
        ASSERT_EQ(found.reason, failure::none);
        EXPECT_EQ(image.read_any_of(layout.str), r.str_read);
        const line_info::lookup_result result = line_info::look_up(found.sections, 0x1004);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.reason, r.reason);
        if (r.status == lookup_status::found) {
            EXPECT_EQ(result.position.line, 7u);
            EXPECT_EQ(result.position.file_name, r.file_name);
        }
    }
}

// Every table is read on each lookup, and one that cannot be read makes the lookup unreadable for
// every address, as a garbled table does: a damaged .debug_str spoils a .debug_line of which any
// table names a string in it, whichever table the address lies in.
TEST(DebugStr, ADamagedOneSpoilsALookupThroughAnyTableThatNamesIt) {
    built_sections debug = table_naming(naming::line_strp);
    const built_sections second = table_naming(naming::strp);
    debug.line.insert(debug.line.end(), second.line.begin(), second.line.end());
    // Both units' directory, at offset 0 of .debug_line_str, is /comp; .debug_str is the
    // second's, which the first does not name.
    debug.str = second.str;
    for (const str_stored stored : {str_stored::zlib, str_stored::zlib_cut_short}) {
        SCOPED_TRACE(stored == str_stored::zlib ? "sound" : "cut short");
        recorded_image image(make_elf(
            true, false,
            {{".text", SHT_PROGBITS, bytes(0x20), SHF_ALLOC | SHF_EXECINSTR, 0x1000},
             {".debug_line", SHT_PROGBITS, debug.line},
             {".debug_line_str", SHT_PROGBITS, debug.line_str},
             str_section(stored, debug.str)}));
        const line_info::image_layout layout = line_info::find_debug_sections(image.file());
        const line_info::line_sections found = line_info::plain_line_sections(image.file(), layout);
        ASSERT_EQ(found.reason, failure::none);
        EXPECT_TRUE(image.read_any_of(layout.str));
        EXPECT_EQ(line_info::look_up(found.sections, 0x1004).status,
                  stored == str_stored::zlib ? lookup_status::found : lookup_status::unreadable);
    }
}

}  // namespace
