#include "commands/mt5_cmd/engine/worker.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/report.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "commands/mt5_cmd/engine/search.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

namespace fs = std::filesystem;
namespace store = db::local_db;
using log::target::mt5;

constexpr auto retry_pause = std::chrono::seconds(2);
constexpr auto pause_poll = std::chrono::seconds(2);
constexpr auto report_poll = std::chrono::seconds(2);
constexpr auto exit_grace = std::chrono::seconds(3);
constexpr auto exit_poll = std::chrono::milliseconds(250);

// A wake that comes as the terminal of that start itself ends.
Clock::Wake terminal_end(const std::optional<StartedTerminal>& terminal) {
  return [&terminal](Clock::time_point deadline) { return await_terminal_end(terminal, deadline); };
}

// Waits for the report of one attempt: the driver's watch says where it is and when it is
// final (written by this attempt's terminal, at its format's end and its size settled or the
// terminal ended). A poll ends early as the terminal itself ends (it writes its report and
// shuts down), so its report is taken then, not at the next poll. Once the terminal itself has
// ended, what it started has a short grace to write the report (a terminal may hand its work on
// and end first); when nothing of it writes one, the wait ends then, however long a process it
// left behind runs.
std::expected<fs::path, std::string> wait_for_report(const OptimizationRequest& request, driver::ReportWatch& watch,
                                                     const std::optional<StartedTerminal>& terminal, Clock& clock) {
  const auto start = clock.now();
  const auto limit = std::chrono::duration<double>(static_cast<double>(request.backtest_timeout));
  std::optional<Clock::time_point> terminal_ended;
  for (;;) {
    // Its id may since be another's: only that very start counts.
    if (!terminal_ended && !terminal_itself_running(terminal)) terminal_ended = clock.now();
    const bool ended = terminal_ended && !watch.writing() &&
                       (clock.now() - *terminal_ended >= exit_grace || !terminal_running(terminal));
    auto ready = watch.check(ended);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return **ready;
    if (terminal_ended)
      clock.sleep_for(exit_poll);
    else
      clock.sleep_for(report_poll, terminal_end(terminal));
    if (clock.now() - start > limit) {
      return std::unexpected(fmt::format("等待回测报告超时({}秒)", request.backtest_timeout));
    }
  }
}

// After its report: the terminal's own shut-down, waited for a short while (a poll ends as the
// terminal itself ends; what it left running is looked at every poll).
void await_own_exit(const std::optional<StartedTerminal>& terminal, Clock& clock) {
  for (auto waited = Clock::duration::zero(); waited < exit_grace; waited += exit_poll) {
    if (!terminal_running(terminal)) return;
    if (terminal_itself_running(terminal))
      clock.sleep_for(exit_poll, terminal_end(terminal));
    else
      clock.sleep_for(exit_poll);
  }
}

// The backtest of a run's candidates, without their parameters.
driver::Mt5BacktestConfig backtest_config(const OptimizationRequest& request) {
  driver::Mt5BacktestConfig config;
  config.mt5_path = request.mt5_path;
  config.ea_name = request.ea_name;
  config.symbol = request.symbol;
  config.timeframe = request.timeframe;
  config.date_from = request.date_from;
  config.date_to = request.date_to;
  config.initial_deposit = request.initial_deposit;
  config.backtest_model = request.backtest_model;
  config.login = request.login;
  config.password = request.password;
  config.server = request.server;
  return config;
}

std::optional<std::string> best_parameters_text(const ParameterSet& best) {
  if (best.empty()) return std::nullopt;
  return parameters_json_text(best);
}

// One run's mutable state and the steps that use it.
class Run {
 public:
  Run(const OptimizationRequest& request, EventSink& events, Clock& clock, const driver::RunClaim* claim)
      : m_request(request),
        m_claim(claim),
        m_events(events),
        m_clock(clock),
        m_config(backtest_config(request)),
        m_search(search_kind(request.algorithm), request.pso_velocity_limit) {}

  OptimizationProgress execute();
  // After an abnormal end: the task row says "failed" at the generations finished so far.
  void record_failure() const;

 private:
  OptimizationProgress record(std::string status, std::int32_t iteration, std::int32_t progress) const {
    return OptimizationProgress{m_request.task_id, iteration, m_request.max_iterations, progress,
                                m_best_profit,     m_best,    std::move(status)};
  }
  std::optional<double> best_profit_if_any() const {
    return m_any_success ? std::optional<double>(m_best_profit) : std::nullopt;
  }

  void pause_wait(std::int32_t generation);
  void evaluate_candidate(std::int32_t generation, std::size_t slot, const ParameterSet& set);
  bool attempt(std::int32_t generation, std::size_t slot, const ParameterSet& set);
  void store_result(std::int32_t generation, std::size_t slot, const ParameterSet& set,
                    const driver::BacktestMetrics& metrics);
  void generation_write(std::int32_t k);
  OptimizationProgress end_cancelled(std::int32_t k);
  OptimizationProgress end_of_run();
  // Why a run without any successful backtest failed, for the task's error_message.
  std::string failure_reason() const;

