// Compressed debug sections: the compression header as read in each class and byte order, the
// expanded sections answering as the plain ones do, and damaged ones failing with their reason.
#include "line_info/compressed_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_builder.h"
#include "line_info/image_sections.h"
#include "line_info/line_table.h"

namespace {

using line_info::failure;
using line_info::image_layout;
using line_info::lookup_status;
using line_info::section_compression;

using namespace test_image;

// A DWARF 5 table that needs all three sections: directory names in .debug_line_str, file names
// in .debug_str. Rows at 0x1000 (line 3) and 0x1008 (line 4) of src/quiz.cpp, ending at 0x1010.
built_sections three_section_table(bool big_endian) {
    unit_shape shape = shape_with_files(5);
    shape.big_endian = big_endian;
    shape.directories = {"/comp", "src"};
    shape.files = {{"main.cpp", 0}, {"quiz.cpp", 1}};
    shape.file_format = {{DW_LNCT_path, DW_FORM_strp}, {DW_LNCT_directory_index, DW_FORM_udata}};
    program_writer p;
    p.w.big_endian = big_endian;
    p.set_file(1).set_address(0x1000).advance_line(2).copy();
    p.advance_pc(8).advance_line(1).copy();
    p.advance_pc(8).end_sequence();
    shape.program = p.w.out;
    built_sections debug;
    add_unit(debug, shape);
    return debug;
}

// The forms a debug section can be stored in.
enum class stored_form { plain, zlib, zstd, zstd_two_frames, zlib_gnu };

const char* name_of(stored_form form) {
    switch (form) {
        case stored_form::plain: return "plain";
        case stored_form::zlib: return "zlib";
        case stored_form::zstd: return "zstd";
        case stored_form::zstd_two_frames: return "zstd in two frames";
        case stored_form::zlib_gnu: return "zlib-gnu";
    }
    return "?";
}

// The section `name` ("line", "line_str", "str") as stored in that form.
elf_section_entry section_stored_as(stored_form form, bool is64, bool big_endian,
                                    const std::string& name, const bytes& plain) {
    switch (form) {
        case stored_form::plain: return {".debug_" + name, SHT_PROGBITS, plain};
        case stored_form::zlib:
            return {".debug_" + name, SHT_PROGBITS,
                    elf_compressed(is64, big_endian, ELFCOMPRESS_ZLIB, plain.size(),
                                   zlib_stream(plain)),
                    SHF_COMPRESSED};
#if QUIZ_HAVE_ZSTD
        case stored_form::zstd:
            return {".debug_" + name, SHT_PROGBITS,
                    elf_compressed(is64, big_endian, ELFCOMPRESS_ZSTD, plain.size(),
                                   zstd_frames({plain})),
                    SHF_COMPRESSED};
        case stored_form::zstd_two_frames: {
            const auto middle = plain.begin() + std::ssize(plain) / 2;
            const bytes first(plain.begin(), middle);
            const bytes second(middle, plain.end());
            return {".debug_" + name, SHT_PROGBITS,
                    elf_compressed(is64, big_endian, ELFCOMPRESS_ZSTD, plain.size(),
                                   zstd_frames({first, second})),
                    SHF_COMPRESSED};
        }
#else
        case stored_form::zstd:
        case stored_form::zstd_two_frames: break;
#endif
        case stored_form::zlib_gnu:
            return {".zdebug_" + name, SHT_PROGBITS, zdebug(plain.size(), zlib_stream(plain))};
    }
    ADD_FAILURE() << "no section of form " << name_of(form) << " in this build";
    return {};
}

const elf_section_entry text_section{".text", SHT_PROGBITS, bytes(0x20), SHF_ALLOC | SHF_EXECINSTR,
                                     0x1000};

bytes elf_with_table(stored_form form, bool is64, bool big_endian, const built_sections& debug) {
    return make_elf(is64, big_endian,
                    {text_section, section_stored_as(form, is64, big_endian, "line", debug.line),
                     section_stored_as(form, is64, big_endian, "line_str", debug.line_str),
                     section_stored_as(form, is64, big_endian, "str", debug.str)});
}

// The largest workspace either codec asks for.
std::size_t largest_workspace() {
    return std::max(line_info::zlib_workspace_size, line_info::zstd_workspace_size());
}

// The longest match that a deflate stream copies (RFC 1951, 3.2.5): zlib's fast loop wants that
// much room past the plain bytes that it writes.
constexpr std::size_t zlib_longest_match = 258;

// An image in memory with the spare memory that its sections expand into, as the caller owns it.
// `spare_size` is what the expansion takes: the stored bytes of the line sections, which are
// read into the same memory first, have their room on top of it, and the headers have memory of
// their own.
struct image_for_test {
    bytes image;
    std::vector<std::uint8_t> spare;
    line_info::image_in_memory in_memory;

