/*
 * Checks the self-update path from signature to installed file: minisign verification, version
 * ordering, the endpoint address, configuration from the environment, and replacing the program on
 * disk. The signature tests run the real minisign program to make keys and signatures in a
 * temporary folder, then pass the file contents as strings to the verifier. The remaining tests
 * need no keys; they call the parsing, configuration, lookup and install functions directly.
 * Failures are expected as returned error values, and several tests compare their exact text, so
 * rewording a message there breaks them.
 */
#include "shell/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/minisign.hpp"
#include "shell/version.hpp"
#include "support/run_process.hpp"

namespace quorvex::shell {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::read_file_text;

// Binary mode writes the bytes unchanged, and the stream closes on return, so the file is complete
// before anything reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Packs three bytes into 24 bits and emits four characters of six bits, with '=' where input bytes
// are lacking. For "a" (0x61), v is 0x610000, the first two indexes are 24 and 16, and the result
// is "YQ==".
std::string base64_of(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended and overwriting
    // the higher bits of v.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[v & 63] : '=';
  }
  return out;
}

// Keys and signatures made by the minisign program itself, in a fresh folder per test.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = quorvex::testing::fresh_temp_dir(std::string("minisign-") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // -W makes a key without a password, so that neither this command nor the later signing waits
    // for input. A fatal failure here also keeps the test body from running.
    ASSERT_EQ(run("minisign -G -f -W -p '" + (dir / "a.pub").string() + "' -s '" + (dir / "a.key").string() + "'"), 0)
        << "needs Debian's minisign";
    ASSERT_EQ(run("minisign -G -f -W -p '" + (dir / "b.pub").string() + "' -s '" + (dir / "b.key").string() + "'"), 0);
    write_text(dir / "release", "release payload\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs through the shell, which is why callers put paths in single quotes. The program's output
  // is discarded, so the status is the only result, with 0 for success.
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

  // Signs the release file with the named key and returns the signature text. Each call writes the
  // same release.minisig, so a test that needs two signatures must keep the returned strings. The
  // -t text is the trusted comment that verification hands back.
  std::string sign(const char* key, bool legacy = false) {
    fs::path file = dir / "release";
    EXPECT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir / key).string() + "' -m '" +
                  file.string() + "' -t 'quorvex test'"),
              0);
    return read_file_text(dir / "release.minisig");
  }
  // Encodes the whole .pub file, comment line included, because that is the form in which the
  // configuration carries the key.
  std::string public_key(const char* name) { return base64_of(read_file_text(dir / name)); }

  fs::path dir;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheConfiguredKey) {
  std::string data = read_file_text(dir / "release");
  for (bool legacy : {false, true}) {
    std::string sig = sign("a.key", legacy);
    auto ok = verify_minisign(data, sig, public_key("a.pub"));
    ASSERT_TRUE(ok.has_value()) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    EXPECT_EQ(*ok, "quorvex test");
  }
  // 152 characters are 38 groups of four, which hold 112 to 114 bytes: the comment line and the
  // key line together. The default key in the configuration is checked against the same length.
  EXPECT_EQ(public_key("a.pub").size(), 152u);
  // The bare key line works as well.
  std::istringstream pub(read_file_text(dir / "a.pub"));
  // The first line of a .pub file is its untrusted comment and the second is the key itself.
  std::string comment, line;
  std::getline(pub, comment);
  std::getline(pub, line);
  EXPECT_TRUE(verify_minisign(data, sign("a.key"), line).has_value());
}

TEST_F(MinisignTest, RefusesChangedDataOtherKeysAndForgedComments) {
  std::string data = read_file_text(dir / "release");
  std::string sig = sign("a.key");
  // One added byte must fail as a mismatch, whereas a signature by key b must be reported as
  // another key, so the two causes stay distinguishable.
  EXPECT_EQ(verify_minisign(data + "x", sig, public_key("a.pub")).error(), "the signature does not match the release");
  EXPECT_EQ(verify_minisign(data, sig, public_key("b.pub")).error(), "the release is signed with another key");

  std::string forged = sig;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The pattern is 18 characters long, so inserting at +18 changes the first character of
  // the comment text and leaves the rest of the signature as it was.
  auto at = forged.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  forged.insert(at + 18, "X");
  EXPECT_EQ(verify_minisign(data, forged, public_key("a.pub")).error(),
            "the trusted comment of the signature does not match");

  EXPECT_FALSE(verify_minisign(data, "garbage", public_key("a.pub")).has_value());
  EXPECT_FALSE(verify_minisign(data, sig, "not a key").has_value());
}

