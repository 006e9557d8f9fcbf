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

// One-shot answer channel to the page. Usable from any thread; copies share the channel, and
// every use after the first (through any copy) is ignored.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const json& value)>;
  Reply() = default;
  explicit Reply(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}

  void resolve(const json& value) { send(true, value); }
  void reject(std::string_view error) { send(false, json(std::string(error))); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };
  void send(bool ok, const json& value);
  std::shared_ptr<State> m_state;
};

struct CommandRequest {
  std::string command;
  json arguments;
  Window* window = nullptr;
  Reply reply;
};

using Answer = std::expected<json, std::string>;
using Body = std::function<Answer(const Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(Context context) : m_context(context) {}

  // A command answered on the calling thread before invoke() returns.
  void add(std::string name, Body body);
  // A command handed to its own task on the runtime; it decodes and answers from there.
  void add_async(std::string name, Body body);

  // The command hook: answers every request exactly once.
  void invoke(CommandRequest request);

  bool serves(std::string_view name) const { return m_commands.contains(name); }
  std::vector<std::string> names() const;
  Context& context() { return m_context; }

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
