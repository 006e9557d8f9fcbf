// Random bytes from the operating system.
#pragma once

#include <cstddef>
#include <span>

namespace quorvex::platform {

// Fills `out` entirely from the OS source; false when it cannot.
bool os_random_bytes(std::span<std::byte> out);

}  // namespace quorvex::platform
