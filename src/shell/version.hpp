// Release version numbers in the MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] form, and their order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
};

// A leading "v" is accepted; build metadata is read and ignored.
std::expected<Version, std::string> parse_version(std::string_view text);

// Negative, zero or positive as `a` comes before, equals or comes after `b`.
int compare_versions(const Version& a, const Version& b);

}  // namespace quorvex::shell
