// Tasks and their backtest results: per-user records, server-set updated_at, notifications
// on every state change.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cloud/api/records.hpp"
#include "cloud/api/services.hpp"
#include "cloud/api/usage.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;

namespace {
const std::set<std::string> task_statuses{"pending", "running", "paused", "completed", "failed", "cancelled"};

// Parameter values as text: the program hands them to the tester as text.
json string_values(const json& object, const char* name) {
  if (!object.is_object()) throw ApiError{400, std::string(name) + " must be an object"};
  json out = json::object();
  for (auto& [k, v] : object.items()) {
    if (v.is_string())
      out[k] = v;
    else if (v.is_boolean())
      out[k] = v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned())
      out[k] = std::to_string(v.get<std::uint64_t>());
    else if (v.is_number_integer())
      out[k] = std::to_string(v.get<std::int64_t>());
    else if (v.is_number() && std::fabs(v.get<double>()) >= 0x1p63)
      // Beyond 64-bit integers the JSON reader keeps only a double: the digits would change.
      throw ApiError{400, std::string(name) + "." + k + " is too large a number; send it as a string"};
    else if (v.is_number())
      out[k] = dump_json(v);
    else if (v.is_null())
      out[k] = "";
    else
      throw ApiError{400, std::string(name) + "." + k + " must be a value, not a list or object"};
  }
  return out;
}
}  // namespace

json nullable_text(const db::Value& v) { return v.is_null() ? json(nullptr) : json(v.as_text()); }
json nullable_real(const db::Value& v) { return v.is_null() ? json(nullptr) : json_float(v.as_real()); }
json nullable_int(const db::Value& v) { return v.is_null() ? json(nullptr) : json(v.as_int()); }

// Converts one field of a request to its column value, or throws a 400 naming it.
db::Value column_value(const Field& f, const json& v) {
  const std::string name = f.name;
  auto bad = [&](const char* what) { return ApiError{400, name + " must be " + what}; };
  switch (f.kind) {
    case Kind::text:
      if (!v.is_string()) throw bad("a string");
      if (v.get<std::string>().size() > 10000) throw bad("at most 10000 characters");
      return v.get<std::string>();
    case Kind::opt_text:
      if (v.is_null()) return nullptr;
      if (!v.is_string()) throw bad("a string or null");
      if (v.get<std::string>().size() > 100000) throw bad("at most 100000 characters");
      return v.get<std::string>();
    case Kind::number:
      if (v.is_null()) return nullptr;
      if (!v.is_number() || !std::isfinite(v.get<double>())) throw bad("a number or null");
      return v.get<double>();
    case Kind::count:
    case Kind::percent: {
      // The columns are 32-bit integers.
      if (!v.is_number()) throw bad("a number");
      double d = v.get<double>();
      const double top = f.kind == Kind::percent ? 100.0 : 2147483647.0;
      if (!std::isfinite(d) || d < 0 || d > top)
        throw bad(f.kind == Kind::percent ? "a number from 0 to 100" : "a number from 0 to 2147483647");
      return static_cast<std::int64_t>(std::llround(d));
    }
    case Kind::object:
      // Null reads as "none": an empty object, or no schedule.
      if (v.is_null()) return name == "schedule" ? db::Value(nullptr) : db::Value("{}");
      if (!v.is_object()) throw bad("an object");
      return stored_json(v, name);
    case Kind::flag:
      if (v.is_null()) return nullptr;
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
        return v.get<std::int64_t>() == 1;
      throw bad("true, false or null");
    case Kind::status:
      if (!v.is_string() || !task_statuses.contains(v.get<std::string>()))
        throw bad("one of pending, running, paused, completed, failed, cancelled");
      return v.get<std::string>();
    case Kind::string_map:
      if (v.is_null()) return nullptr;
      return stored_json(string_values(v, f.name), name);
  }
  return nullptr;
}

