/*
 * Seals text with libsodium's secretbox and turns it into a prefix plus base64, and opens such
 * text again. Sealing picks one scheme per process, a Secret Service key or a key file, while
 * opening follows the prefix of the text, so texts of both schemes can be read in one process.
 * Keys are loaded or made on first need and then kept in one process-wide cache. Its mutex is
 * taken by the two public functions and held through key lookup, so the helpers that touch the
 * cache rely on their caller holding it.
 */
#include "db/local_db/secrets.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "db/local_db/database.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace quorvex::db::local_db {
namespace {

// Both prefixes are part of the stored texts: after a change here, unprotect_secret refuses what
// was saved before.
constexpr std::string_view service_prefix = "secret-service:v1:";
constexpr std::string_view file_prefix = "key-file:v1:";

// "file" keeps the key in the key file even where a Secret Service answers.
constexpr const char* store_env = "QUORVEX_SECRET_STORE";

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Each scheme stands for one text prefix and one key slot in the cache.
enum class Scheme { secret_service, key_file };

// Lookup and store share this schema and must pass the same "purpose" attribute, or a stored key
// is not found again. The entry with the null name ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.quorvex.app.SettingsKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// The encoded length counts a terminating NUL, which is cut off again: a 32-byte key needs 45
// bytes and yields 44 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decoded bytes never outnumber the characters, so a buffer of the text's size is enough; 44
// characters shrink to 32 bytes. No characters are skipped, so a space or line break makes the
// whole text fail.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Without system randomness there is no key at all, rather than the zeroed array.
std::expected<Key, std::string> fresh_key() {
  Key key{};
  if (!platform::os_random_bytes(std::as_writable_bytes(std::span(key)))) {
    return std::unexpected("the operating system gave no random bytes");
  }
  return key;
}

// The key kept in the Secret Service, made and stored there on first use; an error when no
// service answers.
std::expected<Key, std::string> service_key() {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", "settings", nullptr);
  // A null result alone is no failure: without an error it means that no key is stored yet, and
  // one is made below.
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  if (stored) {
    auto bytes = unbase64(stored);
    secret_password_free(stored);
    // A malformed entry is reported and left in place, since a new key could not open texts sealed
    // earlier. The size check also keeps the copy below within the array.
    if (!bytes || bytes->size() != Key().size()) return std::unexpected("the stored key is not a key");
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  auto key = fresh_key();
  if (!key) return key;
  std::string text = base64(key->data(), key->size());
  gboolean saved = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quorvex settings key",
                                              text.c_str(), nullptr, &error, "purpose", "settings", nullptr);
  // Wiped before the result is looked at, so the encoded key is cleared on failure too.
  sodium_memzero(text.data(), text.size());
  if (!saved) {
    std::string message = error ? error->message : "the key could not be stored";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return key;
}

// Follows the database, so both files share one folder.
std::filesystem::path key_file() { return database_file().parent_path() / "secret.key"; }

// A failed read without a refusal reason gives the system's error text; other refusals and a wrong
// length give the fixed message.
std::expected<Key, std::string> read_key_file(const std::filesystem::path& path) {
  Key key{};
  auto bytes = platform::read_regular_file(path, key.size(), false);
  if (!bytes && bytes.error().refusal == platform::ReadRefusal::none)
    return std::unexpected(platform::os_error_text(bytes.error().code));
  if (!bytes || bytes->size() != key.size()) return std::unexpected("the key file is not a key");
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.data()));
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// The key in the data folder's key file, made on first use. Two processes that make it at once
// agree on one: the file appears whole through link(), and the loser reads the winner's.
std::expected<Key, std::string> file_key() {
  auto path = key_file();
  // Any failed read goes on to the creation path, not just a missing file. An unusable file is
  // still not replaced: the link below fails because the name exists, and the second read returns
  // the error.
  if (auto existing = read_key_file(path)) {
    (void)platform::restrict_to_owner(path);
    return existing;
  }
  if (auto made = platform::make_private_dir(path.parent_path()); !made) {
    return std::unexpected(platform::os_error_text(made.error()));
  }
  auto key = fresh_key();
  if (!key) return key;
  auto temp = path;
  // The process id keeps two processes off each other's temporary file, as in "secret.key.812.tmp"
  // for process 812; within one process the cache mutex does so.
  temp += "." + std::to_string(::getpid()) + ".tmp";
  auto written = platform::write_file(temp, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()),
                                      platform::FileAccess::owner_only);
  if (!written) return std::unexpected(platform::os_error_text(written.error()));
  std::error_code linked;
  // Linking fails when the name is taken, where a rename would replace a key that another process
  // may already have used.
  std::filesystem::create_hard_link(temp, path, linked);
  std::filesystem::remove(temp);
  if (linked && linked != std::errc::file_exists) return std::unexpected(platform::os_error_text(linked));
  if (linked) return read_key_file(path);
  return key;
}