    image_for_test(bytes b, std::size_t spare_size, std::size_t misalignment = 0)
        : image(std::move(b)), spare(spare_size + stored_size() + misalignment) {
        // As the probe and the fuzzers make it: nothing of the spare memory is used yet.
        in_memory = {.bytes = {image.data(), image.size()},
                     .spare = std::span<std::uint8_t>(spare).subspan(misalignment)};
    }
    image_for_test(const image_for_test&) = delete;

    line_info::image_file file() { return line_info::file_of(in_memory); }
    image_layout layout() const {
        std::vector<std::uint8_t> headers(image.size());
        line_info::image_in_memory read{.bytes = {image.data(), image.size()}, .spare = headers};
        return line_info::find_debug_sections(line_info::file_of(read));
    }
    line_info::line_sections plain() { return line_info::plain_line_sections(file(), layout()); }

    std::size_t stored_size() const {
        const image_layout found = layout();
        return static_cast<std::size_t>(found.line.size + found.line_str.size + found.str.size);
    }
};

std::string text_of(line_info::byte_span span) {
    return std::string(reinterpret_cast<const char*>(span.bytes), span.size);
}

std::vector<stored_form> compressed_forms() {
    std::vector<stored_form> forms = {stored_form::zlib, stored_form::zlib_gnu};
#if QUIZ_HAVE_ZSTD
    forms.insert(forms.end(), {stored_form::zstd, stored_form::zstd_two_frames});
#endif
    return forms;
}

// A header read in another class or byte order would give another type or size: the stream
// would then not expand to the declared bytes.
TEST(CompressionHeader, IsReadInTheClassAndByteOrderOfTheFile) {
    const std::vector<stored_form> forms = {stored_form::zlib, stored_form::zstd};
    for (const bool is64 : {false, true}) {
        for (const bool big_endian : {false, true}) {
            for (const stored_form form : forms) {
                SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big-endian " << big_endian
                                                << " " << name_of(form));
                const built_sections debug = three_section_table(big_endian);
                const bool zlib = form == stored_form::zlib;
#if QUIZ_HAVE_ZSTD
                const bytes stream = zlib ? zlib_stream(debug.line) : zstd_frames({debug.line});
                const failure expected = failure::none;
#else
                // A build without libzstd reads the header the same, and cannot go further.
                const bytes stream = zlib_stream(debug.line);
                const failure expected = zlib ? failure::none : failure::compressed_section;
#endif
                const std::uint32_t type = zlib ? ELFCOMPRESS_ZLIB : ELFCOMPRESS_ZSTD;
                image_for_test image(
                    make_elf(is64, big_endian,
                             {text_section,
                              {".debug_line", SHT_PROGBITS,
                               elf_compressed(is64, big_endian, type, debug.line.size(), stream),
                               SHF_COMPRESSED}}),
                    0x400 + largest_workspace());
                const image_layout found = image.layout();
                ASSERT_EQ(found.reason, failure::none);
                EXPECT_EQ(found.line.compression, section_compression::compression_header);
                const line_info::line_sections plain = image.plain();
                EXPECT_EQ(plain.reason, expected);
                if (expected == failure::none) {
                    EXPECT_EQ(text_of(plain.sections.line),
                              text_of({debug.line.data(), debug.line.size()}));
                }
            }
        }
    }
}

