// Client of an OpenAI-compatible chat completions service: one JSON question, one JSON answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/analysis/analyzer.hpp"

namespace quorvex::cloud::analysis::detail {

struct ServiceAnswer {
  Json content;             // the JSON object the model answered
  std::int64_t tokens = 0;  // usage.total_tokens, 0 when not reported
};

class Service {
 public:
  explicit Service(const Settings& settings);

  // POST {base_url}/chat/completions with a system and a user message (the user message is
  // `question` as JSON text, plus the image when given) asking for a JSON object. Fails with
  // a reason (never the key) on a connection error, the timeout, a status other than 200, a
  // reply that is not the chat completions form, or content that holds no JSON object.
  std::expected<ServiceAnswer, std::string> ask(std::string_view system, const Json& question,
                                                std::optional<std::string_view> image_data_url, int max_tokens) const;

 private:
  std::string m_url;
  std::string m_key;
  std::string m_model;
  long m_timeout_ms;
};

// The JSON object inside a model's message text: the whole text, or a fenced block, or the
// span from the first '{' to the last '}'.
std::optional<Json> json_in_text(std::string_view text);

}  // namespace quorvex::cloud::analysis::detail
