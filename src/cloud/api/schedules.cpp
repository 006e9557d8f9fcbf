// Scheduled tasks: the flat request of the pages, the nested listing, pause/resume, and the
// scheduler step that turns a due schedule into a pending cloud task.
#include <ctime>
#include <set>

#include "cloud/api/records.hpp"
#include "cloud/api/services.hpp"
#include "cloud/api/usage.hpp"
#include "cloud/store/schema.hpp"
#include "common/log.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;
using http::ok_text;

namespace {

// Takes a broken-down local time by value because mktime rewrites its argument: out-of-range
// fields are normalised, so a tm_mday of 32 in January becomes 1 February. Setting tm_isdst to -1
// makes the library work out daylight saving for the date itself; the flag copied from today would
// shift the result by an hour across a clock change.
std::int64_t local_mktime(std::tm tm) {
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Converts to the server's local time zone, so every daily, weekly and monthly time is read on the
// server's clock. localtime_r fills a buffer owned by the caller, where localtime would use one
// shared by all threads.
std::tm local_tm(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Takes a full year and a month counted from 0, as tm_mon does. February is decided by the leap
// rule before the table is read: 2024 and 2000 give 29, 1900 gives 28. The month isn't
// range-checked, so the caller must pass 0 to 11.
int days_in_month(int year, int month0) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month0];
}

// create_schedule accepts nothing outside this set. next_run handles interval, monthly and weekly
// by name, while daily and once share its last loop, so a type added here also needs its rule
// there.
const std::set<std::string> schedule_types{"interval", "daily", "weekly", "monthly", "once"};

// A schedule's fields, in its replies' order: the SELECT list and every reply come from here.
constexpr RecordField schedule_fields[] = {
    {"id", Out::integer},
    {"name", Out::text},
    {"ea_name", Out::text},
    {"symbol", Out::text},
    {"timeframe", Out::text},
    {"date_from", Out::text},
    {"date_to", Out::text},
    {"initial_deposit", Out::opt_real},
    {"parameters", Out::json_object},
    {"param_ranges", Out::json_object},
    {"optimization_algorithm", Out::text},
    {"status", Out::text},
    {"schedule", Out::open},
    {.name = "schedule_type", .out = Out::text, .reply_name = "type"},
    {"interval_hours", Out::opt_integer},
    {.name = "schedule_time", .out = Out::text, .reply_name = "time"},
    {"day_of_week", Out::opt_integer},
    {"day_of_month", Out::opt_integer},
    {"run_at", Out::opt_time},
    {"schedule", Out::close},
    {"last_run_at", Out::opt_time},
    {"created_at", Out::time},
    {"updated_at", Out::time},
};

// Holds the stored column names, not the reply names, so code reading a row asks for schedule_type
// where the reply says type. run_scheduler adds user_id itself, as the replies leave it out.
const std::string schedule_columns = column_list(schedule_fields);

std::string schedule_text(const db::Result& r, std::size_t i) { return RecordWriter(schedule_fields, r).text(i); }

// Rebuilds the timing rule from a row selected with schedule_columns. It relies on create_schedule
// having checked schedule_time as HH:mm: the hour is read at offset 0 and the minute at offset 3.
// Number columns that don't belong to the schedule's type are stored null, and those fields keep
// the value ScheduleSpec starts with.
ScheduleSpec spec_of(const db::Result& r, std::size_t i) {
  ScheduleSpec s;
  s.type = r.at(i, "schedule_type").as_text();
  auto t = r.at(i, "schedule_time").as_text();
  s.hour = std::stoi(t.substr(0, 2));
  s.minute = std::stoi(t.substr(3, 2));
  if (!r.at(i, "interval_hours").is_null()) s.interval_hours = static_cast<int>(r.at(i, "interval_hours").as_int());
  if (!r.at(i, "day_of_week").is_null()) s.day_of_week = static_cast<int>(r.at(i, "day_of_week").as_int());
  if (!r.at(i, "day_of_month").is_null()) s.day_of_month = static_cast<int>(r.at(i, "day_of_month").as_int());
  return s;
}

}  // namespace

