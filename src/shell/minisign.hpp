// Verification of minisign signatures (Ed25519, legacy and prehashed forms) with libsodium.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvex::shell {

// Checks that `signature` (the text of a .minisig file) signs `data` with `public_key`: the
// text of a minisign public key file in base64 (as configured), or the key line itself. Both
// the data signature and the signature over the trusted comment must hold. The value is the
// verified trusted comment.
std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                        std::string_view public_key);

// What can be checked without the data: the signature is in minisign form and made with the
// configured key.
std::expected<void, std::string> check_minisign_form(std::string_view signature, std::string_view public_key);

// Decodes standard base64 (line breaks and blanks ignored).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvex::shell
