// The line table that the report's tests give the quiz procedure: one DWARF 5 unit whose rows
// put src/quiz_run.h's line 41 at the start of the code and its line 42 0x20 bytes further on.
#pragma once

#include <cstdint>

#include "image_builder.h"

namespace quiz_run_table {

// One sequence over code_start to code_start + 0x40: line 41 from code_start, line 42 from
// code_start + 0x20.
inline test_image::bytes rows_from(std::uint64_t code_start) {
    test_image::program_writer p;
    p.set_file(1).set_address(code_start).advance_line(40).copy();
    p.advance_pc(0x20).advance_line(1).copy().advance_pc(0x20).end_sequence();
    return p.w.out;
}

// The unit around a program whose file 1 is quiz_run.h in the directory src, under /build.
inline test_image::built_sections sections_of(const test_image::bytes& program) {
    test_image::unit_shape shape = test_image::shape_with_files(5);
    shape.directories = {"/build", "src"};
    shape.files = {{"main.cpp", 0}, {"quiz_run.h", 1}};
    shape.program = program;
    test_image::built_sections debug;
    test_image::add_unit(debug, shape);
    return debug;
}

}  // namespace quiz_run_table
