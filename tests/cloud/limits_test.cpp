// Connection and request limits through real sockets: silent and slow connections time out,
// each listener and each address has its own bound, a request's token and size are checked
// from its head, bodies share a byte budget, password hashing never delays other requests,
// and errors of the network layer reach a page with their CORS headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>

#include "harness.hpp"
#include "support/hang_limit.hpp"
#include "support/sanitizers.hpp"

namespace quorvex::cloud::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// The address sanitizer's quarantine keeps freed memory resident.
constexpr bool rss_meaningful = !quorvex::testing::address_sanitized;
using std::chrono::seconds;

std::unique_ptr<tcp::socket> open_socket(asio::io_context& ioc, std::uint16_t port, const std::string& from = "") {
  auto s = std::make_unique<tcp::socket>(ioc);
  if (!from.empty()) {
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Reads until the server closes the connection; returns what arrived and how long it took.
std::pair<std::string, double> read_until_closed(tcp::socket& socket) {
  auto start = std::chrono::steady_clock::now();
  std::string text;
  char buf[1024];
  boost::system::error_code ec;
  for (;;) {
    auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    text.append(buf, n);
  }
  return {text, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Reads one reply head (and what came with it) within `timeout`; empty when none came.
std::string read_reply(tcp::socket& socket, milliseconds timeout) {
  asio::io_context& ioc = static_cast<asio::io_context&>(socket.get_executor().context());
  asio::streambuf buf;
  std::string out;
  bool done = false;
  asio::async_read_until(socket, buf, "\r\n\r\n", [&](boost::system::error_code ec, std::size_t) {
    done = true;
    if (!ec) out.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  });
  ioc.restart();
  ioc.run_for(timeout);
  if (!done) {
    socket.cancel();
    ioc.restart();
    ioc.run();
  }
  return out;
}

std::string head_of(const std::string& method, const std::string& target, const std::vector<std::string>& headers) {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& l : headers) h += l + "\r\n";
  return h + "\r\n";
}

TEST(CloudLimits, SilentAndSlowConnectionsAreClosed) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.first_byte_timeout_seconds = 1;
    o.header_timeout_seconds = 1;
  });
  asio::io_context ioc;
  auto slow = open_socket(ioc, s.port());
  asio::write(*slow, asio::buffer(std::string("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")));  // never finished
  auto [text, seconds_slow] = read_until_closed(*slow);
  EXPECT_LT(seconds_slow, std::chrono::duration<double>(quorvex::testing::hang_limit).count());
  EXPECT_EQ(text.find("200 OK"), std::string::npos);

  for (auto port : {s.port(), s.ws_port()}) {
    auto idle = open_socket(ioc, port);
    auto [nothing, idle_seconds] = read_until_closed(*idle);
    EXPECT_TRUE(nothing.empty());
    EXPECT_LT(idle_seconds, std::chrono::duration<double>(quorvex::testing::hang_limit).count()) << port;
  }
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

// Idle connections to one listener, or from one address, leave the others served.
TEST(CloudLimits, EachListenerAndAddressHasItsOwnBound) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.max_connections = 40;
    o.max_per_address = 8;
  });
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  // The WebSocket listener full, from five addresses.
  for (int a = 1; a <= 5; ++a)
    for (int i = 0; i < 8; ++i) held.push_back(open_socket(ioc, s.ws_port(), "127.0.0." + std::to_string(a)));
  // One address holds far more than its share of HTTP connections.
  for (int i = 0; i < 60; ++i) held.push_back(open_socket(ioc, s.port(), "127.0.0.1"));
  std::this_thread::sleep_for(milliseconds(300));  // all accepted or refused
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    auto r = http_request(s.port(), "GET", "/api/v1/health", "", {}, "127.0.0.2");
    answered += r.status == 200;
  }
  EXPECT_EQ(answered, 12);
  // A ninth connection of 127.0.0.1 is closed at once.
  auto extra = open_socket(ioc, s.port(), "127.0.0.1");
  asio::write(*extra, asio::buffer(head_of("GET", "/api/v1/health", {})));
  auto [text, took] = read_until_closed(*extra);
  EXPECT_TRUE(text.empty()) << text;
  held.clear();
}