TEST(CompressionHeader, OfTheOlderFormIsBigEndianInEveryFile) {
    const built_sections debug = three_section_table(false);
    const bytes stream = zlib_stream(debug.line);
    image_for_test image(
        make_elf(false, false,
                 {text_section, {".zdebug_line", SHT_PROGBITS, zdebug(debug.line.size(), stream)}}),
        0x400 + largest_workspace());
    ASSERT_EQ(image.layout().line.compression, section_compression::renamed);
    const line_info::line_sections plain = image.plain();
    ASSERT_EQ(plain.reason, failure::none);
    EXPECT_EQ(text_of(plain.sections.line), text_of({debug.line.data(), debug.line.size()}));
}

TEST(ExpandedSections, AnswerAsThePlainSectionsDo) {
    std::vector<stored_form> forms = compressed_forms();
    forms.insert(forms.begin(), stored_form::plain);
    struct expected_answer {
        std::uint64_t address;
        lookup_status status;
        std::uint64_t line;
        std::string_view directory;
        std::string_view file_name;
    };
    const expected_answer answers[] = {{0x1001, lookup_status::found, 3, "src", "quiz.cpp"},
                                       {0x1008, lookup_status::found, 3, "src", "quiz.cpp"},
                                       {0x1009, lookup_status::found, 4, "src", "quiz.cpp"},
                                       {0x1010, lookup_status::found, 4, "src", "quiz.cpp"},
                                       {0x1011, lookup_status::no_row, 0, "", ""}};
    for (const bool is64 : {false, true}) {
        for (const bool big_endian : {false, true}) {
            for (const stored_form form : forms) {
                SCOPED_TRACE(testing::Message() << "64-bit " << is64 << " big-endian " << big_endian
                                                << " " << name_of(form));
                const built_sections debug = three_section_table(big_endian);
                image_for_test image(elf_with_table(form, is64, big_endian, debug),
                                     0x400 + largest_workspace());
                const line_info::line_sections found = image.plain();
                ASSERT_EQ(found.reason, failure::none);
                EXPECT_EQ(text_of(found.sections.line),
                          text_of({debug.line.data(), debug.line.size()}));
                EXPECT_EQ(text_of(found.sections.line_str),
                          text_of({debug.line_str.data(), debug.line_str.size()}));
                EXPECT_EQ(text_of(found.sections.str),
                          text_of({debug.str.data(), debug.str.size()}));
                for (const expected_answer& answer : answers) {
                    SCOPED_TRACE(answer.address);
                    const line_info::lookup_result r =
                        line_info::look_up(found.sections, answer.address);
                    EXPECT_EQ(r.status, answer.status);
                    EXPECT_EQ(r.position.line, answer.line);
                    EXPECT_EQ(r.position.directory, answer.directory);
                    EXPECT_EQ(r.position.file_name, answer.file_name);
                }
            }
        }
    }
}

// The plain bytes of a compressed section lie in the memory given, beside the stored bytes they
// are expanded from and the codec's workspace; that and no byte more is needed.
TEST(ExpandedSections, LieInTheMemoryGivenAndNeedNoMore) {
    const built_sections debug = three_section_table(false);
    const std::size_t total = debug.line.size() + debug.line_str.size() + debug.str.size();
    const std::size_t needed =
        total + 3 * line_info::zlib_output_room + line_info::zlib_workspace_size;

    image_for_test exact(elf_with_table(stored_form::zlib, true, false, debug), needed);
    const line_info::line_sections found = exact.plain();
    ASSERT_EQ(found.reason, failure::none);
    // Each section's plain bytes lie inside the memory given, not in the file's.
    for (const line_info::byte_span bytes :
         {found.sections.line, found.sections.line_str, found.sections.str}) {
        EXPECT_GE(bytes.bytes, exact.spare.data());
        EXPECT_LE(bytes.bytes + bytes.size, exact.spare.data() + exact.spare.size());
    }
    EXPECT_EQ(text_of(found.sections.line), text_of({debug.line.data(), debug.line.size()}));
    EXPECT_EQ(text_of(found.sections.str), text_of({debug.str.data(), debug.str.size()}));
    EXPECT_EQ(exact.in_memory.used, exact.spare.size());

    // One byte short, the last section, .debug_str, cannot be expanded, and the table that
    // names its files there cannot be read.
    image_for_test one_short(elf_with_table(stored_form::zlib, true, false, debug), needed - 1);
    const line_info::lookup_result short_of_one =
        line_info::look_up(one_short.plain().sections, 0x1004);
    EXPECT_EQ(short_of_one.status, lookup_status::unreadable);
    EXPECT_EQ(short_of_one.reason, failure::out_of_expansion_memory);

    // Plain sections need no memory but what their bytes are read into.
    image_for_test plain(elf_with_table(stored_form::plain, true, false, debug), 0);
    EXPECT_EQ(plain.plain().reason, failure::none);
    EXPECT_EQ(plain.in_memory.used, plain.spare.size());
}

