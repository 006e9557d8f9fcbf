/*
 * Parses a minisign key and signature and checks them with libsodium. Both public checks share one
 * reading step: decode the key, split the signature text into lines, decode its two base64 blobs
 * and compare key ids. The form check stops there. Full verification goes on to test the data
 * signature and then the second signature, which covers the first one plus the trusted comment.
 * Failures travel as error strings, and the first one ends the work.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quorvex::shell {

namespace {

constexpr std::size_t key_id_size = 8;
constexpr std::size_t key_blob_size = 2 + key_id_size + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t sig_blob_size = 2 + key_id_size + crypto_sign_BYTES;           // 74
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static runs sodium_init once, even with several threads; a negative result is remembered, so
// later calls fail too.
bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into text, which must outlive them. Blank lines inside are kept, because callers
// count positions, but a final newline adds no extra line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  unsigned char id[key_id_size];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

std::expected<PublicKey, std::string> read_public_key(std::string_view configured) {
  std::string_view key_line = configured;
  // Declared outside the if because key_line may point into it until the blob is decoded.
  std::string decoded_file;
  // A bare key line is valid base64 too, so decoding alone does not tell the two forms apart; the
  // comment text inside the decoded bytes does.
  if (auto file = base64_decode(configured); file && file->find("untrusted comment:") != std::string::npos) {
    decoded_file = std::move(*file);
    // Cleared so that a file holding only comment lines ends in the size check below instead of
    // reusing the configured text.
    key_line = {};
    for (auto line : lines_of(decoded_file)) {
      if (!line.empty() && !line.starts_with("untrusted comment:")) {
        key_line = line;
        break;
      }
    }
  }
  auto blob = base64_decode(key_line);
  // The size is tested first, which keeps the copies below within the blob: 2 algorithm bytes, 8
  // of id, 32 of key.
  if (!blob || blob->size() != key_blob_size || blob->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the configured public key is not a minisign Ed25519 key");
  }
  PublicKey key{};
  std::memcpy(key.id, blob->data() + 2, key_id_size);
  std::memcpy(key.key, blob->data() + 2 + key_id_size, crypto_sign_PUBLICKEYBYTES);
  return key;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!init_sodium()) return std::unexpected("libsodium is unavailable");
  // Room for every whole group of four characters plus a partial one: 56 characters reserve 45
  // bytes, of which a key blob fills 42. The resize below trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("invalid base64 text");
  }
  out.resize(size);
  return out;
}

namespace {

struct Signature {
  bool prehashed = false;
  std::string blob;  // algorithm, key id, signature
  std::string global;
  std::string_view comment;
};

// The parts of a .minisig text, checked against the key's id before any data is looked at.
std::expected<Signature, std::string> read_signature(std::string_view text, const PublicKey& key) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected("the signature is not in minisign form");
  }
  Signature sig;
  auto blob = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!blob || blob->size() != sig_blob_size || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature is not in minisign form");
  }
  // "ED" means the signature covers a hash of the data, "Ed" the data itself; the two differ only
  // in the case of the second letter.
  sig.prehashed = blob->compare(0, 2, "ED") == 0;
  if (!sig.prehashed && blob->compare(0, 2, "Ed") != 0) return std::unexpected("unsupported signature algorithm");
  // The id only selects the key and gives a clearer error; it proves nothing about the data, which
  // the signature checks in verify_minisign do.
  if (std::memcmp(blob->data() + 2, key.id, key_id_size) != 0) {
    return std::unexpected("the release is signed with another key");
  }
  sig.blob = std::move(*blob);
  sig.global = std::move(*global);
  sig.comment = lines[2].substr(trusted_prefix.size());
  return sig;
}

struct KeyAndSignature {
  PublicKey key;
  Signature sig;
};

// The configured key and the signature made with it; the comment refers into `signature`.
std::expected<KeyAndSignature, std::string> read_key_and_signature(std::string_view signature,
                                                                   std::string_view public_key) {
  if (!init_sodium()) return std::unexpected("libsodium is unavailable");
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature, *key);
  if (!sig) return std::unexpected(sig.error());
  return KeyAndSignature{*key, std::move(*sig)};
}

}  // namespace

std::expected<void, std::string> check_minisign_form(std::string_view signature, std::string_view public_key) {
  auto read = read_key_and_signature(signature, public_key);
  if (!read) return std::unexpected(read.error());
  return {};
}

std::expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                        std::string_view public_key) {
  auto read = read_key_and_signature(signature, public_key);
  if (!read) return std::unexpected(read.error());
  const auto& [key, sig] = *read;
  // Skips the 2 algorithm and 8 id bytes, leaving the 64 signature bytes.
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.blob.data() + 2 + key_id_size);

  std::vector<unsigned char> message;
  if (sig.prehashed) {
    // The hash must be unkeyed BLAKE2b at its full 64 bytes, as the signer made it; another length
    // would give a different digest and fail every signature.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (crypto_sign_verify_detached(sig_bytes, message.data(), message.size(), key.key) != 0) {
    return std::unexpected("the signature does not match the release");
  }

  // The signed message is the 64 signature bytes followed by the comment without its prefix. This
  // ties the comment to this signature, so one moved over from another release fails.
  std::vector<unsigned char> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), sig.comment.begin(), sig.comment.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.global.data()), signed_comment.data(),
                                  signed_comment.size(), key.key) != 0) {
    return std::unexpected("the trusted comment of the signature does not match");
  }
  // Copied, since the view refers to the caller's signature text.
  return std::string(sig.comment);
}

}  // namespace quorvex::shell