namespace {

constexpr const char* task_columns =
    "id, name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, initial_deposit, parameters, "
    "param_ranges, optimization_algorithm, optimization_config, schedule, ai_enhanced, llm_provider, status, progress, "
    "current_iteration, total_iterations, best_profit, best_parameters, error_message, created_at, updated_at";

json task_json(const db::Result& r, std::size_t i) {
  auto ai = r.at(i, "ai_enhanced");
  return json{{"id", r.at(i, "id").as_int()},
              {"name", r.at(i, "name").as_text()},
              {"description", nullable_text(r.at(i, "description"))},
              {"ea_name", r.at(i, "ea_name").as_text()},
              {"ea_file", nullable_text(r.at(i, "ea_file"))},
              {"symbol", r.at(i, "symbol").as_text()},
              {"timeframe", r.at(i, "timeframe").as_text()},
              {"date_from", nullable_text(r.at(i, "date_from"))},
              {"date_to", nullable_text(r.at(i, "date_to"))},
              {"initial_deposit", nullable_real(r.at(i, "initial_deposit"))},
              {"parameters", json_text(r.at(i, "parameters"), json::object())},
              {"param_ranges", json_text(r.at(i, "param_ranges"), json::object())},
              {"optimization_algorithm", nullable_text(r.at(i, "optimization_algorithm"))},
              {"optimization_config", json_text(r.at(i, "optimization_config"), json::object())},
              {"schedule", json_text(r.at(i, "schedule"), nullptr)},
              {"ai_enhanced", ai.is_null() ? json(nullptr) : json(ai.as_int() != 0)},
              {"llm_provider", nullable_text(r.at(i, "llm_provider"))},
              {"status", r.at(i, "status").as_text()},
              {"progress", r.at(i, "progress").as_int()},
              {"current_iteration", r.at(i, "current_iteration").as_int()},
              {"total_iterations", r.at(i, "total_iterations").as_int()},
              {"best_profit", nullable_real(r.at(i, "best_profit"))},
              {"best_parameters", json_text(r.at(i, "best_parameters"), nullptr)},
              {"error_message", nullable_text(r.at(i, "error_message"))},
              {"created_at", iso_time(r.at(i, "created_at").as_int())},
              {"updated_at", iso_time(r.at(i, "updated_at").as_int())}};
}

// The list's replies are written as text straight from the rows: for a page of tasks that is
// most of the request's work, and a tree of every task first costs it twice over. The text is
// the same that dump_json(task_json(...)) gives.

// Whether dump_json(json::parse(text)) is `text` itself, as far as a quick scan can tell:
// compact JSON whose strings are printable ASCII without escapes, whose numbers are integers of
// at most 15 digits, and whose objects name no key twice. The server stores JSON in that form,
// so this is the common case; anything else goes through the parser.
class CompactScan {
 public:
  explicit CompactScan(std::string_view text) : m_s(text) {}
  bool ok() { return value(0) && m_i == m_s.size(); }