  const OptimizationRequest& m_request;
  const driver::RunClaim* m_claim;  // none where the terminal folder could not be claimed
  EventSink& m_events;
  Clock& m_clock;
  driver::Mt5BacktestConfig m_config;  // the run's backtest; `parameters` is set per candidate
  Search m_search;
  Population m_population;
  ParameterSet m_best;
  double m_best_profit = no_profit;
  bool m_any_success = false;
  std::int32_t m_finished = 0;  // generations written so far
  std::string m_last_failure;   // the warning of the last failed attempt
};

OptimizationProgress Run::execute() {
  m_population = initial_population(m_request.param_ranges, m_request.population_size);
  // Under Wine the prefix stays booted for the run, not booted again by every candidate.
  std::optional<platform::InputHeldChild> prefix;
  if (auto terminal = driver::find_terminal(m_request.mt5_path); terminal && !m_population.empty()) {
    if (auto launch = driver::terminal_launch(*terminal))
      prefix = driver::hold_wine_prefix(*launch, m_request.mt5_path);
  }
  const std::int64_t task = m_request.task_id;
  for (std::int32_t w = 0; w < m_request.max_iterations; ++w) {
    if (is_task_cancelled(task)) return end_cancelled(w);
    pause_wait(w);
    if (is_task_cancelled(task)) return end_cancelled(w + 1);
    for (std::size_t i = 0; i < m_population.size(); ++i) evaluate_candidate(w, i, m_population[i]);
    m_search.step(m_population, m_best, m_request.param_ranges, w, m_request.max_iterations);
    generation_write(w + 1);
  }
  // A cancel acknowledged during the last generation still ends the run as cancelled.
  if (m_request.max_iterations > 0 && is_task_cancelled(task)) return end_cancelled(m_request.max_iterations);
  return end_of_run();
}

void Run::record_failure() const {
  auto written = store::update_task_progress(m_request.task_id, "failed",
                                             generation_progress(m_finished, m_request.max_iterations), m_finished,
                                             best_profit_if_any(), best_parameters_text(m_best));
  if (!written) log::warn(mt5, "final update_task_status error: {}", written.error());
}

void Run::pause_wait(std::int32_t generation) {
  const std::int64_t task = m_request.task_id;
  while (is_task_paused(task) && !is_task_cancelled(task)) {
    std::int32_t progress = generation_progress(generation, m_request.max_iterations);
    auto written = store::update_task_progress(task, "paused", progress, generation, std::nullopt, std::nullopt);
    if (!written) log::warn(mt5, "pause update error: {}", written.error());
    emit_optimization_progress(m_events, record("paused", generation, progress));
    m_clock.sleep_for(pause_poll);
  }
}

void Run::evaluate_candidate(std::int32_t generation, std::size_t slot, const ParameterSet& set) {
  if (attempt(generation, slot, set)) return;
  log::info(mt5, "迭代{}个体{}第{}次重试", generation, slot, 1);
  m_clock.sleep_for(retry_pause);
  attempt(generation, slot, set);
}

bool Run::attempt(std::int32_t generation, std::size_t slot, const ParameterSet& set) {
  m_config.parameters = set;
  // The terminal is looked up once per attempt; the driver decides where its report is.
  auto terminal = driver::find_terminal(m_request.mt5_path);
  auto watch = terminal ? driver::ReportWatch::prepare(*terminal, m_request.ea_name, m_request.symbol)
                        : std::expected<driver::ReportWatch, std::string>(std::unexpected(terminal.error()));
  // Should this program end before it has noted its terminal, the next claim ends what it started.
  if (watch && m_claim) m_claim->record_host();
  auto pid = watch ? driver::launch_backtest(m_config, *terminal)
                   : std::expected<std::uint32_t, std::string>(std::unexpected(watch.error()));
  if (!pid) {
    m_last_failure = fmt::format("迭代{}启动回测失败: {}", generation, pid.error());
    log::warn(mt5, "{}", m_last_failure);
    return false;
  }
  watch->started();
  register_task_pid(m_request.task_id, *pid);
  // Also a start that has ended already: what it left running is still stopped below.
  const auto started = last_terminal_start(*pid);
  const auto launch = driver::terminal_launch(*terminal).value_or(driver::TerminalLaunch{});
  if (m_claim) m_claim->record(*pid, driver::RunClaim::Use::run, !launch.under_wine);

  auto report = wait_for_report(m_request, *watch, started, m_clock);
  if (!report) {
    m_last_failure = fmt::format("迭代{}等待回测报告超时: {}", generation, report.error());
    log::warn(mt5, "{}", m_last_failure);
    // That start only, never a later process given its id; under Wine its prefix's server too.
    driver::stop_terminal(started, launch);
    if (m_claim) m_claim->clear();
    return false;
  }
  auto metrics = watch->read(*report);
  // The report is read: the terminal has a moment to close by itself, then whatever of it
  // still runs is stopped, so no terminal outlives its candidate.
  await_own_exit(started, m_clock);
  driver::stop_terminal(started, launch);
  if (m_claim) m_claim->clear();
  if (!metrics) {
    m_last_failure = fmt::format("迭代{}解析回测报告失败: {}", generation, metrics.error());
    log::warn(mt5, "{}", m_last_failure);
    return false;
  }
  store_result(generation, slot, set, *metrics);
  return true;
}

