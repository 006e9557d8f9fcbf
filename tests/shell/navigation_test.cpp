// Where the window sends the addresses the pages lead to, the names downloads are offered
// under, and starting the link opener.
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/run_process.hpp"

namespace quorvex::shell {
namespace {

TEST(Navigation, EachAddressGoesWhereItBelongs) {
  struct Case {
    const char* uri;
    bool user;
    NavigationChoice choice;
  };
  const Case cases[] = {
      {"quorvex://localhost/", false, NavigationChoice::load},
      {"quorvex://localhost/tasks?id=1", true, NavigationChoice::load},
      {"about:blank", false, NavigationChoice::load},
      {"blob:quorvex://localhost/5f1c", true, NavigationChoice::download},
      {"data:text/plain,Lots%3D0.1", true, NavigationChoice::download},
      {"https://example.com/help", true, NavigationChoice::open_browser},
      {"HTTP://example.com/", true, NavigationChoice::open_browser},
      {"mailto:a@example.com", true, NavigationChoice::open_browser},
      {"https://example.com/help", false, NavigationChoice::ignore},
      {"file:///home/u/report.set", true, NavigationChoice::ignore},
      {"file:///home/u/report.set", false, NavigationChoice::ignore},
      {"blob:https://example.com/5f1c", true, NavigationChoice::ignore},
      {"quorvex://localhostevil/", true, NavigationChoice::ignore},
      {"javascript:alert(1)", true, NavigationChoice::ignore},
      {"httpx://example.com/", true, NavigationChoice::ignore},
      {"", true, NavigationChoice::ignore},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_navigation(c.uri, c.user), c.choice) << c.uri;
}

// Both kinds of slash separate parts, so "../../evil.mq5" becomes "evil.mq5" and cannot leave the
// chosen folder. Leading dots and control characters are removed, and when nothing is left, as for
// "dir/", the name is "download".
TEST(Navigation, DownloadNamesKeepOnlyTheirLastPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"name.set", "name.set"}, {"../../evil.mq5", "evil.mq5"},     {"C:\\Users\\a\\x.csv", "x.csv"},
      {".bashrc", "bashrc"},    {"a\nb\tc.set", "abc.set"},         {"", "download"},
      {"dir/", "download"},     {"优化 结果.csv", "优化 结果.csv"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(download_file_name(suggested), name) << suggested;
}

TEST(Navigation, OpenerGetsTheAddressAsItsOneArgument) {
  auto dir = quorvex::testing::fresh_temp_dir("navigation-opener");
  auto out = dir / "args";
  auto opener = dir / "opener";
  // The script puts each argument in its own brackets, so an address split in two would show as
  // two pairs. The temporary stream closes the file at the end of the statement; Linux refuses to
  // run a file that is still open for writing.
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << out.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms(0755));
  // The blank, the ampersand, the semicolon and the $( ) would be split or acted on if the address
  // went through a shell.
  const std::string uri = "https://example.com/a b?x=1&y=$(touch nope);z";
  ASSERT_TRUE(open_with(opener.string(), uri).has_value());
  std::string text;
  // The opener runs on its own, so the test polls up to 100 times at 50 ms, about 5 seconds. It
  // waits for text and not just for the file, which the shell creates before printf fills it.
  for (int i = 0; i < 100 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "[" + uri + "]");
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
  // A program that cannot be started must be reported to the caller, as must an empty name.
  EXPECT_FALSE(open_with((dir / "missing").string(), uri).has_value());
  EXPECT_FALSE(open_with("", uri).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvex::shell
