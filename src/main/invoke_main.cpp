// quorvex-invoke: the program's start-up without a window, then page commands carried through
// the same dispatcher, so every command can be driven from a shell, a test or a benchmark.
//
//   quorvex-invoke COMMAND [ARGS]   one command; ARGS is one JSON text (default {})
//   quorvex-invoke --session        one request per line on standard input:
//                                   {"id":N,"cmd":"NAME","args":VALUE}
//
// Standard output carries one compact JSON object per line: {"event":NAME,"payload":VALUE} for
// every event sent to the windows, and the answers ({"ok":VALUE} / {"err":TEXT}, with "id" in a
// session). Exit status: 0 success, 1 the command failed, 2 usage error.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/task_runtime.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"

namespace {

using quorvex::json;

// All output lines go through one lock so events and answers never interleave.
class Output {
 public:
  void line(const json& value) {
    std::string text = quorvex::dump_json(value);
    text += '\n';
    std::lock_guard lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_mutex;
};

class PrintingEventSink final : public quorvex::EventSink {
 public:
  explicit PrintingEventSink(Output& out) : m_out(out) {}
  void emit(std::string_view event, const json& payload) override {
    json line = json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    m_out.line(line);
  }

 private:
  Output& m_out;
};

json answer_line(const json& id, bool ok, const json& value, bool with_id) {
  json line = json::object();
  if (with_id) line["id"] = id;
  line[ok ? "ok" : "err"] = value;
  return line;
}

int usage(std::string_view problem) {
  std::fprintf(stderr,
               "quorvex-invoke: %.*s\n"
               "usage: quorvex-invoke COMMAND [ARGS-JSON]\n"
               "       quorvex-invoke --session   (requests {\"id\":N,\"cmd\":\"NAME\",\"args\":VALUE} on stdin)\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

int run_single(quorvex::dispatch::Dispatcher& dispatcher, quorvex::TaskRuntime& runtime, Output& out,
               std::string command, json args) {
  std::mutex mutex;
  std::optional<json> answer;
  bool ok = false;
  quorvex::dispatch::CommandRequest request{
      std::move(command), std::move(args), nullptr,
      quorvex::dispatch::Reply([&](bool success, const json& value) {
        std::lock_guard lock(mutex);
        ok = success;
        answer = value;
      })};
  dispatcher.invoke(std::move(request));
  runtime.wait_idle();
  std::lock_guard lock(mutex);
  if (!answer) {
    out.line(answer_line(nullptr, false, "no answer", false));
    return 1;
  }
  out.line(answer_line(nullptr, ok, *answer, false));
  return ok ? 0 : 1;
}

int run_session(quorvex::dispatch::Dispatcher& dispatcher, quorvex::TaskRuntime& runtime, Output& out) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json request = json::parse(text, nullptr, false);
    const char* problem = nullptr;
    if (request.is_discarded()) {
      problem = "request is not valid JSON";
    } else if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
      problem = "request needs an integer \"id\"";
    } else if (!request.contains("cmd") || !request["cmd"].is_string()) {
      problem = "request needs a string \"cmd\"";
    }
    if (problem) {
      out.line(answer_line(nullptr, false, problem, true));
      continue;
    }
    json id = request["id"];
    json args = request.contains("args") ? request["args"] : json::object();
    dispatcher.invoke({request["cmd"].get<std::string>(), std::move(args), nullptr,
                       quorvex::dispatch::Reply([&out, id](bool ok, const json& value) {
                         out.line(answer_line(id, ok, value, true));
                       })});
  }
  runtime.wait_idle();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing COMMAND");
  std::string_view first = argv[1];
  bool session = first == "--session";
  if (session && argc != 2) return usage("--session takes no further arguments");
  if (!session && argc > 3) return usage("too many arguments");
  if (!session && first.starts_with("--")) return usage("unknown option");

  json args = json::object();
  if (!session && argc == 3) {
    args = json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) return usage("ARGS is not valid JSON");
  }

  quorvex::run_startup();

  Output out;
  PrintingEventSink events(out);
  quorvex::TaskRuntime runtime;
  quorvex::dispatch::Dispatcher dispatcher({events, runtime});
  quorvex::register_core_commands(dispatcher);

  return session ? run_session(dispatcher, runtime, out) : run_single(dispatcher, runtime, out, argv[1], std::move(args));
}
