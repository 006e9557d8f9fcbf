// Test harness of the cloud server (see harness.hpp).
#include "harness.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>

namespace quorvex::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Starts the cloud server inside the test process and talks to it over loopback. TestServer
// prepares the configuration, database, pool, notifier, clock and app in that order, binds the
// network server and runs it on a thread; its destructor takes this down in reverse. Requests pass
// from call() through raw() to http_request(), while socket() opens a WsClient whose reader thread
// fills a queue that next() empties under a shared mutex. Setup errors are thrown, and a failed
// HTTP exchange or WebSocket handshake is recorded as a test failure. resident_mib() reads VmRSS
// and gives 0 when the status file cannot be opened.
double resident_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024;
}

// Blocks until the whole answer is read. If reading fails, the test is marked as failed and the
// reply keeps status 0, so callers always get a Reply back from that path.
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers, const std::string& from) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The socket must be open before it can be bound, and bound before it connects. Port 0 leaves
  // the choice of the local port to the system.
  if (!from.empty()) {
    stream.socket().open(tcp::v4());
    stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  // A method Beast has no verb for is set as text, so that tests can send unusual ones.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets the framing headers from the body, which has to be in place by now; without a length the
  // server could not tell where the body ends.
  if (!body.empty() || method == "POST" || method == "PATCH") req.prepare_payload();
  req.keep_alive(false);
  // A server refusing the body may answer before it is all written: read the answer anyway.
  beast::error_code ec;
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises Beast's default cap on a response body to 64 MiB, so that large answers can be read
  // whole.
  parser.body_limit(64u << 20);
  // Reuses ec, so a write error is replaced by the outcome of the read and only the latter
  // decides.
  bhttp::read(stream, buffer, parser, ec);
  Reply reply;
  if (ec) {
    ADD_FAILURE() << method << " " << target << ": " << ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Lower-case names let Reply::header find them however the server spells them. The cast
    // matters because tolower is undefined for negative values. When a header is repeated, its
    // last value stays.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  // Parsing without exceptions marks bad input as discarded, which becomes null below, so an
  // answer that is not JSON is still usable through body.
  reply.envelope = json::parse(reply.body, nullptr, false);
  if (reply.envelope.is_discarded()) reply.envelope = nullptr;
  return reply;
}

// Shared between the client and its reader thread. The mutex guards messages, closed and
// close_code; the stream itself is not covered by it, as the reader blocks in a read without
// holding the lock.
struct WsClient::State {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<json> messages;
  bool closed = false;
  int close_code = 0;
};

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, const std::string& target, const std::string& first) {
  auto client = std::unique_ptr<WsClient>(new WsClient());
  client->m_state = std::make_shared<State>();
  auto& st = *client->m_state;
  st.ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  // Must come before the handshake, since the decorator edits the upgrade request that the
  // handshake sends.
  st.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(bhttp::field::origin, "quorvex://localhost"); }));
  st.ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    ADD_FAILURE() << "WebSocket handshake: " << ec.message();
    return nullptr;
  }
  // Written before the reader thread starts, so the two never use the stream at the same time.
  if (!first.empty()) {
    st.ws.text(true);
    st.ws.write(asio::buffer(first), ec);
    EXPECT_FALSE(ec) << "WebSocket write: " << ec.message();
  }
  // The thread holds its own reference to the state instead of a pointer to the client.
  client->m_reader = std::thread([state = client->m_state] {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code e;
      state->ws.read(buffer, e);
      // Taken only after the blocking read has returned; held during it, the lock would keep
      // next() from reaching messages already queued.
      std::lock_guard lock(state->mutex);
      // Every read error ends the thread and counts as closed, be it a close frame or a broken
      // connection. Without a close frame the code stays 0.
      if (e) {
        state->closed = true;
        state->close_code = state->ws.reason().code;
        state->cv.notify_all();
        return;
      }
      auto j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // Text that does not parse is queued as the string "not json", so the test sees that
      // something arrived.
      state->messages.push_back(j.is_discarded() ? json("not json") : j);
      state->cv.notify_all();
    }
  });
  return client;
}

