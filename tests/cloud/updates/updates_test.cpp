// The update endpoint's logic against a folder of releases signed with minisign: which release
// is offered to whom, a manifest whose signature verifies, and which names may be served.
#include "cloud/updates/updates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/run_process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quorvex::cloud::updates;
using quorvex::testing::fresh_temp_dir;
using quorvex::testing::read_file_text;
using quorvex::testing::run_process;

// Collects six bits per character in `acc` and emits a byte whenever eight are waiting. For
// "TWE=": T and W give 19 and 22, so acc is 1238 with 12 bits, and shifting by 4 yields 77, 'M'. E
// adds 4, leaving 10 bits, and shifting by 2 yields 'a'. The "=" then ends the loop.
std::string decode_base64(const std::string& text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    // A character outside the alphabet, line breaks included, gives a marker text that cannot
    // equal a signature file, so the comparison in the test fails visibly.
    if (at == std::string_view::npos) return "<not base64>";
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // `acc` is not cleared between bytes. Older bits move up and drop off the unsigned value,
      // and the mask keeps just the eight that are due.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Gives each test its own temporary root with a new key pair and an empty release folder. Tests
// fill the folder through publish, then query it through offered or by calling the update
// functions directly.
class UpdatesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string_view(QUORVEX_MINISIGN).empty()) << "minisign is not installed (scripts/install-deps.sh)";
    m_root = fresh_temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The releases get a subfolder of their own so that the keys, downloads and other helper files
    // in m_root lie outside the folder being scanned and served.
    m_dir = m_root / "releases";
    fs::create_directories(m_dir);
    auto keys =
        minisign({"-G", "-W", "-p", (m_root / "release.pub").string(), "-s", (m_root / "release.key").string()});
    ASSERT_EQ(keys.status, 0) << keys.err;
  }
  void TearDown() override { fs::remove_all(m_root); }

  // The last path is under m_root but not in m_dir, so whatever is put there stays out of the
  // release scans and goes away in TearDown.
  quorvex::testing::ProcessResult minisign(const std::vector<std::string>& args) {
    return run_process(QUORVEX_MINISIGN, args, {}, "", m_root / "proc");
  }

  // A release file signed with `comment` as its trusted comment ("quorvex {version}" by default).
  fs::path publish(const std::string& name, const std::string& version, std::string comment = {}) {
    fs::path file = m_dir / name;
    // The temporary stream is closed at the end of this statement, so the whole payload is on disk
    // before minisign reads the file to sign it.
    std::ofstream(file, std::ios::binary) << "release " << version << " payload\n";
    // The default comment matches the version in the file name, which a release needs in order to
    // be offered. Passing another comment creates a wrongly published one.
    if (comment.empty()) comment = "quorvex " + version;
    // -S signs the file and writes the signature beside it as the same name plus ".minisig"; -t
    // sets the trusted comment, which the signature covers as well.
    auto signed_ = minisign({"-S", "-s", (m_root / "release.key").string(), "-m", file.string(), "-t", comment});
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    return file;
  }

  // check answers on two levels: an error for a bad request, or a success that may hold no
  // manifest when there is nothing newer. This helper is for valid requests, so an error is
  // recorded as a test failure and then returned as no offer.
  std::optional<quorvex::json> offered(std::string_view target, std::string_view arch, std::string_view current) {
    // The base address ends in a slash, and the expected URLs in the tests have a single slash
    // before "updates", so joining the two must not double it.
    auto answer = check(m_dir, target, arch, current, "http://updates.test:8000/");
    EXPECT_TRUE(answer.has_value()) << answer.error().detail;
    return answer ? *answer : std::nullopt;
  }

  fs::path m_root, m_dir;
};