// Returns the first moment strictly after now that fits the rule. Being strictly later matters: a
// run that fires exactly on time must not be given the same second again as its next run.
std::int64_t next_run(const ScheduleSpec& s, std::int64_t now) {
  // Counts elapsed seconds and ignores the time of day: 24 hours is now + 86400 even when the
  // clocks change in between. The hours are widened before the multiplication so that it is done
  // in 64 bits.
  if (s.type == "interval") return now + std::int64_t{s.interval_hours} * 3600;
  std::tm base = local_tm(now);
  base.tm_sec = 0;
  base.tm_hour = s.hour;
  base.tm_min = s.minute;
  if (s.type == "monthly") {
    for (int k = 0; k < 14; ++k) {
      std::tm tm = base;
      // The month count may run past December and is then split into year and month. From December
      // (11) with k = 1 it is 12, which gives the next year and month 0.
      int month = base.tm_mon + k;
      tm.tm_year = base.tm_year + month / 12;
      tm.tm_mon = month % 12;
      // A day the month lacks falls back to its last day; left to mktime, 31 February would roll
      // over into March. With day 31 at 09:00 and now 31 January 2023 12:00, k = 0 gives a time
      // already past and k = 1 gives 28 February 09:00. The wanted day is read from the spec each
      // time, so March is back on the 31st.
      tm.tm_mday = std::min(s.day_of_month, days_in_month(tm.tm_year + 1900, tm.tm_mon));
      auto t = local_mktime(tm);
      if (t > now) return t;
    }
  }
  // Tries today and the days after it. The loop must reach a week ahead for weekly schedules: on a
  // Wednesday at 10:00 with a rule of Wednesday 09:00, d = 0 is past, d = 1 to 6 fall on other
  // weekdays and d = 7 is returned.
  for (int d = 0; d <= 8; ++d) {
    std::tm tm = base;
    tm.tm_mday += d;
    auto t = local_mktime(tm);
    if (t <= now) continue;
    // The weekday is taken from the normalised time, because adding d to tm_mday leaves the
    // tm_wday of the copy unchanged. Sunday is 0, matching the range 0 to 6 that create_schedule
    // accepts.
    if (s.type == "weekly" && local_tm(t).tm_wday != s.day_of_week) continue;
    return t;
  }
  return now + 86400;  // not reached for valid specs
}

