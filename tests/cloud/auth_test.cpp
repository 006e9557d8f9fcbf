// Accounts through real HTTP: sign-in, refresh, expiry, logout, the 401 rule, password
// rules, reset by code, throttling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "support/hang_limit.hpp"

namespace quorvex::cloud::testing {
namespace {

using namespace std::chrono_literals;

// The file's text once it holds `pattern` (mail goes out on its own thread), or what it holds
// when only a hang would still keep it waiting.
std::string wait_for_text(const std::filesystem::path& file, const std::regex& pattern) {
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
       std::chrono::steady_clock::now() < end;) {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (std::regex_search(text, pattern)) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

// Runs `count` calls of `work(i)` on `threads` threads at once; answers the statuses.
std::vector<int> concurrently(int count, int threads, const std::function<int(int)>& work) {
  std::vector<int> statuses(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < count;) statuses[static_cast<std::size_t>(i)] = work(i);
    });
  for (auto& t : pool) t.join();
  return statuses;
}

long count_of(const std::vector<int>& statuses, int status) {
  return std::count(statuses.begin(), statuses.end(), status);
}

TEST(CloudAuth, SignInRefreshAndLogout) {
  TestServer s;
  auto [access, refresh] = s.sign_up("alice");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  auto me = s.call("GET", "/auth/me", nullptr, access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.envelope["code"], 200);
  EXPECT_EQ(me.data()["username"], "alice");
  EXPECT_EQ(me.data()["email"], "alice@example.com");

  // Refresh twice with the same refresh token: it stays valid, each gives a working token.
  std::string second;
  for (int i = 0; i < 2; ++i) {
    auto r = s.call("POST", "/auth/refresh", {{"refresh_token", refresh}});
    ASSERT_EQ(r.status, 200) << r.body;
    second = r.data()["access_token"].get<std::string>();
    EXPECT_NE(second, access);
    EXPECT_EQ(s.call("GET", "/auth/me", nullptr, second).status, 200);
  }

  // Logout revokes the access token given, and the sign-in it belongs to.
  auto out = s.call("POST", "/auth/logout", {{"access_token", second}}, second);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, second).status, 401);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, access).status, 401);
  EXPECT_EQ(s.call("POST", "/auth/refresh", {{"refresh_token", refresh}}).status, 401);

  // Another sign-in of the same user is not affected.
  auto again = s.call("POST", "/auth/login", {{"username", "alice"}, {"password", "secret123"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, again.data()["access_token"]).status, 200);
}

// An account keeps its newest sign-ins up to the bound: another sign-in ends the oldest as a
// sign-out would (its tokens stop working, its socket closes), never the new one, and what is
// stored of the account's sessions stays at the bound.
TEST(CloudAuth, SignInsPastTheBoundEndTheOldest) {
  TestServer s([](Config& c) { c.max_sessions_per_user = 3; });
  std::vector<std::pair<std::string, std::string>> sessions{s.sign_up("alice")};
  auto bob = s.sign_up("bob");
  auto socket = s.socket(sessions[0].first);
  ASSERT_TRUE(socket);
  for (int i = 0; i < 5; ++i) {
    auto r = s.call("POST", "/auth/login", {{"username", "alice"}, {"password", "secret123"}});
    ASSERT_EQ(r.status, 200) << r.body;
    sessions.emplace_back(r.data()["access_token"].get<std::string>(), r.data()["refresh_token"].get<std::string>());
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const int expected = i + 3 >= sessions.size() ? 200 : 401;
    EXPECT_EQ(s.call("GET", "/auth/me", nullptr, sessions[i].first).status, expected) << "sign-in " << i;
    EXPECT_EQ(s.call("POST", "/auth/refresh", {{"refresh_token", sessions[i].second}}).status, expected)
        << "sign-in " << i;
  }
  EXPECT_EQ(socket->wait_closed(), 1008);
  auto c = db::open_connection(s.database_url());
  ASSERT_TRUE(c) << c.error();
  auto count = [&](const char* sql) {
    auto r = (*c)->execute(sql);
    EXPECT_TRUE(r) << sql;
    return r ? r->first_int().value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.username = 'alice'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM access_tokens a JOIN users u ON u.id = a.user_id WHERE u.username = 'alice' "
                  "AND a.session_id NOT IN (SELECT id FROM sessions)"),
            0);
  // Another account's sign-in is its own.
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, bob.first).status, 200);
}

