/*
 * Checks how page addresses are turned into responses from files held in the program. PageServer
 * reduces an address to a path, looks it up in an AssetTable, decompresses the file and adds the
 * type and the security policy; a path with no file gets the page document. The server tests use a
 * small fixture table and compare its answers with the same files read from disk. The later tests
 * open the embedded pages and icons directly through brotli_decompress.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell/app_config.hpp"
#include "support/run_process.hpp"

namespace quorvex::shell::testing {
// The table has to hold the same files that fixture_text reads, since the tests compare the two
// byte for byte.
AssetTable fixture_pages();
}

namespace quorvex::shell {
namespace {

// EXPECT_TRUE names the full path when the variable is unset or the file is gone; without it, a
// wrong folder would show up only as a puzzling difference in the body.
std::string fixture_text(const std::string& relative) {
  const char* data = std::getenv("QUORVEX_TEST_DATA_DIR");
  auto path = std::filesystem::path(data ? data : "") / "shell/pages" / relative;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  return quorvex::testing::read_file_text(path);
}

// The name is compared with case. The marker keeps a missing header apart from one that is present
// but empty.
std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(PageServer, ServesEmbeddedFilesDecompressedWithTheirTypes) {
  PageServer server(testing::fixture_pages());
  auto script = server.respond("/assets/app-1a2b.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, fixture_text("assets/app-1a2b.js"));
  EXPECT_EQ(script.mime, "text/javascript; charset=utf-8");
  // The query and the fragment must be cut off before the lookup, which leaves /assets/style.css.
  auto style = server.respond("/assets/style.css?v=3#x");
  EXPECT_EQ(style.body, fixture_text("assets/style.css"));
  EXPECT_EQ(style.mime, "text/css; charset=utf-8");
}

// Addresses such as /optimization/12 are routes inside the page, so they must load the document
// with status 200. The same holds for a script that does not exist: it gets HTML and not a 404.
TEST(PageServer, AddressesWithoutAFileGetThePageDocument) {
  PageServer server(testing::fixture_pages());
  const std::string document = fixture_text("index.html");
  for (const char* path : {"/", "", "/index.html", "/login", "/optimization/12", "/no/such/path", "/assets/missing.js",
                           "/login?next=%2Fdashboard"}) {
    auto r = server.respond(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, document) << path;
    EXPECT_EQ(r.mime, "text/html; charset=utf-8") << path;
  }
}

TEST(PageServer, EveryResponseCarriesTheContentSecurityPolicy) {
  PageServer server(testing::fixture_pages());
  // Pins the length of the policy, so an accidental edit of the text is noticed; a deliberate
  // change has to update the number.
  EXPECT_EQ(content_security_policy.size(), 184u);
  for (const char* path : {"/", "/login", "/assets/app-1a2b.js", "/assets/style.css"}) {
    auto r = server.respond(path);
    EXPECT_EQ(header(r, "Content-Security-Policy"), content_security_policy) << path;
    EXPECT_EQ(header(r, "Content-Type"), r.mime) << path;
  }
  // An empty table has no page document to fall back on, which gives the 404. The policy must be
  // on that response as well.
  PageServer empty(AssetTable{});
  auto missing = empty.respond("/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(header(missing, "Content-Security-Policy"), content_security_policy);
}

TEST(PageServer, PercentEscapesAreDecodedBeforeTheLookup) {
  EXPECT_EQ(request_path("/assets/app%2D1a2b.js"), "/assets/app-1a2b.js");
  // The six escapes are the UTF-8 bytes of two characters, so decoding has to work on bytes.
  EXPECT_EQ(request_path("/%E7%99%BB%E5%BD%95"), "/登录");
  // Broken escapes stay as written: zz is not hexadecimal, and %4 lacks its second digit.
  EXPECT_EQ(request_path("/bad%zzescape%4"), "/bad%zzescape%4");
  PageServer server(testing::fixture_pages());
  EXPECT_EQ(server.respond("/assets/app%2D1a2b.js").body, fixture_text("assets/app-1a2b.js"));
}

TEST(EmbeddedPages, HoldThePageDocumentOfTheBuiltPages) {
  auto pages = embedded_pages();
  const EmbeddedFile* index = pages.find("/index.html");
  ASSERT_NE(index, nullptr);
  auto text = brotli_decompress(index->compressed, index->size);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(text->find("<title>Quorvex</title>"), std::string::npos);
  EXPECT_NE(text->find("<div id=\"root\"></div>"), std::string::npos);
  bool has_script = false;
  for (const auto& f : pages.files) has_script |= f.path.starts_with("/assets/") && f.path.ends_with(".js");
  EXPECT_TRUE(has_script);
}

TEST(EmbeddedIcons, WindowIconIsA32By32Png) {
  auto icons = embedded_icons();
  const EmbeddedFile* icon = icons.find("/32x32.png");
  ASSERT_NE(icon, nullptr);
  auto png = brotli_decompress(icon->compressed, icon->size);
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // PNG stores numbers with the highest byte first. The cast comes before the shift because char
  // may be signed, and a byte of 0x80 or more would otherwise fill the upper bits with ones.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  // An 8-byte signature, a 4-byte length and the 4-byte chunk name put the width at 16 and the
  // height at 20. The bit depth follows at 24 and the colour type at 25.
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ((*png)[25], 6) << "colour type RGBA";
}

TEST(Brotli, DamagedDataIsAnError) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(junk, 10).has_value());
}

}  // namespace
}  // namespace quorvex::shell