// The workspace that each codec asks for serves it wherever it starts.
// Given the plain bytes and the workspace that its codec asks for and not a byte more, it serves
// wherever the memory starts: the room for aligning the codec's state is its own.
TEST(CodecWorkspace, HoldsEitherCodecAtAnyAlignment) {
    const built_sections debug = three_section_table(false);
    const std::size_t plain = debug.line.size() + debug.line_str.size() + debug.str.size();
    for (const stored_form form : compressed_forms()) {
        const bool zlib = form == stored_form::zlib || form == stored_form::zlib_gnu;
        // zlib's loop has room for a longest match past each of the three sections.
        const std::size_t workspace = zlib ? 3 * zlib_longest_match + line_info::zlib_workspace_size
                                           : line_info::zstd_workspace_size();
        for (std::size_t misalignment = 0; misalignment < 16; ++misalignment) {
            SCOPED_TRACE(testing::Message() << name_of(form) << " at +" << misalignment);
            image_for_test image(elf_with_table(form, true, false, debug), plain + workspace,
                                 misalignment);
            EXPECT_EQ(image.plain().reason, failure::none);
        }
    }
}

// ---- Damaged sections ----

// A .debug_line stored damaged, expanded with the memory given.
struct damage {
    const char* name;
    std::vector<elf_section_entry> sections;
    failure reason;
    std::size_t memory = 0x10000 + largest_workspace();  // the plain bytes' and the codec's
};

elf_section_entry compressed_line(std::uint32_t type, std::uint64_t declared_size,
                                  const bytes& stream) {
    return {".debug_line", SHT_PROGBITS, elf_compressed(true, false, type, declared_size, stream),
            SHF_COMPRESSED};
}

bytes cut(bytes b, std::size_t keep) {
    b.resize(keep);
    return b;
}

bytes last_byte_flipped(bytes b) {
    b.back() ^= 0xff;
    return b;
}

