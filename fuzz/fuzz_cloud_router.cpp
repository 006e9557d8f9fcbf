// Fuzzes the cloud server's request handling below the network: path and query decoding,
// routing, authentication, body decoding and every handler, on an in-memory database. The
// input is "METHOD TARGET\n[flags byte]BODY"; flag bit 0 sends a valid access token, bit 1 an
// Idempotency-Key, bit 2 a multipart content type.
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/api/app.hpp"
#include "cloud/http/message.hpp"
#include "cloud/http/multipart.hpp"
#include "cloud/manual_clock.hpp"

using namespace quorvex::cloud;

namespace {

struct Fixture {
  std::unique_ptr<App> app;
  std::string token;

  Fixture() {
    Config config;
    config.database = ":memory:";
    config.dev = false;
    auto pool = db::Pool::open(config.database, 1);
    auto created = App::create(config, std::make_shared<ManualClock>(1773129600), std::move(*pool),
                               std::make_shared<db::LocalNotifier>());
    if (!created) abort();
    app = std::move(*created);
    auto send = [&](const char* path, const char* body) {
      http::Request r;
      r.method = "POST";
      r.target = path;
      r.body = body;
      r.client_address = "127.0.0.1";
      return app->handle(r);
    };
    send("/api/v1/auth/register", R"({"username":"fuzz","email":"fuzz@example.com","password":"secret123"})");
    auto login = send("/api/v1/auth/login", R"({"username":"fuzz","password":"secret123"})");
    token = quorvex::json::parse(login.body)["data"]["access_token"].get<std::string>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string input(reinterpret_cast<const char*>(data), size);
  auto line_end = input.find('\n');
  std::string line = input.substr(0, line_end);
  std::string rest = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
  unsigned flags = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  std::string body = rest.empty() ? std::string() : rest.substr(1);

  http::Request r;
  auto space = line.find(' ');
  r.method = line.substr(0, space);
  r.target = space == std::string::npos ? "/" : line.substr(space + 1);
  r.body = body;
  r.client_address = "127.0.0.1";
  r.headers["origin"] = "quorvex://localhost";
  if (flags & 1) r.headers["authorization"] = "Bearer " + fixture.token;
  if (flags & 2) r.headers["idempotency-key"] = "k" + std::to_string(flags);
  if (flags & 4) r.headers["content-type"] = "multipart/form-data; boundary=b";
  // Sign-ins would hash passwords on every input; they are covered by the tests instead.
  if (r.target.find("/auth/") == std::string::npos) {
    auto reply = fixture.app->handle(r);
    if (reply.status < 100 || reply.status > 599) abort();
    if (reply.status != 204 && !reply.file && quorvex::json::parse(reply.body, nullptr, false).is_discarded()) abort();
  }
  (void)fixture.app->body_limit(r.method, r.target);
  (void)http::find_multipart_file("multipart/form-data; boundary=b", body, "file");
  return 0;
}
