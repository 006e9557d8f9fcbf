// Decoding of a command's arguments from the page's JSON object, with the reason texts the
// pages see when an argument is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.hpp"
#include "common/types.hpp"

namespace quorvex::dispatch {

class Window;
struct Context;

// Names and paths that end up in file names or the file system: a NUL would cut them short
// there, so a text holding one is refused with an "invalid value" reason.
bool is_name_or_path_key(std::string_view key);
std::expected<void, std::string> check_name_or_path(const std::string& text);

// A failed argument: the whole reply text ("invalid args `K` for command `C`: reason").
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON reader's reasons.
std::string describe_value(const json& value);
std::string invalid_type(const json& value, std::string_view expected);
std::string invalid_value(const json& value, std::string_view expected);

// Conversions of one JSON value to an argument type; the error is the reader's reason.
template <class T>
struct Decode;

template <>
struct Decode<std::int64_t> {
  static std::expected<std::int64_t, std::string> from(const json& v);
};
template <>
struct Decode<std::int32_t> {
  static std::expected<std::int32_t, std::string> from(const json& v);
};
template <>
struct Decode<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> from(const json& v);
};
template <>
struct Decode<double> {
  static std::expected<double, std::string> from(const json& v);
};
template <>
struct Decode<bool> {
  static std::expected<bool, std::string> from(const json& v);
};
template <>
struct Decode<std::string> {
  static std::expected<std::string, std::string> from(const json& v);
};
template <>
struct Decode<ParameterSet> {
  static std::expected<ParameterSet, std::string> from(const json& v);
};
template <>
struct Decode<ParamRanges> {
  static std::expected<ParamRanges, std::string> from(const json& v);
};

// The arguments of one request. Keys are looked up exactly; a non-object value has no keys.
class Args {
 public:
  Args(std::string_view command, const json& value, Window* window, Context& context)
      : m_command(command), m_value(value), m_window(window), m_context(context) {}

  template <class T>
  T required(std::string_view key) const {
    T value = required_with(key, &Decode<T>::from);
    if constexpr (std::is_same_v<T, std::string>) check_text(key, value);
    return value;
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    std::optional<T> value = optional_with(key, &Decode<T>::from);
    if constexpr (std::is_same_v<T, std::string>) {
      if (value) check_text(key, *value);
    }
    return value;
  }

  // Same rules with a decoder of the command's own (records such as a backtest config).
  template <class F>
  auto required_with(std::string_view key, F&& decode) const {
    const json* v = find(key);
    if (!v) fail(key, missing_key(key));
    auto r = decode(*v);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

  template <class F>
  auto optional_with(std::string_view key, F&& decode) const
      -> std::optional<typename decltype(decode(std::declval<const json&>()))::value_type> {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = decode(*v);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

  std::string_view command() const { return m_command; }
  Window* window() const { return m_window; }
  Context& context() const { return m_context; }

 private:
  const json* find(std::string_view key) const;
  void check_text(std::string_view key, const std::string& text) const;
  std::string missing_key(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

  std::string_view m_command;
  const json& m_value;
  Window* m_window;
  Context& m_context;
};

}  // namespace quorvex::dispatch
