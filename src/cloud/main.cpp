// quorvex-cloud: the cloud server executable.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/api/app.hpp"
#include "cloud/config.hpp"
#include "cloud/net/server.hpp"
#include "common/log.hpp"
#include "platform/command.hpp"

using namespace quorvex;

int main(int argc, char** argv) {
  log::init_from_env();
  auto parsed = cloud::parse_args(argc, argv, [](const char* n) { return std::getenv(n); });
  if (!parsed) {
    std::fprintf(stderr, "quorvex-cloud: %s\n", parsed.error().c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(cloud::help_text().c_str(), stdout);
    return 0;
  }
  auto& config = parsed->config;
  // Requests wait mostly on the database (PostgreSQL commits, SQLite's one writer), so there are
  // more workers than cores, each with a connection of its own.
  const int workers = std::clamp(2 * static_cast<int>(std::thread::hardware_concurrency()), 8, 16);
  auto pool = cloud::db::Pool::open(config.database, static_cast<std::size_t>(workers));
  if (!pool) {
    std::fprintf(stderr, "quorvex-cloud: %s\n", pool.error().c_str());
    return 1;
  }
  auto notifier = cloud::db::open_notifier(config.database);
  if (!notifier) {
    std::fprintf(stderr, "quorvex-cloud: %s\n", notifier.error().c_str());
    return 1;
  }
  auto app = cloud::App::create(config, std::make_shared<cloud::SystemClock>(), std::move(*pool),
                                std::shared_ptr<cloud::db::Notifier>(std::move(*notifier)));
  if (!app) {
    std::fprintf(stderr, "quorvex-cloud: %s\n", app.error().c_str());
    return 1;
  }
  cloud::net::ServerOptions options;
  options.max_connections = config.max_connections;
  options.max_per_address = config.max_per_address;
  options.max_sockets_per_user = config.max_sockets_per_user;
  options.max_body_memory = config.max_body_memory;
  options.hash_threads = config.hash_threads;
  options.analysis_threads = config.analysis_threads;
  options.trust_proxy = config.trust_proxy;
  // Each connection is a descriptor: below what the bounds need, accepting fails early.
  auto needed = cloud::net::descriptors_needed(options);
  if (auto got = platform::raise_open_file_limit(needed); got < needed)
    std::fprintf(stderr,
                 "quorvex-cloud: the open-file limit %zu is below the %zu the connection bounds need; lower "
                 "--max-connections or raise the hard limit\n",
                 got, needed);
  options.worker_threads = workers;
  cloud::net::Server server(**app, options);
  if (auto r = server.bind(config.listen, config.ws_listen); !r) {
    std::fprintf(stderr, "quorvex-cloud: %s\n", r.error().c_str());
    return 1;
  }
  server.handle_signals();
  log::record(log::Level::info, log::target::cloud, "analysis: {}", cloud::analysis::describe(config.analysis));
  // An IPv6 address is bracketed in a URL.
  auto url_host = [](const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; };
  auto h = url_host(server.http_endpoint().host);
  auto w = url_host(server.ws_endpoint().host);
  std::fprintf(stderr, "quorvex-cloud: http listening on http://%s:%u\n", h.c_str(),
               unsigned{server.http_endpoint().port});
  std::fprintf(stderr, "quorvex-cloud: websocket listening on ws://%s:%u/ws\n", w.c_str(),
               unsigned{server.ws_endpoint().port});
  std::fflush(stderr);
  if (!server.run()) {
    // What they had not committed is lost as in a crash; the database itself stays whole.
    log::record(log::Level::warn, log::target::cloud, "stopped with requests still being handled");
    std::fflush(stderr);
    std::_Exit(0);
  }
  log::record(log::Level::info, log::target::cloud, "stopped");
  return 0;
}
