// Secrets drawn from the operating system's random source (getrandom), never from the process's seeded
// engine: a token made here cannot be found from names or ids the engine made before or after it.
#pragma once

#include <cstddef>
#include <string>

namespace orvo {

// n characters from "0123456789ABCDEF", 4 random bits each. Throws std::system_error when the system
// gives no random bytes (it never falls back to a weaker source).
std::string os_random_hex_string(size_t n);

}  // namespace orvo
