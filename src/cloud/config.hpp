// Settings of the cloud server: command-line options, each also read from an environment
// variable (the option wins), and the --help text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "cloud/analysis/analyzer.hpp"

namespace quorvex::cloud {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// The cost of one password hash (Argon2id): passes over `memory` bytes. The default is the
// interactive floor, so parallel sign-ins stay affordable.
struct PasswordCost {
  unsigned long long passes = 2;
  std::size_t memory = std::size_t{19} << 20;
};

struct Config {
  Endpoint listen{"127.0.0.1", 8000};
  Endpoint ws_listen{"127.0.0.1", 8002};
  std::string database;     // SQLite file path or postgresql:// URL
  std::string updates_dir;  // empty: the update endpoint answers 204
  bool dev = false;
  std::int64_t access_ttl = 3600;
  std::int64_t refresh_ttl = 30 * 24 * 3600;
  std::vector<std::string> allow_origins{"quorvex://localhost", "http://localhost:*"};
  std::string mail_command;                  // run through /bin/sh with the address in $QUORVEX_MAIL_TO
  std::string public_url;                    // address clients reach this server at (update manifests)
  std::size_t max_connections = 1024;        // per listener
  std::size_t max_per_address = 64;          // connections of one address, per listener
  std::size_t max_sockets_per_user = 16;     // WebSockets of one user
  std::size_t max_body_memory = 256u << 20;  // request bodies held at once
  // What one account may store: tasks, results, templates and schedules, counted together.
  std::int64_t max_records_per_user = 1'000'000;
  std::int64_t max_bytes_per_user = std::int64_t{1} << 30;
  // Sign-ins (sessions) one account keeps: a new one ends the oldest past this.
  std::int64_t max_sessions_per_user = 100;
  // Replay records of Idempotency-Keys one account keeps: a new one drops the oldest past this.
  std::int64_t max_idempotency_keys_per_user = 1000;
  int hash_threads = 2;      // password hashing, apart from the other requests
  int analysis_threads = 4;  // analysis and uploads, apart from the other requests
  bool trust_proxy = false;  // client address from X-Forwarded-For
  int threads = 4;
  analysis::Settings analysis;
  // No option: servers hash at the default. An in-process server may lower it (the tests'
  // harness takes the library's floor: at this cost hashing took 43 % of the cloud tests' CPU).
  PasswordCost password_cost;
};

// "host:port" with a port 0-65535; "[v6]:port" accepted.
std::expected<Endpoint, std::string> parse_endpoint(const std::string& text);

// The default database file: $XDG_DATA_HOME/quorvex-cloud/cloud.db (else ~/.local/share/...).
std::string default_database_path();

struct ParsedArgs {
  Config config;
  bool help = false;
};

using GetEnv = std::function<const char*(const char*)>;

// Reads the environment first, then the options. Errors name the option or variable.
std::expected<ParsedArgs, std::string> parse_args(int argc, const char* const* argv, const GetEnv& get_env);

std::string help_text();

// True when `origin` is allowed by one of `patterns` (exact, or "scheme://host:*" for any port).
bool origin_allowed(const std::vector<std::string>& patterns, const std::string& origin);

}  // namespace quorvex::cloud
