/*
 * Builds the JavaScript a page uses to talk to the shell and checks what the page sends. The
 * invoke key is written into the injected script, invoke() puts it into its messages, and
 * parse_page_message() refuses text without it. Replies and events travel the other way as short
 * scripts that call settle() or emit() on the injected object. The functions keep no state, so the
 * caller holds the key.
 */
#include "shell/bridge.hpp"

#include <array>
#include <cstddef>

#include "platform/random.hpp"
#include "shell/z85.hpp"

namespace quorvex::shell {

namespace {

// JSON text with raw U+2028/U+2029 escaped: older engines reject them inside string literals.
std::string js_literal(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both separators are three UTF-8 bytes, E2 80 followed by A8 or A9. The bound keeps a
    // sequence cut off at the end from being read past; its bytes are copied as they are.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A JSON value as a JavaScript expression. Objects and arrays go through JSON.parse: in an
// object literal a "__proto__" key would set the prototype instead of making a property (an EA
// input of that name would vanish from the page).
std::string js_value_text(std::string_view json_text) {
  // The first character decides, so the text must come without leading whitespace. {"a":1} becomes
  // JSON.parse("{\"a\":1}"), while a string, number, boolean or null is already a valid
  // expression.
  if (!json_text.empty() && (json_text.front() == '{' || json_text.front() == '[')) {
    std::string literal;
    literal.reserve(json_text.size() + json_text.size() / 8 + 2);
    write_json_string(literal, std::string(json_text));
    return "JSON.parse(" + js_literal(std::move(literal)) + ")";
  }
  return js_literal(std::string(json_text));
}

std::string js_value(const json& value) { return js_value_text(dump_json(value)); }

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not depend on how many leading characters match.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Negative numbers, fractions and strings are refused, and so is a value above 2^53 - 1 =
// 9007199254740991, beyond which JavaScript numbers are no longer exact integers.
std::expected<std::uint64_t, std::string> callback_id(const json& message, const char* key) {
  auto it = message.find(key);
  // Ids are created by the page script as safe integers.
  constexpr std::uint64_t max_safe = (std::uint64_t{1} << 53) - 1;
  if (it == message.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max_safe) {
    return std::unexpected(std::string("message has no valid \"") + key + "\" id");
  }
  return it->get<std::uint64_t>();
}

// An id is 21 random bits times 2^32 plus 32 more, which stays within the 53 bits callback_id()
// accepts. invoke() stores null under the first id before drawing the second, so the two cannot
// coincide. The reserved keys come last in Object.assign and overwrite arguments of the same name.
// emit() walks a copy of the handlers, so a handler may call unlisten while it runs. A second
// injection returns early and keeps the first object.
constexpr std::string_view page_script_template = R"JS((() => {
  'use strict';
  if (window.__QUORVEX_IPC__) return;
  const key = @KEY@;
  const post = @POST@;
  const pending = new Map();
  const listeners = new Map();
  const newId = () => {
    const words = new Uint32Array(2);
    for (;;) {
      crypto.getRandomValues(words);
      const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      if (id !== 0 && !pending.has(id)) return id;
    }
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    // Two one-shot callbacks; whichever runs first removes both.
    const ok = newId();
    pending.set(ok, null);
    const err = newId();
    const once = (fn) => (value) => { pending.delete(ok); pending.delete(err); fn(value); };
    pending.set(ok, once(resolve));
    pending.set(err, once(reject));
    const message = Object.assign({}, args === undefined ? {} : args,
                                  { cmd: String(cmd), callback: ok, error: err, __invokeKey: key });
    try {
      post(JSON.stringify(message));
    } catch (e) {
      pending.delete(ok);
      pending.delete(err);
      reject(String(e && e.message ? e.message : e));
    }
  });
  const listen = (event, handler) => {
    const id = newId();
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  };
  const unlisten = (event, id) => {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
  };
  const settle = (id, value) => {
    const fn = pending.get(id);
    if (fn) fn(value);
  };
  const emit = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try { handler({ event, payload, id }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__QUORVEX_IPC__', {
    value: Object.freeze({ invoke, listen, unlisten, settle, emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::expected<std::string, std::string> make_invoke_key() {
  std::array<std::byte, 16> bytes{};
  if (!platform::os_random_bytes(bytes)) return std::unexpected("the operating system gave no random bytes");
  return z85_encode(bytes);
}

std::string page_interface_script(std::string_view invoke_key, std::string_view post_message) {
  std::string script(page_script_template);
  replace_once(script, "@KEY@", js_value(json(std::string(invoke_key))));
  replace_once(script, "@POST@", post_message);
  return script;
}

std::string webkit_post_message() {
  // Looked up once: a page script cannot swap the handler afterwards.
  std::string channel = js_value(json(std::string(message_channel)));
  // Without such a channel the handler is undefined; posting then throws inside invoke(), which
  // rejects its promise.
  return "((handler) => (text) => handler.postMessage(text))(window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers[" +
         channel + "])";
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text, std::string_view invoke_key) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("message is not a JSON object");
  json& message = *parsed;
  if (!message.is_object()) return std::unexpected("message is not a JSON object");
  auto key = message.find("__invokeKey");
  // An empty expected key refuses everything; without that test a message with an empty key would
  // match it.
  if (key == message.end() || !key->is_string() || invoke_key.empty() ||
      !same_key(key->get_ref<const std::string&>(), invoke_key)) {
    return std::unexpected("message without the invoke key");
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected("message has no command name");
  auto callback = callback_id(message, "callback");
  if (!callback) return std::unexpected(callback.error());
  auto error = callback_id(message, "error");
  if (!error) return std::unexpected(error.error());

  PageMessage out;
  out.command = cmd->get<std::string>();
  out.callback = *callback;
  out.error = *error;
  out.arguments = json::object();
  // The remaining values are moved out, so message must not be read for them afterwards. With no
  // further keys the arguments are an empty object.
  for (auto& [k, v] : message.items()) {
    if (k == "cmd" || k == "callback" || k == "error" || k == "__invokeKey") continue;
    out.arguments[k] = std::move(v);
  }
  return out;
}

std::string settle_script(std::uint64_t id, const json& value) { return settle_script_text(id, dump_json(value)); }

std::string settle_script_text(std::uint64_t id, std::string_view json_text) {
  // The leading && makes the script do nothing in a page without the injected object.
  return "window.__QUORVEX_IPC__ && window.__QUORVEX_IPC__.settle(" + std::to_string(id) + ", " +
         js_value_text(json_text) + ");";
}

std::string event_script(std::string_view name, const json& payload) {
  return "window.__QUORVEX_IPC__ && window.__QUORVEX_IPC__.emit(" + js_value(json(std::string(name))) + ", " +
         js_value(payload) + ");";
}

json download_outcome(std::string_view url, DownloadStatus status, std::string_view path, std::string_view error) {
  const char* word = status == DownloadStatus::saved       ? "saved"
                     : status == DownloadStatus::cancelled ? "cancelled"
                                                           : "failed";
  // All four keys are present in each outcome; one that does not apply holds null.
  return json{{"url", std::string(url)},
              {"status", word},
              {"path", status == DownloadStatus::saved ? json(std::string(path)) : json(nullptr)},
              {"error", status == DownloadStatus::failed ? json(std::string(error)) : json(nullptr)}};
}

}  // namespace quorvex::shell
