// OS error numbers, in the Windows numbering, turned into I/O result codes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace console {

// The code of a failed write. A full disk maps to it too: that is the failure a write meets there.
inline constexpr std::uint16_t code_write_failed = 101;

// The code that a failed OS call with this error number leaves pending. Never 0: a failure must
// not pass for success or for the end of input.
std::uint16_t io_code_for(platform::os_error error);

}  // namespace console