// A sign-in keeps its newest 8 access tokens: refreshing again and again ends the oldest
// instead of storing one more token each time; the newest always works.
TEST(CloudAuth, RefreshesPastTheBoundEndTheOldestAccessTokens) {
  TestServer s;
  auto [first, refresh] = s.sign_up("alice");
  std::vector<std::string> tokens{first};
  for (int i = 0; i < 10; ++i) {
    s.clock().advance(1);  // tokens are told apart by the time they were issued
    auto r = s.call("POST", "/auth/refresh", {{"refresh_token", refresh}});
    ASSERT_EQ(r.status, 200) << r.body;
    tokens.push_back(r.data()["access_token"].get<std::string>());
    EXPECT_EQ(s.call("GET", "/auth/me", nullptr, tokens.back()).status, 200) << "refresh " << i;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i)
    EXPECT_EQ(s.call("GET", "/auth/me", nullptr, tokens[i]).status, i + 8 >= tokens.size() ? 200 : 401) << i;
  auto c = db::open_connection(s.database_url());
  ASSERT_TRUE(c) << c.error();
  auto stored = [&] {
    auto r = (*c)->execute("SELECT COUNT(*) FROM access_tokens");
    EXPECT_TRUE(r);
    return r ? r->first_int().value_or(-1) : -1;
  };
  EXPECT_EQ(stored(), 8);
  // Refreshes within one second: the newest still works, and no more are kept.
  for (int i = 0; i < 10; ++i) {
    auto r = s.call("POST", "/auth/refresh", {{"refresh_token", refresh}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.call("GET", "/auth/me", nullptr, r.data()["access_token"].get<std::string>()).status, 200) << i;
  }
  EXPECT_EQ(stored(), 8);
}

// A server hashes passwords at its own cost (Argon2id, 19 MiB, 2 passes), whatever the
// harness's other servers use: at sign-up and at a change of password.
TEST(CloudAuth, PasswordsAreHashedAtTheServersCost) {
  TestServer s([](Config& c) { c.password_cost = PasswordCost{}; });
  auto token = s.sign_up("mira").first;
  auto c = db::open_connection(s.database_url());
  ASSERT_TRUE(c) << c.error();
  auto stored = [&] {
    auto r = (*c)->execute("SELECT password_hash FROM users WHERE username = 'mira'");
    return r && !r->empty() ? r->at(0, "password_hash").as_text() : std::string();
  };
  const std::string at_cost = "$argon2id$v=19$m=19456,t=2,p=1$";
  EXPECT_TRUE(stored().starts_with(at_cost)) << stored();
  auto changed =
      s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "better456"}}, token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(stored().starts_with(at_cost)) << stored();
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "mira"}, {"password", "better456"}}).status, 200);
}

TEST(CloudAuth, TokensExpireAfterTheirLifetimes) {
  TestServer s([](Config& c) {
    c.access_ttl = 60;
    c.refresh_ttl = 600;
  });
  auto [access, refresh] = s.sign_up("bob");
  s.clock().advance(59);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, access).status, 200);
  s.clock().advance(2);
  auto expired = s.call("GET", "/auth/me", nullptr, access);
  EXPECT_EQ(expired.status, 401);
  EXPECT_TRUE(expired.envelope["detail"].is_string());
  auto r = s.call("POST", "/auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["expires_in"], 60);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, r.data()["access_token"]).status, 200);
  s.clock().advance(600);
  EXPECT_EQ(s.call("POST", "/auth/refresh", {{"refresh_token", refresh}}).status, 401);
}