// Both key slots can be filled in one process, because old texts may need the scheme that new ones
// do not use. All fields are read and written under `mutex`.
struct KeyCache {
  std::mutex mutex;
  std::optional<Scheme> scheme;
  std::optional<Key> service;
  std::optional<Key> file;
};

KeyCache& cache() {
  static KeyCache instance;
  return instance;
}

// Call with the cache mutex held. Only a key that was obtained is kept, so a failure is tried
// again on the next call.
std::expected<Key, std::string> key_for(Scheme scheme) {
  KeyCache& c = cache();
  std::optional<Key>& slot = scheme == Scheme::secret_service ? c.service : c.file;
  if (slot) return *slot;
  auto key = scheme == Scheme::secret_service ? service_key() : file_key();
  if (key) slot = *key;
  return key;
}

// The scheme new texts are protected with: the Secret Service when one answers, decided once.
Scheme protecting_scheme() {
  // Call with the cache mutex held. Once set, the choice lasts for the process, whatever happens
  // to the environment variable or the service later.
  KeyCache& c = cache();
  if (c.scheme) return *c.scheme;
  const char* forced = std::getenv(store_env);
  if (forced && std::string_view(forced) == "file") {
    c.scheme = Scheme::key_file;
    log::debug(log::target::store, "secrets: the key file {} (set by {})", key_file().string(), store_env);
  } else if (auto key = service_key()) {
    // The probe already fetched the key, so key_for need not ask the service again.
    c.service = *key;
    c.scheme = Scheme::secret_service;
    log::debug(log::target::store, "secrets: the desktop's Secret Service");
  } else {
    // Every service_key error leads here, including a stored entry that is not a key.
    c.scheme = Scheme::key_file;
    log::debug(log::target::store, "secrets: the key file {} (no Secret Service: {})", key_file().string(),
               key.error());
  }
  return *c.scheme;
}

// sodium_init gives 1 when the library was already initialised, so repeated calls count as
// success.
bool ready() { return sodium_init() >= 0; }

}  // namespace

// Empty text returns before a key is looked up or made.
std::expected<std::string, std::string> protect_secret(std::string_view clear) {
  if (clear.empty()) return std::string();
  if (!ready()) return std::unexpected("保护文本失败: 加密库无法初始化");
  std::lock_guard hold(cache().mutex);
  Scheme scheme = protecting_scheme();
  auto key = key_for(scheme);
  if (!key) return std::unexpected("保护文本失败: " + key.error());
  // Laid out as nonce, tag, ciphertext: 8 clear bytes take 24 + 16 + 8 = 48 bytes, or 64 base64
  // characters after the prefix.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
  // A new nonce for each call, as the key is reused; equal texts therefore get different protected
  // forms.
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), sealed.data(), key->data());
  std::string out(scheme == Scheme::secret_service ? service_prefix : file_prefix);
  return out + base64(sealed.data(), sealed.size());
}

std::expected<std::string, std::string> unprotect_secret(std::string_view text) {
  if (text.empty()) return std::string();
  if (!ready()) return std::unexpected("解除保护失败: 加密库无法初始化");
  Scheme scheme;
  if (text.starts_with(service_prefix)) {
    scheme = Scheme::secret_service;
    text.remove_prefix(service_prefix.size());
  } else if (text.starts_with(file_prefix)) {
    scheme = Scheme::key_file;
    text.remove_prefix(file_prefix.size());
  } else {
    return std::unexpected("解除保护失败: 不是受保护的文本");
  }
  auto sealed = unbase64(text);
  // At least 40 bytes are needed, or the size subtraction below would wrap around. Exactly 40
  // would open to an empty text.
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::unexpected("解除保护失败: 受保护的文本已损坏");
  }
  std::lock_guard hold(cache().mutex);
  auto key = key_for(scheme);
  if (!key) return std::unexpected("解除保护失败: 无法取得密钥: " + key.error());
  std::string clear(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified under this key, so a changed byte or another key ends in the error and no
  // partial text is returned.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 sealed->data() + crypto_secretbox_NONCEBYTES,
                                 sealed->size() - crypto_secretbox_NONCEBYTES, sealed->data(), key->data()) != 0) {
    return std::unexpected("解除保护失败: 受保护的文本已被改动，或不是用本用户的密钥保护的");
  }
  return clear;
}

}  // namespace quorvex::db::local_db