std::vector<damage> zlib_damages() {
    const built_sections debug = three_section_table(false);
    const bytes& plain = debug.line;
    const bytes stream = zlib_stream(plain);
    const elf_section_entry good_line{".debug_line", SHT_PROGBITS, plain};
    return {
        {"declared size 2^40",
         {compressed_line(ELFCOMPRESS_ZLIB, std::uint64_t{1} << 40, stream)},
         failure::implausible_size},
        {"declared size larger than the stream",
         {compressed_line(ELFCOMPRESS_ZLIB, plain.size() + 1, stream)},
         failure::expanded_size_mismatch},
        {"declared size smaller than the stream",
         {compressed_line(ELFCOMPRESS_ZLIB, plain.size() - 1, stream)},
         failure::expanded_size_mismatch},
        {"truncated stream",
         {compressed_line(ELFCOMPRESS_ZLIB, plain.size(), cut(stream, stream.size() / 2))},
         failure::bad_compressed_data},
        {"stream without its checksum",
         {compressed_line(ELFCOMPRESS_ZLIB, plain.size(), cut(stream, stream.size() - 4))},
         failure::bad_compressed_data},
        {"wrong checksum",
         {compressed_line(ELFCOMPRESS_ZLIB, plain.size(), last_byte_flipped(stream))},
         failure::bad_compressed_data},
        {"no stream", {compressed_line(ELFCOMPRESS_ZLIB, 0, {})}, failure::bad_compressed_data},
        {"unknown ch_type",
         {compressed_line(3, plain.size(), stream)},
         failure::unknown_compression},
        {"ch_type 0", {compressed_line(0, plain.size(), stream)}, failure::unknown_compression},
        {"header cut short",
         {{".debug_line", SHT_PROGBITS,
           cut(elf_compressed(true, false, ELFCOMPRESS_ZLIB, plain.size(), stream), 23),
           SHF_COMPRESSED}},
         failure::bad_compression_header},
        {".zdebug_line without ZLIB",
         {{".zdebug_line", SHT_PROGBITS,
           [&] {
               bytes b = zdebug(plain.size(), stream);
               b[3] = 'X';
               return b;
           }()}},
         failure::bad_compression_header},
        {".zdebug_line cut inside its size",
         {{".zdebug_line", SHT_PROGBITS, cut(zdebug(plain.size(), stream), 11)}},
         failure::bad_compression_header},
        {".zdebug_line declared larger than the stream",
         {{".zdebug_line", SHT_PROGBITS, zdebug(plain.size() + 1, stream)}},
         failure::expanded_size_mismatch},
        {".zdebug_line declared size 2^40",
         {{".zdebug_line", SHT_PROGBITS, zdebug(std::uint64_t{1} << 40, stream)}},
         failure::implausible_size},
        // The line table is fine; its names are not, and without them it is no use.
        {"a damaged .debug_line_str",
         {good_line,
          {".debug_line_str", SHT_PROGBITS,
           elf_compressed(true, false, ELFCOMPRESS_ZLIB, debug.line_str.size() + 1,
                          zlib_stream(debug.line_str)),
           SHF_COMPRESSED}},
         failure::expanded_size_mismatch},
    };
}

#if QUIZ_HAVE_ZSTD
// The frame's Frame_Content_Size field, when it is the single byte of a single-segment frame
// with no dictionary, as ZSTD_compress writes a frame of fewer than 256 bytes, set to `size`.
bytes with_frame_content_size(bytes frame, std::uint8_t size) {
    const std::uint8_t descriptor = frame.at(4);
    EXPECT_EQ(descriptor & 0xe3, 0x20) << "not a single-segment frame with a 1-byte size";
    frame.at(5) = size;
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), size);
    return frame;
}

std::vector<damage> zstd_damages() {
    const built_sections debug = three_section_table(false);
    const bytes& plain = debug.line;
    const bytes stream = zstd_frames({plain});
    const std::size_t half = plain.size() / 2;
    const auto middle = plain.begin() + static_cast<std::ptrdiff_t>(half);
    const bytes two_frames =
        zstd_frames({bytes(plain.begin(), middle), bytes(middle, plain.end())});
    const auto content_size = static_cast<std::uint8_t>(plain.size());
    return {
        {"declared size 2^40",
         {compressed_line(ELFCOMPRESS_ZSTD, std::uint64_t{1} << 40, stream)},
         failure::implausible_size},
        {"declared size larger than the frames",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size() + 1, stream)},
         failure::expanded_size_mismatch},
        {"declared size smaller than the frames",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size() - 1, stream)},
         failure::expanded_size_mismatch},
        {"declared size of the first of two frames",
         {compressed_line(ELFCOMPRESS_ZSTD, half, two_frames)},
         failure::expanded_size_mismatch},
        {"second of two frames truncated",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size(), cut(two_frames, two_frames.size() - 2))},
         failure::bad_compressed_data},
        {"truncated frame",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size(), cut(stream, stream.size() / 2))},
         failure::bad_compressed_data},
        // The frame's header disagrees with the declared size: known before any block is read.
        {"frame content size one less than declared",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size(),
                          with_frame_content_size(stream, content_size - 1))},
         failure::expanded_size_mismatch},
        // The header agrees with the declared size, and the frame's blocks hold one byte less.
        {"frame content size one more than its blocks",
         {compressed_line(ELFCOMPRESS_ZSTD, plain.size() + 1,
                          with_frame_content_size(stream, content_size + 1))},
         failure::bad_compressed_data},
    };
}
#endif

