/*
 * Filters log records by target and level and writes the accepted ones as timestamped lines to
 * stderr or an installed writer. configure turns a filter text into a Config and swaps it in
 * whole, while enabled and write read it under a shared lock. write applies only the message
 * pattern, so callers must ask enabled first for levels to count. Until a configuration is set,
 * errors of every target pass, without colour.
 */
#include "common/log.hpp"

#include <fmt/chrono.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <vector>

namespace quorvex::log {
namespace {

// Admits records of the target up to and including `level` in verbosity.
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Config {
  std::vector<Directive> directives{{"", Level::error}};
  std::optional<std::regex> pattern;
  bool colour = false;
};

std::shared_mutex g_config_mutex;
Config g_config;
// Guards g_writer and also keeps lines from different threads from mixing.
std::mutex g_write_mutex;
std::function<void(std::string_view)> g_writer;
std::once_flag g_env_once;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// Colons are allowed because targets are module paths such as net::http.
bool is_target_name(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// The most specific directive whose target is a module-path prefix of the record's target.
Level level_for(const Config& config, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : config.directives) {
    // The "::" test keeps matches on whole path parts: `net` covers `net` and `net::http` but not
    // `network`.
    bool matches =
        d.target.empty() || (target.starts_with(d.target) &&
                             (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
    // With >=, the later of two directives for the same target wins.
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // With no match the target is silent, so a filter of just `net=info` turns off everything
  // outside `net`.
  return best ? best->level : Level::off;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[36m";
    case Level::off:
      break;
  }
  return "";
}

}  // namespace

// Takes comma-separated directives, then optionally a slash and a regex for messages:
// `info,net=debug/timeout` admits info everywhere and debug in `net`, but only messages containing
// "timeout". Bad parts are reported on stderr and skipped.
void configure(std::string_view filter, Style style) {
  Config config;
  config.directives.clear();
  std::string_view spec = filter;
  // Only the first slash splits; later ones belong to the regex.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    std::string pattern(spec.substr(slash + 1));
    spec = spec.substr(0, slash);
    try {
      config.pattern.emplace(pattern);
    } catch (const std::regex_error& e) {
      std::fprintf(stderr, "warning: invalid regex filter - %s\n", e.what());
    }
  }
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    std::string part = trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Going one past the end stops the loop after the last part.
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      // Levels are tried first, so a bare `debug` is a level for every target and not a target
      // name.
      if (auto level = parse_level(part)) {
        config.directives.push_back({"", *level});
      } else if (is_target_name(part)) {
        config.directives.push_back({part, Level::trace});  // a bare target admits everything
      } else {
        std::fprintf(stderr, "warning: invalid logging spec '%s', ignoring it\n", part.c_str());
      }
      continue;
    }
    std::string name = trim(std::string_view(part).substr(0, eq));
    std::string value = trim(std::string_view(part).substr(eq + 1));
    auto level = parse_level(value);
    if (!is_target_name(name) || !level) {
      std::fprintf(stderr, "warning: invalid logging spec '%s', ignoring it\n", part.c_str());
      continue;
    }
    config.directives.push_back({name, *level});
  }
  if (config.directives.empty()) config.directives.push_back({"", Level::error});
  switch (style) {
    case Style::always:
      config.colour = true;
      break;
    case Style::never:
      config.colour = false;
      break;
    case Style::automatic:
      config.colour = ::isatty(STDERR_FILENO) != 0;
      break;
  }
  // The new configuration is built without the lock, which is held only for the move, so no reader
  // sees it half done.
  std::unique_lock lock(g_config_mutex);
  g_config = std::move(config);
}

// Reads the environment once per process; later calls change nothing.
void init_from_env() {
  std::call_once(g_env_once, [] {
    const char* filter = std::getenv("QUORVEX_LOG");
    const char* style_text = std::getenv("QUORVEX_LOG_STYLE");
    Style style = Style::automatic;
    if (style_text) {
      std::string_view s = style_text;
      if (s == "always")
        style = Style::always;
      else if (s == "never")
        style = Style::never;
      else if (s != "auto")
        std::fprintf(stderr, "warning: invalid log style '%s', using auto\n", style_text);
    }
    configure(filter ? filter : "error", style);
  });
}

// The comparison relies on Level rising in verbosity from error to trace: a warn record passes an
// info directive, a debug record does not.
bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  std::shared_lock lock(g_config_mutex);
  return static_cast<int>(level) <= static_cast<int>(level_for(g_config, target));
}

void write(Level level, std::string_view target, std::string_view message) {
  bool colour;
  {
    std::shared_lock lock(g_config_mutex);
    if (g_config.pattern && !std::regex_search(message.begin(), message.end(), *g_config.pattern)) return;
    // Copied so that the lock is released before formatting and output.
    colour = g_config.colour;
  }
  // Cut to whole seconds so that %S prints no fraction; system time is UTC, as the Z in the line
  // says.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m[\x1b[0m{:%Y-%m-%dT%H:%M:%SZ} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m {}\n", now,
                       level_colour(level), level_name(level), target, message);
  } else {
    line = fmt::format("[{:%Y-%m-%dT%H:%M:%SZ} {:<5} {}] {}\n", now, level_name(level), target, message);
  }
  std::lock_guard lock(g_write_mutex);
  // The writer gets the line with its newline and any colour codes. It runs with the mutex held,
  // so it must not log or replace itself.
  if (g_writer) {
    g_writer(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// Waits for a line in progress, so the old writer is not called after this returns. An empty
// function sends output back to stderr.
void set_line_writer(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(g_write_mutex);
  g_writer = std::move(writer);
}

}  // namespace quorvex::log
