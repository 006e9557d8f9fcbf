// Transport-independent request and reply of the cloud API, the reply envelope, and bounded
// JSON body decoding. The network layer fills a Request and sends back a Response.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvex::cloud::http {

using quorvex::json;

struct Request {
  std::string method;                          // upper case, e.g. "GET"
  std::string target;                          // path and query as received
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string client_address;

  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // sent instead of body when set
};

// Envelope codes that are not an HTTP status: they let pages tell these failures apart.
namespace codes {
inline constexpr int wrong_credentials = 1001;       // sign-in: unknown user or wrong password
inline constexpr int wrong_current_password = 1002;  // change of password: old one wrong
inline constexpr int too_many_attempts = 1003;       // sign-in throttled
inline constexpr int invalid_reset_code = 1004;
inline constexpr int already_registered = 1005;  // user name or e-mail taken
inline constexpr int weak_password = 1006;
inline constexpr int storage_full = 1007;  // the account's storage bound is reached
}  // namespace codes

// A failure a handler reports: HTTP status, envelope code (the status when 0) and the detail.
struct ApiError {
  int status;
  std::string detail;
  int code = 0;
  int retry_after = 0;  // seconds, sent as Retry-After when above 0
};

// {"code":200,"message":message,"detail":null,"data":data}
Response ok(json data, std::string_view message = "ok");
// The same envelope around `data`, text already in dump_json's form.
Response ok_text(std::string_view data, std::string_view message = "ok");
// {"code":code,"message":detail,"detail":detail,"data":null}
Response error(int status, std::string_view detail, int code = 0);
inline Response error(const ApiError& e) {
  auto r = error(e.status, e.detail, e.code);
  if (e.retry_after > 0) r.headers.emplace_back("Retry-After", std::to_string(e.retry_after));
  return r;
}

// Path of a request target without the query, percent-decoded; nullopt when the encoding is bad.
std::optional<std::string> decode_path(std::string_view target);
// Query parameters of a target (last one wins), percent-decoded, '+' as space.
std::map<std::string, std::string> decode_query(std::string_view target);
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

inline constexpr int max_json_depth = 64;
// Members of one object in a request body; more is refused with 413.
inline constexpr std::size_t max_object_members = 2000;

// Parses a request body that must be a JSON object. An empty body reads as {}. Bad JSON,
// nesting deeper than max_json_depth or another top-level type is an ApiError 400.
json parse_object_body(std::string_view body);

}  // namespace quorvex::cloud::http