 private:
  bool value(int depth) {
    if (m_i >= m_s.size() || depth > 32) return false;
    switch (m_s[m_i]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string().has_value();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool object(int depth) {
    std::vector<std::string_view> keys;
    ++m_i;
    if (next_is('}')) return true;
    do {
      auto key = string();
      if (!key || keys.size() >= 64 || std::find(keys.begin(), keys.end(), *key) != keys.end()) return false;
      keys.push_back(*key);
      if (!next_is(':') || !value(depth + 1)) return false;
    } while (next_is(','));
    return next_is('}');
  }
  bool array(int depth) {
    ++m_i;
    if (next_is(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (next_is(','));
    return next_is(']');
  }
  std::optional<std::string_view> string() {
    if (!next_is('"')) return std::nullopt;
    std::size_t start = m_i;
    while (m_i < m_s.size() && m_s[m_i] != '"') {
      auto c = static_cast<unsigned char>(m_s[m_i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++m_i;
    }
    if (m_i >= m_s.size()) return std::nullopt;
    return m_s.substr(start, m_i++ - start);
  }
  bool number() {
    std::size_t start = m_i;
    if (m_i < m_s.size() && m_s[m_i] == '-') ++m_i;
    std::size_t digits = m_i;
    while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
    std::size_t n = m_i - digits;
    // "0" alone, never "-0" or a leading zero; no fraction or exponent.
    if (n == 0 || n > 15 || (m_s[digits] == '0' && (n > 1 || digits > start))) return false;
    return m_i >= m_s.size() || (m_s[m_i] != '.' && m_s[m_i] != 'e' && m_s[m_i] != 'E');
  }
  bool word(std::string_view w) {
    if (m_s.substr(m_i, w.size()) != w) return false;
    m_i += w.size();
    return true;
  }
  bool next_is(char c) {
    if (m_i >= m_s.size() || m_s[m_i] != c) return false;
    ++m_i;
    return true;
  }

  std::string_view m_s;
  std::size_t m_i = 0;
};

enum class Out { integer, text, opt_text, opt_real, json_object, json_null, flag, time };

struct TaskField {
  const char* name;
  Out kind;
};

// The fields of task_json, in its order.
constexpr TaskField task_reply_fields[] = {
    {"id", Out::integer},
    {"name", Out::text},
    {"description", Out::opt_text},
    {"ea_name", Out::text},
    {"ea_file", Out::opt_text},
    {"symbol", Out::text},
    {"timeframe", Out::text},
    {"date_from", Out::opt_text},
    {"date_to", Out::opt_text},
    {"initial_deposit", Out::opt_real},
    {"parameters", Out::json_object},
    {"param_ranges", Out::json_object},
    {"optimization_algorithm", Out::opt_text},
    {"optimization_config", Out::json_object},
    {"schedule", Out::json_null},
    {"ai_enhanced", Out::flag},
    {"llm_provider", Out::opt_text},
    {"status", Out::text},
    {"progress", Out::integer},
    {"current_iteration", Out::integer},
    {"total_iterations", Out::integer},
    {"best_profit", Out::opt_real},
    {"best_parameters", Out::json_null},
    {"error_message", Out::opt_text},
    {"created_at", Out::time},
    {"updated_at", Out::time},
};
constexpr std::size_t task_reply_count = std::size(task_reply_fields);

// Column positions of the reply's fields in a result, looked up once for all its rows.
std::array<int, task_reply_count> task_reply_columns(const db::Result& r) {
  std::array<int, task_reply_count> at{};
  for (std::size_t f = 0; f < task_reply_count; ++f) at[f] = r.column(task_reply_fields[f].name);
  return at;
}

void append_stored_json(std::string& out, const db::Value& v, const char* fallback) {
  if (v.is_null()) {
    out += fallback;
    return;
  }
  auto text = v.as_text();
  if (CompactScan(text).ok()) {
    out += text;
    return;
  }
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded())
    out += fallback;
  else
    append_json(out, j);
}

void append_task(std::string& out, const db::Result& r, std::size_t i, const std::array<int, task_reply_count>& at) {
  static const db::Value null_value;
  out += '{';
  for (std::size_t f = 0; f < task_reply_count; ++f) {
    const auto& field = task_reply_fields[f];
    const auto& v = at[f] < 0 ? null_value : r.rows[i][static_cast<std::size_t>(at[f])];
    if (f) out += ',';
    out += '"';
    out += field.name;
    out += "\":";
    bool null_out =
        v.is_null() && (field.kind == Out::opt_text || field.kind == Out::opt_real || field.kind == Out::flag);
    if (null_out) {
      out += "null";
      continue;
    }
    switch (field.kind) {
      case Out::integer: {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out.append(buf, ec == std::errc() ? end : buf);
        break;
      }
      case Out::text:
      case Out::opt_text:
        write_json_string(out, v.as_text());
        break;
      case Out::opt_real:
        write_json_float(out, v.as_real());
        break;
      case Out::json_object:
        append_stored_json(out, v, "{}");
        break;
      case Out::json_null:
        append_stored_json(out, v, "null");
        break;
      case Out::flag:
        out += v.as_int() != 0 ? "true" : "false";
        break;
      case Out::time:
        write_json_string(out, iso_time(v.as_int()));
        break;
    }
  }
  out += '}';
}

const Field task_fields[] = {
    {"name", Kind::text, true},
    {"description", Kind::opt_text, true},
    {"ea_name", Kind::text, false},
    {"ea_file", Kind::opt_text, false},
    {"symbol", Kind::text, false},
    {"timeframe", Kind::text, false},
    {"date_from", Kind::opt_text, false},
    {"date_to", Kind::opt_text, false},
    {"initial_deposit", Kind::number, false},
    {"parameters", Kind::object, false},
    {"param_ranges", Kind::object, true},
    {"optimization_algorithm", Kind::opt_text, false},
    {"optimization_config", Kind::object, true},
    {"schedule", Kind::object, false},
    {"ai_enhanced", Kind::flag, false},
    {"llm_provider", Kind::opt_text, false},
    {"status", Kind::status, true},
    {"progress", Kind::percent, true},
    {"current_iteration", Kind::count, true},
    {"total_iterations", Kind::count, true},
    {"best_profit", Kind::number, true},
    {"best_parameters", Kind::string_map, true},
    {"error_message", Kind::opt_text, true},
};

bool final_status(const std::string& s) { return s == "completed" || s == "failed" || s == "cancelled"; }

// The moves a PATCH may make: a stopped task only goes back to pending (retry), so a late
// progress report cannot undo a stop, and only an ended task becomes pending again. A completed
// or failed task may take any other state: the synchronisation uploads a program's own later
// runs and results of it.
bool patch_may_move(const std::string& from, const std::string& to) {
  if (from == to) return true;
  if (from == "cancelled") return to == "pending";
  if (to == "pending") return final_status(from);
  return true;
}

json load_task(Services& s, std::int64_t user_id, std::int64_t id) {
  auto r = s.query(std::string("SELECT ") + task_columns + " FROM tasks WHERE id = ? AND user_id = ?", {id, user_id});
  if (r.empty()) throw ApiError{404, "task not found"};
  return task_json(r, 0);
}

// Newest first, one page at a time.
// A page stops before it passes this many bytes (one task always goes): a client that asks for
// the largest page of large tasks and never reads it would hold the whole page. Such a page has
// fewer tasks in `data` than `limit` while `total` counts more; the client goes on from
// `offset` plus the tasks it got.
constexpr std::size_t task_page_bytes = 4u << 20;

http::Response list_tasks(Services& s, Context& ctx) {
  auto page = page_of(ctx, 50, 100);
  auto total = s.query("SELECT COUNT(*) FROM tasks WHERE user_id = ?", {ctx.user_id}).first_int().value_or(0);
  // The reply is written straight from the rows; they are read a few at a time (each later
  // read after the last id seen), so a page of large tasks is never held twice.
  constexpr std::int64_t chunk = 8;
  http::Response reply;
  reply.body = R"({"code":200,"message":"ok","detail":null,"data":[)";
  std::int64_t taken = 0;
  std::optional<std::int64_t> last_id;
  std::string item;
  bool full = false;
  while (!full && taken < page.limit) {
    auto n = std::min(chunk, page.limit - taken);
    const std::string select = std::string("SELECT ") + task_columns + " FROM tasks WHERE user_id = ?";
    auto r = last_id ? s.query(select + " AND id < ? ORDER BY id DESC LIMIT ?", {ctx.user_id, *last_id, n})
                     : s.query(select + " ORDER BY id DESC LIMIT ? OFFSET ?", {ctx.user_id, n, page.offset});
    auto at = task_reply_columns(r);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      item.clear();
      append_task(item, r, i, at);
      if (taken > 0 && reply.body.size() + item.size() + 1 > task_page_bytes) {
        full = true;
        break;
      }
      if (taken) reply.body += ',';
      reply.body += item;
      ++taken;
      last_id = r.at(i, "id").as_int();
    }
    if (static_cast<std::int64_t>(r.rows.size()) < n) break;
  }
  reply.body += R"(],"total":)" + std::to_string(total) + R"(,"limit":)" + std::to_string(page.limit) +
                R"(,"offset":)" + std::to_string(page.offset) + "}";
  return reply;
}

http::Response create_task(Services& s, Context& ctx) {
  auto body = ctx.body();
  std::vector<std::string> cols;
  std::vector<db::Value> values;
  for (const auto& f : task_fields) {
    auto it = body.find(f.name);
    std::string n = f.name;
    if (it == body.end() || (it->is_null() && f.kind == Kind::text)) {
      if (n == "name" || n == "ea_name") throw ApiError{400, n + " is required"};
      continue;
    }
    if (f.kind == Kind::text && it->is_string() && it->get_ref<const std::string&>().empty() &&
        (n == "name" || n == "ea_name"))
      throw ApiError{400, n + " must not be empty"};
    cols.push_back(n);
    values.push_back(column_value(f, *it));
  }
  auto add_default = [&](const std::string& col, db::Value v) {
    for (auto& c : cols)
      if (c == col) return;
    cols.push_back(col);
    values.push_back(std::move(v));
  };
  add_default("symbol", "EURUSD");
  add_default("timeframe", "H1");
  add_default("parameters", "{}");
  add_default("param_ranges", "{}");
  add_default("optimization_config", "{}");
  add_default("status", "pending");
  auto now = s.now();
  cols.push_back("user_id");
  values.push_back(ctx.user_id);
  cols.push_back("created_at");
  values.push_back(now);
  cols.push_back("updated_at");
  values.push_back(now);
  std::string sql = "INSERT INTO tasks (", marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    sql += (i ? ", " : "") + cols[i];
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ") RETURNING id";
  Transaction unit(s);  // the task and its charge to the account, or neither
  auto id = *s.query(sql, values).first_int();
  charge_record(s, ctx.user_id, "tasks", id, 1);
  auto task = load_task(s, ctx.user_id, id);
  s.notify(ctx.user_id, "task_start", json{{"task_id", id}, {"name", task["name"]}, {"status", task["status"]}},
           "Task #" + std::to_string(id) + " created: " + task["name"].get<std::string>());
  unit.commit();
  return ok(std::move(task), "created");
}

http::Response get_task(Services& s, Context& ctx) {
  return ok(load_task(s, ctx.user_id, id_param(ctx.params[0], "task")));
}

// One transaction: the row is locked first (a no-op write), so `before` and `after` are the
// states this PATCH moved between. A field fixed at creation may be sent only unchanged.
http::Response update_task(Services& s, Context& ctx) {
  auto id = id_param(ctx.params[0], "task");
  auto body = ctx.body();
  Transaction unit(s);
  auto locked = s.query("UPDATE tasks SET updated_at = updated_at WHERE id = ? AND user_id = ? RETURNING stored_bytes",
                        {id, ctx.user_id});
  if (locked.empty()) throw ApiError{404, "task not found"};
  const auto old_bytes = locked.at(0, "stored_bytes").as_int();
  auto before = load_task(s, ctx.user_id, id);
  std::string sets;
  std::vector<db::Value> values;
  for (const auto& f : task_fields) {
    auto it = body.find(f.name);
    if (it == body.end()) continue;
    if (!f.patchable) {
      if (*it != before[f.name]) throw ApiError{400, std::string(f.name) + " cannot be changed once the task exists"};
      continue;
    }
    if (f.kind == Kind::text && it->is_string() && it->get_ref<const std::string&>().empty())
      throw ApiError{400, std::string(f.name) + " must not be empty"};
    if (f.kind == Kind::status) {
      auto from = before["status"].get<std::string>();
      auto to = std::get<std::string>(column_value(f, *it).raw());
      if (!patch_may_move(from, to)) throw ApiError{409, "a " + from + " task cannot become " + to};
    }
    sets += std::string(sets.empty() ? "" : ", ") + f.name + " = ?";
    values.push_back(column_value(f, *it));
  }
  if (sets.empty()) return ok(std::move(before));
  sets += ", updated_at = ?";
  values.push_back(s.now());
  values.push_back(id);
  values.push_back(ctx.user_id);
  s.query("UPDATE tasks SET " + sets + " WHERE id = ? AND user_id = ?", values);
  charge_record(s, ctx.user_id, "tasks", id, 0, old_bytes);
  auto after = load_task(s, ctx.user_id, id);

  const auto status = after["status"].get<std::string>();
  const std::string tag = "Task #" + std::to_string(id);
  // A final status is announced alone: a progress message would mark the task running again.
  if (after["progress"] != before["progress"] && !final_status(status))
    s.notify(ctx.user_id, "task_progress",
             json{{"task_id", id},
                  {"progress", after["progress"]},
                  {"current_iteration", after["current_iteration"]},
                  {"total_iterations", after["total_iterations"]}},
             tag + " progress: " + std::to_string(after["progress"].get<std::int64_t>()) + "%");
  if (status != before["status"].get<std::string>()) {
    if (status == "completed") {
      s.notify(
          ctx.user_id, "task_complete",
          json{{"task_id", id}, {"best_profit", after["best_profit"]}, {"best_parameters", after["best_parameters"]}},
          tag + " completed");
    } else if (status == "failed") {
      auto err = after["error_message"].is_string() ? after["error_message"].get<std::string>() : std::string("failed");
      s.notify(ctx.user_id, "task_failed", json{{"task_id", id}, {"error", err}}, tag + " failed: " + err);
    }
  }
  unit.commit();
  return ok(std::move(after), "updated");
}

http::Response delete_task(Services& s, Context& ctx) {
  auto id = id_param(ctx.params[0], "task");
  Transaction unit(s);
  // The row is locked first, so no result is added or changed between the count and the delete.
  auto locked = s.query("UPDATE tasks SET updated_at = updated_at WHERE id = ? AND user_id = ? RETURNING stored_bytes",
                        {id, ctx.user_id});
  if (locked.empty()) throw ApiError{404, "task not found"};
  auto results = charged(s, "backtest_results", "task_id = ? AND user_id = ?", {id, ctx.user_id});
  s.query("DELETE FROM tasks WHERE id = ? AND user_id = ?", {id, ctx.user_id});
  s.query("DELETE FROM backtest_results WHERE task_id = ? AND user_id = ?", {id, ctx.user_id});
  charge(s, ctx.user_id, -1 - results.records, -locked.at(0, "stored_bytes").as_int() - results.bytes);
  unit.commit();
  return ok(json{{"id", id}}, "deleted");
}

// One conditional update: of transitions sent at once, each applies to the state the one
// before it left, or answers 409.
http::Response set_task_status(Services& s, Context& ctx, const std::vector<std::string>& from, const std::string& to,
                               bool reset) {
  auto id = id_param(ctx.params[0], "task");
  std::string sql = reset ? "UPDATE tasks SET status = ?, progress = 0, current_iteration = 0, error_message = NULL, "
                            "updated_at = ? WHERE id = ? AND user_id = ? AND status IN ("
                          : "UPDATE tasks SET status = ?, updated_at = ? WHERE id = ? AND user_id = ? AND status IN (";
  std::vector<db::Value> values{to, s.now(), id, ctx.user_id};
  for (std::size_t i = 0; i < from.size(); ++i) {
    sql += i ? ", ?" : "?";
    values.push_back(from[i]);
  }
  // The reply is the row as this update left it, whatever comes after. A retry clears the
  // error text, which is charged to the account: recounted in the same transaction.
  Transaction unit(s);
  if (auto r = s.query(sql + ") RETURNING stored_bytes, " + task_columns, values); !r.empty()) {
    if (reset) charge_record(s, ctx.user_id, "tasks", id, 0, r.at(0, "stored_bytes").as_int());
    unit.commit();
    return ok(task_json(r, 0), "task " + to);
  }
  auto task = load_task(s, ctx.user_id, id);
  auto status = task["status"].get<std::string>();
  if (status == to) return ok(std::move(task));
  throw ApiError{409, "a " + status + " task cannot become " + to};
}

http::Response start_task(Services& s, Context& ctx) {
  return set_task_status(s, ctx, {"pending", "paused"}, "running", false);
}
http::Response stop_task(Services& s, Context& ctx) {
  return set_task_status(s, ctx, {"pending", "running", "paused"}, "cancelled", false);
}
http::Response retry_task(Services& s, Context& ctx) {
  return set_task_status(s, ctx, {"failed", "cancelled", "completed"}, "pending", true);
}

json task_again(Services& s, Context& ctx, const json& id) {
  if (!id.is_number_integer()) throw ApiError{404, "task not found"};
  return load_task(s, ctx.user_id, id.get<std::int64_t>());
}

}  // namespace

void add_task_routes(Router& r, Services& s) {
  const std::string v1 = "/api/v1";
  r.add("GET", v1 + "/tasks", route(s, list_tasks));
  r.add("POST", v1 + "/tasks", route(s, create_task, task_again));
  r.add("GET", v1 + "/tasks/{id}", route(s, get_task));
  r.add("PATCH", v1 + "/tasks/{id}", route(s, update_task));
  r.add("DELETE", v1 + "/tasks/{id}", route(s, delete_task));
  r.add("POST", v1 + "/tasks/{id}/start", route(s, start_task, task_again));
  r.add("POST", v1 + "/tasks/{id}/stop", route(s, stop_task, task_again));
  r.add("POST", v1 + "/tasks/{id}/retry", route(s, retry_task, task_again));
}

}  // namespace quorvex::cloud
