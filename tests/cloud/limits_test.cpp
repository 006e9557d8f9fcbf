// Connection limits through real sockets: slow and idle connections time out, the number of
// open connections is bounded, Expect: 100-continue is answered.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

TEST(CloudLimits, SlowAndIdleConnectionsAreClosed) {
  TestServer s({}, [](net::ServerOptions& o) { o.header_timeout_seconds = 1; });
  asio::io_context ioc;
  tcp::socket slow(ioc);
  slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  asio::write(slow, asio::buffer(std::string("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n")));  // never finished
  auto [text, seconds] = read_until_closed(slow);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(text.find("200 OK"), std::string::npos);

  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  auto [nothing, idle_seconds] = read_until_closed(idle);
  EXPECT_TRUE(nothing.empty());
  EXPECT_LT(idle_seconds, 5.0);
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

TEST(CloudLimits, ConnectionsBeyondTheBoundAreRefused) {
  TestServer s({}, [](net::ServerOptions& o) { o.max_connections = 2; });
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<tcp::socket>(ioc));
    held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both accepted
  tcp::socket extra(ioc);
  extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  asio::write(extra, asio::buffer(std::string("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto [text, seconds] = read_until_closed(extra);
  EXPECT_TRUE(text.empty()) << text;
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

TEST(CloudLimits, ExpectContinueIsAnswered) {
  TestServer s;
  asio::io_context ioc;
  tcp::socket c(ioc);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  asio::write(
      c, asio::buffer(std::string("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")));
  asio::streambuf buf;
  asio::read_until(c, buf, "\r\n\r\n");
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 100 Continue")) << head;
  asio::write(c, asio::buffer(std::string("{}")));
  auto [rest, seconds] = read_until_closed(c);
  EXPECT_NE((head + rest).find("HTTP/1.1 400"), std::string::npos) << head + rest;  // username missing
}

}  // namespace
}  // namespace quorvex::cloud::testing
