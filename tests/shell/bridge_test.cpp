/*
 * Checks the text that passes between the pages and the host, without any window. One side makes
 * the launch key, places it in the script given to the page and accepts a message only if it
 * brings the same key back. The other side builds the scripts that return an answer by its
 * callback number, announce an event or describe how a download ended. The messages are written
 * out in full, so the tests also fix the field names both sides must use.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <set>

#include "shell/z85.hpp"

namespace quorvex::shell {
namespace {

// The messages below spell this key out as text, so the two must be changed together.
constexpr std::string_view key = "0123456789abcdefghij";

TEST(Z85, EncodesTheReferenceVector) {
  std::array<std::byte, 8> bytes{std::byte{0x86}, std::byte{0x4F}, std::byte{0xD2}, std::byte{0x6F},
                                 std::byte{0xB5}, std::byte{0x59}, std::byte{0xF7}, std::byte{0x5B}};
  // Z85 turns each 4 bytes into 5 characters, so 8 bytes give 10.
  EXPECT_EQ(z85_encode(bytes).value(), "HelloWorld");
  // Three bytes do not fill a group of four, and the encoder must report that instead of padding.
  std::array<std::byte, 3> odd{};
  EXPECT_FALSE(z85_encode(odd).has_value());
}

TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachLaunch) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto k = make_invoke_key();
    ASSERT_TRUE(k.has_value()) << k.error();
    // 20 characters stand for 16 bytes, at 5 characters for every 4 bytes.
    ASSERT_EQ(k->size(), 20u);
    EXPECT_EQ(
        k->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"),
        std::string::npos);
    keys.insert(*k);
  }
  // A set keeps equal strings once, so 8 entries mean that the 8 keys all differ.
  EXPECT_EQ(keys.size(), 8u);
}

// The quote in the key must be escaped, or it would end the literal early and break the script.
// The second argument goes in as code, without quotes.
TEST(PageInterface, CarriesTheKeyAsAStringLiteral) {
  std::string script = page_interface_script("ab\"c<>&", "window.testPost");
  EXPECT_NE(script.find(R"(const key = "ab\"c<>&";)"), std::string::npos);
  EXPECT_NE(script.find("const post = window.testPost;"), std::string::npos);
  EXPECT_NE(script.find("__QUORVEX_IPC__"), std::string::npos);
  // A placeholder left behind would mean that the page sends the wrong key with its messages.
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
}

TEST(PageMessage, SplitsNameCallbacksAndArguments) {
  auto m = parse_page_message(
      R"({"cmd":"local_get_task","callback":11,"error":12,"__invokeKey":"0123456789abcdefghij","taskId":5,"x":null})",
      key);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->command, "local_get_task");
  EXPECT_EQ(m->callback, 11u);
  EXPECT_EQ(m->error, 12u);
  // cmd, callback, error and the key are taken out, and what remains is passed on as the
  // arguments. An argument that is null stays in place and is not treated as absent.
  EXPECT_EQ(dump_json(m->arguments), R"({"taskId":5,"x":null})");
}

TEST(PageMessage, WithoutArgumentsGivesAnEmptyObject) {
  auto m =
      parse_page_message(R"({"cmd":"local_db_init","callback":1,"error":2,"__invokeKey":"0123456789abcdefghij"})", key);
  ASSERT_TRUE(m.has_value());
  // An empty object, and not null, lets a command look up its keys in the same way as when some
  // were sent.
  EXPECT_TRUE(m->arguments.is_object());
  EXPECT_TRUE(m->arguments.empty());
}

// The cases cover the key, the command name, the callback numbers and the form of the text.
// Callback numbers must be whole and not negative, and 9007199254740992 is refused because it is 2
// to the power 53, one past the largest integer JavaScript counts as safe.
TEST(PageMessage, RefusesEveryMessageThatFailsTheCheck) {
  const char* refused[] = {
      R"({"cmd":"local_db_init","callback":1,"error":2})",                                       // no key
      R"({"cmd":"local_db_init","callback":1,"error":2,"__invokeKey":"0123456789abcdefghiJ"})",  // one letter off
      R"({"cmd":"local_db_init","callback":1,"error":2,"__invokeKey":"0123456789abcdefghi"})",   // prefix
      R"({"cmd":"local_db_init","callback":1,"error":2,"__invokeKey":7})",
      R"({"callback":1,"error":2,"__invokeKey":"0123456789abcdefghij"})",  // no command
      R"({"cmd":5,"callback":1,"error":2,"__invokeKey":"0123456789abcdefghij"})",
      R"({"cmd":"x","error":2,"__invokeKey":"0123456789abcdefghij"})",  // no callback
      R"({"cmd":"x","callback":-1,"error":2,"__invokeKey":"0123456789abcdefghij"})",
      R"({"cmd":"x","callback":1.5,"error":2,"__invokeKey":"0123456789abcdefghij"})",
      R"({"cmd":"x","callback":1,"error":"2","__invokeKey":"0123456789abcdefghij"})",
      R"({"cmd":"x","callback":9007199254740992,"error":2,"__invokeKey":"0123456789abcdefghij"})",
      R"(["cmd","x"])",
      R"(not json)",
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_page_message(text, key).has_value()) << text;
  // An empty configured key accepts nothing, not even an empty one.
  EXPECT_FALSE(parse_page_message(R"({"cmd":"x","callback":1,"error":2,"__invokeKey":""})", "").has_value());
}

TEST(Scripts, SettleAndEmitCarryJsonSafeForScripts) {
  json value = json::object();
  // U+2028 and U+2029 are allowed raw in JSON, but older JavaScript treats them as line ends,
  // which would break a string literal.
  value["text"] = "a\u2028b\u2029c</script>";
  value["n"] = 1.5;
  std::string settle = settle_script(42, value);
  // The JSON text already writes the two line separators as escapes; the script literal keeps
  // them so (no raw separator reaches the script), and JSON.parse gives the characters back.
  EXPECT_EQ(
      settle,
      R"(window.__QUORVEX_IPC__ && window.__QUORVEX_IPC__.settle(42, JSON.parse("{\"text\":\"a\\u2028b\\u2029c</script>\",\"n\":1.5}"));)");
  // These are the UTF-8 bytes of the two separators; neither may appear raw in the script.
  EXPECT_EQ(settle.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(settle.find("\xE2\x80\xA9"), std::string::npos);
  // Objects and arrays travel as a string for JSON.parse, while the plain string in the last check
  // is written directly as a literal.
  std::string emit = event_script("optimization-progress", json::array({1, nullptr}));
  EXPECT_EQ(
      emit,
      R"(window.__QUORVEX_IPC__ && window.__QUORVEX_IPC__.emit("optimization-progress", JSON.parse("[1,null]"));)");
  EXPECT_EQ(settle_script(1, json("x")), R"(window.__QUORVEX_IPC__ && window.__QUORVEX_IPC__.settle(1, "x");)");
}

TEST(DownloadOutcome, CarriesThePathOnlyWhenSavedAndTheErrorOnlyWhenFailed) {
  const std::string url = "blob:quorvex://localhost/5f1c";
  // The error text is passed on purpose to show that it is dropped for a saved file. The four keys
  // are present in each outcome, with null where a value does not apply, so the page can read them
  // without testing for them.
  EXPECT_EQ(download_outcome(url, DownloadStatus::saved, "/home/u/优化 结果.set", "ignored"),
            (json{{"url", url}, {"status", "saved"}, {"path", "/home/u/优化 结果.set"}, {"error", nullptr}}));
  EXPECT_EQ(download_outcome(url, DownloadStatus::cancelled, "/ignored"),
            (json{{"url", url}, {"status", "cancelled"}, {"path", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(download_outcome(url, DownloadStatus::failed, "", "No space left on device"),
            (json{{"url", url}, {"status", "failed"}, {"path", nullptr}, {"error", "No space left on device"}}));
}

}  // namespace
}  // namespace quorvex::shell
