// The program's JSON writer against the JSON library's own dump() on reply-shaped documents:
// a listing of 10,000 backtest results (numbers, texts, nulls) and one text-heavy document.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"

namespace {

using quorvex::json;

// Every value derives from i, with no random draws, so the two listing benchmarks write equal
// documents and their figures can be compared.
json results_listing() {
  json list = json::array();
  for (int i = 0; i < 10'000; ++i) {
    json r = json::object();
    r["id"] = i + 1;
    r["task_id"] = 7;
    r["cloud_id"] = nullptr;
    r["iteration"] = i / 50;
    // JSON text stored as a plain string, so its quotes must be escaped when written. For i = 9 it
    // holds Lots 0.1 and StopLoss 109.
    r["parameters"] =
        R"({"Lots":"0.)" + std::to_string(i % 9 + 1) + R"(","StopLoss":")" + std::to_string(100 + i % 40) + R"("})";
    // The remainder and subtraction are done in integers first, giving -700 to 1299, so losses and
    // gains both occur. For i = 750 the result is 50 * 1.37 + 0.5 = 69.
    r["profit"] = (i % 2000 - 700) * 1.37 + 0.01 * (i % 100);
    r["profit_percent"] = (i % 2000 - 700) * 0.0137;
    r["total_trades"] = 40 + i % 160;
    r["win_rate"] = 35.0 + (i % 400) / 10.0;
    r["max_drawdown"] = 250.5 + i % 900 * 0.83;
    r["drawdown_percent"] = 2.505 + i % 900 * 0.0083;
    // Both branches are wrapped in json to give the conditional one type. Every tenth row is null;
    // i = 151 gives 1.01.
    r["sharpe_ratio"] = i % 10 == 0 ? json(nullptr) : json((i % 300) / 100.0 - 0.5);
    r["sortino_ratio"] = nullptr;
    r["profit_factor"] = 0.6 + (i % 250) / 100.0;
    r["avg_profit_trade"] = 12.5 + i % 77 * 0.5;
    r["avg_loss_trade"] = -9.25 - i % 55 * 0.5;
    r["max_consecutive_wins"] = i % 12;
    r["max_consecutive_losses"] = i % 9;
    r["sync_status"] = "local";
    r["created_at"] = "2025-03-01 12:34:56";
    // Moved to avoid copying the whole row; r is made anew on each pass.
    list.push_back(std::move(r));
  }
  return list;
}

// Each line mixes plain ASCII, multi-byte characters, quotes and a tab, so a writer meets both
// text it can copy and text it must escape.
json text_document() {
  json doc = json::object();
  json lines = json::array();
  for (int i = 0; i < 20'000; ++i) {
    lines.push_back("Input" + std::to_string(i) + "=" + std::to_string(i * 3) + "||0||1||100||N ; 注释 \"quoted\"\t");
  }
  doc["lines"] = std::move(lines);
  return doc;
}

// The document is built outside the timed loop. It does not change, so the size kept from the last
// pass holds for each of them.
void BM_WriterListing(benchmark::State& state) {
  const json doc = results_listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quorvex::dump_json(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriterListing)->Unit(benchmark::kMillisecond);

void BM_LibraryDumpListing(benchmark::State& state) {
  const json doc = results_listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Compact output (-1), non-ASCII text left as UTF-8 (false), and invalid UTF-8 replaced
    // instead of throwing.
    auto text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibraryDumpListing)->Unit(benchmark::kMillisecond);

void BM_WriterTexts(benchmark::State& state) {
  const json doc = text_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quorvex::dump_json(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriterTexts)->Unit(benchmark::kMillisecond);

// Takes the same document as the writer's text benchmark, but throughput is counted from this
// writer's own output length.
void BM_LibraryDumpTexts(benchmark::State& state) {
  const json doc = text_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibraryDumpTexts)->Unit(benchmark::kMillisecond);

}  // namespace
