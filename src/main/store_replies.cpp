/*
 * Turns database rows into the JSON that answers carry. Tasks are built as json trees, while
 * backtest results are written straight into text by ObjectWriter, member by member in a fixed
 * order. The single and the list reply share write_result, so both carry the same members; the
 * single one parses the text back into a tree, and the list stays JsonText, which Reply hands to a
 * text sink without parsing.
 */
#include "main/store_replies.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvex {
namespace {

namespace store = db::local_db;

// Writers of one "key":value member; `first` says whether a comma goes before it.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: the closing one is added on destruction, so the
  // object is complete only once the writer leaves scope, and nothing else may be appended to the
  // string before that.
  explicit ObjectWriter(std::string& out) : m_out(out) { m_out += '{'; }
  ~ObjectWriter() { m_out += '}'; }

  // `key` is a plain ASCII literal: written as is.
  void integer(std::string_view key, std::int64_t value) {
    name(key);
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    m_out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  }
  template <class T>
  void integer(std::string_view key, const std::optional<T>& value) {
    // An absent value is written as null, so the key is still there.
    if (value) {
      integer(key, static_cast<std::int64_t>(*value));
    } else {
      null(key);
    }
  }
  void real(std::string_view key, double value) {
    name(key);
    write_json_float(m_out, value);
  }
  void real(std::string_view key, const std::optional<double>& value) {
    if (value) {
      real(key, *value);
    } else {
      null(key);
    }
  }
  void text(std::string_view key, const std::string& value) {
    name(key);
    write_json_string(m_out, value);
  }
  void null(std::string_view key) {
    name(key);
    m_out += "null";
  }

 private:
  void name(std::string_view key) {
    // integer("id", 7) followed by integer("task_id", 3) gives {"id":7,"task_id":3 where the
    // second call adds the comma.
    if (!m_first) m_out += ',';
    m_first = false;
    m_out += '"';
    m_out += key;
    m_out += "\":";
  }
  std::string& m_out;
  bool m_first = true;
};

void write_result(std::string& out, const store::LocalBacktestResult& r) {
  ObjectWriter w(out);
  w.integer("id", r.id);
  w.integer("task_id", r.task_id);
  w.integer("cloud_id", r.cloud_id);
  w.integer("iteration", r.iteration);
  // Goes out as one JSON string, even where the text is itself JSON.
  w.text("parameters", r.parameters);
  w.real("profit", r.profit);
  w.real("profit_percent", r.profit_percent);
  w.integer("total_trades", r.total_trades);
  w.real("win_rate", r.win_rate);
  w.real("max_drawdown", r.max_drawdown);
  w.real("drawdown_percent", r.drawdown_percent);
  w.real("sharpe_ratio", r.sharpe_ratio);
  w.real("sortino_ratio", r.sortino_ratio);
  w.real("profit_factor", r.profit_factor);
  w.real("avg_profit_trade", r.avg_profit_trade);
  w.real("avg_loss_trade", r.avg_loss_trade);
  w.integer("max_consecutive_wins", r.max_consecutive_wins);
  w.integer("max_consecutive_losses", r.max_consecutive_losses);
  w.text("sync_status", r.sync_status);
  w.text("created_at", r.created_at);
}

}  // namespace

json task_reply(const store::LocalTask& t) {
  json out = json::object();
  out["id"] = t.id;
  out["cloud_id"] = json_optional(t.cloud_id);
  out["name"] = t.name;
  out["description"] = t.description;
  out["ea_name"] = t.ea_name;
  out["ea_file"] = t.ea_file;
  out["symbol"] = t.symbol;
  out["timeframe"] = t.timeframe;
  out["date_from"] = t.date_from;
  out["date_to"] = t.date_to;
  out["initial_deposit"] = json_float(t.initial_deposit);
  out["parameters"] = t.parameters;
  out["param_ranges"] = t.param_ranges;
  out["optimization_algorithm"] = t.optimization_algorithm;
  out["optimization_config"] = t.optimization_config;
  out["status"] = t.status;
  out["progress"] = t.progress;
  out["current_iteration"] = t.current_iteration;
  out["total_iterations"] = t.total_iterations;
  out["best_profit"] = json_float(t.best_profit);
  out["best_parameters"] = json_optional(t.best_parameters);
  out["error_message"] = json_optional(t.error_message);
  out["ai_enhanced"] = t.ai_enhanced;
  out["llm_provider"] = json_optional(t.llm_provider);
  out["sync_status"] = t.sync_status;
  out["created_at"] = t.created_at;
  out["updated_at"] = t.updated_at;
  return out;
}

json task_list_reply(const std::vector<store::LocalTask>& tasks) {
  // Starting from an explicit array makes the reply for no tasks [] rather than null.
  json out = json::array();
  for (const auto& task : tasks) out.push_back(task_reply(task));
  return out;
}

json backtest_result_reply(const store::LocalBacktestResult& result) {
  std::string text;
  write_result(text, result);
  return json::parse(text);
}

dispatch::JsonText backtest_results_reply(const std::vector<store::LocalBacktestResult>& results) {
  dispatch::JsonText reply;
  std::string& out = reply.text;
  // Room for every row at its longest numbers (keys about 290 characters, numbers at most 24)
  // and mildly escaped texts, so the text is not moved while it grows: pages never written
  // are never touched, so the spare room costs no memory.
  std::size_t estimate = 2;
  for (const auto& r : results) {
    // Texts count twice because an escape such as \" takes two characters. A row whose texts have
    // 100, 19 and 6 characters adds 640 + 2 * 125 = 890. This only sets the reservation: if longer
    // escapes exceed it, the string still grows as needed.
    estimate += 640 + 2 * (r.parameters.size() + r.created_at.size() + r.sync_status.size());
  }
  out.reserve(estimate);
  out += '[';
  bool first = true;
  for (const auto& r : results) {
    if (!first) out += ',';
    first = false;
    write_result(out, r);
  }
  out += ']';
  return reply;
}

}  // namespace quorvex