void expect_failed_expansion(const damage& d) {
    SCOPED_TRACE(d.name);
    std::vector<elf_section_entry> sections = d.sections;
    sections.insert(sections.begin(), text_section);
    image_for_test image(make_elf(true, false, sections), d.memory);
    // The search finds the section; only the expansion can tell it is damaged.
    ASSERT_EQ(image.layout().reason, failure::none);
    const line_info::line_sections found = image.plain();
    EXPECT_EQ(found.reason, d.reason);
    EXPECT_EQ(found.sections.line.bytes, nullptr);
    EXPECT_EQ(found.sections.line_str.bytes, nullptr);
    EXPECT_EQ(found.sections.str.bytes, nullptr);
    EXPECT_EQ(line_info::look_up(found.sections, 0x1004).status, lookup_status::unreadable);
}

TEST(DamagedCompressedSection, FailsTheSearchWithItsReason) {
    for (const damage& d : zlib_damages()) expect_failed_expansion(d);
#if QUIZ_HAVE_ZSTD
    for (const damage& d : zstd_damages()) expect_failed_expansion(d);
#else
    // A build without libzstd cannot undo the form, however sound the section.
    const built_sections debug = three_section_table(false);
    expect_failed_expansion(
        {"zstd in a build without it",
         {compressed_line(ELFCOMPRESS_ZSTD, debug.line.size(), zlib_stream(debug.line))},
         failure::compressed_section});
#endif
}

// The memory that each codec needs for one compressed .debug_line: its plain bytes, and its
// state in the workspace it asks for.
TEST(CodecWorkspace, EitherCodecNeedsThePlainBytesAndItsStateAndNoMore) {
    const built_sections debug = three_section_table(false);
    const bytes& plain = debug.line;
    struct codec {
        const char* name;
        std::uint32_t type;
        bytes stream;
        std::size_t output_room;  // past the plain bytes, for the decoder's own loop
        std::size_t workspace;
    };
    std::vector<codec> codecs = {{"zlib", ELFCOMPRESS_ZLIB, zlib_stream(plain),
                                  zlib_longest_match, line_info::zlib_workspace_size}};
#if QUIZ_HAVE_ZSTD
    codecs.push_back(
        {"zstd", ELFCOMPRESS_ZSTD, zstd_frames({plain}), 0, line_info::zstd_workspace_size()});
#endif
    for (const codec& c : codecs) {
        const struct {
            const char* name;
            std::size_t memory;
            failure reason;
        } rows[] = {
            {"the plain bytes and the workspace", plain.size() + c.output_room + c.workspace,
             failure::none},
            {"one byte short of them", plain.size() + c.output_room + c.workspace - 1,
             failure::out_of_expansion_memory},
            {"output memory one byte short", plain.size() + c.output_room - 1,
             failure::out_of_expansion_memory},
            // Either codec's state takes several KiB.
            {"workspace too small for the codec's state", plain.size() + 1024,
             failure::out_of_expansion_memory},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << c.name << ": " << row.name);
            image_for_test image(
                make_elf(true, false,
                         {text_section, compressed_line(c.type, plain.size(), c.stream)}),
                row.memory);
            const line_info::line_sections found = image.plain();
            EXPECT_EQ(found.reason, row.reason);
            if (row.reason == failure::none) {
                EXPECT_EQ(text_of(found.sections.line), text_of({plain.data(), plain.size()}));
                EXPECT_EQ(image.in_memory.used, image.spare.size());
            }
        }
    }
}

