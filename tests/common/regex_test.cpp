// The PCRE2 wrapper: Unicode classes, lazy quantifiers, end anchoring and compile errors.
#include "common/regex.hpp"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

std::optional<std::string> first_group(std::string_view pattern, std::string_view text) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re) << pattern;
  auto m = re->find(text);
  if (!m || !m->group(1)) return std::nullopt;
  return std::string(*m->group(1));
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
  auto m = re->find("xb");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(m->group(2), "b");
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 2u);
}

TEST(Regex, InvalidUtf8SubjectIsSearchedWithoutFailing) {
  EXPECT_EQ(first_group("(\\d+)", "\xFF\xFE 42"), "42");
  auto re = Regex::compile("x");
  EXPECT_FALSE(re->find(std::string_view()));
}

TEST(Regex, CompileErrorIsReported) {
  auto re = Regex::compile("(unclosed");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().find("missing closing parenthesis"), std::string::npos) << re.error();
}

}  // namespace
}  // namespace quorvex