// 401 means exactly "access token missing, invalid or expired"; failures of credentials
// sent in a body are another status with their own code.
TEST(CloudAuth, UnauthorizedOnlyForAccessTokens) {
  TestServer s;
  auto [access, refresh] = s.sign_up("carol");
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  };
  const Case no_token[] = {{"none", {}},
                           {"garbage", {{"Authorization", "Bearer not-a-token"}}},
                           {"basic", {{"Authorization", "Basic " + access}}},
                           {"empty bearer", {{"Authorization", "Bearer "}}}};
  for (const auto& c : no_token) {
    auto r = s.raw("GET", "/api/v1/tasks", "", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.envelope["code"], 401) << c.name;
    EXPECT_TRUE(r.envelope["detail"].is_string()) << c.name;
  }
  struct Login {
    const char* user;
    const char* password;
  };
  for (auto [user, password] : {Login{"carol", "wrong1234"}, Login{"nobody", "secret123"}}) {
    auto r = s.call("POST", "/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 400) << user;
    EXPECT_EQ(r.envelope["code"], http::codes::wrong_credentials) << user;
    EXPECT_EQ(r.envelope["message"], "incorrect username or password");
  }
  auto cp =
      s.call("POST", "/auth/change-password", {{"old_password", "wrong1234"}, {"new_password", "better456"}}, access);
  EXPECT_EQ(cp.status, 400);
  EXPECT_EQ(cp.envelope["code"], http::codes::wrong_current_password);
  EXPECT_NE(cp.envelope["message"].get<std::string>().find("incorrect"), std::string::npos);
  // The token still works: a wrong old password never signs the user out.
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, access).status, 200);
  // Public endpoints ignore a bad token.
  EXPECT_EQ(s.call("GET", "/health", nullptr, "bad").status, 200);
}

TEST(CloudAuth, OnePasswordRuleForEveryForm) {
  TestServer s;
  struct Case {
    const char* password;
    bool accepted;
  };
  const Case cases[] = {
      {"short1", false}, {"abcdefgh", false}, {"12345678", false}, {"abcd1234", true}, {"密码密码1234", true}};
  int n = 0;
  for (const auto& c : cases) {
    auto name = "user" + std::to_string(n++);
    auto r =
        s.call("POST", "/auth/register", {{"username", name}, {"email", name + "@x.org"}, {"password", c.password}});
    EXPECT_EQ(r.status, c.accepted ? 200 : 400) << c.password << " " << r.body;
    if (!c.accepted) {
      EXPECT_EQ(r.envelope["code"], http::codes::weak_password);
    }
  }
  auto [access, refresh] = s.sign_up("dave");
  auto weak =
      s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "short"}}, access);
  EXPECT_EQ(weak.envelope["code"], http::codes::weak_password);
  auto good =
      s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "newpass99"}}, access);
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, access).status, 200);  // the changing session stays
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "dave"}, {"password", "newpass99"}}).status, 200);
}

