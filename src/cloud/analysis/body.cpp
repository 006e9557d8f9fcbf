// JSON texts of the analysis endpoints read with a bound on what is kept: the SAX parser
// builds the value and stops at the first value past the bound, so a body of millions of
// small values never becomes millions of nodes.
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/analysis/analyzer.hpp"

namespace quorvex::cloud::analysis {
namespace {

class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(const JsonLimits& limits) : m_limits(limits) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Level& level = m_levels.back();
    if (++level.members > m_limits.max_members) {
      return over(413, "an object in the JSON text has more than " + std::to_string(m_limits.max_members) + " members");
    }
    m_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!m_error) m_error = Error{400, "not valid JSON"};
    return false;
  }

  std::expected<Json, Error> result() && {
    if (m_error) return std::unexpected(*m_error);
    return std::move(m_root);
  }

 private:
  struct Level {
    Json* value;
    std::size_t members = 0;
    // Member places by name, so a long object is built in linear time (the ordered object
    // itself looks names up one by one) and a repeated name keeps its place, last value winning.
    std::unordered_map<std::string, std::size_t> places;
  };

  bool over(int status, std::string detail) {
    m_error = Error{status, std::move(detail)};
    return false;
  }

  // Places `v` in the open container (or as the root) and returns it.
  Json* place(Json&& v) {
    if (m_levels.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Level& level = m_levels.back();
    if (level.value->is_array()) {
      auto& array = level.value->get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& members =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(level.value->get_ref<Json::object_t&>());
    if (auto it = level.places.find(m_key); it != level.places.end()) {
      members[it->second].second = std::move(v);
      return &members[it->second].second;
    }
    level.places.emplace(m_key, members.size());
    members.emplace_back(std::move(m_key), std::move(v));
    return &members.back().second;
  }

  bool count() {
    if (++m_values > m_limits.max_values) {
      return over(413, "the JSON text has more than " + std::to_string(m_limits.max_values) + " values");
    }
    return true;
  }

  bool add(Json&& v) {
    if (!count()) return false;
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (!count()) return false;
    if (m_levels.size() >= m_limits.max_depth) return over(400, "the JSON text is nested too deeply");
    Json* at = place(std::move(container));
    m_levels.push_back(Level{at, 0, {}});
    return true;
  }

  bool close() {
    m_levels.pop_back();
    return true;
  }

  const JsonLimits& m_limits;
  Json m_root;
  std::vector<Level> m_levels;
  std::string m_key;
  std::size_t m_values = 0;
  std::optional<Error> m_error;
};

}  // namespace

Result<Json> parse_json_bounded(std::string_view text, const JsonLimits& limits) {
  BoundedBuilder builder(limits);
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return std::move(builder).result();
}

Result<Json> parse_body(std::string_view text, const JsonLimits& limits) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto body = parse_json_bounded(text, limits);
  if (!body) {
    // The texts of the general body reader where it has the same reason.
    Error e = body.error();
    if (e.detail == "not valid JSON")
      e.detail = "request body is not valid JSON";
    else if (e.detail == "the JSON text is nested too deeply")
      e.detail = "request body is nested too deeply";
    else
      e.detail = "request body: " + e.detail;
    return std::unexpected(std::move(e));
  }
  if (!body->is_object()) return std::unexpected(Error{400, "request body must be a JSON object"});
  return body;
}

}  // namespace quorvex::cloud::analysis