namespace {

// Checks every field before the transaction opens, so a bad request is refused without a write.
// The lambdas share one pattern: a missing field and an explicit null both count as not given.
http::Response create_schedule(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto text = [&](const char* n, const char* fallback) {
    auto it = body.find(n);
    if (it == body.end() || it->is_null()) {
      // A null fallback marks the field as required. With a fallback, an empty string also takes
      // the default, so a symbol of "" is stored as EURUSD; without one, an empty string is
      // refused.
      if (!fallback) throw ApiError{400, std::string(n) + " is required"};
      return std::string(fallback);
    }
    if (!it->is_string()) throw ApiError{400, std::string(n) + " must be a string"};
    auto v = it->get<std::string>();
    if (v.size() > 1000) throw ApiError{400, std::string(n) + " is too long"};
    if (v.empty() && !fallback) throw ApiError{400, std::string(n) + " must not be empty"};
    return v.empty() ? std::string(fallback) : v;
  };
  auto object = [&](const char* n) {
    auto it = body.find(n);
    if (it == body.end() || it->is_null()) return std::string("{}");
    if (!it->is_object()) throw ApiError{400, std::string(n) + " must be an object"};
    // Parameters are kept as serialised JSON text, and stored_json refuses a text over its size
    // bound with 413. A missing object is stored as {}, so later readers find an object rather
    // than null.
    return stored_json(*it, n);
  };
  auto integer = [&](const char* n, int lo, int hi, int fallback) {
    auto it = body.find(n);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_number_integer() || it->get<std::int64_t>() < lo || it->get<std::int64_t>() > hi)
      throw ApiError{
          400, std::string(n) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)};
    return static_cast<int>(it->get<std::int64_t>());
  };
  auto name = text("name", nullptr);
  auto ea_name = text("ea_name", nullptr);
  auto symbol = text("symbol", "EURUSD");
  auto timeframe = text("timeframe", "H1");
  auto date_from = text("date_from", "2023.01.01");
  auto date_to = text("date_to", "2023.12.31");
  double deposit = 10000;
  if (auto it = body.find("initial_deposit"); it != body.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() <= 0) throw ApiError{400, "initial_deposit must be a positive number"};
    deposit = it->get<double>();
  }
  auto parameters = object("parameters");
  auto ranges = object("param_ranges");
  auto algorithm = text("optimization_algorithm", "genetic");
  auto type = text("schedule_type", nullptr);
  if (!schedule_types.contains(type))
    throw ApiError{400, "schedule_type must be interval, daily, weekly, monthly or once"};
  auto time = text("schedule_time", "00:00");
  // The order of these tests matters: the length comes first so that the indexes exist, and the
  // digits come before std::stoi, which would throw on other text. 23:59 passes, while 24:00 and
  // 9:30 are refused.
  if (time.size() != 5 || time[2] != ':' || !std::isdigit(static_cast<unsigned char>(time[0])) ||
      !std::isdigit(static_cast<unsigned char>(time[1])) || !std::isdigit(static_cast<unsigned char>(time[3])) ||
      !std::isdigit(static_cast<unsigned char>(time[4])) || std::stoi(time.substr(0, 2)) > 23 ||
      std::stoi(time.substr(3, 2)) > 59)
    throw ApiError{400, "schedule_time must be HH:mm"};
  // All three numbers are checked whatever the type, so a daily schedule sent with interval_hours
  // 0 is still refused. Those not sent become 24 hours, weekday 1 and day 1.
  ScheduleSpec spec{type,
                    std::stoi(time.substr(0, 2)),
                    std::stoi(time.substr(3, 2)),
                    integer("interval_hours", 1, 720, 24),
                    integer("day_of_week", 0, 6, 1),
                    integer("day_of_month", 1, 31, 1)};
  // Only the number the type uses is stored and the others stay null, so the reply doesn't show a
  // weekday or interval that has no effect.
  db::Value interval = type == "interval" ? db::Value(spec.interval_hours) : db::Value();
  db::Value dow = type == "weekly" ? db::Value(spec.day_of_week) : db::Value();
  db::Value dom = type == "monthly" ? db::Value(spec.day_of_month) : db::Value();
  auto now = s.now();
  Transaction unit(s);  // the schedule and its charge to the account, or neither
  auto id = *s.query(
                  "INSERT INTO scheduled_tasks (user_id, name, ea_name, symbol, timeframe, date_from, date_to, "
                  "initial_deposit, parameters, param_ranges, optimization_algorithm, schedule_type, schedule_time, "
                  "interval_hours, day_of_week, day_of_month, run_at, status, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'scheduled', ?, ?) RETURNING id",
                  {ctx.user_id, name, ea_name, symbol, timeframe, date_from, date_to, deposit, parameters, ranges,
                   algorithm, type, time, interval, dow, dom, next_run(spec, now), now, now})
                 .first_int();
  charge_record(s, ctx.user_id, "scheduled_tasks", id, 1);
  // Read back inside the transaction, which already sees its own insert, so the reply comes from
  // the stored row. A failure here still undoes the schedule and its charge.
  auto r = s.query("SELECT " + schedule_columns + " FROM scheduled_tasks WHERE id = ?", {id});
  unit.commit();
  return ok_text(schedule_text(r, 0), "scheduled");
}

// Writes each row straight into the reply text instead of building a JSON tree first. The envelope
// must keep the same keys as paged() in the shared helpers, and total counts all the user's
// schedules, not just this page.
http::Response list_schedules(Services& s, Context& ctx) {
  auto page = page_of(ctx, 100, 200);
  auto total = s.query("SELECT COUNT(*) FROM scheduled_tasks WHERE user_id = ?", {ctx.user_id}).first_int().value_or(0);
  auto r = s.query(
      "SELECT " + schedule_columns + " FROM scheduled_tasks WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
      {ctx.user_id, page.limit, page.offset});
  const RecordWriter writer(schedule_fields, r);
  http::Response reply;
  reply.body = R"({"code":200,"message":"ok","detail":null,"data":[)";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (i) reply.body += ',';
    writer.append(reply.body, i);
  }
  reply.body += R"(],"total":)" + std::to_string(total) + R"(,"limit":)" + std::to_string(page.limit) +
                R"(,"offset":)" + std::to_string(page.offset) + "}";
  return reply;
}

// At most 18 digits are let through, which always fit a 64-bit integer, so std::stoll can't
// overflow. Malformed text gets the same 404 as an id that doesn't exist.
std::int64_t schedule_id(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError{404, "scheduled task not found"};
  return std::stoll(text);
}

