// Protected secrets: round trips, refusal of changed or foreign texts, the key file's mode, and
// the settings table holding only the protected form. The key file scheme is forced, so the
// tests do not depend on a desktop keyring.
#include "db/local_db/secrets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "db/local_db/settings.hpp"
#include "db/local_db/store_fixture.hpp"

namespace quorvex::db::local_db {
namespace {

namespace fs = std::filesystem;

// Each test starts without a key file, because the key path lies inside the fresh data folder that
// the base fixture makes. A test that needs a known key writes it there before its first call.
class SecretsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up points XDG_DATA_HOME at the new folder, so it has to run before anything
    // looks for the key or the database.
    StoreTest::SetUp();
    ::setenv("QUORVEX_SECRET_STORE", "file", 1);
  }
  fs::path key_path() const { return db_path().parent_path() / "secret.key"; }

  // A failure is recorded without ending the test, and the empty string returned then also fails
  // the caller's checks on prefix or content.
  std::string protect(const std::string& clear) {
    auto r = protect_secret(clear);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
  }
};

// Reads in binary so that no byte is changed. A file that cannot be opened gives an empty string,
// in which a search finds nothing, so a check for absence needs an existence check beside it.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SecretsTest, RoundTripsAndNeverShowsTheClearText) {
  // The third text carries a NUL, so its length is given explicitly; built from the bare literal
  // it would end after "a". The last one holds a line break and something shaped like a section
  // header.
  const std::string cases[] = {"pw", "交易密码 ✓", std::string("a\0b", 3), std::string(5000, 'x'), "pw\n[Tester]"};
  for (const auto& clear : cases) {
    std::string sealed = protect(clear);
    EXPECT_TRUE(sealed.starts_with("key-file:v1:")) << sealed;
    // (A short text may turn up in the base64 by chance.)
    if (clear.size() >= 8) {
      EXPECT_EQ(sealed.find(clear), std::string::npos);
    }
    EXPECT_NE(protect(clear), sealed) << "each protection takes a fresh nonce";
    EXPECT_EQ(unprotect_secret(sealed), clear);
  }
}

TEST_F(SecretsTest, EmptyTextStaysEmpty) {
  EXPECT_EQ(protect_secret(""), "");
  EXPECT_EQ(unprotect_secret(""), "");
  EXPECT_FALSE(fs::exists(key_path())) << "no key is made for nothing";
}

TEST_F(SecretsTest, ChangedOrForeignTextsAreRefused) {
  std::string sealed = protect("secret password");
  std::string body = sealed.substr(std::string("key-file:v1:").size());
  std::string flipped = sealed;
  // Picking 'B' when the character is already 'A' makes sure the text really changes. Nonce 24,
  // tag 16 and text 15 bytes make 55, hence 76 base64 characters with two of padding. The sixth
  // from the end is therefore a data character, and the text still decodes and fails only at
  // authentication.
  flipped[sealed.size() - 6] = flipped[sealed.size() - 6] == 'A' ? 'B' : 'A';
  // Cutting eight characters removes two whole base64 groups, so the rest decodes and is refused
  // by the tag, not as damaged. "AAAA" decodes to three bytes, fewer than the 40 that nonce and
  // tag need.
  const std::pair<std::string, std::string> cases[] = {
      {flipped, "解除保护失败: 受保护的文本已被改动，或不是用本用户的密钥保护的"},
      {sealed.substr(0, sealed.size() - 8), "解除保护失败: 受保护的文本已被改动，或不是用本用户的密钥保护的"},
      {"key-file:v1:AAAA", "解除保护失败: 受保护的文本已损坏"},
      {"key-file:v1:not base64!", "解除保护失败: 受保护的文本已损坏"},
      {"secret password", "解除保护失败: 不是受保护的文本"},
      {"key-file:v2:" + body, "解除保护失败: 不是受保护的文本"},
  };
  for (const auto& [text, error] : cases) {
    auto r = unprotect_secret(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The unchanged text still opens, so the refusals above come from the changes and not from a
  // lost key.
  EXPECT_EQ(unprotect_secret(sealed), "secret password");
}

TEST_F(SecretsTest, KeyFileIsTheUsersAloneAndItsKeyIsKept) {
  ::umask(022);
  std::string sealed = protect("pw");
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // Under umask 022 a file created with default permissions would be 0644, so 0600 shows that the
  // mode is set on purpose. The mask 07777 also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SecretsTest, TextOfAnotherKeyIsRefused) {
  // The user's key is the one in the key file; a text sealed with any other key does not open.
  fs::create_directories(key_path().parent_path());
  unsigned char mine[crypto_secretbox_KEYBYTES], other[crypto_secretbox_KEYBYTES];
  std::memset(mine, 'k', sizeof mine);
  std::memset(other, 'o', sizeof other);
  // The stream is a temporary that closes at the end of this statement, so the key is on disk
  // before unprotect_secret looks for it.
  std::ofstream(key_path(), std::ios::binary).write(reinterpret_cast<const char*>(mine), sizeof mine);
  // Builds a protected text without protect_secret, which pins the stored layout: prefix, then
  // base64 of nonce, tag and ciphertext. The first bytes of box serve as the nonce, and the extra
  // 2 is the length of "pw".
  auto seal = [](const unsigned char* key) {
    const std::string clear = "pw";
    unsigned char box[crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 2] = {};
    crypto_secretbox_easy(box + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), box, key);
    char text[sodium_base64_ENCODED_LEN(sizeof box, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, box, sizeof box, sodium_base64_VARIANT_ORIGINAL);
    return "key-file:v1:" + std::string(text);
  };
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(unprotect_secret(seal(mine)), "pw");
  auto refused = unprotect_secret(seal(other));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "解除保护失败: 受保护的文本已被改动，或不是用本用户的密钥保护的");
}

TEST_F(SecretsTest, SettingsTableHoldsOnlyTheProtectedForm) {
  init();
  const std::string clear = "Tr4ding-Pa55-word";
  ASSERT_TRUE(set_setting("mt5_password", protect(clear)).has_value());
  auto stored = get_setting("mt5_password").value().value();
  EXPECT_EQ(unprotect_secret(stored), clear);
  // Moves the written row from the write-ahead log into the main file, where the last check of
  // this test expects to find it.
  exec("PRAGMA wal_checkpoint(FULL)");
  for (const char* suffix : {"", "-wal"}) {
    auto path = db_path();
    path += suffix;
    if (fs::exists(path)) {
      EXPECT_EQ(file_bytes(path).find(clear), std::string::npos) << path;
    }
  }
  // Finding the prefix proves that the row is in the searched file, which gives the absence of the
  // clear text its meaning.
  EXPECT_NE(file_bytes(db_path()).find("key-file:v1:"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::db::local_db
