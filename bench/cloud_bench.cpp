// Cloud server inputs that once took time growing faster than their size: hostile uploads and
// trade logs at the analysis, a long report table, a .set and a source of many distinct
// inputs, and request bodies of many object members. Each figure should grow in step with the
// input (the faults took from seconds to minutes at these sizes); the tests check the answers.
#include <benchmark/benchmark.h>

#include <string>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/http/message.hpp"

namespace {

using quorvex::cloud::analysis::Analyzer;
using quorvex::cloud::analysis::Json;
using quorvex::cloud::analysis::Settings;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void run_upload(benchmark::State& state, const std::string& file_name, const std::string& text) {
  Analyzer analyzer{Settings{}};
  for (auto _ : state) {
    auto r = analyzer.upload(file_name, text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_trades(benchmark::State& state, const std::string& log) {
  Analyzer analyzer{Settings{}};
  const Json body{{"trade_log", log}};
  for (auto _ : state) {
    auto r = analyzer.analyze_trades(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void BM_UploadDeclarationOfBlanks(benchmark::State& state) {
  run_upload(state, "a.mq5", "input int X = " + std::string(static_cast<std::size_t>(state.range(0)), ' ') + "x");
}
BENCHMARK(BM_UploadDeclarationOfBlanks)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_UploadGroupWithoutClosingQuote(benchmark::State& state) {
  run_upload(state, "a.mq5", "input group \"" + std::string(static_cast<std::size_t>(state.range(0)), ' '));
}
BENCHMARK(BM_UploadGroupWithoutClosingQuote)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_UploadDistinctInputGroups(benchmark::State& state) {
  std::string source;
  for (int i = 0; i < state.range(0); ++i) source += "input group \"G" + std::to_string(i) + "\"\n";
  run_upload(state, "a.mq5", source);
}
BENCHMARK(BM_UploadDistinctInputGroups)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_UploadSetOfManyInputs(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "P" + std::to_string(i) + "=1\n";
  run_upload(state, "E.set", text + repeat("; comment\n", 50'000));
}
BENCHMARK(BM_UploadSetOfManyInputs)->Arg(1'000)->Arg(4'000)->Unit(benchmark::kMillisecond);

void BM_TradeLogRowsWithoutClose(benchmark::State& state) {
  run_trades(state, repeat("<tr", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TradeLogRowsWithoutClose)->Arg(500'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

void BM_TradeLogCellOfAmpersands(benchmark::State& state) {
  run_trades(state, "<tr><td>" + std::string(static_cast<std::size_t>(state.range(0)), '&') + "<td>1");
}
BENCHMARK(BM_TradeLogCellOfAmpersands)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

void BM_TradeLogReportTable(benchmark::State& state) {
  std::string html = "<table><tr><td>Open Time</td><td>Type</td><td>Lots</td><td>Close Time</td><td>Profit</td></tr>";
  for (int i = 0; i < state.range(0); ++i)
    html += "<tr><td>2024.05.01 10:00</td><td>buy</td><td>0.1</td><td>2024.05.01 12:00</td><td>" +
            std::string(i % 2 ? "5" : "-3") + "</td></tr>";
  run_trades(state, html);
}
BENCHMARK(BM_TradeLogReportTable)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// A body past the member bound is refused; the reading up to there is linear.
void BM_BodyObjectPastTheMemberBound(benchmark::State& state) {
  std::string body = "{\"p\":{";
  for (int i = 0; i < state.range(0); ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  body += "}}";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(quorvex::cloud::http::parse_object_body(body));
    } catch (const quorvex::cloud::http::ApiError&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyObjectPastTheMemberBound)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
