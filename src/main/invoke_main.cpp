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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/task_runtime.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "platform/memory.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

  // An answer line around a value already written as JSON text, which is not copied:
  // {"id":ID,"ok":VALUE} or {"err":VALUE} without the id.
  void answer(const json* id, bool ok, std::string_view value) {
    std::string head = "{";
    if (id) head += "\"id\":" + quorvex::dump_json(*id) + ",";
    head += ok ? "\"ok\":" : "\"err\":";
    std::lock_guard lock(m_mutex);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fwrite("}\n", 1, 2, stdout);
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
  bool answered = false;
  bool ok = false;
  quorvex::dispatch::CommandRequest request{
      std::move(command), std::move(args), nullptr,
      quorvex::dispatch::Reply::with_text(([&](bool success, std::string_view value) {
        out.answer(nullptr, success, value);
        std::lock_guard lock(mutex);
        answered = true;
        ok = success;
      }))};
  dispatcher.invoke(std::move(request));
  runtime.wait_idle();
  std::lock_guard lock(mutex);
  if (!answered) {
    out.line(answer_line(nullptr, false, "no answer", false));
    return 1;
  }
  return ok ? 0 : 1;
}

// The longest request line a session takes: a few times the largest argument a page sends (the
// backtestResults text of export_optimization_package, some 30 MiB for a task of 100,000
// results). A longer line is refused once it has passed the bound, and the rest of it is skipped
// without being kept.
constexpr std::size_t max_request_line = std::size_t{128} << 20;

// Standard input read in blocks as they arrive (a pipe gives what it holds; nothing waits for a
// full block).
class InputLines {
 public:
  // The next line without its line end; false at the end of input. `too_long` is called once for
  // a line past the bound, as soon as the bound is passed; that line is then read to its end and
  // dropped (its text is left empty).
  template <typename OnTooLong>
  bool next(std::string& text, OnTooLong&& too_long) {
    text.clear();
    bool any = false, over = false;
    for (;;) {
      if (m_at == m_size && !fill()) return any;
      any = true;
      const char* begin = m_buffer + m_at;
      const char* end = m_buffer + m_size;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
      const char* stop = nl ? nl : end;
      if (!over) {
        const auto piece = static_cast<std::size_t>(stop - begin);
        if (text.size() + piece > max_request_line) {
          over = true;
          text.clear();
          text.shrink_to_fit();
          too_long();
        } else {
          text.append(begin, piece);
        }
      }
      m_at = static_cast<std::size_t>(stop - m_buffer);
      if (nl) {
        ++m_at;
        return true;
      }
    }
  }

 private:
  bool fill() {
    for (;;) {
#ifdef _WIN32
      int n = _read(0, m_buffer, sizeof m_buffer);
#else
      ssize_t n = ::read(0, m_buffer, sizeof m_buffer);
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n <= 0) return false;
      m_at = 0;
      m_size = static_cast<std::size_t>(n);
      return true;
    }
  }

  char m_buffer[1 << 16];
  std::size_t m_at = 0, m_size = 0;
};

int run_session(quorvex::dispatch::Dispatcher& dispatcher, quorvex::TaskRuntime& runtime, Output& out) {
  std::string text;
  auto input = std::make_unique<InputLines>();
  const std::string too_long = "request line longer than " + std::to_string(max_request_line) + " bytes";
  while (input->next(text, [&] { out.line(answer_line(nullptr, false, too_long, true)); })) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = quorvex::parse_json(text);
    json request = parsed ? std::move(*parsed) : json(json::value_t::discarded);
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
    // Moved, never copied: arguments may be nested arbitrarily deep.
    json args = request.contains("args") ? std::move(request["args"]) : json::object();
    dispatcher.invoke({request["cmd"].get<std::string>(), std::move(args), nullptr,
                       quorvex::dispatch::Reply::with_text(
                           ([&out, id](bool ok, std::string_view value) { out.answer(&id, ok, value); }))});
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
    auto parsed = quorvex::parse_json(argv[2]);
    if (!parsed) return usage("ARGS is not valid JSON");
    args = std::move(*parsed);
  }

  quorvex::platform::keep_freed_memory();
  quorvex::run_startup();

  Output out;
  PrintingEventSink events(out);
  quorvex::TaskRuntime runtime;
  quorvex::dispatch::Dispatcher dispatcher({events, runtime});
  quorvex::register_core_commands(dispatcher);

  return session ? run_session(dispatcher, runtime, out)
                 : run_single(dispatcher, runtime, out, argv[1], std::move(args));
}
