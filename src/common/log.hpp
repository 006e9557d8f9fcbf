// The program's one console logger: records go to standard error, filtered by log target and
// level as configured once from QUORVEX_LOG and QUORVEX_LOG_STYLE.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace target {
inline constexpr std::string_view app = "quorvex";
inline constexpr std::string_view store = "quorvex::db::local_db";
inline constexpr std::string_view mt5 = "quorvex::commands::mt5_cmd";
inline constexpr std::string_view cloud = "quorvex::cloud";
}  // namespace target

enum class Style { automatic, always, never };

// Reads QUORVEX_LOG and QUORVEX_LOG_STYLE; only the first call of the process has an effect.
void init_from_env();

// Replaces the configuration (tests, and init_from_env itself). A directive that cannot be
// read is reported on standard error and skipped.
void configure(std::string_view filter, Style style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Captures formatted lines instead of writing them to standard error; an empty function
// restores standard error.
void set_line_writer(std::function<void(std::string_view)> writer);

template <class... A>
void record(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  record(Level::error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  record(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  record(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  record(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  record(Level::trace, target, f, std::forward<A>(args)...);
}

}  // namespace quorvex::log