// Shutting down the socket makes the reader's blocking read fail, which ends its loop so that the
// join returns. No closing handshake is sent. After a refused handshake there is no thread, hence
// the joinable check.
WsClient::~WsClient() {
  if (!m_state) return;
  beast::error_code ec;
  m_state->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  if (m_reader.joinable()) m_reader.join();
}

// Messages queued before the connection ended are still handed out; nullopt comes only when the
// queue is empty, after the timeout or the close.
std::optional<json> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_state->mutex);
  if (!m_state->cv.wait_for(lock, timeout, [&] { return !m_state->messages.empty() || m_state->closed; }))
    return std::nullopt;
  if (m_state->messages.empty()) return std::nullopt;
  auto j = m_state->messages.front();
  m_state->messages.pop_front();
  return j;
}

std::optional<json> WsClient::next_of(const std::string& type, std::chrono::milliseconds timeout) {
  // The end is fixed once, so skipped messages do not extend the wait: with 1000 ms and another
  // type arriving after 300, 700 are left. Skipped messages are taken off the queue and later
  // calls will not see them.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if ((*m)["type"] == type) return m;
  }
}

// A 0 can mean that the connection is still open at the timeout, or that it ended without a close
// code.
int WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_state->mutex);
  m_state->cv.wait_for(lock, timeout, [&] { return m_state->closed; });
  return m_state->closed ? m_state->close_code : 0;
}

std::string test_database_url(const std::string& name) {
  // The variable's URL is returned as it stands, without the name; an empty variable counts as not
  // set.
  if (const char* url = std::getenv("QUORVEX_CLOUD_TEST_DATABASE"); url && *url) return url;
  // One folder per test process, removed as the process ends (each test is a process of its own).
  struct ProcessFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvex-cloud-test-" + std::to_string(::getpid()));
    // Runs at process exit, as the object is static. The error_code overload keeps a failed
    // removal from throwing out of a destructor.
    ~ProcessFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const ProcessFolder dir;
  std::filesystem::create_directories(dir.path);
  return (dir.path / (name + ".db")).string();
}

// A database of its own for each test on the server of `url` (tests run in parallel):
// "qc_" plus the test's name, created anew; returns its URL.
std::string fresh_postgres_database(const std::string& url, const std::string& test_name) {
  std::string name = "qc_";
  // PostgreSQL folds unquoted names to lower case, so the URL must carry the lower-case form to
  // reach the database created here.
  for (char c : test_name) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // PostgreSQL cuts identifiers at 63 bytes, which could make two long names equal. 40 characters,
  // an underscore and at most nine digits give 50 at most, and the hash of the full name tells
  // apart names with the same beginning.
  if (name.size() > 50) name = name.substr(0, 40) + "_" + std::to_string(std::hash<std::string>{}(name) % 1000000000);
  auto admin = db::open_connection(url);
  if (!admin) throw std::runtime_error(admin.error());
  // Sent one at a time, because PostgreSQL refuses both statements inside a transaction block and
  // several in one query would form one.
  for (auto sql : {"DROP DATABASE IF EXISTS " + name, "CREATE DATABASE " + name})
    if (auto r = (*admin)->execute_script(sql); !r) throw std::runtime_error(r.error());
  // Starts the search behind "://", whose slashes would otherwise be taken for the start of the
  // path.
  auto scheme_end = url.find("://") + 3;
  auto path = url.find('/', scheme_end);
  auto query = url.find('?', scheme_end);
  std::string tail = query == std::string::npos ? std::string() : url.substr(query);
  std::string head = url.substr(0, std::min(path, query));
  return head + "/" + name + tail;
}

