// Chat completions over libcurl, bounded in time and in reply size.
#include "cloud/analysis/service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "cloud/analysis/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Sends one question to a chat completions service and brings back the JSON object found in the
// model's answer. The constructor fixes the address, key, model and timeout; ask() then builds the
// request, runs the transfer with on_data() filling a Sink, unpacks the reply and hands the
// message text to json_in_text(). Each call has its own curl handle and buffer, so calls share
// only the fixed members. Transport, status and format failures come back as a text in the
// unexpected value.
constexpr std::size_t max_reply_bytes = 4u << 20;

// The overflow flag lets ask() tell a reply that was cut off for its size from other transfer
// errors.
struct Sink {
  std::string data;
  bool overflow = false;
};

// Checks the size before appending, so data never holds more than 4194304 bytes. Libcurl treats a
// return value other than the chunk size as a write error and ends the transfer.
std::size_t on_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->data.size() + n > max_reply_bytes) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

// Runs the process-wide libcurl setup once, however many Service objects are built. Threads that
// arrive during the first run wait for it to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Tries the strictest reading first and loosens it step by step. Arrays, plain values and broken
// JSON count as failures, without exceptions. For the text Result: {"a":1} done, the whole text
// fails, there is no fence, and the span between the braces succeeds.
std::optional<Json> json_in_text(std::string_view text) {
  auto parse = [](std::string_view t) -> std::optional<Json> {
    Json j = Json::parse(t, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  };
  if (auto j = parse(text)) return j;
  if (auto fence = text.find("```"); fence != std::string_view::npos) {
    // Starting after the line break skips a language tag behind the opening fence. A block that
    // does not parse falls through to the brace search.
    auto start = text.find('\n', fence);
    auto end = start == std::string_view::npos ? start : text.find("```", start);
    if (end != std::string_view::npos) {
      if (auto j = parse(text.substr(start + 1, end - start - 1))) return j;
    }
  }
  auto first = text.find('{');
  auto last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    return parse(text.substr(first, last - first + 1));
  }
  return std::nullopt;
}

Service::Service(const Settings& settings)
    : m_url(settings.base_url),
      m_key(settings.api_key),
      m_model(settings.model),
      m_timeout_ms(static_cast<long>(std::chrono::milliseconds(settings.timeout).count())) {
  while (!m_url.empty() && m_url.back() == '/') m_url.pop_back();
  m_url += "/chat/completions";
  global_init();
}

std::expected<ServiceAnswer, std::string> Service::ask(std::string_view system, const Json& question,
                                                       std::optional<std::string_view> image_data_url,
                                                       int max_tokens) const {
  Json user_content;
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  std::string question_text = question.dump(-1, ' ', false, Json::error_handler_t::replace);
  // With an image the content must be an array of parts; without one a plain string is enough.
  if (image_data_url) {
    user_content = Json::array();
    user_content.push_back({{"type", "text"}, {"text", question_text}});
    user_content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::string(*image_data_url)}}}});
  } else {
    user_content = question_text;
  }
  Json request = Json::object();
  request["model"] = m_model;
  request["messages"] = Json::array(
      {Json{{"role", "system"}, {"content", std::string(system)}}, Json{{"role", "user"}, {"content", user_content}}});
  request["temperature"] = 0.2;
  request["max_tokens"] = max_tokens;
  request["response_format"] = {{"type", "json_object"}};
  std::string body = request.dump(-1, ' ', false, Json::error_handler_t::replace);

  // The smart pointer frees the handle on every early return below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot start an HTTP request");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string authorization = "Authorization: Bearer " + m_key;
  if (!m_key.empty()) headers = curl_slist_append(headers, authorization.c_str());
  // Libcurl does not copy the header list, so this owner has to live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  Sink sink;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its status then fails the check for 200 below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m_timeout_ms);
  // Connecting may take at most 5 seconds of the total time: a limit of 60000 ms gives 5000 here,
  // and 3000 stays 3000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(m_timeout_ms, 5000L));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer is
  // over.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  // Tested before rc, which would report only a general write error for a reply that is too large.
  if (sink.overflow) return std::unexpected("the reply is larger than " + std::to_string(max_reply_bytes) + " bytes");
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected("the service answered HTTP " + std::to_string(status));

  Json reply = Json::parse(sink.data, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::unexpected("the reply is not JSON");
  const Json* content = nullptr;
  // Each level is checked before it is entered, because reading a missing key of a const object is
  // undefined.
  if (auto choices = reply.find("choices"); choices != reply.end() && choices->is_array() && !choices->empty()) {
    const Json& first = (*choices)[0];
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
      auto c = first["message"].find("content");
      if (c != first["message"].end()) content = &*c;
    }
  }
  if (!content) return std::unexpected("the reply has no choices[0].message.content");
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {  // content parts
    // Text parts are joined without a separator, and other parts are skipped. Content of another
    // type leaves text empty, which fails below for lack of a JSON object.
    for (const auto& part : *content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        text += part["text"].get<std::string>();
    }
  }
  auto answer = json_in_text(text);
  if (!answer) return std::unexpected("the model's answer holds no JSON object");
  ServiceAnswer out{std::move(*answer), 0};
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
    auto total = usage->find("total_tokens");
    if (total != usage->end() && total->is_number_integer() && total->get<std::int64_t>() >= 0) {
      out.tokens = total->get<std::int64_t>();
    } else {
      // Without a usable total, the two partial counts are added: 120 and 30 give 150. A count
      // that is missing, negative or not an integer adds nothing.
      for (const char* k : {"prompt_tokens", "completion_tokens"}) {
        auto v = usage->find(k);
        if (v != usage->end() && v->is_number_integer() && v->get<std::int64_t>() >= 0)
          out.tokens += v->get<std::int64_t>();
      }
    }
  }
  return out;
}

}  // namespace quorvex::cloud::analysis::detail
