/*
 * Turns a JSON value into the driver's backtest record, matching fields by name in an object and
 * by position in an array. Both routes end in decode_field, whose index is a position in
 * field_names, so the name table, the switch and the array form must keep one order. The first
 * failure ends the decoding and its text becomes the error.
 */
#include "main/backtest_config_arg.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "main/dispatch/args.hpp"

namespace quorvex {

namespace {

using commands::mt5_cmd::driver::Mt5BacktestConfig;

using dispatch::Decode;

constexpr std::array<std::string_view, 13> field_names{
    "mt5_path",   "ea_name",       "symbol",         "timeframe", "date_from", "date_to", "initial_deposit",
    "parameters", "set_file_path", "backtest_model", "login",     "password",  "server"};

// Position of set_file_path. An object must contain fields 0 to 7, while 8 to 12 may be left out,
// so a new required field has to go before this point.
constexpr std::size_t first_optional = 8;

template <class T>
std::expected<void, std::string> take(const json& v, T& into) {
  auto r = Decode<T>::from(v);
  if (!r) return std::unexpected(r.error());
  into = std::move(*r);
  return {};
}

// Overload resolution prefers this version for optional fields. Here null clears the field,
// whereas the plain version hands null to the decoder like any other value.
template <class T>
std::expected<void, std::string> take(const json& v, std::optional<T>& into) {
  if (v.is_null()) {
    into.reset();
    return {};
  }
  auto r = Decode<T>::from(v);
  if (!r) return std::unexpected(r.error());
  into = std::move(*r);
  return {};
}

// Decodes field `index` of the record from `v`.
std::expected<void, std::string> decode_field(std::size_t index, const json& v, Mt5BacktestConfig& c) {
  switch (index) {
    case 0:
      return take(v, c.mt5_path);
    case 1:
      return take(v, c.ea_name);
    case 2:
      return take(v, c.symbol);
    case 3:
      return take(v, c.timeframe);
    case 4:
      return take(v, c.date_from);
    case 5:
      return take(v, c.date_to);
    case 6:
      return take(v, c.initial_deposit);
    case 7:
      return take(v, c.parameters);
    case 8:
      return take(v, c.set_file_path);
    case 9:
      return take(v, c.backtest_model);
    case 10:
      return take(v, c.login);
    case 11:
      return take(v, c.password);
    // Index 12; both callers keep the index below 13.
    default:
      return take(v, c.server);
  }
}

}  // namespace

std::expected<Mt5BacktestConfig, std::string> decode_backtest_config(const json& value) {
  Mt5BacktestConfig config;
  if (value.is_object()) {
    // Fields are read in the object's own order, so a wrong type is reported before any
    // missing field; missing fields are named in declared order afterwards.
    std::array<bool, 13> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < field_names.size(); ++i) {
        // A key that matches no name is passed over without an error.
        if (it.key() != field_names[i]) continue;
        if (auto r = decode_field(i, it.value(), config); !r) return std::unexpected(r.error());
        seen[i] = true;
      }
    }
    // An object with only symbol fails here with missing field `mt5_path`.
    for (std::size_t i = 0; i < first_optional; ++i)
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", field_names[i]));
    return config;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      // An array has no optional tail: unset fields must be given as null. Three good elements are
      // decoded first, then index 3 reports invalid length 3.
      if (i >= value.size())
        return std::unexpected(fmt::format("invalid length {}, expected struct Mt5BacktestConfig with 13 elements", i));
      if (auto r = decode_field(i, value[i], config); !r) return std::unexpected(r.error());
    }
    // Checked after decoding, so a wrong type among the first 13 is reported ahead of the excess.
    if (value.size() > field_names.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return config;
  }
  return std::unexpected(dispatch::invalid_type(value, "struct Mt5BacktestConfig"));
}

}  // namespace quorvex