// One client trickling many request heads (each within the head time-out) holds no more
// than its address's share: the others are served at once.
TEST(CloudLimits, SlowHeadsDoNotLockOthersOut) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.max_connections = 32;
    o.max_per_address = 8;
  });
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(open_socket(ioc, s.port(), "127.0.0.1"));
    boost::system::error_code ec;
    asio::write(*slow.back(), asio::buffer(std::string("GET /api/v1/health HTTP/1.1\r\n")), ec);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) {
        boost::system::error_code ec;
        asio::write(*c, asio::buffer(std::string("X-A: b\r\n")), ec);
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  int answered = 0;
  auto until = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
  while (answered < 12 && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    auto c = open_socket(ioc, s.port(), "127.0.0.9");
    asio::write(*c, asio::buffer(head_of("GET", "/api/v1/health", {"Connection: close"})), ec);
    auto [text, took] = read_until_closed(*c);
    answered += text.starts_with("HTTP/1.1 200");
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answered, 12);
}

TEST(CloudLimits, ExpectContinueIsAnswered) {
  TestServer s;
  asio::io_context ioc;
  auto c = open_socket(ioc, s.port());
  asio::write(*c, asio::buffer(head_of("POST", "/api/v1/auth/login",
                                       {"Content-Type: application/json", "Content-Length: 2", "Expect: 100-continue",
                                        "Connection: close"})));
  asio::streambuf buf;
  asio::read_until(*c, buf, "\r\n\r\n");
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 100 Continue")) << head;
  asio::write(*c, asio::buffer(std::string("{}")));
  auto [rest, took] = read_until_closed(*c);
  EXPECT_NE((head + rest).find("HTTP/1.1 400"), std::string::npos) << head + rest;  // username missing
}

// The head decides: no body is read for a request that will be refused.
TEST(CloudLimits, TokenAndSizeAreCheckedFromTheHead) {
  TestServer s;
  auto [token, refresh] = s.sign_up("hank");
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    const char* status;
  };
  const Case cases[] = {
      {"no token", {"Content-Length: 8000000"}, "HTTP/1.1 401"},
      {"bad token", {"Content-Length: 8000000", "Authorization: Bearer nope"}, "HTTP/1.1 401"},
      {"chunked, no token", {"Transfer-Encoding: chunked"}, "HTTP/1.1 401"},
      {"over the limit", {"Content-Length: 999999999", "Authorization: Bearer " + token}, "HTTP/1.1 413"},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    auto socket = open_socket(ioc, s.port());
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    asio::write(*socket, asio::buffer(head_of("POST", "/api/v1/ea/replicate", headers)));
    auto reply = read_reply(*socket, quorvex::testing::hang_limit);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.what << ": " << reply;
  }
}

// Many clients sending the head of a large body without a token, and then all of it but the
// last byte: the server holds none of it.
TEST(CloudLimits, RefusedBodiesAreNotHeld) {
  TestServer s;
  const std::size_t size = 8u << 20;
  const std::string body(size - 1, 'x');
  const int clients = 64;
  const double before = resident_mib();
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::atomic<int> written{0};
  const std::string head = head_of("POST", "/api/v1/ea/replicate",
                                   {"Content-Type: application/json", "Content-Length: " + std::to_string(size)});
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(open_socket(ioc, s.port(), "127.0.1." + std::to_string(i / 32 + 1)));
    auto* sock = sockets.back().get();
    asio::async_write(*sock, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(body)},
                      [&](boost::system::error_code, std::size_t) { ++written; });
  }
  ioc.run_for(seconds(4));
  double peak = resident_mib();
  if (rss_meaningful) {
    EXPECT_LT(peak - before, 100.0) << "RSS " << before << " -> " << peak << " MiB after " << written << " bodies";
  }
  sockets.clear();
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

// Signed-in clients holding large bodies half sent: only what the budget allows is taken in;
// the others are told to come back.
TEST(CloudLimits, BodiesShareAByteBudget) {
  TestServer s({}, [](net::ServerOptions& o) { o.max_body_memory = 24u << 20; });
  auto [token, refresh] = s.sign_up("ida");
  const std::size_t size = 8u << 20;
  const std::string half(size / 2, 'x');
  const double before = resident_mib();
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int busy = 0;
  for (int i = 0; i < 12; ++i) {
    sockets.push_back(
        open_socket(ioc, s.port(), "127.0.2." + std::to_string(i + 1)));  // apart from the per-address share
    // With "Expect: 100-continue" every head is answered, a body taken in as well as one refused,
    // so each is told apart by its answer, however long the server takes to give it.
    asio::write(*sockets.back(),
                asio::buffer(head_of("POST", "/api/v1/ea/replicate",
                                     {"Content-Type: application/json", "Content-Length: " + std::to_string(size),
                                      "Authorization: Bearer " + token, "Expect: 100-continue"})));
    auto reply = read_reply(*sockets.back(), quorvex::testing::hang_limit);
    if (reply.starts_with("HTTP/1.1 503")) {
      ++busy;
      EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
      continue;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 100 Continue")) << reply;
    boost::system::error_code ec;
    asio::write(*sockets.back(), asio::buffer(half), ec);
  }
  EXPECT_EQ(busy, 9);  // three 8 MiB bodies fit in 24 MiB
  double peak = resident_mib();
  if (rss_meaningful) {
    EXPECT_LT(peak - before, 80.0) << "RSS " << before << " -> " << peak;
  }
  // Once the server has seen the held bodies given up, a large body is taken in again.
  sockets.clear();
  const json source{{"source", std::string(size / 40, 'y')}};
  auto again = s.call("POST", "/ea/replicate", source, token);
  for (auto until = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
       again.status == 503 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(50));
    again = s.call("POST", "/ea/replicate", source, token);
  }
  EXPECT_NE(again.status, 503) << again.body;
}

