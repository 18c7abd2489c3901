#include "console/io_check.h"

#include <cstdint>

#include "console/error_report.h"
#include "console/return_address.h"
#include "console/text_stream.h"
#include "platform/platform.h"

namespace console {

stop_record stop;
std::int32_t exit_status;

void check_io() {
    if (io_result == 0) return;
    // Taken before the report, which is written with operations that do nothing while a code is
    // pending.
    const std::uint16_t code = io_result;
    io_result = 0;
    stop_with_error(code, plain_return_address(__builtin_return_address(0)), __builtin_dwarf_cfa());
}

void stop_with_error(std::uint16_t code, const void* address, const void* frame) {
    stop = {code, address, frame};
    exit_status = code;
    end_program();
}

void end_program() {
    if (stop.stop_address != nullptr) write_error_report(standard_error, stop);
    flush_standard_streams();
    platform::exit_process(exit_status);
}

}  // namespace console
