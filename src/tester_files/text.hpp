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

// How the terminal wrote a text: by its byte-order mark, else UTF-16 told by its zero bytes (an
// ASCII character in UTF-16 has one zero byte, which text in a single-byte encoding never
// holds), else UTF-8 when it is valid UTF-8, else Windows-1252.
enum class TextEncoding { utf8, utf16le, utf16be, windows_1252 };
TextEncoding text_encoding(std::string_view bytes);

// The text of a file the terminal wrote, as UTF-8, decoded as text_encoding tells; a mark is
// dropped.
std::string decode_terminal_text(std::string_view bytes);

// UTF-8 text as UTF-16LE with its byte-order mark, as the MetaTrader 5 terminal writes its own
// .ini files; bytes that are not UTF-8 become U+FFFD.
std::string utf16le_with_mark(std::string_view text);

// Whether `cp` is a decimal digit (Unicode Nd), as the report patterns' digit class reads it.
bool is_unicode_digit(char32_t cp);

// Whether `cp` has Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// Decodes the UTF-8 sequence at `i` into `cp` and advances `i`; an invalid byte gives
// U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Lines split at "\n", "\r\n" or a lone "\r" (files saved with old Mac line ends); a last line
// without a line end counts, and a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorvex::tester_files