http::Response delete_schedule(Services& s, Context& ctx) {
  auto id = schedule_id(ctx.params[0]);
  Transaction unit(s);
  // One statement checks ownership, deletes and returns the stored size. Another user's schedule
  // matches no row and is answered like a missing one.
  auto r =
      s.query("DELETE FROM scheduled_tasks WHERE id = ? AND user_id = ? RETURNING stored_bytes", {id, ctx.user_id});
  if (r.empty()) throw ApiError{404, "scheduled task not found"};
  // Gives back one record and the bytes the deleted row held, in the same transaction as the
  // delete, so the account's usage and its rows change together.
  charge(s, ctx.user_id, -1, -r.at(0, "stored_bytes").as_int());
  unit.commit();
  return ok(json{{"id", id}}, "deleted");
}

// "scheduled" pauses; anything else (paused, or an ended "once") is scheduled again from now.
http::Response toggle_schedule(Services& s, Context& ctx) {
  auto id = schedule_id(ctx.params[0]);
  auto r =
      s.query("SELECT " + schedule_columns + " FROM scheduled_tasks WHERE id = ? AND user_id = ?", {id, ctx.user_id});
  if (r.empty()) throw ApiError{404, "scheduled task not found"};
  auto now = s.now();
  // Pausing leaves run_at alone, as the scheduler picks up only rows with status scheduled.
  // Resuming must compute it anew: the old value may lie in the past and would fire at the next
  // tick. The updates go by id alone because the SELECT above has already checked the owner.
  if (r.at(0, "status").as_text() == "scheduled")
    s.query("UPDATE scheduled_tasks SET status = 'paused', updated_at = ? WHERE id = ?", {now, id});
  else
    s.query("UPDATE scheduled_tasks SET status = 'scheduled', run_at = ?, updated_at = ? WHERE id = ?",
            {next_run(spec_of(r, 0), now), now, id});
  r = s.query("SELECT " + schedule_columns + " FROM scheduled_tasks WHERE id = ?", {id});
  return ok_text(schedule_text(r, 0), r.at(0, "status").as_text());
}

// Reads the schedule by id as it stands now, still limited to the caller's own rows. It returns
// parsed JSON where the handlers return text, as the rebuild part of a route expects.
json schedule_again(Services& s, Context& ctx, const json& id) {
  if (!id.is_number_integer()) throw ApiError{404, "scheduled task not found"};
  auto r = s.query("SELECT " + schedule_columns + " FROM scheduled_tasks WHERE id = ? AND user_id = ?",
                   {id.get<std::int64_t>(), ctx.user_id});
  if (r.empty()) throw ApiError{404, "scheduled task not found"};
  return json::parse(schedule_text(r, 0));
}

}  // namespace

// Creating and toggling are registered with schedule_again, so their result can be rebuilt from
// the id; listing and deleting have no rebuild step.
void add_schedule_routes(Router& r, Services& s) {
  const std::string v1 = "/api/v1";
  r.add("POST", v1 + "/tasks/schedule", route(s, create_schedule, schedule_again));
  r.add("GET", v1 + "/tasks/scheduled", route(s, list_schedules));
  r.add("DELETE", v1 + "/tasks/scheduled/{id}", route(s, delete_schedule));
  r.add("POST", v1 + "/tasks/scheduled/{id}/toggle", route(s, toggle_schedule, schedule_again));
}

