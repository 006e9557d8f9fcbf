// Protection of secrets the pages keep in the settings table (the trading account's password):
// encrypted for the current user with a key that only this user can reach.
//
// The key lives in the desktop's Secret Service when one answers, else in the file
// "secret.key" (0600) of the program's private data folder. The protected text names its
// scheme in its prefix ("secret-service:v1:" or "key-file:v1:", then base64 of the nonce and
// the secretbox), so a text is read back with the key it was made with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvex::db::local_db {

// The protected form of `clear`; the empty text protects to the empty text.
std::expected<std::string, std::string> protect_secret(std::string_view clear);

// The clear text of a protected form; the empty text gives the empty text. A text that is not
// a protected form, was changed, or was made with another key is refused.
std::expected<std::string, std::string> unprotect_secret(std::string_view protected_text);

}  // namespace quorvex::db::local_db
