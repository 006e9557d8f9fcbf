// Text helpers of the analysis: uploaded files to UTF-8, name tokens, number texts and
// Markdown escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvex::cloud::analysis::detail {

// A file's text as UTF-8: a UTF-16 (LE/BE) byte-order mark converts the rest, a UTF-8 mark is
// dropped, and bytes that are not UTF-8 become U+FFFD.
std::string decode_text(std::string_view bytes);

// UTF-8 with every invalid byte replaced by U+FFFD (safe to put into JSON).
std::string valid_utf8(std::string_view text);

// ASCII lower case (non-ASCII bytes unchanged).
std::string lower_ascii(std::string_view text);

// Words of an identifier or a comment, lower case: "FastMAPeriod" -> fast, ma, period;
// "Stop_Loss2" -> stop, loss, 2. Non-ASCII runs are one word each.
std::vector<std::string> name_tokens(std::string_view name);

bool contains(std::string_view text, std::string_view part);

// Appends a member to a JSON object without looking for its name, which the ordered object
// does one member at a time; the caller knows the name is new (a member of another object).
void append_member(json& object, std::string name, json value);

// A number from a JSON number or a numeric text (".set" values: "12", "0.5", "1e3"; the first
// field of "a||b||c" optimisation values); none otherwise.
std::optional<double> number_of(const json& value);
std::optional<double> number_of_text(std::string_view text);

// A value as the text a .set file holds: strings unchanged, numbers in shortest form,
// booleans "true"/"false"; none for null, arrays and objects.
std::optional<std::string> value_text(const json& value);

// Digits after the point in the shortest text of `value` (0 for whole numbers, at most 8).
int decimals_of(double value);

// Fixed-point text with at most `decimals` digits, trailing zeros removed ("1.50" -> "1.5").
std::string format_number(double value, int decimals);

// Percent with no decimals of a fraction: 0.876 -> "88".
std::string percent_text(double fraction);

// Cell text of a Markdown table: '|' escaped, line breaks as blanks, other markup characters
// escaped so input names cannot inject links or HTML.
std::string md_cell(std::string_view text);

// Inline Markdown text (outside tables): the same escaping without the '|' rule.
std::string md_text(std::string_view text);

// Shortened to at most `max_chars` code points, with "…" when cut.
std::string shorten(std::string_view text, std::size_t max_chars);

}  // namespace quorvex::cloud::analysis::detail
