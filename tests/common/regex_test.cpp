// The PCRE2 wrapper: Unicode classes, lazy quantifiers, end anchoring, compile errors and the
// limits of a search.
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/hang_limit.hpp"

namespace quorvex {
namespace {

std::optional<std::string> first_group(std::string_view pattern, std::string_view text) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re) << pattern;
  auto found = re->find(text);
  EXPECT_TRUE(found) << found.error();
  if (!found || !*found || !(*found)->group(1)) return std::nullopt;
  return std::string(*(*found)->group(1));
}

TEST(Regex, DigitAndSpaceClassesAreUnicode) {
  EXPECT_EQ(first_group("(\\d+)", "x\u0663\u0664y"), "\u0663\u0664");
  EXPECT_EQ(first_group("a\\s(b)", "a\u3000b"), "b");
}

TEST(Regex, LazySkipTakesTheFewestCharacters) {
  EXPECT_EQ(first_group("Total Net Profit[^\\d]*?([\\d\\.\\-]+)", "Total Net Profit</td><td>-1 234.5"), "-1");
  EXPECT_EQ(first_group("^---+\\s*(.+?)\\s*---+$", "--- Risk  ----"), "Risk");
}

TEST(Regex, DotStopsAtLineFeedOnlyAndDollarIsTheEnd) {
  EXPECT_EQ(first_group("^a(.*)$", "a\rb"), "\rb");
  EXPECT_FALSE(first_group("^a(.*)$", "ab\n"));
  EXPECT_FALSE(first_group("^a(.*)$", "ab\nc"));
}

TEST(Regex, UnsetGroupAndSpans) {
  auto re = Regex::compile("(a)|(b)");
  auto found = re->find("xb");
  ASSERT_TRUE(found && *found);
  auto& m = *found;
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(m->group(2), "b");
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 2u);
}

TEST(Regex, InvalidUtf8SubjectIsSearchedWithoutFailing) {
  EXPECT_EQ(first_group("(\\d+)", "\xFF\xFE 42"), "42");
  auto re = Regex::compile("x");
  auto found = re->find(std::string_view());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(Regex, CompileErrorIsReported) {
  auto re = Regex::compile("(unclosed");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().find("missing closing parenthesis"), std::string::npos) << re.error();
}

// Nested quantifiers on a subject that almost matches take exponential time without a bound:
// the search ends with an error, not a "no match" and not a hang.
TEST(Regex, CatastrophicBacktrackingStopsAtTheLimit) {
  auto re = Regex::compile("^(a+)+$");
  ASSERT_TRUE(re);
  std::string subject(40, 'a');
  subject += 'b';
  auto started = std::chrono::steady_clock::now();
  auto found = re->find(subject);
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::hang_limit);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("limit"), std::string::npos) << found.error();
}

TEST(Regex, LimitsAreTheCallersOwn) {
  auto re = Regex::compile("^(?:a|b)*c");
  ASSERT_TRUE(re);
  std::string subject(5000, 'a');
  subject += 'c';
  auto roomy = re->find(subject);
  ASSERT_TRUE(roomy) << roomy.error();
  EXPECT_TRUE(*roomy);
  EXPECT_FALSE(re->find(subject, RegexLimits{.match = 100}));
  EXPECT_FALSE(re->find(subject, RegexLimits{.depth = 100}));
  // A possessive run leaves nothing to backtrack into and passes the same limits.
  auto possessive = Regex::compile("^[ab]*+c");
  auto tight = possessive->find(subject, RegexLimits{.match = 100, .depth = 100});
  ASSERT_TRUE(tight) << tight.error();
  EXPECT_TRUE(*tight);
}

}  // namespace
}  // namespace quorvex