// Errors are thrown because a constructor cannot use GoogleTest's fatal assertions. When it
// returns, both ports are known and the server's thread has been started.
TestServer::TestServer(std::function<void(Config&)> tweak, std::function<void(net::ServerOptions&)> net_tweak) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "server";
  // Names of parameterised tests contain slashes, which would split the file path and break the
  // database name.
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Config config;
  // Port 0 lets the system choose a free port, so parallel tests do not clash; the real numbers
  // are read back after bind.
  config.listen = {"127.0.0.1", 0};
  config.ws_listen = {"127.0.0.1", 0};
  static std::atomic<int> instances{0};
  name += "_" + std::to_string(instances++);  // a test may run several servers
  config.database = test_database_url(name);
  config.dev = true;
  // Passwords are hashed at the library's floor, not a server's cost, which took 43 % of the
  // suites' CPU. A test of the hashing itself (its queue) sets the default back in its tweak.
  config.password_cost = {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
  if (db::is_postgres_url(config.database)) {
    config.database = fresh_postgres_database(config.database, name);
  } else {
    m_db_path = config.database;
    // The WAL and shared-memory files go together with the database, as a stale WAL does not
    // belong to a new file.
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_db_path + suffix);
  }
  // A tweak may point a second server at the first one's database (database_url()).
  if (tweak) tweak(config);
  // A database set by the tweak belongs to someone else, so the path is cleared and the destructor
  // leaves those files alone.
  if (config.database != m_db_path) m_db_path.clear();
  m_database_url = config.database;
  auto pool = db::Pool::open(config.database, 4);
  if (!pool) throw std::runtime_error(pool.error());
  auto notifier = db::open_notifier(config.database);
  if (!notifier) throw std::runtime_error(notifier.error());
  // A fixed start: Tuesday 2026-03-10 08:00:00 UTC (tests run with TZ=UTC).
  m_clock = std::make_shared<ManualClock>(1773129600);
  auto app = App::create(config, m_clock, std::move(*pool), std::shared_ptr<db::Notifier>(std::move(*notifier)));
  if (!app) throw std::runtime_error(app.error());
  m_app = std::move(*app);
  net::ServerOptions options;
  options.io_threads = 2;
  options.worker_threads = 4;
  options.scheduler_interval_ms = 3600 * 1000;  // tests run the scheduler themselves
  if (net_tweak) net_tweak(options);
  m_server = std::make_unique<net::Server>(*m_app, options);
  if (auto r = m_server->bind(config.listen, config.ws_listen); !r) throw std::runtime_error(r.error());
  // Valid only after bind, which is when the system has replaced port 0.
  m_http_port = m_server->http_endpoint().port;
  m_ws_port = m_server->ws_endpoint().port;
  m_thread = std::thread([this] { m_server->run(); });
}

// The order matters: stop() lets run() return so that the join can finish, the server goes before
// the app it refers to, and the files are deleted only after the app, which was given the pool, is
// gone.
TestServer::~TestServer() {
  m_server->stop();
  m_thread.join();
  m_server.reset();
  m_app.reset();
  if (!m_db_path.empty())
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_db_path + suffix);
}

Reply TestServer::raw(const std::string& method, const std::string& target, const std::string& body,
                      std::map<std::string, std::string> headers) {
  return http_request(m_http_port, method, target, body, headers);
}

Reply TestServer::call(const std::string& method, const std::string& path, const json& body, const std::string& token,
                       std::map<std::string, std::string> headers) {
  // emplace keeps an entry that is already there, so a test can pass its own Content-Type or
  // Authorization and it wins over these defaults.
  headers.emplace("Content-Type", "application/json");
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  // A null body is sent as no body at all, not as the JSON text "null".
  return raw(method, "/api/v1" + path, body.is_null() ? std::string() : dump_json(body), headers);
}

std::pair<std::string, std::string> TestServer::sign_up(const std::string& username, const std::string& password) {
  auto r = call("POST", "/auth/register",
                {{"username", username}, {"email", username + "@example.com"}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto l = call("POST", "/auth/login", {{"username", username}, {"password", password}});
  EXPECT_EQ(l.status, 200) << l.body;
  // A token absent from the data comes back as an empty string, and call() then sends no
  // Authorization header for it.
  return {l.data().value("access_token", ""), l.data().value("refresh_token", "")};
}

// The token travels in the query string. The result is nullptr when the handshake is refused, with
// the failure already recorded.
std::unique_ptr<WsClient> TestServer::socket(const std::string& token) {
  return WsClient::connect(m_ws_port, "/ws?token=" + token);
}

}  // namespace quorvex::cloud::testing