// 260 heads declaring 1 MiB to an unknown route, without a token or a body byte, held the
// whole body budget: every large body was refused for 120 s. An unknown route is answered
// from its head, a route open without sign-in takes a small body, and one address may hold a
// quarter of the budget.
TEST(CloudLimits, HeadsWithoutABodyReserveNothing) {
  TestServer s({}, [](net::ServerOptions& o) { o.max_body_memory = 16u << 20; });
  auto [token, refresh] = s.sign_up("jane");
  asio::io_context ioc;
  struct Case {
    std::string target;
    const char* status;
  };
  const Case cases[] = {
      {"/api/v1/nowhere", "HTTP/1.1 404"},
      {"/api/v1/auth/login", "HTTP/1.1 413"},
      {"/api/v1/auth/register", "HTTP/1.1 413"},
      {"/api/v1/auth/forgot-password", "HTTP/1.1 413"},
      {"/api/v1/auth/reset-password", "HTTP/1.1 413"},
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (const auto& c : cases)
    for (int i = 0; i < 40; ++i) {
      held.push_back(open_socket(ioc, s.port(), "127.0.3." + std::to_string(i + 1)));
      asio::write(*held.back(), asio::buffer(head_of("POST", c.target,
                                                     {"Content-Type: application/json", "Content-Length: 1048576"})));
      auto reply = read_reply(*held.back(), seconds(60));
      ASSERT_TRUE(reply.starts_with(c.status)) << c.target << ": " << reply;
    }
  // Meanwhile large bodies are read: one address gets its share, others theirs.
  const std::string big = json{{"source", std::string(3u << 20, 'y')}}.dump();
  const std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}};
  EXPECT_NE(http_request(s.port(), "POST", "/api/v1/ea/replicate", big, headers, "127.0.4.1").status, 503);
  std::vector<std::unique_ptr<tcp::socket>> halves;
  for (int i = 0; i < 2; ++i) {
    halves.push_back(open_socket(ioc, s.port(), "127.0.4.2"));
    asio::write(*halves.back(), asio::buffer(head_of("POST", "/api/v1/ea/replicate",
                                                     {"Content-Type: application/json", "Content-Length: 3145728",
                                                      "Authorization: Bearer " + token})));
  }
  // Of two 3 MiB bodies of one address, one is past its 4 MiB share; another address is let in.
  std::string refused;
  asio::streambuf bufs[2];
  for (int i = 0; i < 2; ++i)
    asio::async_read_until(*halves[i], bufs[i], "\r\n\r\n", [&, i](boost::system::error_code ec, std::size_t) {
      if (!ec) refused.assign(asio::buffers_begin(bufs[i].data()), asio::buffers_end(bufs[i].data()));
      ioc.stop();
    });
  ioc.restart();
  ioc.run_for(seconds(60));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(http_request(s.port(), "POST", "/api/v1/ea/replicate", big, headers, "127.0.4.3").status, 503);
}