void Run::store_result(std::int32_t generation, std::size_t slot, const ParameterSet& set,
                       const driver::BacktestMetrics& m) {
  store::NewBacktestResult row;
  row.task_id = m_request.task_id;
  row.iteration = generation;
  row.parameters = parameters_json_text(set);
  row.profit = m.profit;
  row.total_trades = m.total_trades;
  row.win_rate = m.win_rate;
  row.max_drawdown = m.drawdown;
  row.sharpe_ratio = m.sharpe_ratio;
  row.profit_factor = m.profit_factor;
  row.profit_percent = m.profit_percent;
  row.drawdown_percent = m.drawdown_percent;
  row.sortino_ratio = m.sortino_ratio;
  row.avg_profit_trade = m.avg_profit;
  row.avg_loss_trade = m.avg_loss;
  row.max_consecutive_wins = m.max_consecutive_wins;
  row.max_consecutive_losses = m.max_consecutive_losses;
  if (auto inserted = store::insert_backtest_result(row); !inserted) {
    log::warn(mt5, "create_backtest_result error: {}", inserted.error());
  }
  if (m.profit > m_best_profit) {
    m_best = set;
    m_best_profit = m.profit;
  }
  m_search.record_success(slot, set, m.profit);
  m_any_success = true;
}

void Run::generation_write(std::int32_t k) {
  std::int32_t progress = generation_progress(k, m_request.max_iterations);
  auto written = store::update_task_progress(m_request.task_id, "running", progress, k, m_best_profit,
                                             best_parameters_text(m_best));
  if (!written) log::warn(mt5, "update_task_status error: {}", written.error());
  m_finished = k;
  emit_optimization_progress(m_events, record("running", k, progress));
}

OptimizationProgress Run::end_cancelled(std::int32_t k) {
  const std::int64_t task = m_request.task_id;
  kill_task_processes(task);
  std::int32_t progress = generation_progress(k, m_request.max_iterations);
  auto written =
      store::update_task_progress(task, "cancelled", progress, k, best_profit_if_any(), best_parameters_text(m_best));
  if (!written) log::warn(mt5, "cancel update error: {}", written.error());
  OptimizationProgress last = record("cancelled", k, progress);
  emit_optimization_progress(m_events, last);
  unregister_task_flags(task);
  return last;
}

OptimizationProgress Run::end_of_run() {
  const std::int64_t task = m_request.task_id;
  std::string status = m_any_success ? "completed" : "failed";
  auto written = store::update_task_progress(task, status, 100, m_request.max_iterations, best_profit_if_any(),
                                             best_parameters_text(m_best));
  if (!written) log::warn(mt5, "final update_task_status error: {}", written.error());
  if (!m_any_success) {
    if (auto noted = store::update_task_error_message(task, failure_reason()); !noted) {
      log::warn(mt5, "final update_task_status error: {}", noted.error());
    }
  }
  OptimizationProgress last = record(status, m_request.max_iterations, 100);
  emit_optimization_progress(m_events, last);
  unregister_task_flags(task);
  (void)take_task_pids(task);
  return last;
}

std::string Run::failure_reason() const {
  if (m_request.max_iterations <= 0) {
    return fmt::format("迭代次数(maxIterations)为{}，没有运行任何回测", m_request.max_iterations);
  }
  if (m_population.empty()) {
    return fmt::format("种群规模(populationSize)为{}，没有运行任何回测", m_request.population_size);
  }
  return fmt::format("没有一次回测成功，最后一次失败: {}", m_last_failure);
}

}  // namespace detail

std::int32_t generation_progress(std::int32_t k, std::int32_t max_iterations) {
  double percent = static_cast<double>(k) / static_cast<double>(max_iterations) * 100.0;
  if (std::isnan(percent)) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (percent <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(percent);
}

std::string parameters_json_text(const ParameterSet& set) { return dump_json(json(set)); }

OptimizationProgress optimization_worker(const OptimizationRequest& request, EventSink& events, Clock& clock) {
  return optimization_worker(request, events, clock, nullptr);
}

OptimizationProgress optimization_worker(const OptimizationRequest& request, EventSink& events, Clock& clock,
                                         const driver::RunClaim* claim) {
  detail::Run run(request, events, clock, claim);
  try {
    return run.execute();
  } catch (...) {
    run.record_failure();
    throw;
  }
}

}  // namespace quorvex::commands::mt5_cmd::engine
