// Plain HTTP(S) GET for the update check (libcurl).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorvex::shell {

struct HttpResult {
  long status = 0;
  std::string body;
};

struct HttpLimits {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{60};
  std::size_t max_bytes = 4 * 1024 * 1024;
};

// Follows redirects (http and https only). An error for a transport failure or a body larger
// than the limit; any HTTP status is a result.
std::expected<HttpResult, std::string> http_get(std::string_view url, const HttpLimits& limits);

}  // namespace quorvex::shell
