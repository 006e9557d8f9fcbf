// Reply values of the store's records: absent optionals and non-finite floats become null.
#pragma once

#include <cmath>
#include <optional>

#include "common/json.hpp"

namespace quorvex::db::local_db::detail {

inline json float_value(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

inline json float_value(const std::optional<double>& value) { return value ? float_value(*value) : json(nullptr); }

template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace quorvex::db::local_db::detail
