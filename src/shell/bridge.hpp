// The bridge protocol between the pages and the shell, independent of any web view: the
// per-launch invoke key, the page interface injected into every page, the parsing and key
// check of page messages, and the scripts that carry replies and events back to the page.
//
// A page message is one JSON text: {"cmd":NAME,"callback":ID,"error":ID,"__invokeKey":KEY,
// ...argument keys}. The shell answers by running settle(ID, VALUE) with the callback id on
// success and the error id on failure; events run emit(NAME, PAYLOAD) in every window, among
// them the end of each download (download_finished_event).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvex::shell {

// Name of the web view's script message channel the page interface posts to.
inline constexpr std::string_view message_channel = "quorvex";

// 16 random bytes from the operating system written as 20 characters of Z85; an error when
// the system gives no random bytes (the caller stops the process).
std::expected<std::string, std::string> make_invoke_key();

// The script injected before the page's own scripts run: defines window.__QUORVEX_IPC__ with
// invoke(cmd, args), listen(event, handler), unlisten(event, id) and the shell's entry points.
// `post_message` is a script expression, evaluated once, that gives the function posting one
// text to the shell: each web view offers its own (see webkit_post_message).
std::string page_interface_script(std::string_view invoke_key, std::string_view post_message);

// The post_message expression of WebKit's script message handlers for message_channel.
std::string webkit_post_message();

struct PageMessage {
  std::string command;
  json arguments;  // always an object: the message's keys without the four reserved ones
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
};

// Parses one page message and checks its key. Any failure means the message is refused: it
// must not reach the dispatcher and gets no reply.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text, std::string_view invoke_key);

// Script that settles the page's one-shot callback `id` with `value`.
std::string settle_script(std::uint64_t id, const json& value);
// The same for a value already written as JSON text.
std::string settle_script_text(std::uint64_t id, std::string_view json_text);

// Script that delivers event `name` with `payload` to the page's listeners.
std::string event_script(std::string_view name, const json& payload);

// How a download of the pages ended, sent to the page once the save dialog has been answered
// and the file is written (or not): event "download-finished" with the payload
// {"url": the address the page downloaded (its blob: or data: address), "status": "saved",
// "cancelled" or "failed", "path": the saved file's full path or null, "error": the failure's
// text or null}.
inline constexpr std::string_view download_finished_event = "download-finished";
enum class DownloadStatus { saved, cancelled, failed };
json download_outcome(std::string_view url, DownloadStatus status, std::string_view path = {},
                      std::string_view error = {});

}  // namespace quorvex::shell
