// Z85 text encoding of binary data (groups of 4 bytes become 5 printable characters).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace quorvex::shell {

// Encodes `data`, whose size must be a multiple of 4.
std::expected<std::string, std::string> z85_encode(std::span<const std::byte> data);

}  // namespace quorvex::shell