TEST(CloudAuth, RegistrationRejectsBadAndDuplicateAccounts) {
  TestServer s;
  s.sign_up("erin");
  struct Case {
    json body;
    int status;
  };
  const Case cases[] = {
      {{{"username", "erin"}, {"email", "other@x.org"}, {"password", "secret123"}}, 409},
      {{{"username", "erin2"}, {"email", "ERIN@example.com"}, {"password", "secret123"}}, 409},
      {{{"username", "e"}, {"email", "e@x.org"}, {"password", "secret123"}}, 400},
      {{{"username", "bad name"}, {"email", "b@x.org"}, {"password", "secret123"}}, 400},
      {{{"username", "frank"}, {"email", "not-an-address"}, {"password", "secret123"}}, 400},
      {{{"username", "frank"}, {"password", "secret123"}}, 400},
      {{{"username", 5}, {"email", "f@x.org"}, {"password", "secret123"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_TRUE(r.envelope["detail"].is_string());
  }
}

TEST(CloudAuth, ResetByCodeWrittenToTheLogInDevelopmentMode) {
  TestServer s;
  auto [access, refresh] = s.sign_up("gina");
  ::testing::internal::CaptureStderr();
  auto f = s.call("POST", "/auth/forgot-password", {{"email", "gina@example.com"}});
  auto unknown = s.call("POST", "/auth/forgot-password", {{"email", "nobody@example.com"}});
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(unknown.status, 200);  // no hint whether an address is registered
  EXPECT_EQ(f.envelope["message"], unknown.envelope["message"]);
  const std::string prefix = "quorvex-cloud: reset code for gina@example.com: ";
  auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  auto code = log.substr(at + prefix.size(), 6);
  EXPECT_EQ(log.find("nobody@example.com"), std::string::npos);

  auto wrong = s.call(
      "POST", "/auth/reset-password",
      {{"email", "gina@example.com"}, {"code", code == "000000" ? "111111" : "000000"}, {"new_password", "fresh123"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.envelope["code"], http::codes::invalid_reset_code);
  auto ok = s.call("POST", "/auth/reset-password",
                   {{"email", "gina@example.com"}, {"code", code}, {"new_password", "fresh123"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.envelope["code"], 200);
  // Used once only; old sign-ins end; the new password works.
  EXPECT_EQ(s.call("POST", "/auth/reset-password",
                   {{"email", "gina@example.com"}, {"code", code}, {"new_password", "fresh456"}})
                .status,
            400);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, access).status, 401);
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "gina"}, {"password", "fresh123"}}).status, 200);
}

TEST(CloudAuth, ResetCodeIsMailedThroughTheMailCommand) {
  auto out = std::filesystem::temp_directory_path() / ("quorvex-cloud-mail-" + std::to_string(::getpid()));
  std::filesystem::remove(out);
  TestServer s([&](Config& c) {
    c.dev = false;
    c.mail_command = "{ echo \"to=$QUORVEX_MAIL_TO\"; cat; } > '" + out.string() + "'";
  });
  // The address reaches the command as data, never as shell text.
  auto r = s.call("POST", "/auth/register",
                  {{"username", "mallory"}, {"email", "m$(id)@example.com"}, {"password", "secret123"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(s.call("POST", "/auth/forgot-password", {{"email", "m$(id)@example.com"}}).status, 200);
  auto text = wait_for_text(out, std::regex("code is [0-9]{6}"));
  EXPECT_NE(text.find("to=m$(id)@example.com"), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("code is ([0-9]{6})"))) << text;
  auto reset = s.call("POST", "/auth/reset-password",
                      {{"email", "m$(id)@example.com"}, {"code", m[1].str()}, {"new_password", "fresh123"}});
  EXPECT_EQ(reset.status, 200) << reset.body;
  std::filesystem::remove(out);
}

TEST(CloudAuth, ResetCodeExpires) {
  TestServer s;
  s.sign_up("hank");
  ::testing::internal::CaptureStderr();
  s.call("POST", "/auth/forgot-password", {{"email", "hank@example.com"}});
  auto log = ::testing::internal::GetCapturedStderr();
  auto code = log.substr(log.find("hank@example.com: ") + 18, 6);
  s.clock().advance(16 * 60);
  auto r = s.call("POST", "/auth/reset-password",
                  {{"email", "hank@example.com"}, {"code", code}, {"new_password", "fresh123"}});
  EXPECT_EQ(r.envelope["code"], http::codes::invalid_reset_code);
}

TEST(CloudAuth, RepeatedFailedSignInsAreSlowedDown) {
  TestServer s;
  s.sign_up("ivan");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "ivan"}, {"password", "wrong1234"}}).status, 400);
  auto blocked = s.call("POST", "/auth/login", {{"username", "ivan"}, {"password", "secret123"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.envelope["code"], http::codes::too_many_attempts);
  EXPECT_FALSE(blocked.header("retry-after").empty());
  s.clock().advance(2);
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "ivan"}, {"password", "secret123"}}).status, 200);
  // Success clears the user's count.
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "ivan"}, {"password", "wrong1234"}}).status, 400);
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "ivan"}, {"password", "secret123"}}).status, 200);
}

