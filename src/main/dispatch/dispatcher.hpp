// The command dispatcher: the one way from the pages into the native side. It matches the
// command name, lets the body decode its arguments, runs it and answers exactly once.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/event_sink.hpp"
#include "common/json.hpp"
#include "common/task_runtime.hpp"
#include "main/dispatch/args.hpp"

namespace quorvex::dispatch {

// The window a request came from; the shell derives its own window type from it.
class Window {
 public:
  virtual ~Window() = default;
};

// What the bodies may use of their host: the event fan-out and the task runtime.
struct Context {
  EventSink& events;
  TaskRuntime& runtime;
};

// A reply value already written as compact JSON text (dump_json's form), for answers too large
// to build as a json tree first.
struct JsonText {
  std::string text;
};

// One-shot answer channel to the page. Usable from any thread; copies share the channel, and
// every use after the first (through any copy) is ignored. The sink takes the value either as
// a json value or as its JSON text, whichever it was made for; the other form is converted.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const json& value)>;
  using TextSink = std::function<void(bool ok, std::string_view json_text)>;
  Reply() = default;
  explicit Reply(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}
  // A channel whose sink takes the JSON text.
  static Reply with_text(TextSink sink) {
    Reply reply;
    reply.m_state = std::make_shared<State>(std::move(sink));
    return reply;
  }

  void resolve(const json& value) { send(true, value); }
  void resolve(JsonText value) { send(true, std::move(value)); }
  void reject(std::string_view error) { send(false, json(std::string(error))); }

 private:
  struct State {
    explicit State(std::variant<Sink, TextSink> s) : sink(std::move(s)) {}
    std::variant<Sink, TextSink> sink;
    std::atomic<bool> used{false};
  };
  void send(bool ok, std::variant<json, JsonText> value);
  std::shared_ptr<State> m_state;
};

struct CommandRequest {
  std::string command;
  json arguments;
  Window* window = nullptr;
  Reply reply;
};

// Arguments nested deeper than this are refused before any command sees them.
inline constexpr std::size_t max_argument_depth = 64;

using Answer = std::expected<std::variant<json, JsonText>, std::string>;
using Body = std::function<Answer(const Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(Context context) : m_context(context) {}

  // A command answered on the calling thread before invoke() returns.
  void add(std::string name, Body body);
  // A command handed to its own task on the runtime; it decodes and answers from there.
  void add_async(std::string name, Body body);

  // The command hook: answers every request exactly once. Arguments nested deeper than
  // max_argument_depth are refused before the body runs.
  void invoke(CommandRequest request);

  bool serves(std::string_view name) const { return m_commands.contains(name); }
  std::vector<std::string> names() const;

 private:
  struct Command {
    Body body;
    bool async = false;
  };
  Context m_context;
  std::map<std::string, Command, std::less<>> m_commands;
};

// Runs `body` for `request` and answers it; every failure, an exception included, becomes
// the error text.
void run_body(const Body& body, CommandRequest& request, Context& context);

}  // namespace quorvex::dispatch