// An image in memory as the probe and the fuzzers make it, with only its bytes and its spare
// memory named: the spare memory is handed out from its first byte, so the exact need serves.
// Without spare memory a plain table reads and a compressed one has nothing to expand into; an
// image of no bytes is no image.
TEST(ImageInMemory, ServesAsTheProbeAndTheFuzzersMakeIt) {
    const built_sections debug = three_section_table(false);
    const bytes stream = zlib_stream(debug.line);
    const bytes compressed = make_elf(
        true, false, {text_section, compressed_line(ELFCOMPRESS_ZLIB, debug.line.size(), stream)});
    // Memory for every part that is read (headers and stored bytes) and for the expansion.
    std::vector<std::uint8_t> spare(compressed.size() + debug.line.size() + zlib_longest_match +
                                    line_info::zlib_workspace_size);
    line_info::image_in_memory probe{.bytes = {compressed.data(), compressed.size()},
                                     .spare = spare};
    line_info::image_file file = line_info::file_of(probe);
    EXPECT_EQ(file.size, compressed.size());
    line_info::line_sections found =
        line_info::plain_line_sections(file, line_info::find_debug_sections(file));
    ASSERT_EQ(found.reason, failure::none);
    EXPECT_GE(found.sections.line.bytes, spare.data());
    EXPECT_LE(found.sections.line.bytes + found.sections.line.size, spare.data() + spare.size());
    EXPECT_EQ(text_of(found.sections.line), text_of({debug.line.data(), debug.line.size()}));

    // Without memory of its own nothing of the image can be read: no lines, and no crash.
    line_info::image_in_memory without_spare{.bytes = {compressed.data(), compressed.size()},
                                             .spare = {}};
    file = line_info::file_of(without_spare);
    found = line_info::plain_line_sections(file, line_info::find_debug_sections(file));
    EXPECT_NE(found.reason, failure::none);
    EXPECT_EQ(without_spare.used, 0u);
    const bytes plain = elf_with_table(stored_form::plain, true, false, debug);
    std::vector<std::uint8_t> plain_spare(plain.size());
    line_info::image_in_memory plain_image{.bytes = {plain.data(), plain.size()},
                                           .spare = plain_spare};
    file = line_info::file_of(plain_image);
    found = line_info::plain_line_sections(file, line_info::find_debug_sections(file));
    ASSERT_EQ(found.reason, failure::none);
    EXPECT_EQ(text_of(found.sections.line), text_of({debug.line.data(), debug.line.size()}));

    line_info::image_in_memory nothing{};
    file = line_info::file_of(nothing);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(line_info::find_debug_sections(file).reason, failure::not_an_image);
    const std::uint8_t byte = 0x7f;
    line_info::image_in_memory no_pointer{.bytes = {nullptr, 1}, .spare = {}};
    EXPECT_EQ(line_info::file_of(no_pointer).size, 0u) << "a span without bytes has none";
    std::uint8_t one_byte_spare[64];
    line_info::image_in_memory one_byte{.bytes = {&byte, 1}, .spare = one_byte_spare};
    EXPECT_EQ(line_info::find_debug_sections(line_info::file_of(one_byte)).reason,
              failure::not_an_image);
}

// A debug section may carry other flags beside SHF_COMPRESSED, or without it: only that bit says
// that its bytes are compressed.
TEST(CompressionHeader, OnlyItsFlagMakesASectionCompressed) {
    const struct {
        const char* name;
        std::uint64_t flags;
    } cases[] = {
        {"SHF_WRITE", SHF_WRITE},
        {"SHF_ALLOC", SHF_ALLOC},
        {"SHF_WRITE | SHF_ALLOC", SHF_WRITE | SHF_ALLOC},
        {"SHF_COMPRESSED | SHF_WRITE", SHF_COMPRESSED | SHF_WRITE},
        {"SHF_COMPRESSED | SHF_ALLOC", SHF_COMPRESSED | SHF_ALLOC},
    };
    for (const bool is64 : {false, true}) {
        for (const bool big_endian : {false, true}) {
            const built_sections debug = three_section_table(big_endian);
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", 64-bit " << is64 << " big-endian " << big_endian);
                const bool compressed = (c.flags & SHF_COMPRESSED) != 0;
                const bytes stored =
                    compressed ? elf_compressed(is64, big_endian, ELFCOMPRESS_ZLIB,
                                                debug.line.size(), zlib_stream(debug.line))
                               : debug.line;
                image_for_test image(make_elf(is64, big_endian,
                                              {text_section,
                                               {".debug_line", SHT_PROGBITS, stored, c.flags},
                                               {".debug_line_str", SHT_PROGBITS, debug.line_str},
                                               {".debug_str", SHT_PROGBITS, debug.str}}),
                                     0x400 + largest_workspace());
                const line_info::line_sections found = image.plain();
                ASSERT_EQ(found.reason, failure::none);
                EXPECT_EQ(text_of(found.sections.line),
                          text_of({debug.line.data(), debug.line.size()}));
                EXPECT_EQ(line_info::look_up(found.sections, 0x1009).position.line, 4u);
            }
        }
    }
}

