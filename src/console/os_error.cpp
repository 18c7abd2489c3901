#include "console/os_error.h"

#include <cstdint>

#include "platform/platform.h"

namespace console {

namespace {

// Windows numbers with a meaning of their own in the table.
constexpr platform::os_error write_protected = 19;
constexpr platform::os_error general_failure = 31;
constexpr platform::os_error sharing_violation = 32;
constexpr platform::os_error disk_full = 112;
constexpr platform::os_error directory_not_empty = 145;
constexpr platform::os_error already_exists = 183;
constexpr platform::os_error name_too_long = 206;

// The device errors move up by this much, so that they do not collide with the codes below 19.
constexpr std::uint16_t device_error_shift = 131;

constexpr std::uint16_t path_not_found_code = 3;
constexpr std::uint16_t access_denied_code = 5;

std::uint16_t table_code(platform::os_error error) {
    if (error < write_protected) return static_cast<std::uint16_t>(error);
    if (error <= general_failure) return static_cast<std::uint16_t>(error + device_error_shift);
    switch (error) {
        case sharing_violation:
        case directory_not_empty:
        case already_exists: return access_denied_code;
        case disk_full: return code_write_failed;
        case name_too_long: return path_not_found_code;
        default: return static_cast<std::uint16_t>(error & 0xFFFFu);
    }
}

}  // namespace

std::uint16_t io_code_for(platform::os_error error) {
    const std::uint16_t code = table_code(error);
    // A failure without a usable number (0, or one whose low 16 bits are 0) is reported as the
    // general device failure, since 0 would read as "nothing went wrong".
    if (code == 0) return static_cast<std::uint16_t>(general_failure + device_error_shift);
    return code;
}

}  // namespace console
