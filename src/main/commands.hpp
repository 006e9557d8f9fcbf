// Registration of the command bodies with the dispatcher, one function per subsystem.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "main/dispatch/dispatcher.hpp"

namespace quorvex {

namespace detail {

// A body result as the answer: the value through `to`, or the error text unchanged.
template <class T, class F>
dispatch::Answer answer(const std::expected<T, std::string>& result, F&& to) {
  if (!result) return std::unexpected(result.error());
  return to(*result);
}

// As above, with the error text after "`prefix`: ".
template <class T, class F>
dispatch::Answer answer(const std::expected<T, std::string>& result, std::string_view prefix, F&& to) {
  if (!result) return std::unexpected(std::string(prefix) + ": " + result.error());
  return to(*result);
}

// A result without a value as null, or the error text after "`prefix`: ".
inline dispatch::Answer answer_null(const std::expected<void, std::string>& result, std::string_view prefix) {
  if (!result) return std::unexpected(std::string(prefix) + ": " + result.error());
  return json(nullptr);
}

// The value's own JSON form, for `to` above.
inline constexpr auto plain_json = [](const auto& value) { return json(value); };

}  // namespace detail

void register_store_commands(dispatch::Dispatcher& dispatcher);
void register_driver_commands(dispatch::Dispatcher& dispatcher);
void register_engine_commands(dispatch::Dispatcher& dispatcher);

// Every command that needs no window: the store, the terminal driver and the engine.
inline void register_core_commands(dispatch::Dispatcher& dispatcher) {
  register_store_commands(dispatcher);
  register_driver_commands(dispatcher);
  register_engine_commands(dispatcher);
}

}  // namespace quorvex
