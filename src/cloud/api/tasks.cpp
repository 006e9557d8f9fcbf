// Tasks and their backtest results: per-user records, server-set updated_at, notifications
// on every state change.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api/records.hpp"
#include "cloud/api/services.hpp"
#include "cloud/api/usage.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;
using http::ok_text;

namespace {

// A task's fields, in its replies' order: the SELECT list, the replies and what create and
// PATCH accept all come from here.
constexpr RecordField task_fields[] = {
    {"id", Out::integer},
    {"name", Out::text, Input::patch, Kind::text, true},
    {"description", Out::opt_text, Input::patch, Kind::opt_text},
    {"ea_name", Out::text, Input::create, Kind::text, true},
    {"ea_file", Out::opt_text, Input::create, Kind::opt_text},
    {"symbol", Out::text, Input::create, Kind::text, false, "EURUSD"},
    {"timeframe", Out::text, Input::create, Kind::text, false, "H1"},
    {"date_from", Out::opt_text, Input::create, Kind::opt_text},
    {"date_to", Out::opt_text, Input::create, Kind::opt_text},
    {"initial_deposit", Out::opt_real, Input::create, Kind::number},
    {"parameters", Out::json_object, Input::create, Kind::object, false, "{}"},
    {"param_ranges", Out::json_object, Input::patch, Kind::object, false, "{}"},
    {"optimization_algorithm", Out::opt_text, Input::create, Kind::opt_text},
    {"optimization_config", Out::json_object, Input::patch, Kind::object, false, "{}"},
    {"schedule", Out::json_null, Input::create, Kind::opt_object},
    {"ai_enhanced", Out::flag, Input::create, Kind::flag},
    {"llm_provider", Out::opt_text, Input::create, Kind::opt_text},
    {"status", Out::text, Input::patch, Kind::status, false, "pending"},
    {"progress", Out::integer, Input::patch, Kind::percent},
    {"current_iteration", Out::integer, Input::patch, Kind::count},
    {"total_iterations", Out::integer, Input::patch, Kind::count},
    {"best_profit", Out::opt_real, Input::patch, Kind::number},
    {"best_parameters", Out::json_null, Input::patch, Kind::string_map},
    {"error_message", Out::opt_text, Input::patch, Kind::opt_text},
    {"created_at", Out::time},
    {"updated_at", Out::time},
};

const std::string task_columns = column_list(task_fields);

// A task as its replies write it, and the same read back for the checks and notices.
struct TaskReply {
  std::string text;
  json value;
};

TaskReply task_reply(const db::Result& r, std::size_t i) {
  auto text = RecordWriter(task_fields, r).text(i);
  auto value = json::parse(text);
  return {std::move(text), std::move(value)};
}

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

TaskReply load_task(Services& s, std::int64_t user_id, std::int64_t id) {
  auto r = s.query("SELECT " + task_columns + " FROM tasks WHERE id = ? AND user_id = ?", {id, user_id});
  if (r.empty()) throw ApiError{404, "task not found"};
  return task_reply(r, 0);
}

// Newest first, one page at a time, bounded in bytes (PageWriter).
http::Response list_tasks(Services& s, Context& ctx) {
  auto page = page_of(ctx, 50, 100);
  auto total = s.query("SELECT COUNT(*) FROM tasks WHERE user_id = ?", {ctx.user_id}).first_int().value_or(0);
  // The reply is written straight from the rows; they are read a few at a time (each later
  // read after the last id seen), so a page of large tasks is never held twice.
  constexpr std::int64_t chunk = 8;
  PageWriter out(page);
  std::optional<std::int64_t> last_id;
  std::string item;
  while (out.open()) {
    auto n = std::min(chunk, page.limit - out.taken());
    const std::string select = "SELECT " + task_columns + " FROM tasks WHERE user_id = ?";
    auto r = last_id ? s.query(select + " AND id < ? ORDER BY id DESC LIMIT ?", {ctx.user_id, *last_id, n})
                     : s.query(select + " ORDER BY id DESC LIMIT ? OFFSET ?", {ctx.user_id, n, page.offset});
    const RecordWriter writer(task_fields, r);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      item.clear();
      writer.append(item, i);
      if (!out.add(item)) break;
      last_id = r.at(i, "id").as_int();
    }
    if (static_cast<std::int64_t>(r.rows.size()) < n) break;
  }
  return std::move(out).finish(total);
}

http::Response create_task(Services& s, Context& ctx) {
  auto body = ctx.body();
  std::vector<std::string> cols;
  std::vector<db::Value> values;
  for (const auto& f : task_fields) {
    if (f.input == Input::server) continue;
    auto it = body.find(f.name);
    std::string n = f.name;
    if (it == body.end() || (it->is_null() && f.kind == Kind::text)) {
      if (f.required) throw ApiError{400, n + " is required"};
      if (f.fallback) {
        cols.push_back(n);
        values.push_back(f.fallback);
      }
      continue;
    }
    if (f.required && f.kind == Kind::text && it->is_string() && it->get_ref<const std::string&>().empty())
      throw ApiError{400, n + " must not be empty"};
    cols.push_back(n);
    values.push_back(column_value(f.request_field(), *it));
  }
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
  const auto& t = task.value;
  s.notify(ctx.user_id, "task_start", json{{"task_id", id}, {"name", t["name"]}, {"status", t["status"]}},
           "Task #" + std::to_string(id) + " created: " + t["name"].get<std::string>());
  unit.commit();
  return ok_text(task.text, "created");
}

http::Response get_task(Services& s, Context& ctx) {
  return ok_text(load_task(s, ctx.user_id, id_param(ctx.params[0], "task")).text);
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
  const auto loaded = load_task(s, ctx.user_id, id);
  const json& before = loaded.value;
  std::string sets;
  std::vector<db::Value> values;
  for (const auto& field : task_fields) {
    if (field.input == Input::server) continue;
    const Field f = field.request_field();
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
  if (sets.empty()) return ok_text(loaded.text);
  sets += ", updated_at = ?";
  values.push_back(s.now());
  values.push_back(id);
  values.push_back(ctx.user_id);
  s.query("UPDATE tasks SET " + sets + " WHERE id = ? AND user_id = ?", values);
  charge_record(s, ctx.user_id, "tasks", id, 0, old_bytes);
  const auto changed = load_task(s, ctx.user_id, id);
  const json& after = changed.value;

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
  return ok_text(changed.text, "updated");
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
    return ok_text(RecordWriter(task_fields, r).text(0), "task " + to);
  }
  auto task = load_task(s, ctx.user_id, id);
  auto status = task.value["status"].get<std::string>();
  if (status == to) return ok_text(task.text);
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
  return load_task(s, ctx.user_id, id.get<std::int64_t>()).value;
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
