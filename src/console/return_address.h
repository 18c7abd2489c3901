// A return address as read from a frame record, made a plain code address.
#pragma once

#include <cstdint>

namespace console {

// Where return addresses are signed (aarch64 built with -mbranch-protection, the default of some
// distributions), a function stores the signed form in its frame record: the code address with
// an authentication code in its unused high bits. xpaclri takes the code off the value in the
// link register; it lies in the hint space, so a core without pointer authentication runs it as
// a no-op and the address passes unchanged. Elsewhere return addresses are stored plain.
//
// On 32-bit Arm a return into Thumb code has the lowest bit of its address set, which marks the
// instruction set to return in, not where: the code address is the one without it.
inline const void* plain_return_address(const void* stored) {
#if defined(__arm__)
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(stored) & ~std::uintptr_t{1});
#elif defined(__aarch64__)
    register const void* link asm("x30") = stored;
    asm("xpaclri" : "+r"(link));
    return link;
#else
    return stored;
#endif
}

}  // namespace console