// 413, 400 and 408 of the network layer carry CORS headers for an allowed origin only.
TEST(CloudLimits, NetworkErrorsCarryCorsHeaders) {
  TestServer s({}, [](net::ServerOptions& o) { o.body_timeout_seconds = 1; });
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    const char* status;
  };
  const Case cases[] = {
      {"too large", {"Content-Length: 99999999"}, "", "HTTP/1.1 413"},
      {"bad chunk", {"Transfer-Encoding: chunked"}, "zz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"slow body", {"Content-Length: 10"}, "{}", "HTTP/1.1 408"},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    for (const std::string origin : {"quorvex://localhost", "https://evil.example"}) {
      auto socket = open_socket(ioc, s.port());
      auto headers = c.headers;
      headers.push_back("Origin: " + origin);
      headers.push_back("Content-Type: application/json");
      asio::write(*socket, asio::buffer(head_of("POST", "/api/v1/auth/login", headers) + c.body));
      auto reply = read_reply(*socket, quorvex::testing::hang_limit);
      EXPECT_TRUE(reply.starts_with(c.status)) << c.what << ": " << reply;
      bool cors = reply.find("Access-Control-Allow-Origin: " + origin) != std::string::npos;
      EXPECT_EQ(cors, origin == "quorvex://localhost") << c.what << ": " << reply;
    }
  }
}

TEST(CloudLimits, ClientAddressFromATrustedProxyOnly) {
  struct Case {
    std::string forwarded;
    bool trust;
    std::string expected;
  };
  const Case cases[] = {
      {"203.0.113.5", false, "10.0.0.1"},
      {"203.0.113.5", true, "203.0.113.5"},
      {"1.1.1.1, 203.0.113.5", true, "203.0.113.5"},  // the proxy's own entry, not the client's claim
      {" 2001:db8::1 ", true, "2001:db8::1"},
      {"not an address", true, "10.0.0.1"},
      {"", true, "10.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::client_address("10.0.0.1", c.forwarded, c.trust), c.expected) << c.forwarded << " " << c.trust;
}

// A client that asks for a large reply and never reads it is dropped after the write time-out
// (it held the reply, and its connection, for the 120 s of the body time-out).
TEST(CloudLimits, PeerThatDoesNotReadItsReplyIsDropped) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.max_per_address = 1;
    o.write_timeout_seconds = 1;
    o.keep_alive_seconds = 120;  // only the write time-out ends it
  });
  auto [token, refresh] = s.sign_up("reader");
  // Eight tasks of 600 KB in JSON: a page of them is as large as a page gets (it stops at 4 MiB).
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(s.call("POST", "/tasks", {{"name", "t"}, {"ea_name", "EA"}, {"description", std::string(100000, '\x01')}},
                     token)
                  .status,
              200);
  asio::io_context ioc;
  auto mute = std::make_unique<tcp::socket>(ioc);
  mute->open(tcp::v4());
  mute->set_option(asio::socket_base::receive_buffer_size(4096));
  mute->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  mute->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  asio::write(*mute, asio::buffer(head_of("GET", "/api/v1/tasks?limit=100", {"Authorization: Bearer " + token})));
  // Its address may hold one connection: another from it is let in once the mute one is dropped.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline)
    status = http_request(s.port(), "GET", "/api/v1/health", "", {}, "127.0.0.2").status;
  EXPECT_EQ(status, 200) << "the connection that does not read is still held";
  // A client that reads gets the whole reply.
  auto list = s.call("GET", "/tasks?limit=100", nullptr, token);
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(list.data().size(), 8u);  // a page stops at 4 MiB
  EXPECT_EQ(list.envelope["total"], 8);
}

TEST(CloudLimits, IPv6AddressesAreCountedByTheirSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"?", "?"},
  };
  for (const auto& [address, group] : cases) EXPECT_EQ(net::address_group(address), group) << address;
}

// 20 addresses holding 55 idle connections each (below their bound) filled the listener and
// left others unanswered. The per-address bound holds only once the listener is half full, and
// a full listener lets a newcomer take the place of an idle connection of the fullest address.
TEST(CloudLimits, IdleConnectionsMakeRoomWhenTheListenerIsFull) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.max_connections = 40;
    o.max_per_address = 4;
    o.first_byte_timeout_seconds = 120;
  });
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  // One address alone may hold up to half the listener (a proxy, a load test).
  for (int i = 0; i < 12; ++i) idle.push_back(open_socket(ioc, s.port(), "127.0.5.1"));
  EXPECT_EQ(http_request(s.port(), "GET", "/api/v1/health", "", {}, "127.0.5.1").status, 200);
  // The rest of the listener from other addresses, each below its bound.
  for (int a = 2; a <= 8; ++a)
    for (int i = 0; i < 4; ++i) idle.push_back(open_socket(ioc, s.port(), "127.0.5." + std::to_string(a)));
  int answered = 0;
  for (int i = 0; i < 12; ++i)
    answered +=
        http_request(s.port(), "GET", "/api/v1/health", "", {}, "127.0.6." + std::to_string(i + 1)).status == 200;
  EXPECT_EQ(answered, 12);
  // Past half the listener the bound of an address holds again.
  auto extra = open_socket(ioc, s.port(), "127.0.5.2");
  asio::write(*extra, asio::buffer(head_of("GET", "/api/v1/health", {})));
  auto [text, took] = read_until_closed(*extra);
  EXPECT_TRUE(text.empty()) << text;
}

