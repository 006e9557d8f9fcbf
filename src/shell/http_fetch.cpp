/*
 * Runs one blocking GET on a libcurl handle that lives for a single call. Body bytes reach a sink
 * on the caller's stack through a write callback, which stops the transfer once the size limit
 * would be passed. The outcome is then judged in order: limit, transport error, result.
 */
#include "shell/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shell/app_config.hpp"

namespace quorvex::shell {

namespace {

struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never exceeds the limit: with 8 bytes held and a limit of
  // 10, a chunk of 2 is kept and one of 3 refused.
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    // A count other than n makes libcurl abort the transfer.
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<HttpResult, std::string> http_get(std::string_view url, const HttpLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot start an HTTP request");
  std::string address(url);
  std::string agent = std::string(product_name) + "/" + std::string(product_version);
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.max_bytes = limits.max_bytes;

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode code = curl_easy_perform(h);
  // Comes before the check of code, since the abort also surfaces there as a plain write error
  // that would hide the cause.
  if (sink.too_large)
    return std::unexpected("the server's answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (code != CURLE_OK) {
    // libcurl may leave the buffer empty; the generic text for the code then stands in.
    std::string text = error[0] ? error : curl_easy_strerror(code);
    return std::unexpected("request to " + address + " failed: " + text);
  }
  HttpResult result;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(sink.body);
  return result;
}

}  // namespace quorvex::shell