// Works through the due schedules one transaction at a time, so one that fails doesn't undo the
// others. Returns how many tasks were created; refused runs don't count. Errors are logged and not
// passed to the caller.
int run_scheduler(Services& s) {
  const auto now = s.now();
  int fired = 0;
  try {
    // Oldest first and at most 500 in one pass; the rest stay due and are picked up by the next
    // call. A completed "once" has a null run_at and another status, so it can't match again.
    auto due = s.query("SELECT user_id, " + schedule_columns +
                           " FROM scheduled_tasks WHERE status = 'scheduled' AND run_at <= ? ORDER BY run_at LIMIT 500",
                       {now});
    for (std::size_t i = 0; i < due.rows.size(); ++i) {
      auto id = due.at(i, "id").as_int();
      auto user_id = due.at(i, "user_id").as_int();
      auto run_at = due.at(i, "run_at").as_int();
      auto spec = spec_of(due, i);
      bool once = spec.type == "once";
      // Runs missed while the server was down fire once; the next run is counted from now.
      db::Value next = once ? db::Value() : db::Value(next_run(spec, now));
      std::optional<std::int64_t> task_id;
      std::string refused;  // why the account could not take the task
      try {
        Transaction tx(s);
        // The run_at condition makes the claim safe when several instances share the database.
        auto claim = s.query(
            "UPDATE scheduled_tasks SET run_at = ?, status = ?, last_run_at = ?, updated_at = ? "
            "WHERE id = ? AND status = 'scheduled' AND run_at = ?",
            {next, once ? "completed" : "scheduled", now, now, id, run_at});
        // No row changed means another instance claimed this run, or the schedule was paused,
        // moved or deleted since it was read. Leaving the scope without a commit rolls the empty
        // transaction back.
        if (claim.affected != 1) continue;
        json schedule{{"type", spec.type}, {"scheduled_task_id", id}};
        // The task and its charge in a savepoint: an account at its storage bound keeps the
        // schedule's claim (the run is missed, not retried every tick) and is told.
        try {
          Transaction room(s);
          auto ins = s.query(
              "INSERT INTO tasks (user_id, name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, "
              "initial_deposit, parameters, param_ranges, optimization_algorithm, optimization_config, schedule, "
              "ai_enhanced, status, progress, current_iteration, total_iterations, scheduled_task_id, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}', ?, 0, 'pending', 0, 0, 0, ?, ?, ?) "
              "RETURNING id",
              {user_id, due.at(i, "name").as_text(), "Created by scheduled task #" + std::to_string(id),
               due.at(i, "ea_name").as_text(), due.at(i, "ea_name").as_text(), due.at(i, "symbol").as_text(),
               due.at(i, "timeframe").as_text(), due.at(i, "date_from").as_text(), due.at(i, "date_to").as_text(),
               due.at(i, "initial_deposit").as_real(), due.at(i, "parameters").as_text(),
               due.at(i, "param_ranges").as_text(), due.at(i, "optimization_algorithm").as_text(), dump_json(schedule),
               id, now, now});
          task_id = ins.first_int();
          charge_record(s, user_id, "tasks", *task_id, 1);
          room.commit();
        } catch (const ApiError& e) {
          // By the time this handler runs, the inner transaction has been rolled back to its
          // savepoint, so the task and its charge are gone while the claim stands. Any other
          // status is thrown on to the outer handler, which also loses the claim, so the schedule
          // is still due next time.
          if (e.status != 507) throw;
          task_id.reset();
          refused = e.detail;
        }
        tx.commit();
      } catch (const ApiError& e) {
        log::record(log::Level::error, log::target::cloud, "scheduled task {} could not create its task: {}", id,
                    e.detail);
        continue;
      }
      auto name = due.at(i, "name").as_text();
      // Both outcomes are told to the user only after the commit, so no message can name a task
      // that was rolled back.
      if (!task_id) {
        log::record(log::Level::warn, log::target::cloud, "scheduled task {} created no task: {}", id, refused);
        s.notify(user_id, "notification", json{{"scheduled_task_id", id}},
                 "Scheduled task \"" + name + "\" is due, but its task was not created: " + refused);
        continue;
      }
      ++fired;
      s.notify(user_id, "task_start", json{{"task_id", *task_id}, {"scheduled_task_id", id}, {"status", "pending"}},
               "Task #" + std::to_string(*task_id) + " created by schedule: " + name);
      s.notify(user_id, "notification", json{{"task_id", *task_id}, {"scheduled_task_id", id}},
               "Scheduled task \"" + name + "\" is due");
    }
    // Housekeeping: idempotency records and tokens past their use, in bounded batches, each its
    // own short write.
    for (const char* sweep : store::sweep_statements)
      for (int batch = 0; batch < store::sweep_batches_per_tick; ++batch)
        if (s.query(sweep, {now - 24 * 3600}).affected < store::sweep_batch) break;
  } catch (const ApiError& e) {
    log::record(log::Level::error, log::target::cloud, "scheduler: {}", e.detail);
  } catch (const std::exception& e) {
    log::record(log::Level::error, log::target::cloud, "scheduler: {}", e.what());
  }
  return fired;
}

}  // namespace quorvex::cloud
