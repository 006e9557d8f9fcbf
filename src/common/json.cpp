#include "common/json.hpp"

#include <cmath>

#include "common/number_format.hpp"

namespace quorvex {
namespace {

void append(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        append(out, item);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? format_shortest_json(d) : "null";
      break;
    }
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_json(const json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace quorvex
