// Pieces of the cloud server that need no network: options, origins, routing, body decoding.
#include <gtest/gtest.h>

#include "cloud/config.hpp"
#include "cloud/http/message.hpp"
#include "cloud/http/multipart.hpp"
#include "cloud/http/router.hpp"

namespace quorvex::cloud {
namespace {

ParsedArgs parse(std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "quorvex-cloud");
  auto r = parse_args(static_cast<int>(args.size()), args.data(), [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : ParsedArgs{};
}

TEST(CloudConfig, OptionsOverrideEnvironmentAndDefaultsHold) {
  auto d = parse({});
  EXPECT_EQ(d.config.listen.host, "127.0.0.1");
  EXPECT_EQ(d.config.listen.port, 8000);
  EXPECT_EQ(d.config.ws_listen.port, 8002);
  EXPECT_EQ(d.config.access_ttl, 3600);
  EXPECT_EQ(d.config.refresh_ttl, 30 * 24 * 3600);
  EXPECT_TRUE(d.config.database.ends_with("quorvex-cloud/cloud.db"));
  EXPECT_FALSE(d.config.dev);

  auto e = parse({"--listen", "0.0.0.0:0", "--access-token-ttl=5"},
                 {{"QUORVEX_CLOUD_LISTEN", "127.0.0.1:9"},
                  {"QUORVEX_CLOUD_WS_LISTEN", "127.0.0.1:10"},
                  {"QUORVEX_CLOUD_DEV", "1"},
                  {"QUORVEX_CLOUD_ACCESS_TTL", "99"},
                  {"QUORVEX_CLOUD_ALLOW_ORIGINS", "https://a.example, https://b.example"},
                  {"QUORVEX_CLOUD_DATABASE", "postgresql://db/cloud"}});
  EXPECT_EQ(e.config.listen.host, "0.0.0.0");
  EXPECT_EQ(e.config.listen.port, 0);
  EXPECT_EQ(e.config.ws_listen.port, 10);
  EXPECT_TRUE(e.config.dev);
  EXPECT_EQ(e.config.access_ttl, 5);
  EXPECT_EQ(e.config.database, "postgresql://db/cloud");
  // The variable holds one comma-separated list, and the space after the comma is not kept in the
  // second origin.
  EXPECT_EQ(e.config.allow_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Unlike the variable, the option takes one origin at a time; repeating it appends in
  // command-line order rather than replacing the earlier value.
  auto o = parse({"--allow-origin", "https://x.example", "--allow-origin", "quorvex://localhost"});
  EXPECT_EQ(o.config.allow_origins, (std::vector<std::string>{"https://x.example", "quorvex://localhost"}));
  // Asking for help is a successful parse with a flag set, not an error.
  EXPECT_TRUE(parse({"--help"}).help);
}

TEST(CloudConfig, BadValuesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* mentions;
  };
  // Each row breaks a different rule: an address without a port, a port above 65535, a lifetime of
  // zero, a lifetime that is no number, an option whose value is absent, and an unknown option.
  const Case cases[] = {{{"--listen", "nohost"}, "--listen"},
                        {{"--listen", "127.0.0.1:70000"}, "--listen"},
                        {{"--access-token-ttl", "0"}, "--access-token-ttl"},
                        {{"--refresh-token-ttl", "x"}, "--refresh-token-ttl"},
                        {{"--database"}, "--database"},
                        {{"--frobnicate"}, "--frobnicate"}};
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "quorvex-cloud");
    // The lookup answers nullptr for each name, so a variable set on the machine running the tests
    // cannot change the result.
    auto r = parse_args(static_cast<int>(args.size()), args.data(), [](const char*) -> const char* { return nullptr; });
    // This must be an ASSERT: r.error() below may only be read when parsing failed.
    ASSERT_FALSE(r) << c.mentions;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
}

// Each of `cases` (an option and its value) is refused, the error naming the option.
void expect_refused_naming_the_option(std::initializer_list<std::vector<const char*>> cases) {
  for (const auto& bad : cases) {
    // The list elements are const, so the program name goes into a copy. That also leaves bad[0]
    // as the option itself, which is the text the error has to contain.
    auto args = bad;
    args.insert(args.begin(), "quorvex-cloud");
    auto r = parse_args(static_cast<int>(args.size()), args.data(), [](const char*) -> const char* { return nullptr; });
    // A failed ASSERT returns from this helper only, not from the test that called it. The
    // remaining rows are then skipped, but the caller's later checks still run.
    ASSERT_FALSE(r) << bad[0];
    EXPECT_NE(r.error().find(bad[0]), std::string::npos) << r.error();
  }
}

// Looks for each word as a plain substring of the help text and reports each absent one
// separately, so one run shows all the gaps.
void expect_help_names(std::initializer_list<const char*> words) {
  auto help = help_text();
  for (auto word : words) EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The network bounds: option over variable over default, and each named when out of range.
TEST(CloudConfig, NetworkBounds) {
  auto d = parse({});
  EXPECT_EQ(d.config.max_connections, 1024u);
  EXPECT_EQ(d.config.max_per_address, 64u);
  EXPECT_EQ(d.config.max_sockets_per_user, 16u);
  // The bound is in bytes: 256 shifted left by 20 is 268,435,456, or 256 MiB.
  EXPECT_EQ(d.config.max_body_memory, 256u << 20);
  EXPECT_EQ(d.config.hash_threads, 2);
  EXPECT_EQ(d.config.analysis_threads, 4);
  EXPECT_FALSE(d.config.trust_proxy);
  EXPECT_EQ(parse({"--analysis-threads", "3"}).config.analysis_threads, 3);
  EXPECT_EQ(parse({}, {{"QUORVEX_CLOUD_ANALYSIS_THREADS", "6"}}).config.analysis_threads, 6);
  // Only the per-address bound is given twice, so 5 over 7 shows the option winning, while the
  // other numbers show that each variable reaches its own field. --trust-proxy is a bare switch
  // and takes no value.
  auto e = parse({"--max-connections-per-address", "5", "--trust-proxy"},
                 {{"QUORVEX_CLOUD_MAX_CONNECTIONS_PER_ADDRESS", "7"},
                  {"QUORVEX_CLOUD_MAX_SOCKETS_PER_USER", "3"},
                  {"QUORVEX_CLOUD_MAX_BODY_MEMORY", "2097152"},
                  {"QUORVEX_CLOUD_HASH_THREADS", "4"},
                  {"QUORVEX_CLOUD_MAX_CONNECTIONS", "100"}});
  EXPECT_EQ(e.config.max_per_address, 5u);
  EXPECT_EQ(e.config.max_sockets_per_user, 3u);
  EXPECT_EQ(e.config.max_body_memory, 2097152u);
  EXPECT_EQ(e.config.hash_threads, 4);
  EXPECT_EQ(e.config.max_connections, 100u);
  EXPECT_TRUE(e.config.trust_proxy);
  EXPECT_TRUE(parse({}, {{"QUORVEX_CLOUD_TRUST_PROXY", "1"}}).config.trust_proxy);
  // A number can be refused for being too small as well as malformed: 1000 bytes of body memory is
  // under the minimum, while the 2097152 above is accepted. The last row has no value at all.
  expect_refused_naming_the_option({{"--max-connections", "0"},
                                    {"--max-sockets-per-user", "x"},
                                    {"--max-body-memory", "1000"},
                                    {"--hash-threads", "0"},
                                    {"--analysis-threads", "0"},
                                    {"--max-connections-per-address"}});
  // Besides the option and variable names, the help has to mention "open files", which is ordinary
  // prose; rewording that passage fails this check.
  expect_help_names({"--max-connections-per-address", "--max-sockets-per-user", "--max-body-memory", "--hash-threads",
                     "--trust-proxy", "QUORVEX_CLOUD_MAX_CONNECTIONS_PER_ADDRESS", "QUORVEX_CLOUD_MAX_SOCKETS_PER_USER",
                     "QUORVEX_CLOUD_MAX_BODY_MEMORY", "QUORVEX_CLOUD_HASH_THREADS", "QUORVEX_CLOUD_TRUST_PROXY",
                     "open files", "--analysis-threads", "QUORVEX_CLOUD_ANALYSIS_THREADS"});
}

// What one account may store: option over variable over default, named when out of range.
TEST(CloudConfig, StorageBoundsPerUser) {
  auto d = parse({});
  EXPECT_EQ(d.config.max_records_per_user, 1'000'000);
  // One shifted left by 30 is 1,073,741,824 bytes, or 1 GiB, written as a 64-bit value.
  EXPECT_EQ(d.config.max_bytes_per_user, std::int64_t{1} << 30);
  // The byte bound is set both ways and the option's 5,000,000 replaces the variable's 9,000,000;
  // the record bound has only the variable.
  auto e = parse({"--max-bytes-per-user=5000000"},
                 {{"QUORVEX_CLOUD_MAX_RECORDS_PER_USER", "7"}, {"QUORVEX_CLOUD_MAX_BYTES_PER_USER", "9000000"}});
  EXPECT_EQ(e.config.max_records_per_user, 7);
  EXPECT_EQ(e.config.max_bytes_per_user, 5'000'000);
  // Values must be written as plain whole numbers, so "1e9" is refused although it would be in
  // range as a quantity. 100 bytes is well formed but below the minimum.
  expect_refused_naming_the_option(
      {{"--max-records-per-user", "0"}, {"--max-bytes-per-user", "100"}, {"--max-bytes-per-user", "1e9"}});
  expect_help_names({"--max-records-per-user", "--max-bytes-per-user", "QUORVEX_CLOUD_MAX_RECORDS_PER_USER",
                     "QUORVEX_CLOUD_MAX_BYTES_PER_USER"});
}

// What one account keeps of sign-ins and replay records: the same rules.
TEST(CloudConfig, SessionAndReplayBoundsPerUser) {
  auto d = parse({});
  EXPECT_EQ(d.config.max_sessions_per_user, 100);
  EXPECT_EQ(d.config.max_idempotency_keys_per_user, 1000);
  // The session bound is set twice and 3 beats 9; the replay bound comes from its variable only.
  auto e = parse({"--max-sessions-per-user=3"},
                 {{"QUORVEX_CLOUD_MAX_SESSIONS_PER_USER", "9"}, {"QUORVEX_CLOUD_MAX_IDEMPOTENCY_KEYS_PER_USER", "20"}});
  EXPECT_EQ(e.config.max_sessions_per_user, 3);
  EXPECT_EQ(e.config.max_idempotency_keys_per_user, 20);
  // A negative count is refused in the same way as zero or a word, with the error naming the
  // option.
  expect_refused_naming_the_option({{"--max-sessions-per-user", "0"},
                                    {"--max-idempotency-keys-per-user", "-1"},
                                    {"--max-idempotency-keys-per-user", "many"}});
  expect_help_names({"--max-sessions-per-user", "--max-idempotency-keys-per-user",
                     "QUORVEX_CLOUD_MAX_SESSIONS_PER_USER", "QUORVEX_CLOUD_MAX_IDEMPOTENCY_KEYS_PER_USER"});
}

// A new option or variable should be added to this list or to an expect_help_names call, because
// the test checks listed words only and does not discover options by itself.
TEST(CloudConfig, HelpNamesEveryOptionAndVariable) {
  auto help = help_text();
  for (auto word : {"--listen",
                    "--ws-listen",
                    "--database",
                    "--updates-dir",
                    "--dev",
                    "--access-token-ttl",
                    "--refresh-token-ttl",
                    "--allow-origin",
                    "--ai-base-url",
                    "--ai-key",
                    "--ai-model",
                    "QUORVEX_CLOUD_LISTEN",
                    "QUORVEX_CLOUD_WS_LISTEN",
                    "QUORVEX_CLOUD_DATABASE",
                    "QUORVEX_CLOUD_UPDATES_DIR",
                    "QUORVEX_CLOUD_DEV",
                    "QUORVEX_CLOUD_ACCESS_TTL",
                    "QUORVEX_CLOUD_REFRESH_TTL",
                    "QUORVEX_CLOUD_ALLOW_ORIGINS",
                    "QUORVEX_CLOUD_AI_BASE_URL",
                    "QUORVEX_CLOUD_AI_KEY",
                    "QUORVEX_CLOUD_AI_MODEL"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// Routes overlap on purpose here, so the table below pins down which pattern wins, which segments
// become parameters, and what is reported when the path is known but the method is not.
TEST(CloudRouter, LiteralSegmentsWinAndMethodsAreChecked) {
  http::Router<int> r;
  r.add("GET", "/tasks/{id}", 1);
  r.add("PATCH", "/tasks/{id}", 2);
  r.add("GET", "/tasks/scheduled", 3);
  r.add("POST", "/tasks/{id}/start", 4);
  r.add("POST", "/tasks/scheduled/{id}/toggle", 5);
  // This pattern and the next both match /a/b/c. The one whose literal comes first from the left
  // wins, so handler 7 gets "c" as its parameter, not handler 6 with "b".
  r.add("GET", "/a/{x}/c", 6);
  r.add("GET", "/a/b/{y}", 7);
  struct Case {
    const char* method;
    const char* path;
    int handler;  // 0: none
    std::vector<std::string> params;
  };
  // The path is settled before the method: PATCH /tasks/scheduled finds nothing, although PATCH
  // /tasks/{id} exists, because the literal path wins. A literal prefix does not bind, though:
  // /tasks/scheduled/start has no literal route to finish on, so it falls back to
  // /tasks/{id}/start with "scheduled" as the id. Empty segments are dropped, which makes
  // /tasks//7/ equal to /tasks/7.
  const Case cases[] = {{"GET", "/tasks/7", 1, {"7"}},
                        {"PATCH", "/tasks/7", 2, {"7"}},
                        {"GET", "/tasks/scheduled", 3, {}},
                        {"PATCH", "/tasks/scheduled", 0, {}},
                        {"POST", "/tasks/scheduled/start", 4, {"scheduled"}},
                        {"POST", "/tasks/scheduled/9/toggle", 5, {"9"}},
                        {"GET", "/a/b/c", 7, {"c"}},
                        {"GET", "/tasks//7/", 1, {"7"}},
                        {"GET", "/nothing", 0, {}}};
  for (const auto& c : cases) {
    auto m = r.find(c.method, c.path);
    // A null handler pointer means no match; it is mapped to 0, which no route above uses.
    EXPECT_EQ(m.handler ? *m.handler : 0, c.handler) << c.method << " " << c.path;
    // Parameters are compared only for a match, since their content after a miss is not part of
    // what this test promises.
    if (c.handler) {
      EXPECT_EQ(m.params, c.params) << c.path;
    }
  }
  // The allowed list tells a wrong method from an unknown path. It holds GET alone, the method of
  // the literal route, and leaves out the PATCH of /tasks/{id}; for an unknown path it is empty.
  auto m = r.find("PATCH", "/tasks/scheduled");
  EXPECT_EQ(m.allowed, std::vector<std::string>{"GET"});
  EXPECT_TRUE(r.find("GET", "/nothing").allowed.empty());
}

TEST(CloudHttp, OriginsAndQueries) {
  // The "*" stands for the port only. It matches 3000 and also an origin with no port, but not a
  // colon with nothing after it. Scheme and host must match exactly, so https and a longer host
  // name that merely starts with localhost are refused.
  std::vector<std::string> d{"quorvex://localhost", "http://localhost:*"};
  EXPECT_TRUE(origin_allowed(d, "quorvex://localhost"));
  EXPECT_TRUE(origin_allowed(d, "http://localhost:3000"));
  EXPECT_TRUE(origin_allowed(d, "http://localhost"));
  EXPECT_FALSE(origin_allowed(d, "http://localhost:"));
  EXPECT_FALSE(origin_allowed(d, "https://localhost:3000"));
  EXPECT_FALSE(origin_allowed(d, "quorvex://localhost.evil"));
  // One query covers the decoding rules: percent escapes are read as UTF-8 bytes, "+" is a space
  // in names and values alike, a name without "=" gets an empty value, and a pair with a malformed
  // escape is left out while the others survive.
  auto q = http::decode_query("/x?category=%E8%B6%8B%E5%8A%BF&sort=popular&a+b=c+d&empty&bad=%zz");
  EXPECT_EQ(q["category"], "趋势");
  EXPECT_EQ(q["sort"], "popular");
  EXPECT_EQ(q["a b"], "c d");
  EXPECT_EQ(q["empty"], "");
  EXPECT_FALSE(q.contains("bad"));
  // The path stops at "?" before it is decoded. A cut-off escape or a path without a leading slash
  // gives no value, instead of a partly decoded path.
  EXPECT_EQ(http::decode_path("/a%20b?x=1"), "/a b");
  EXPECT_FALSE(http::decode_path("/a%2"));
  EXPECT_FALSE(http::decode_path("relative"));
}

TEST(CloudHttp, BodyDecodingBoundsDepthAndType) {
  // A body of blanks counts as an empty object, so a request without fields need not send "{}".
  EXPECT_EQ(http::parse_object_body("  "), json::object());
  EXPECT_EQ(http::parse_object_body(R"({"a":"[[[["})")["a"], "[[[[");
  // Sixty arrays inside the outer object are accepted, and the hundred in the list below are
  // refused, so the depth limit lies between them.
  std::string deep_ok = std::string(60, '[') + std::string(60, ']');
  EXPECT_NO_THROW(http::parse_object_body("{\"a\":" + deep_ok + "}"));
  // The body must be exactly one object: an array, a string, an unfinished object and text after
  // the closing brace are each refused, as is nesting that goes too deep.
  for (std::string bad : std::vector<std::string>{"[]", "\"text\"", "{", "{\"a\":1}x",
                                                  "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"}) {
    try {
      http::parse_object_body(bad);
      // Reached only if the parser accepted the body. The text is cut to 40 characters because the
      // nested case is over 200 long.
      ADD_FAILURE() << bad.substr(0, 40);
    } catch (const http::ApiError& e) {
      EXPECT_EQ(e.status, 400);
    }
  }
}

// Members were looked up one by one as each key arrived: 80,000 keys (under 1 MiB) took seconds
// of a worker (bench/cloud_bench.cpp times the reading). Past the bound an object is refused.
TEST(CloudHttp, BodyObjectsAreBoundedInMembers) {
  // Builds an object with n distinct members nested under "p"; n = 2 gives {"p":{"k0":1,"k1":1}}.
  // As the outer object has a single member, these cases show that the bound holds for inner
  // objects too.
  auto object_of = [](std::size_t n) {
    std::string body = "{\"p\":{";
    for (std::size_t i = 0; i < n; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return body + "}}";
  };
  // The bound is inclusive: exactly max_object_members pass, and one more is refused.
  EXPECT_EQ(http::parse_object_body(object_of(http::max_object_members))["p"].size(), http::max_object_members);
  for (std::size_t members : {http::max_object_members + 1, std::size_t{100000}}) {
    try {
      http::parse_object_body(object_of(members));
      ADD_FAILURE() << members << " members accepted";
    } catch (const http::ApiError& e) {
      // Too many members answers 413, unlike the 400 for malformed or too deeply nested bodies,
      // and the detail has to say what was exceeded.
      EXPECT_EQ(e.status, 413);
      EXPECT_NE(e.detail.find("members"), std::string::npos) << e.detail;
    }
  }
}

TEST(CloudHttp, MultipartFileField) {
  // The wanted file is the second part, so it has to be found by field name. The line break before
  // a boundary belongs to the boundary, so the content ends at "B=2" while the break inside it is
  // kept. Only the part of the file name after the last backslash remains.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"C:\\\\x\\\\EA.set\"\r\n\r\nA=1\r\nB=2\r\n--b--\r\n";
  auto f = http::find_multipart_file("multipart/form-data; boundary=b", body, "file");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->file_name, "EA.set");
  EXPECT_EQ(f->content, "A=1\r\nB=2");
  // Three ways to fail: a content type that is not multipart, a field that does not occur, and a
  // part that breaks off before its headers end.
  EXPECT_FALSE(http::find_multipart_file("application/json", body, "file"));
  EXPECT_FALSE(http::find_multipart_file("multipart/form-data; boundary=b", body, "other"));
  EXPECT_FALSE(http::find_multipart_file("multipart/form-data; boundary=b", "--b\r\nbroken", "file"));
}

}  // namespace
}  // namespace quorvex::cloud