// The hashing tests hash at a server's cost: at the harness's floor a hash is over before the
// queue behind it fills.
void server_cost(Config& c) { c.password_cost = PasswordCost{}; }

// Sign-ups hash passwords on a pool of their own: /health is answered while sign-ups queued
// for the one hashing thread still wait. Queued behind the hashing, each /health waited for
// every hash ahead of it, so the sign-ups would all be done before the health checks were.
TEST(CloudLimits, HealthIsNotQueuedBehindPasswordHashing) {
  constexpr int signups = 48;
  TestServer s(server_cost, [](net::ServerOptions& o) {
    o.hash_threads = 1;
    o.hash_queue = 4 * signups;  // sign-ups may take half of it
  });
  std::atomic<int> registered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < signups; ++t)
    clients.emplace_back([&, t] {
      auto name = "reg" + std::to_string(t);
      auto r = s.call("POST", "/auth/register",
                      {{"username", name}, {"email", name + "@example.com"}, {"password", "secret123"}});
      EXPECT_EQ(r.status, 200) << r.body;
      ++registered;
    });
  // The hashing thread is at work, the other sign-ups wait for it.
  auto deadline = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
  while (registered == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GT(registered, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.call("GET", "/health").status, 200);
  int done_by_then = registered;
  for (auto& c : clients) c.join();
  EXPECT_LT(done_by_then, signups) << "every sign-up was served before ten /health checks";
  EXPECT_EQ(registered, signups);
}

// A burst of sign-ups from many addresses filled the hashing queue, and another user's
// sign-in was answered 503 in 20 of 24 tries: sign-ups take at most half of the queue and
// wait behind sign-ins.
TEST(CloudLimits, SignInKeepsRoomWhileSignUpsFillTheHashingQueue) {
  TestServer s(server_cost, [](net::ServerOptions& o) {
    o.hash_threads = 1;
    o.hash_queue = 8;
  });
  s.sign_up("steady");
  std::atomic<bool> done{false};
  std::atomic<int> busy{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 24; ++t)
    clients.emplace_back([&, t] {
      const std::string from = "127.0.0." + std::to_string(10 + t);
      for (int i = 0; !done; ++i) {
        auto name = "burst" + std::to_string(t) + "x" + std::to_string(i);
        json body{{"username", name}, {"email", name + "@example.com"}, {"password", "secret123"}};
        busy += http_request(s.port(), "POST", "/api/v1/auth/register", body.dump(),
                             {{"Content-Type", "application/json"}}, from)
                    .status == 503;
      }
    });
  // Sign-ups are being refused for want of room: the queue is as full as they may make it.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (busy == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(busy, 0);
  std::vector<int> statuses;
  for (int i = 0; i < 24; ++i)
    statuses.push_back(s.call("POST", "/auth/login", {{"username", "steady"}, {"password", "secret123"}}).status);
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 24);
}

TEST(CloudLimits, FullHashingQueueAnswers503WithRetryAfter) {
  TestServer s(server_cost, [](net::ServerOptions& o) {
    o.hash_threads = 1;
    o.hash_queue = 2;
  });
  std::vector<std::thread> clients;
  std::mutex m;
  std::vector<Reply> replies;
  for (int t = 0; t < 16; ++t)
    clients.emplace_back([&, t] {
      auto name = "q" + std::to_string(t);
      auto r = s.call("POST", "/auth/login", {{"username", name}, {"password", "secret123"}}, "",
                      {{"Origin", "quorvex://localhost"}});
      std::lock_guard lock(m);
      replies.push_back(r);
    });
  for (auto& c : clients) c.join();
  int busy = 0;
  for (const auto& r : replies) {
    if (r.status != 503) {
      EXPECT_EQ(r.status, 400) << r.body;  // unknown user
      continue;
    }
    ++busy;
    EXPECT_FALSE(r.header("retry-after").empty());
    EXPECT_EQ(r.header("access-control-allow-origin"), "quorvex://localhost");
  }
  EXPECT_GT(busy, 0);
  EXPECT_LT(busy, 16);
}

}  // namespace
}  // namespace quorvex::cloud::testing
