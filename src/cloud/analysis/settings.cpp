// Analysis settings from the environment, their checks and their log line.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/analysis/text.hpp"

namespace quorvex::cloud::analysis {
namespace {

// Builds the analysis settings from environment variables, checks them and describes them for a
// log. settings_from_env() overlays the variables that are set on the defaults of Settings and
// passes the result to validate(), so a caller gets either checked settings or the text of the
// first problem found. describe() leaves out the key and any login part at the front of the
// address.
constexpr std::size_t min_body_bytes = 64u << 10;
constexpr std::size_t max_body_bytes = 256u << 20;

// The whole text must be digits: 12s, -1, +5 and a leading space are all refused, as is a number
// too large for 64 bits.
std::expected<std::uint64_t, std::string> whole_number(std::string_view name, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(std::string(name) + " must be a whole number, not \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

// Stops at the first problem. An empty address is valid and means no service, and in that case the
// model may be empty too.
std::expected<void, std::string> validate(const Settings& s) {
  if (!s.base_url.empty()) {
    std::string lowered = detail::lower_ascii(s.base_url);
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
      return std::unexpected(
          "the analysis service address (QUORVEX_CLOUD_AI_BASE_URL) must start with http:// or https://");
    }
    if (s.model.empty()) {
      return std::unexpected("an analysis service needs a model name (QUORVEX_CLOUD_AI_MODEL)");
    }
  }
  auto has_control = [](const std::string& t) {
    // The cast matters where char is signed: bytes of UTF-8 text would otherwise be negative and
    // pass for control characters.
    return std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  // The key becomes part of an HTTP header line, which a line break would split. The message names
  // the variable but does not repeat the key.
  if (has_control(s.api_key))
    return std::unexpected("the analysis key (QUORVEX_CLOUD_AI_KEY) holds control characters");
  if (has_control(s.base_url) || has_control(s.model)) {
    return std::unexpected("the analysis service address and model must not hold control characters");
  }
  if (s.timeout < std::chrono::seconds(1) || s.timeout > max_timeout) {
    return std::unexpected("the analysis timeout (QUORVEX_CLOUD_AI_TIMEOUT) must be 1 to " +
                           std::to_string(max_timeout.count()) + " seconds");
  }
  // Both ends are allowed: 65536 and 268435456 bytes.
  if (s.max_request_bytes < min_body_bytes || s.max_request_bytes > max_body_bytes) {
    return std::unexpected("the analysis body limit (QUORVEX_CLOUD_AI_MAX_BODY) must be " +
                           std::to_string(min_body_bytes) + " to " + std::to_string(max_body_bytes) + " bytes");
  }
  if (s.max_image_bytes < 1 || s.max_image_bytes > s.max_request_bytes) {
    return std::unexpected("the screenshot limit (QUORVEX_CLOUD_AI_MAX_IMAGE) must be 1 byte up to the body limit");
  }
  return {};
}

// Without a get_env function the process environment is used. An unset variable and an empty one
// are treated alike: the number settings then keep their defaults.
std::expected<Settings, std::string> settings_from_env(const std::function<const char*(const char*)>& get_env) {
  auto read = [&](const char* name) -> std::string {
    const char* v = get_env ? get_env(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  Settings s;
  s.base_url = read("QUORVEX_CLOUD_AI_BASE_URL");
  s.api_key = read("QUORVEX_CLOUD_AI_KEY");
  s.model = read("QUORVEX_CLOUD_AI_MODEL");
  if (std::string t = read("QUORVEX_CLOUD_AI_TIMEOUT"); !t.empty()) {
    auto v = whole_number("QUORVEX_CLOUD_AI_TIMEOUT", t);
    if (!v) return std::unexpected(v.error());
    // The cap of 1048576 keeps a huge number from overflowing in the conversion to seconds;
    // validate() then checks the capped value.
    s.timeout = std::chrono::seconds(std::min<std::uint64_t>(*v, 1u << 20));
  }
  if (std::string t = read("QUORVEX_CLOUD_AI_MAX_BODY"); !t.empty()) {
    auto v = whole_number("QUORVEX_CLOUD_AI_MAX_BODY", t);
    if (!v) return std::unexpected(v.error());
    // The cap lies far above the largest body size allowed, so a capped value is still refused by
    // validate() instead of being accepted as smaller.
    s.max_request_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::uint64_t{1} << 40));
  }
  // Lowers the default image limit to fit a smaller body limit, so setting only the body limit
  // does not fail validation. It has to come before the image variable is read: an explicit value
  // above the body limit is refused, not lowered.
  s.max_image_bytes = std::min(s.max_image_bytes, s.max_request_bytes);
  if (std::string t = read("QUORVEX_CLOUD_AI_MAX_IMAGE"); !t.empty()) {
    auto v = whole_number("QUORVEX_CLOUD_AI_MAX_IMAGE", t);
    if (!v) return std::unexpected(v.error());
    s.max_image_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::uint64_t{1} << 40));
  }
  if (auto ok = validate(s); !ok) return std::unexpected(ok.error());
  return s;
}

std::string describe(const Settings& s) {
  if (!s.service_configured()) return "analysis: rules only (no service configured)";
  // An address may carry user:password@; it is a secret like the key.
  std::string url = s.base_url;
  auto scheme = url.find("://");
  auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', host_start);
  auto slash = url.find('/', host_start);
  // The login part is cut only if the @ comes before the first slash after the scheme:
  // user:pw@host/v1 becomes host/v1, while an @ later in the path stays.
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) url.erase(host_start, at + 1 - host_start);
  return "analysis: service " + url + ", model " + s.model + ", timeout " + std::to_string(s.timeout.count()) + " s" +
         (s.api_key.empty() ? ", no key" : ", key set");
}

}  // namespace quorvex::cloud::analysis