// Failures spread over many names lock those names, not the other users of the address;
// only a far larger number locks the address itself.
TEST(CloudAuth, FailuresFromOneAddressLockTheNamesNotItsOtherUsers) {
  TestServer s;
  s.sign_up("judy");
  auto wrong = [&](int i) {
    return s.call("POST", "/auth/login", {{"username", "guess" + std::to_string(i)}, {"password", "wrong1234"}}).status;
  };
  auto first = concurrently(25, 8, wrong);
  EXPECT_EQ(count_of(first, 400), 25);
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "judy"}, {"password", "secret123"}}).status, 200);
  auto rest = concurrently(75, 8, [&](int i) { return wrong(25 + i); });
  EXPECT_EQ(count_of(rest, 400), 75);
  auto blocked = s.call("POST", "/auth/login", {{"username", "judy"}, {"password", "secret123"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header("retry-after").empty());
}

// Attempts are counted as they begin: of many concurrent wrong passwords for one name only the
// allowed number is checked at all.
TEST(CloudAuth, ConcurrentWrongSignInsGetNoMoreThanTheAllowedChecks) {
  TestServer s;
  s.sign_up("kate");
  auto statuses = concurrently(64, 32, [&](int) {
    return s.call("POST", "/auth/login", {{"username", "kate"}, {"password", "wrong1234"}}).status;
  });
  EXPECT_EQ(count_of(statuses, 400), 5);
  EXPECT_EQ(count_of(statuses, 429), 59);
}

// A NUL would cut the text short in PostgreSQL (the name "victim" + NUL + anything would sign
// in as victim beside the throttle of its own name): every text field refuses it.
TEST(CloudAuth, NulInAnyTextIsRefused) {
  TestServer s;
  auto [token, refresh] = s.sign_up("victim");
  const std::string nul("\0", 1);
  struct Case {
    const char* path;
    json body;
    const char* field;
  };
  const Case cases[] = {
      {"/auth/login", {{"username", "victim" + nul + "1"}, {"password", "secret123"}}, "username"},
      {"/auth/register",
       {{"username", "eve"}, {"email", "eve@example.com"}, {"password", "secret123" + nul}},
       "password"},
      {"/auth/forgot-password", {{"email", "victim@example.com" + nul}}, "email"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_NE(r.envelope["detail"].get<std::string>().find(c.field), std::string::npos) << r.body;
  }
  // The NUL names never reached the throttle of "victim" or signed in.
  for (int i = 0; i < 8; ++i)
    s.call("POST", "/auth/login", {{"username", "victim" + nul + std::to_string(i)}, {"password", "wrong1234"}});
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "victim"}, {"password", "secret123"}}).status, 200);
  auto task = s.call("POST", "/tasks", {{"name", "a" + nul + "b"}, {"ea_name", "EA"}}, token);
  EXPECT_EQ(task.status, 400) << task.body;
  auto nested = s.call("POST", "/tasks", {{"name", "a"}, {"ea_name", "EA"}, {"parameters", {{"P", "1" + nul}}}}, token);
  EXPECT_EQ(nested.status, 400);
  EXPECT_NE(nested.body.find("parameters.P"), std::string::npos) << nested.body;
  EXPECT_EQ(s.call("GET", "/templates/market?category=a%00b", nullptr, token).status, 400);
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, token).envelope["total"], 0);
}

