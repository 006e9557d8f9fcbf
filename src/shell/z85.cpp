/*
 * Encodes each 4-byte group as a big-endian number written in five base-85 digits; empty input
 * gives empty text.
 */
#include "shell/z85.hpp"

#include <cstdint>

namespace quorvex::shell {

namespace {
constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::expected<std::string, std::string> z85_encode(std::span<const std::byte> data) {
  if (data.size() % 4 != 0) return std::unexpected("Z85 input size must be a multiple of 4");
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t j = 0; j < 4; ++j) value = value * 256 + std::to_integer<std::uint32_t>(data[i + j]);
    char group[5];
    // Filled from the last digit: bytes 0, 0, 0, 86 give remainders 1 and 1, hence "00011".
    for (int j = 4; j >= 0; --j) {
      group[j] = alphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

}  // namespace quorvex::shell
