// The memory that a stop reads the line information into: pages asked of the OS at the stop, as
// the reads need them, and handed out from the front. A normal run asks for none, so the program
// reserves nothing for line information beyond its code; a stop asks for what the headers of the
// files it reads say it needs, and where the OS has nothing to give, its report takes the plain
// form. A process stops once, and nothing it is given is needed after the report, so nothing is
// ever given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace console {

// The least that is asked of the OS at a time: the headers and names of the few files a stop
// reads, and the line sections of a program this size, share pages this way. A larger need is
// asked for whole.
inline constexpr std::size_t stop_memory_step = std::size_t{64} * 1024;

// Exactly `size` bytes of fresh memory, aligned for any object; empty when the OS has none.
std::span<std::uint8_t> stop_memory(std::size_t size);

// Forgets the pages taken so far: the tests' fake OS takes them back between stops.
void forget_stop_memory();

}  // namespace console