// The most that a deflate stream expands is 1032 bytes for each byte of it: a run of 258 bytes,
// the longest match, for the 2 bits of the shortest length and distance codes. A run of zeros
// comes near it, and a size past it is refused before any memory is asked for it.
TEST(ZlibBound, Is1032BytesForEachCompressedByte) {
    const bytes zeros(std::size_t{1} << 20, 0);
    const bytes stream = zlib_stream(zeros);
    ASSERT_GT(zeros.size(), 1000 * stream.size()) << "the run of zeros is not near the bound";
    ASSERT_LE(zeros.size(), 1032 * stream.size());
    const std::uint64_t at_the_bound = 1032 * std::uint64_t{stream.size()};
    const struct {
        const char* name;
        std::uint64_t declared;
        failure reason;
        bool memory_asked;
    } cases[] = {
        {"its own size", zeros.size(), failure::none, true},
        // Believed, and the stream gives fewer bytes.
        {"1032 bytes for each byte", at_the_bound, failure::expanded_size_mismatch, true},
        {"one byte more", at_the_bound + 1, failure::implausible_size, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(renamed ? ".zdebug_line" : "SHF_COMPRESSED");
            const elf_section_entry line =
                renamed
                    ? elf_section_entry{".zdebug_line", SHT_PROGBITS, zdebug(c.declared, stream)}
                    : compressed_line(ELFCOMPRESS_ZLIB, c.declared, stream);
            image_for_test image(make_elf(true, false, {text_section, line}),
                                 static_cast<std::size_t>(at_the_bound) + zlib_longest_match +
                                     line_info::zlib_workspace_size);
            EXPECT_EQ(image.plain().reason, c.reason);
            // Beyond the stored bytes, which are read first.
            EXPECT_EQ(image.in_memory.used > image.stored_size(), c.memory_asked);
        }
    }
}

// In PE the long name .zdebug_line stands in the COFF string table, and the linker pads the raw
// bytes past the section's size.
TEST(PeCompressedSection, ZdebugLineReadsAsThePlainOneAndFailsAsItIsDamaged) {
    built_sections debug;
    unit_shape shape = shape_with_files(4);
    shape.program = one_row(0x10001000, 0x20, 7);
    add_unit(debug, shape);
    const bytes stream = zlib_stream(debug.line);
    const struct {
        const char* name;
        bytes section;
        failure reason;
        lookup_status status;
        std::uint64_t line;
    } cases[] = {
        {"sound", zdebug(debug.line.size(), stream), failure::none, lookup_status::found, 7},
        {"declared larger than the stream", zdebug(debug.line.size() + 1, stream),
         failure::expanded_size_mismatch, lookup_status::unreadable, 0},
        {"truncated stream", zdebug(debug.line.size(), cut(stream, stream.size() - 6)),
         failure::bad_compressed_data, lookup_status::unreadable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_for_test pe(
            make_pe(true, 0x10000000,
                    {{".text", bytes(0x20), 0, 0x60000020}, {".zdebug_line", c.section, 16}}),
            0x400 + largest_workspace());
        ASSERT_EQ(pe.layout().reason, failure::none);
        EXPECT_EQ(pe.layout().line.compression, section_compression::renamed);
        const line_info::line_sections found = pe.plain();
        EXPECT_EQ(found.reason, c.reason);
        const line_info::lookup_result r = line_info::look_up(found.sections, 0x10001010);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.position.line, c.line);
    }
}

}  // namespace
