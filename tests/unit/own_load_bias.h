// The test program's own load bias: run-time addresses of its code minus the addresses that its
// file records. Defined in a file of its own, since <link.h>, which gives it, defines the ELF
// names as macros that the image builder takes from the reader's constants.
#pragma once

#include <cstdint>

std::uintptr_t main_program_bias();