TEST_F(UpdatesFolder, NewerReleaseIsOfferedWithASignatureThatVerifies) {
  fs::path file = publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  // Notes live beside the release under its name plus ".notes". The final line break is dropped in
  // the manifest, while the one between the lines is kept.
  std::ofstream(m_dir / "quorvex-1.1.0-linux-x86_64.notes") << "Faster search\nFixed the report reader\n";

  auto manifest = offered("linux", "x86_64", "1.0.0");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["version"], "1.1.0");
  EXPECT_EQ((*manifest)["notes"], "Faster search\nFixed the report reader");
  EXPECT_EQ((*manifest)["url"], "http://updates.test:8000/updates/files/quorvex-1.1.0-linux-x86_64");
  // The date depends on when the test runs, so only its shape is checked: seconds precision, UTC,
  // marked with Z.
  EXPECT_TRUE(
      std::regex_match((*manifest)["pub_date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // What a client does: decode the signature and verify the downloaded file with the public key.
  std::string signature = decode_base64((*manifest)["signature"].get<std::string>());
  // The manifest carries the entire .minisig file in base64, not just the signature bytes, so
  // decoding it has to reproduce that file exactly.
  EXPECT_EQ(signature, read_file_text(fs::path(file.string() + ".minisig")));
  fs::path downloaded = m_root / "downloaded";
  fs::copy_file(file, downloaded);
  // When no signature file is named, minisign looks for the name given to -m plus ".minisig", so
  // this file has to be called after the copy.
  std::ofstream(m_root / "downloaded.minisig", std::ios::binary) << signature;
  auto verified = minisign({"-V", "-p", (m_root / "release.pub").string(), "-m", downloaded.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // minisign prints the trusted comment after verifying, which lets a client confirm the version
  // as well as the bytes.
  EXPECT_NE(verified.out.find("quorvex 1.1.0"), std::string::npos) << verified.out;
}

// The higher versions belong to another architecture or target, so a lookup that ignored either
// would offer 1.2.0 or 2.0.0 to the linux x86_64 rows.
TEST_F(UpdatesFolder, OffersOnlyANewerReleaseOfTheSameTargetAndArchitecture) {
  publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  publish("quorvex-1.2.0-linux-aarch64", "1.2.0");
  publish("quorvex-2.0.0-windows-x86_64", "2.0.0");

  struct Case {
    std::string target, arch, current;
    std::optional<std::string> offered;
  };
  // A leading "v" is accepted, and build metadata does not count, so 1.1.0+build.7 equals 1.1.0
  // and gets no offer. A target or architecture without any release also gets no offer rather than
  // an error.
  const std::vector<Case> cases{
      {"linux", "x86_64", "1.0.0", "1.1.0"},
      {"linux", "x86_64", "1.1.0-rc.2", "1.1.0"},  // a release follows its pre-releases
      {"linux", "x86_64", "v1.0.9", "1.1.0"},
      {"linux", "x86_64", "1.1.0", std::nullopt},
      {"linux", "x86_64", "1.1.0+build.7", std::nullopt},
      {"linux", "x86_64", "1.10.0", std::nullopt},  // numeric, not text, order
      {"linux", "aarch64", "1.1.0", "1.2.0"},
      {"linux", "armv7", "0.1.0", std::nullopt},
      {"darwin", "x86_64", "0.1.0", std::nullopt},
      {"windows", "x86_64", "1.99.0", "2.0.0"},
  };
  for (const auto& c : cases) {
    auto manifest = offered(c.target, c.arch, c.current);
    SCOPED_TRACE(c.target + "/" + c.arch + "/" + c.current);
    if (c.offered) {
      ASSERT_TRUE(manifest.has_value());
      EXPECT_EQ((*manifest)["version"], *c.offered);
    } else {
      EXPECT_FALSE(manifest.has_value()) << manifest->dump();
    }
  }
}

// The releases are published out of version order, so neither creation order nor the last one
// written can explain the result.
TEST_F(UpdatesFolder, NewestOfSeveralReleasesIsOffered) {
  publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  publish("quorvex-1.3.0-linux-x86_64", "1.3.0");
  publish("quorvex-1.2.0-linux-x86_64", "1.2.0");
  publish("quorvex-1.3.0-beta.2-linux-x86_64", "1.3.0-beta.2");

  auto manifest = offered("linux", "x86_64", "1.0.0");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["version"], "1.3.0");
  EXPECT_EQ((*manifest)["url"], "http://updates.test:8000/updates/files/quorvex-1.3.0-linux-x86_64");
  // A release without a notes file still has the field in its manifest, as an empty string.
  EXPECT_EQ((*manifest)["notes"], "");

  auto all = scan(m_dir);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> versions;
  for (const auto& r : *all) versions.push_back(r.version);
  // scan lists newest first, and a pre-release comes right after the release it leads up to.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.3.0", "1.3.0-beta.2", "1.2.0", "1.1.0"}));
}

TEST_F(UpdatesFolder, MispublishedReleasesAreSkippedNotOffered) {
  // The signature itself is valid for these bytes; the release is skipped because the signed
  // comment says 1.4.0 while the file name says 1.5.0.
  publish("quorvex-1.5.0-linux-x86_64", "1.5.0", "quorvex 1.4.0");  // an older release renamed
  std::ofstream(m_dir / "quorvex-1.6.0-linux-x86_64") << "unsigned";
  publish("quorvex-1.7.0-linux-x86_64", "1.7.0");
  // publish has just written a valid signature here, so it must run first; truncating then leaves
  // a signature file that exists but cannot be read as one.
  std::ofstream(m_dir / "quorvex-1.7.0-linux-x86_64.minisig", std::ios::trunc) << "not a signature\n";
  publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  // A directory can bear a well-formed release name, and it must be reported and skipped like the
  // others.
  fs::create_directory(m_dir / "quorvex-1.8.0-linux-x86_64");
  std::ofstream(m_dir / "README") << "not a release";

  std::vector<std::string> skipped;
  auto all = scan(m_dir, &skipped);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().version, "1.1.0");
  std::string reasons;
  for (const auto& s : skipped) reasons += s + "\n";
  // Each skipped entry has to be named in the reasons, so that whoever published it can tell which
  // file to correct. README has no release name, and the test does not say whether it is reported.
  for (std::string_view name : {"1.5.0", "1.6.0", "1.7.0", "1.8.0"}) {
    EXPECT_NE(reasons.find(std::string("quorvex-") + std::string(name)), std::string::npos) << reasons;
  }
  EXPECT_NE(reasons.find("not \"quorvex 1.5.0\""), std::string::npos) << reasons;

  // The skipped entries all have higher versions than 1.1.0, yet they must not hide it from
  // clients.
  auto manifest = offered("linux", "x86_64", "1.0.0");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["version"], "1.1.0");
}

TEST_F(UpdatesFolder, BadRequestsAndAnUnconfiguredFolder) {
  publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  // A version needs three numbers without leading zeros and a non-empty pre-release after a
  // hyphen. Target and architecture may not be empty or contain slashes, dots or hyphens; the
  // hyphen also separates the fields of a release name.
  const std::vector<std::array<std::string, 3>> bad{
      {"linux", "x86_64", "1.0"},    {"linux", "x86_64", "latest"}, {"linux", "x86_64", "01.0.0"},
      {"linux", "x86_64", "1.0.0-"}, {"li/nux", "x86_64", "1.0.0"}, {"..", "x86_64", "1.0.0"},
      {"linux", "x86-64", "1.0.0"},  {"", "x86_64", "1.0.0"},       {"linux", "x86_64", ""},
  };
  for (const auto& [target, arch, version] : bad) {
    auto answer = check(m_dir, target, arch, version, "http://h");
    ASSERT_FALSE(answer.has_value()) << target << "/" << arch << "/" << version;
    EXPECT_EQ(answer.error().status, 400);
    EXPECT_FALSE(answer.error().detail.empty());
  }
  // With no folder configured, or one that does not exist, a valid request succeeds with no
  // manifest: the outer value is present and the inner one empty. Clients then see no update
  // rather than a failure.
  auto unconfigured = check({}, "linux", "x86_64", "1.0.0", "http://h");
  ASSERT_TRUE(unconfigured.has_value());
  EXPECT_FALSE(unconfigured->has_value());
  auto missing = check(m_root / "nowhere", "linux", "x86_64", "1.0.0", "http://h");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(UpdatesFolder, ServesReleaseFilesAndSignaturesOnly) {
  fs::path file = publish("quorvex-1.1.0-linux-x86_64", "1.1.0");
  std::ofstream(m_dir / "quorvex-1.1.0-linux-x86_64.notes") << "notes";
  std::ofstream(m_root / "secret.txt") << "outside the folder";
  // The link lies inside the release folder but points outside it, so a check on the requested
  // name alone would not be enough to keep the target from being served.
  fs::create_symlink(m_root / "secret.txt", m_dir / "link");

  auto release = file_to_serve(m_dir, "quorvex-1.1.0-linux-x86_64");
  ASSERT_TRUE(release.has_value()) << release.error().detail;
  EXPECT_EQ(release->path, file);
  EXPECT_EQ(release->size, fs::file_size(file));
  EXPECT_EQ(release->content_type, "application/octet-stream");
  auto signature = file_to_serve(m_dir, "quorvex-1.1.0-linux-x86_64.minisig");
  ASSERT_TRUE(signature.has_value()) << signature.error().detail;
  EXPECT_EQ(signature->content_type, "text/plain; charset=utf-8");

  // Names that are malformed get 400, and well-formed names that are absent or not for download
  // get 404. The notes file is among the latter: it exists, but its text is handed out only within
  // the manifest. The explicit length 28 keeps the zero byte and the "x" after the 26-character
  // release name; without it the string would end at the zero and name a real release.
  const std::vector<std::pair<std::string, int>> refused{
      {"../secret.txt", 400},
      {"..", 400},
      {".", 400},
      {"", 400},
      {"/etc/passwd", 400},
      {"quorvex-1.1.0-linux-x86_64/../../secret.txt", 400},
      {"..%2fsecret.txt", 400},
      {std::string("quorvex-1.1.0-linux-x86_64\0x", 28), 400},
      {".quorvex-1.1.0-linux-x86_64", 400},
      {"link", 404},
      {"quorvex-1.1.0-linux-x86_64.notes", 404},
      {"quorvex-1.2.0-linux-x86_64", 404},
      {"quorvex-9.9.9-linux-x86_64.minisig", 404},
  };
  for (const auto& [name, status] : refused) {
    auto answer = file_to_serve(m_dir, name);
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error().status, status) << name;
  }
  // Without a configured folder a file request is an error, unlike check, which then answers that
  // there is no update.
  EXPECT_FALSE(file_to_serve({}, "quorvex-1.1.0-linux-x86_64").has_value());
}

TEST(VersionOrder, FollowsSemanticVersioningPrecedence) {
  // The order covers the less obvious rules: a numeric identifier ranks below a textual one, a
  // longer pre-release ranks above its own prefix, and numbers compare by value, so beta.2
  // precedes beta.11 and 1.2.0 precedes 1.10.0.
  const std::vector<std::string> ascending{"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                           "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0"};
  // Compares each version with all twelve, itself included, in both directions, so a comparison
  // that is right for (a, b) but wrong for (b, a) fails too.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto c = compare_versions(ascending[i], ascending[j]);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(*c < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(*c == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata is ignored even when it differs. The result is optional, and an empty one does
  // not equal 0, so a failed parse could not pass here.
  EXPECT_EQ(compare_versions("1.0.0+linux", "1.0.0+other"), 0);
  // A version that does not parse gives no result instead of some order; this includes a leading
  // zero in a numeric pre-release identifier, as in "01".
  EXPECT_FALSE(compare_versions("1.0", "1.0.0").has_value());
  EXPECT_FALSE(compare_versions("1.0.0-01", "1.0.0").has_value());
}

}  // namespace
