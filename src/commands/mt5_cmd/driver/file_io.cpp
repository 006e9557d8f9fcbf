/*
 * Wraps the platform's file calls so that each failure comes back as a ready error text instead of
 * a code or an exception. A read has its kind and size checked first and its bytes decoded
 * afterwards, so the parsers further on only meet UTF-8.
 */
#include "commands/mt5_cmd/driver/file_io.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver::detail {

std::expected<std::string, std::string> read_terminal_file(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes) {
  auto bytes = platform::read_regular_file(path, max_bytes);
  if (!bytes) {
    switch (bytes.error().refusal) {
      case platform::ReadRefusal::too_large:
        return std::unexpected(fmt::format("文件过大(超过{}字节)", max_bytes));
      case platform::ReadRefusal::not_regular:
        return std::unexpected(std::string("不是普通文件"));
      // No refusal of the file itself, so the system's own error code below explains the failure.
      case platform::ReadRefusal::none:
        break;
    }
    return std::unexpected(platform::os_error_text(bytes.error().code));
  }
  // Plain UTF-8 is handed on as read: a report near the cap is held in memory once, not twice.
  if (tester_files::text_encoding(*bytes) == tester_files::TextEncoding::utf8 && !bytes->starts_with("\xEF\xBB\xBF"))
    return std::move(*bytes);
  // Reached for every other encoding, and for UTF-8 that opens with a byte-order mark.
  return tester_files::decode_terminal_text(*bytes);
}

std::expected<void, std::string> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                      bool owner_only) {
  auto written = platform::write_file_no_follow(
      path, text, owner_only ? platform::FileAccess::owner_only : platform::FileAccess::shared);
  if (!written) return std::unexpected(platform::os_error_text(written.error()));
  return {};
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  // The overload with an error code does not throw for a system failure, which keeps this
  // function's errors in its result.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return {};
}

}  // namespace quorvex::commands::mt5_cmd::driver::detail
