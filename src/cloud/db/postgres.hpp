// PostgreSQL side of the cloud storage: the placeholder rewriting and the notification
// payload form, exposed for tests. Connections and the notifier are opened through
// connection.hpp (open_connection, open_notifier).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::cloud::db::detail {

// Rewrites `?` placeholders to $1, $2, ... in order, leaving question marks inside string
// literals ('...', E'...'), quoted identifiers ("..."), dollar-quoted bodies ($tag$...$tag$)
// and comments untouched. `count` receives the number of placeholders.
std::string rewrite_placeholders(std::string_view sql, std::size_t& count);

// The channel every server instance listens on.
inline constexpr const char* notify_channel = "quorvex_cloud";
// NOTIFY payloads must stay under 8000 bytes; longer texts go through a table.
inline constexpr std::size_t notify_inline_limit = 7800;

// Payload forms: "m <user> <text>" carries the text itself, "r <user> <row id>" names a row
// of the overflow table. parse_payload returns nullopt for anything else.
struct Payload {
  std::int64_t user_id = 0;
  bool stored = false;  // true: `text` is the id of an overflow row
  std::string text;
};
std::string inline_payload(std::int64_t user_id, std::string_view text);
std::string stored_payload(std::int64_t user_id, std::int64_t row_id);
std::optional<Payload> parse_payload(std::string_view payload);

}  // namespace quorvex::cloud::db::detail
