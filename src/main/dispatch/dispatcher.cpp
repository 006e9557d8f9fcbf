/*
 * Routes a request by command name to its registered body and carries the outcome back through a
 * one-shot reply. invoke itself rejects unknown names and arguments nested too deep, then calls
 * run_body on the calling thread or in a runtime task. run_body turns a returned value, a returned
 * error or an exception into a resolve or reject, and both end in Reply::send, which lets just the
 * first answer through.
 */
#include "main/dispatch/dispatcher.hpp"

#include <fmt/format.h>

namespace quorvex::dispatch {

void Reply::send(bool ok, std::variant<json, JsonText> value) {
  // The atomic exchange picks one winner among threads and copies racing to answer. A default-made
  // Reply has no state and ignores the call.
  if (!m_state || m_state->used.exchange(true)) return;
  if (auto* sink = std::get_if<Sink>(&m_state->sink)) {
    if (auto* text = std::get_if<JsonText>(&value)) {
      (*sink)(ok, json::parse(text->text));
    } else {
      (*sink)(ok, std::get<json>(value));
    }
  } else {
    auto& text_sink = std::get<TextSink>(m_state->sink);
    if (auto* text = std::get_if<JsonText>(&value)) {
      text_sink(ok, text->text);
    } else {
      text_sink(ok, dump_json(std::get<json>(value)));
    }
  }
  m_state->sink = Sink();  // release what the page's callback captured
}

void Dispatcher::add(std::string name, Body body) {
  // Registering a name again replaces both its body and its async mark.
  m_commands.insert_or_assign(std::move(name), Command{std::move(body), false});
}

void Dispatcher::add_async(std::string name, Body body) {
  m_commands.insert_or_assign(std::move(name), Command{std::move(body), true});
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : m_commands) out.push_back(name);
  return out;
}

void run_body(const Body& body, CommandRequest& request, Context& context) {
  try {
    // args refers to request.command and request.arguments without copying them, so request has to
    // stay in place until the body returns.
    Args args(request.command, request.arguments, request.window, context);
    Answer answer = body(args);
    if (answer) {
      std::visit([&](auto& value) { request.reply.resolve(std::move(value)); }, *answer);
    } else {
      request.reply.reject(answer.error());
    }
  } catch (const ArgError& e) {
    request.reply.reject(e.what());
  } catch (const std::exception& e) {
    request.reply.reject(e.what());
  } catch (...) {
    request.reply.reject("unknown error");
  }
}

void Dispatcher::invoke(CommandRequest request) {
  auto it = m_commands.find(std::string_view(request.command));
  if (it == m_commands.end()) {
    request.reply.reject(fmt::format("command {} not found", request.command));
    return;
  }
  if (request.arguments.is_object()) {
    for (const auto& [key, value] : request.arguments.get_ref<const json::object_t&>()) {
      // The argument object is itself one level, which leaves 64 - 1 = 63 for each value. Checking
      // key by key lets the reason name the argument at fault.
      if (nested_deeper_than(value, max_argument_depth - 1)) {
        request.reply.reject(fmt::format("invalid args `{}` for command `{}`: nested deeper than {} levels", key,
                                         request.command, max_argument_depth));
        return;
      }
    }
  } else if (nested_deeper_than(request.arguments, max_argument_depth)) {
    // Arguments that are not an object have no keys, but are held and walked all the same.
    request.reply.reject(fmt::format("invalid args for command `{}`: nested deeper than {} levels", request.command,
                                     max_argument_depth));
    return;
  }
  const Command& command = it->second;
  if (!command.async) {
    run_body(command.body, request, m_context);
    return;
  }
  // The reply channel is shared, so the request can still be answered if no thread starts.
  Reply reply = request.reply;
  try {
    // The task owns a copy of the body and the request itself, but the copied Context still holds
    // references, so the event sink and the runtime must outlive the task.
    m_context.runtime.spawn([body = command.body, request = std::move(request), context = m_context]() mutable {
      run_body(body, request, context);
    });
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

}  // namespace quorvex::dispatch
