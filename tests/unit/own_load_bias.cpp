/*
 * Returns the load address that dl_iterate_phdr reports for the first object it visits; the
 * callback's 1 ends the walk there.
 */
#include "own_load_bias.h"

#include <link.h>

#include <cstddef>

std::uintptr_t main_program_bias() {
    std::uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
            return 1;  // the main program comes first
        },
        &bias);
    return bias;
}
