// Backtest results of a task: stored and updated by the program, listed by the pages.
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

namespace {
// Stores, updates and lists the backtest results of a user's tasks. Creating and updating follow
// one path: result_fields converts the body, then a transaction locks the task row, writes the
// result, charges its storage, reads the row back for the reply and the notification, and commits.
// Listing reads rows in small chunks into a PageWriter. Replies for single results and list
// entries alike are built by result_json from the same column list.
const char* const result_numbers[] = {"profit",   "profit_percent", "drawdown",     "drawdown_percent",
                                      "win_rate", "sharpe_ratio",   "profit_factor"};
// Kept apart from the numbers above because these are checked as 32-bit whole numbers and read
// back as integers.
const char* const result_counts[] = {"total_trades", "profit_trades", "loss_trades"};
// result_json looks these up by name, so a column it reads must also be listed here.
constexpr const char* result_columns =
    "id, task_id, parameters, profit, profit_percent, drawdown, drawdown_percent, win_rate, total_trades, "
    "profit_trades, loss_trades, sharpe_ratio, profit_factor, created_at, updated_at";

json result_json(const db::Result& r, std::size_t i) {
  json j{{"id", r.at(i, "id").as_int()},
         {"task_id", r.at(i, "task_id").as_int()},
         {"parameters", json_text(r.at(i, "parameters"), json::object())}};
  for (auto n : result_numbers) j[n] = nullable_real(r.at(i, n));
  for (auto n : result_counts) j[n] = nullable_int(r.at(i, n));
  j["created_at"] = iso_time(r.at(i, "created_at").as_int());
  j["updated_at"] = iso_time(r.at(i, "updated_at").as_int());
  return j;
}

// Result fields present in `body`, converted; `drawdown` also accepted as `max_drawdown`.
std::vector<std::pair<std::string, db::Value>> result_fields(const json& body) {
  std::vector<std::pair<std::string, db::Value>> out;
  // Missing or null parameters yield no entry: an update then keeps the stored ones, and a create
  // falls back to an empty object.
  if (auto it = body.find("parameters"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw ApiError{400, "parameters must be an object"};
    out.emplace_back("parameters", stored_json(*it, "parameters"));
  }
  for (auto n : result_numbers) {
    auto it = body.find(n);
    // The alias counts only when drawdown is absent altogether. With {"drawdown": null,
    // "max_drawdown": 5} the null wins and the column is set to NULL.
    if (it == body.end() && std::string(n) == "drawdown") it = body.find("max_drawdown");
    // An absent field is left out, so an update does not touch its column, whereas an explicit
    // null clears it.
    if (it == body.end()) continue;
    out.emplace_back(n, column_value(Field{n, Kind::number, true}, *it));
  }
  for (auto n : result_counts) {
    auto it = body.find(n);
    if (it == body.end()) continue;
    // Kind::count refuses null, so an unknown count is turned into NULL here.
    if (it->is_null())
      out.emplace_back(n, nullptr);
    else
      out.emplace_back(n, column_value(Field{n, Kind::count, true}, *it));
  }
  return out;
}

http::Response create_result(Services& s, Context& ctx) {
  auto task_id = id_param(ctx.params[0], "task");
  auto body = ctx.body();
  // The body is converted before the transaction starts, so a bad field is answered with a 400
  // without the task row being locked.
  auto fields = result_fields(body);
  // The task row is locked (a no-op write) in the insert's transaction: a DELETE beside it
  // either waits for the result and removes it too, or came first and this is a 404.
  Transaction unit(s);
  if (s.query("UPDATE tasks SET updated_at = updated_at WHERE id = ? AND user_id = ?", {task_id, ctx.user_id})
          .affected == 0)
    throw ApiError{404, "task not found"};
  auto now = s.now();
  std::string cols = "user_id, task_id, created_at, updated_at", marks = "?, ?, ?, ?";
  std::vector<db::Value> values{ctx.user_id, task_id, now, now};
  bool has_params = false;
  // Column names joined into the SQL come from the fixed lists in result_fields, not from the
  // body's keys; the values are bound. A body of profit and win_rate gives the four base columns,
  // those two and the default parameters: seven columns, seven marks, seven values in the same
  // order.
  for (auto& [c, v] : fields) {
    cols += ", " + c;
    marks += ", ?";
    values.push_back(v);
    has_params |= c == "parameters";
  }
  if (!has_params) {
    cols += ", parameters";
    marks += ", ?";
    values.push_back("{}");
  }
  auto id =
      *s.query("INSERT INTO backtest_results (" + cols + ") VALUES (" + marks + ") RETURNING id", values).first_int();
  charge_record(s, ctx.user_id, "backtest_results", id, 1);
  auto r = s.query(std::string("SELECT ") + result_columns + " FROM backtest_results WHERE id = ?", {id});
  // The reply is built from the stored row rather than the request, so it shows rounded counts and
  // the default parameters.
  auto result = result_json(r, 0);
  s.notify(ctx.user_id, "backtest_result", json{{"task_id", task_id}, {"result_id", id}, {"profit", result["profit"]}},
           "Task #" + std::to_string(task_id) + ": backtest result stored");
  unit.commit();
  return ok(std::move(result), "created");
}

http::Response report_result(Services& s, Context& ctx) {
  auto task_id = id_param(ctx.params[0], "task");
  auto result_id = id_param(ctx.params[1], "result");
  auto body = ctx.body();
  auto fields = result_fields(body);
  // Starting with updated_at keeps the SET list from being empty, so a body without result fields
  // is valid and only moves the time.
  std::string sets = "updated_at = ?";
  std::vector<db::Value> values{s.now()};
  for (auto& [c, v] : fields) {
    sets += ", " + c + " = ?";
    values.push_back(v);
  }
  // Values must follow the order of the placeholders. For a body of only profit they are the time,
  // the profit, the result id, the task id and the user id.
  values.push_back(result_id);
  values.push_back(task_id);
  values.push_back(ctx.user_id);
  // As at creation, the task row is locked first: a delete of the task counts what it removes.
  Transaction unit(s);
  if (s.query("UPDATE tasks SET updated_at = updated_at WHERE id = ? AND user_id = ?", {task_id, ctx.user_id})
          .affected == 0)
    throw ApiError{404, "backtest result not found"};
  auto u = s.query(
      "UPDATE backtest_results SET " + sets + " WHERE id = ? AND task_id = ? AND user_id = ? RETURNING stored_bytes",
      values);
  // Also reached when the result exists but belongs to another task. Throwing leaves the
  // transaction uncommitted.
  if (u.empty()) throw ApiError{404, "backtest result not found"};
  // Passes 0 where a create passes 1, since no record is added. The stored_bytes value comes back
  // with the UPDATE itself, which saves a separate read.
  charge_record(s, ctx.user_id, "backtest_results", result_id, 0, u.at(0, "stored_bytes").as_int());
  auto r = s.query(std::string("SELECT ") + result_columns + " FROM backtest_results WHERE id = ?", {result_id});
  auto result = result_json(r, 0);
  s.notify(ctx.user_id, "backtest_result",
           json{{"task_id", task_id}, {"result_id", result_id}, {"profit", result["profit"]}},
           "Task #" + std::to_string(task_id) + ": backtest result updated");
  unit.commit();
  return ok(std::move(result), "updated");
}

// Oldest first, one page at a time, bounded in bytes (PageWriter: a page of 500 results of
// 64 KiB parameters each was 32 MB held per connection).

http::Response list_results(Services& s, Context& ctx) {
  std::string sql = std::string("SELECT ") + result_columns + " FROM backtest_results WHERE user_id = ?";
  std::vector<db::Value> values{ctx.user_id};
  // An empty task_id, as in "?task_id=", means no filter rather than an error.
  if (auto it = ctx.query.find("task_id"); it != ctx.query.end() && !it->second.empty()) {
    std::int64_t task_id = 0;
    try {
      task_id = id_param(it->second, "task");
    } catch (const ApiError&) {
      // Rewords the path parameter's error so that it names the query parameter.
      throw ApiError{400, "task_id must be a positive whole number"};
    }
    sql += " AND task_id = ?";
    values.push_back(task_id);
  }
  auto page = page_of(ctx, 100, 500);
  // The count reuses the text from FROM onwards together with the same bound values, so it matches
  // the listing's filter. Conditions must therefore be added before this line, and ordering and
  // limits only after it.
  auto where = sql.substr(sql.find(" FROM "));
  auto total = s.query("SELECT COUNT(*)" + where, values).first_int().value_or(0);
  // As a page of tasks: read a few rows at a time (each later read after the last id seen) and
  // stop before the byte bound, one result always going.
  constexpr std::int64_t chunk = 50;
  PageWriter out(page);
  std::optional<std::int64_t> last_id;
  while (out.open()) {
    // The last read asks only for what the page still lacks: a limit of 120 is read as 50, 50 and
    // 20.
    auto n = std::min(chunk, page.limit - out.taken());
    auto params = values;
    // The order of the parameters differs by read: the first binds the limit and then the offset,
    // later ones the last id and then the limit. The offset is applied once, as later reads
    // already start behind the skipped rows.
    if (last_id) params.push_back(*last_id);
    params.push_back(n);
    if (!last_id) params.push_back(page.offset);
    auto r = s.query(sql + (last_id ? " AND id > ? ORDER BY id LIMIT ?" : " ORDER BY id LIMIT ? OFFSET ?"), params);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      if (!out.add(dump_json(result_json(r, i)))) break;
      // Moves on only after the row was taken, so it marks the last result actually in the page.
      last_id = r.at(i, "id").as_int();
    }
    // Fewer rows than asked for means the end was reached. With 73 results and a limit of 100, the
    // second read returns 23 of 50 and the loop stops without an empty third query.
    if (static_cast<std::int64_t>(r.rows.size()) < n) break;
  }
  return std::move(out).finish(total);
}

// Reads a result again by the id from an earlier reply. The user id is part of the lookup because
// no task check comes before it here. A result deleted since gives a 404, the one status for which
// rebuilt in idempotency.cpp falls back to a reply holding just the id.
json result_again(Services& s, Context& ctx, const json& id) {
  if (!id.is_number_integer()) throw ApiError{404, "backtest result not found"};
  auto r = s.query(std::string("SELECT ") + result_columns + " FROM backtest_results WHERE id = ? AND user_id = ?",
                   {id.get<std::int64_t>(), ctx.user_id});
  if (r.empty()) throw ApiError{404, "backtest result not found"};
  return result_json(r, 0);
}

}  // namespace

void add_result_routes(Router& r, Services& s) {
  const std::string v1 = "/api/v1";
  // Both writing routes reply with a result that has an id, so result_again can serve either; the
  // listing has no single record to read again.
  r.add("POST", v1 + "/tasks/{id}/backtest", route(s, create_result, result_again));
  r.add("POST", v1 + "/tasks/{id}/backtest/{result}", route(s, report_result, result_again));
  r.add("GET", v1 + "/backtests", route(s, list_results));
}

}  // namespace quorvex::cloud