// Every registration costs a password hash: an address gets a bucket of them.
TEST(CloudAuth, RegistrationIsThrottledPerAddress) {
  TestServer s;
  auto statuses = concurrently(61, 8, [&](int i) {
    auto name = "user" + std::to_string(i);
    return s.call("POST", "/auth/register", {{"username", name}, {"email", name + "@x.org"}, {"password", "secret123"}})
        .status;
  });
  EXPECT_EQ(count_of(statuses, 200), 60);
  auto refused =
      s.call("POST", "/auth/register", {{"username", "late"}, {"email", "late@x.org"}, {"password", "secret123"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.envelope["code"], http::codes::too_many_attempts);
  EXPECT_FALSE(refused.header("retry-after").empty());
  s.clock().advance(60);
  EXPECT_EQ(s.call("POST", "/auth/register", {{"username", "late"}, {"email", "late@x.org"}, {"password", "secret123"}})
                .status,
            200);
}

// "Already registered" tells whether an address has an account: it is asked within the same
// bucket as registrations (150 of 150 from one address were answered).
TEST(CloudAuth, RegisteredAddressesCannotBeProbedPastTheThrottle) {
  TestServer s;
  s.sign_up("owner");
  std::vector<int> statuses;
  for (int i = 0; i < 80; ++i)
    statuses.push_back(
        s.call("POST", "/auth/register",
               {{"username", "probe" + std::to_string(i)}, {"email", "owner@example.com"}, {"password", "secret123"}})
            .status);
  EXPECT_EQ(count_of(statuses, 409), 59);  // an address registers 60 accounts, the first is the owner's
  EXPECT_EQ(count_of(statuses, 429), 80 - 59);
}

// Wrong reset codes are bounded per address across accounts, not only per account.
TEST(CloudAuth, ResetCodesCannotBeSprayedAcrossAccounts) {
  TestServer s;
  for (int i = 0; i < 15; ++i) {
    auto name = "acct" + std::to_string(i);
    s.sign_up(name);
    ::testing::internal::CaptureStderr();
    s.call("POST", "/auth/forgot-password", {{"email", name + "@example.com"}});
    ::testing::internal::GetCapturedStderr();
  }
  std::vector<int> statuses;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 15; ++i)
      statuses.push_back(s.call("POST", "/auth/reset-password",
                                {{"email", "acct" + std::to_string(i) + "@example.com"},
                                 {"code", std::to_string(100000 + round)},
                                 {"new_password", "fresh123"}})
                             .status);
  EXPECT_EQ(count_of(statuses, 400), 20);
  EXPECT_EQ(count_of(statuses, 429), 25);
}

// The mail command runs off the request: a known address answers as fast as an unknown one.
TEST(CloudAuth, ForgotPasswordTakesAsLongForKnownAndUnknownAddresses) {
  auto out = std::filesystem::temp_directory_path() / ("quorvex-cloud-slow-mail-" + std::to_string(::getpid()));
  auto gate = out;
  gate += ".go";
  std::filesystem::remove(out);
  std::filesystem::remove(gate);
  // The mail command holds until the test opens its gate (or a hang's time has passed): a reply
  // that waited for the mail would come only after the mail was written.
  const auto polls = std::chrono::duration_cast<std::chrono::milliseconds>(quorvex::testing::hang_limit).count() / 50;
  TestServer s([&](Config& c) {
    c.dev = false;
    c.mail_command = "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt " + std::to_string(polls) +
                     " ]; do sleep 0.05; i=$((i+1)); done; cat > '" + out.string() + "'";
  });
  s.sign_up("lena");
  EXPECT_EQ(s.call("POST", "/auth/forgot-password", {{"email", "lena@example.com"}}).status, 200);
  EXPECT_EQ(s.call("POST", "/auth/forgot-password", {{"email", "nobody@example.com"}}).status, 200);
  EXPECT_FALSE(std::filesystem::exists(out)) << "a reply waited for the mail";
  { std::ofstream(gate) << ""; }
  EXPECT_TRUE(std::regex_search(wait_for_text(out, std::regex("code is [0-9]{6}")), std::regex("code is [0-9]{6}")));
  std::filesystem::remove(out);
  std::filesystem::remove(gate);
}

}  // namespace
}  // namespace quorvex::cloud::testing