// The manifest check looks at the signature without the release file.
TEST_F(MinisignTest, FormCheckNeedsNoDataButKnowsTheKey) {
  // The key can be recognised from the signature alone, so a release signed by another key is
  // refused without its data.
  std::string sig = sign("a.key");
  EXPECT_TRUE(check_minisign_form(sig, public_key("a.pub")).has_value());
  EXPECT_EQ(check_minisign_form(sig, public_key("b.pub")).error(), "the release is signed with another key");
  EXPECT_EQ(check_minisign_form("garbage", public_key("a.pub")).error(), "the signature is not in minisign form");
  EXPECT_FALSE(check_minisign_form(sig, "not a key").has_value());
}

// Numbers compare as numbers, not text: 1.10.0 is above 1.9.0 and pre-release 2 is below 10. A
// pre-release ranks below its release, a numeric identifier below a word, and a longer identifier
// list above its own prefix. Build metadata does not count, and a leading "v" is accepted.
TEST(Version, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0.0", "1.0.0", 0},       {"1.0.1", "1.0.0", 1},          {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},     {"1.0.0-beta", "1.0.0", -1},    {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"v1.1.0", "1.0.0", 1},      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (auto c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    // Reduces the result to -1, 0 or 1, so the test depends on its sign and not its size.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Exactly three numeric parts are required, without leading zeros, and the identifiers after the
  // hyphen may not be empty.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-a..b"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(UpdateEndpoint, FillsThePercentEncodedPlaceholders) {
  EXPECT_EQ(update_endpoint("https://u.example", "linux", "x86_64", "1.0.0"),
            "https://u.example/updates/linux/x86_64/1.0.0");
}

TEST(UpdateConfig, EnvironmentOverridesTheDefaults) {
  ::unsetenv(update_url_env);
  ::unsetenv(update_pubkey_env);
  // Both variables are cleared first, since values from the tester's own environment would
  // otherwise replace the defaults checked here.
  auto defaults = load_app_config();
  EXPECT_TRUE(defaults.updater.active);
  EXPECT_TRUE(defaults.updater.server.starts_with("https://"));
  EXPECT_EQ(defaults.updater.public_key.size(), 152u);
  ::setenv(update_url_env, "http://127.0.0.1:8080/", 1);
  ::setenv(update_pubkey_env, "KEY", 1);
  auto overridden = load_app_config();
  // The trailing slash is dropped because the endpoint is the server followed by "/updates/...",
  // which would otherwise contain a double slash.
  EXPECT_EQ(overridden.updater.server, "http://127.0.0.1:8080");
  EXPECT_EQ(overridden.updater.public_key, "KEY");
}

TEST(UpdateCheck, UnreachableServerIsAnError) {
  // Relies on nothing listening on this loopback port, so the connection fails without leaving the
  // machine. The error must name the host that was tried.
  UpdaterConfig config{true, true, "http://127.0.0.1:9", "key"};
  auto r = find_update(config, "1.0.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST(InstallRelease, ReplacesTheFileWithAnExecutableCopy) {
  fs::path dir = quorvex::testing::fresh_temp_dir("install");
  write_text(dir / "quorvex", "old");
  Release release;
  release.version = "1.1.0";
  // The explicit length keeps the zero byte and what follows it: 3 + 1 + 6 = 10 bytes. Built from
  // the literal alone, the string would end after "new".
  release.payload = std::string("new\0binary", 10);
  ASSERT_TRUE(install_release(release, dir / "quorvex").has_value());
  EXPECT_EQ(read_file_text(dir / "quorvex"), release.payload);
  // The old file was written as plain text without setting execute permission, so the bit tested
  // here has to come from the install.
  EXPECT_NE(fs::status(dir / "quorvex").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(dir / "quorvex.update"));

  // A missing target folder must come back as an error and not as a success.
  auto missing = install_release(release, dir / "no-such-folder" / "quorvex");
  EXPECT_FALSE(missing.has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvex::shell
