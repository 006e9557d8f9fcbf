// Feeds arbitrary JSON arguments to every served command: no argument value may crash the
// dispatcher. Input: one byte choosing the command, then the JSON text of the arguments.
// Path arguments are pinned inside a scratch folder so the fuzzer never writes elsewhere.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/task_runtime.hpp"
#include "main/commands.hpp"
#include "support/null_event_sink.hpp"

namespace {

using quorvex::json;

std::filesystem::path g_scratch;
quorvex::testing::NullSink g_sink;
quorvex::TaskRuntime* g_runtime = nullptr;
quorvex::dispatch::Dispatcher* g_dispatcher = nullptr;
std::vector<std::string> g_names;

bool is_path_key(const std::string& key) {
  return key == "outputPath" || key == "outputDir" || key == "mt5Path" || key == "mt5_path" || key == "set_file_path";
}

void pin_paths(json& value) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (is_path_key(key) && item.is_string()) {
        item = (g_scratch / "out").string();
      } else {
        pin_paths(item);
      }
    }
  } else if (value.is_array()) {
    // The array form of a backtest config holds the terminal folder first and the set file
    // path ninth.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if ((i == 0 || i == 8) && value[i].is_string())
        value[i] = (g_scratch / "out").string();
      else
        pin_paths(value[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR, which the test command points into its own fuzzing folder (removed at the end).
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-fuzz-XXXXXX").string();
  // Without its folder the fuzzer would run no command at all: that is a failure, not a pass.
  if (!::mkdtemp(tmpl.data()) || ::chdir(tmpl.c_str()) != 0) {
    std::perror(tmpl.c_str());
    std::abort();
  }
  g_scratch = tmpl;
  ::setenv("XDG_DATA_HOME", g_scratch.c_str(), 1);
  ::setenv("QUORVEX_SECRET_STORE", "file", 1);  // no desktop keyring from a fuzzer
  g_runtime = new quorvex::TaskRuntime();
  g_dispatcher = new quorvex::dispatch::Dispatcher({g_sink, *g_runtime});
  quorvex::register_core_commands(*g_dispatcher);
  for (const auto& name : g_dispatcher->names()) {
    // The run command sleeps between attempts by design; its decoding is covered by tests.
    if (name != "run_optimization_loop") g_names.push_back(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || g_names.empty()) return 0;
  const std::string& name = g_names[data[0] % g_names.size()];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = quorvex::parse_json(text);
  json args = parsed ? std::move(*parsed) : json(text);
  // Deeper arguments are refused by the dispatcher before any body runs.
  if (!quorvex::nested_deeper_than(args, quorvex::dispatch::max_argument_depth)) pin_paths(args);
  int answers = 0;
  // Both kinds of reply sink, so the text answers are parsed back as well.
  if (size % 2 == 0) {
    g_dispatcher->invoke({name, std::move(args), nullptr, quorvex::dispatch::Reply([&](bool, const json& v) {
                            (void)quorvex::dump_json(v);
                            ++answers;
                          })});
  } else {
    g_dispatcher->invoke(
        {name, std::move(args), nullptr, quorvex::dispatch::Reply::with_text([&](bool, std::string_view v) {
           if (!quorvex::parse_json(v)) __builtin_trap();  // answers are JSON texts
           ++answers;
         })});
  }
  if (answers != 1) __builtin_trap();  // every synchronous request is answered exactly once
  return 0;
}
