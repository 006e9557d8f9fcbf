// Text of the files the trading terminal writes and reads: decoding to UTF-8, Unicode trimming
// and lower-casing, UTF-8 checks and line splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::tester_files {

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim(std::string_view text);

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 stay as they are.
std::string to_lower(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text of a file the terminal wrote, as UTF-8, told by its byte-order mark: UTF-16LE/BE
// and UTF-8 marks are decoded and dropped; without a mark valid UTF-8 stays as it is and any
// other single-byte text is read as Windows-1252.
std::string decode_terminal_text(std::string_view bytes);

// Whether `cp` is a decimal digit (Unicode Nd), as the report patterns' digit class reads it.
bool is_unicode_digit(char32_t cp);

// Whether `cp` has Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// Decodes the UTF-8 sequence at `i` into `cp` and advances `i`; an invalid byte gives
// U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Lines split at "\n"; a "\r" right before the "\n" belongs to the line end; a last line
// without "\n" counts, and a final "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorvex::tester_files
