// Option and environment parsing of the cloud server.
#include "cloud/config.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

#include "platform/folders.hpp"

namespace quorvex::cloud {

namespace {
// Only a complete decimal number passes: from_chars must succeed and stop at the end of the text,
// so "", "12s", " 5" and "+5" are refused, as is a number too large for 64 bits. Both bounds are
// inclusive. `what` begins the error text, so callers pass the name of the option or variable the
// user typed.
std::expected<std::int64_t, std::string> parse_int(const std::string& text, std::int64_t lo, std::int64_t hi,
                                                   const std::string& what) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi)
    return std::unexpected(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

// Splits at commas, trims spaces (not tabs) around each part and drops empty parts: "a, b,,c "
// gives {"a", "b", "c"}, and "," gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // `i` may equal the size after a trailing comma: for "a," the last pass starts at 2, where
  // substr still allows the position and yields an empty part. The loop ends through the break
  // below, once no further comma is found.
  while (i <= text.size()) {
    auto c = text.find(',', i);
    auto part = text.substr(i, c == std::string::npos ? std::string::npos : c - i);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    i = c + 1;
  }
  return out;
}
}  // namespace

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:8000" gives
// host "::1" and port 8000. The host is not resolved or checked here. A missing port
// ("localhost:") fails in parse_int, because the empty text is not a number.
std::expected<Endpoint, std::string> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected("'" + text + "' is not HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_int(text.substr(colon + 1), 0, 65535, "the port of '" + text + "'");
  if (!port) return std::unexpected(port.error());
  // The narrowing cast loses nothing, since parse_int has already held the port to 0-65535.
  return Endpoint{host, static_cast<std::uint16_t>(*port)};
}

// Without a per-user data folder the path is relative, so the database then depends on the
// directory the server is started in.
std::string default_database_path() {
  auto base = platform::roaming_app_data_dir();
  std::filesystem::path dir = base ? *base / "quorvex-cloud" : std::filesystem::path("quorvex-cloud");
  return (dir / "cloud.db").string();
}

// Settings are laid over each other in order: the defaults of Config, then the environment, then
// the options from left to right, so a repeated option keeps its last value. The first error ends
// parsing and no partial configuration is returned. A malformed variable is an error even when an
// option would have replaced its value.
std::expected<ParsedArgs, std::string> parse_args(int argc, const char* const* argv, const GetEnv& get_env) {
  ParsedArgs out;
  Config& c = out.config;
  // An empty variable counts as unset, so it leaves the default in place and cannot clear a
  // setting. `get_env` itself may be empty, in which case every variable reads as unset.
  auto env = [&](const char* name) -> std::optional<std::string> {
    const char* v = get_env ? get_env(name) : nullptr;
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  // One setter per setting, shared by the variable and the option.
  auto set_endpoint = [](Endpoint& e, const std::string& v,
                         const std::string& what) -> std::expected<void, std::string> {
    // The endpoint is parsed into a temporary and copied only on success, so a failed text leaves
    // `e` as it was. The prefix adds the option or variable name, which parse_endpoint does not
    // know.
    auto p = parse_endpoint(v);
    if (!p) return std::unexpected(what + ": " + p.error());
    e = *p;
    return {};
  };
  auto set_ttl = [](std::int64_t& t, const std::string& v,
                    const std::string& what) -> std::expected<void, std::string> {
    // From one second to ten years of 365 days (315360000 s). Zero is refused, so a token lifetime
    // cannot be switched off this way.
    auto p = parse_int(v, 1, 10LL * 365 * 24 * 3600, what);
    if (!p) return std::unexpected(p.error());
    t = *p;
    return {};
  };
  std::expected<void, std::string> r;
// Returns from parse_args itself, which is why this is a macro and not a lambda. It expands to an
// `if`, so an `else` written after an unbraced use would attach to the macro's `if` and not to the
// caller's.
#define QC_TRY(expr) \
  if (auto _r = (expr); !_r) return std::unexpected(_r.error());
  if (auto v = env("QUORVEX_CLOUD_LISTEN")) QC_TRY(set_endpoint(c.listen, *v, "QUORVEX_CLOUD_LISTEN"));
  if (auto v = env("QUORVEX_CLOUD_WS_LISTEN")) QC_TRY(set_endpoint(c.ws_listen, *v, "QUORVEX_CLOUD_WS_LISTEN"));
  if (auto v = env("QUORVEX_CLOUD_DATABASE")) c.database = *v;
  if (auto v = env("QUORVEX_CLOUD_UPDATES_DIR")) c.updates_dir = *v;
  // The comparison is exact and case-sensitive: "1", "true" and "yes" switch it on, and other
  // non-empty text, "TRUE" included, sets it to false.
  if (auto v = env("QUORVEX_CLOUD_DEV")) c.dev = *v == "1" || *v == "true" || *v == "yes";
  if (auto v = env("QUORVEX_CLOUD_ACCESS_TTL")) QC_TRY(set_ttl(c.access_ttl, *v, "QUORVEX_CLOUD_ACCESS_TTL"));
  if (auto v = env("QUORVEX_CLOUD_REFRESH_TTL")) QC_TRY(set_ttl(c.refresh_ttl, *v, "QUORVEX_CLOUD_REFRESH_TTL"));
  // Replaces the default origins as a whole instead of adding to them. A value with nothing
  // between its commas, such as ",", leaves an empty list, and origin_allowed then refuses every
  // origin.
  if (auto v = env("QUORVEX_CLOUD_ALLOW_ORIGINS")) c.allow_origins = split_list(*v);
  if (auto v = env("QUORVEX_CLOUD_MAIL_COMMAND")) c.mail_command = *v;
  if (auto v = env("QUORVEX_CLOUD_PUBLIC_URL")) c.public_url = *v;
  // The bounds of the network layer, shared by the variable and the option.
  struct Bound {
    const char* option;
    const char* variable;
    std::int64_t lo, hi;
    std::function<void(std::int64_t)> set;
  };
  // One row serves both the environment loop and the option loop below, so a new bound needs only
  // a row here, its field in Config and its lines in help_text. The byte bounds are powers of two:
  // body memory runs from 1 MiB (1 << 20) to 1 TiB (1LL << 40), stored bytes from 64 KiB to 1 PiB.
  // The setters refer to the local configuration and must not outlive this call.
  const Bound bounds[] = {
      {"--max-connections", "QUORVEX_CLOUD_MAX_CONNECTIONS", 1, 1000000,
       [&](std::int64_t v) { c.max_connections = static_cast<std::size_t>(v); }},
      {"--max-connections-per-address", "QUORVEX_CLOUD_MAX_CONNECTIONS_PER_ADDRESS", 1, 1000000,
       [&](std::int64_t v) { c.max_per_address = static_cast<std::size_t>(v); }},
      {"--max-sockets-per-user", "QUORVEX_CLOUD_MAX_SOCKETS_PER_USER", 1, 100000,
       [&](std::int64_t v) { c.max_sockets_per_user = static_cast<std::size_t>(v); }},
      {"--max-body-memory", "QUORVEX_CLOUD_MAX_BODY_MEMORY", 1 << 20, 1LL << 40,
       [&](std::int64_t v) { c.max_body_memory = static_cast<std::size_t>(v); }},
      {"--max-records-per-user", "QUORVEX_CLOUD_MAX_RECORDS_PER_USER", 1, 1LL << 40,
       [&](std::int64_t v) { c.max_records_per_user = v; }},
      {"--max-bytes-per-user", "QUORVEX_CLOUD_MAX_BYTES_PER_USER", 1 << 16, 1LL << 50,
       [&](std::int64_t v) { c.max_bytes_per_user = v; }},
      {"--max-sessions-per-user", "QUORVEX_CLOUD_MAX_SESSIONS_PER_USER", 1, 1000000,
       [&](std::int64_t v) { c.max_sessions_per_user = v; }},
      {"--max-idempotency-keys-per-user", "QUORVEX_CLOUD_MAX_IDEMPOTENCY_KEYS_PER_USER", 1, 10000000,
       [&](std::int64_t v) { c.max_idempotency_keys_per_user = v; }},
      {"--hash-threads", "QUORVEX_CLOUD_HASH_THREADS", 1, 256,
       [&](std::int64_t v) { c.hash_threads = static_cast<int>(v); }},
      {"--analysis-threads", "QUORVEX_CLOUD_ANALYSIS_THREADS", 1, 256,
       [&](std::int64_t v) { c.analysis_threads = static_cast<int>(v); }},
  };
  // The setter runs only after the range check, so its casts to int or size_t receive values
  // between the row's `lo` and `hi`; a wider `hi` must still fit the type of the field. `what` is
  // the variable or the option, whichever supplied the text.
  auto set_bound = [](const Bound& b, const std::string& v, const char* what) -> std::expected<void, std::string> {
    auto p = parse_int(v, b.lo, b.hi, what);
    if (!p) return std::unexpected(p.error());
    b.set(*p);
    return {};
  };
  for (const auto& b : bounds)
    if (auto v = env(b.variable)) QC_TRY(set_bound(b, *v, b.variable));
  if (auto v = env("QUORVEX_CLOUD_TRUST_PROXY")) c.trust_proxy = *v == "1" || *v == "true" || *v == "yes";
  {
    // Replaces the analysis settings as a whole, so it has to come before the option loop: the
    // --ai-* options change single fields of the result, and running this later would wipe them
    // out.
    auto s = analysis::settings_from_env(get_env);
    if (!s) return std::unexpected(s.error());
    c.analysis = *s;
  }
  // The first --allow-origin discards the list from the defaults or the environment and later ones
  // append to the new list. With the variable set to "a,b", the options "--allow-origin x
  // --allow-origin y" leave {"x", "y"}.
  bool origins_from_options = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    auto eq = arg.find('=');
    // Only long options are split, and at the first '=', so a value may contain more of them:
    // "--database=a=b" becomes the option "--database" with the value "a=b".
    bool has_inline = arg.starts_with("--") && eq != std::string::npos;
    if (has_inline) {
      // The value is cut out before `arg` is shortened, because both come from the same string.
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Takes the inline value if there is one, else the next argument whatever it looks like: in
    // "--listen --dev" the text "--dev" is read as the endpoint and refused. The second form
    // advances the loop's `i`, so it may be called only once per option.
    auto next = [&]() -> std::expected<std::string, std::string> {
      if (has_inline) return value;
      if (i + 1 >= argc) return std::unexpected(arg + " needs a value");
      return std::string(argv[++i]);
    };
// Used inside the branches and not ahead of them, so a flag such as --dev does not swallow the
// argument after it. It declares `v` in the enclosing block, hence one use per branch.
#define QC_VALUE() \
  auto v = next(); \
  if (!v) return std::unexpected(v.error());
    if (arg == "--help" || arg == "-h") {
      // Only sets a flag; parsing goes on, so a later unknown option or invalid value still turns
      // the result into an error.
      out.help = true;
    } else if (arg == "--dev") {
      c.dev = true;
    } else if (arg == "--listen") {
      QC_VALUE();
      QC_TRY(set_endpoint(c.listen, *v, "--listen"));
    } else if (arg == "--ws-listen") {
      QC_VALUE();
      QC_TRY(set_endpoint(c.ws_listen, *v, "--ws-listen"));
    } else if (arg == "--database") {
      QC_VALUE();
      c.database = *v;
    } else if (arg == "--updates-dir") {
      QC_VALUE();
      c.updates_dir = *v;
    } else if (arg == "--access-token-ttl") {
      QC_VALUE();
      QC_TRY(set_ttl(c.access_ttl, *v, "--access-token-ttl"));
    } else if (arg == "--refresh-token-ttl") {
      QC_VALUE();
      QC_TRY(set_ttl(c.refresh_ttl, *v, "--refresh-token-ttl"));
    } else if (arg == "--allow-origin") {
      QC_VALUE();
      if (!origins_from_options) c.allow_origins.clear();
      origins_from_options = true;
      c.allow_origins.push_back(*v);
    } else if (arg == "--mail-command") {
      QC_VALUE();
      c.mail_command = *v;
    } else if (arg == "--public-url") {
      QC_VALUE();
      c.public_url = *v;
    } else if (auto b =
                   std::find_if(std::begin(bounds), std::end(bounds), [&](const Bound& x) { return arg == x.option; });
               b != std::end(bounds)) {
      // `b` points at the matching row of `bounds`, so the option is held to the same range as its
      // variable. The error names the option, because that is the text passed on.
      QC_VALUE();
      QC_TRY(set_bound(*b, *v, b->option));
    } else if (arg == "--trust-proxy") {
      c.trust_proxy = true;
    } else if (arg == "--ai-base-url") {
      QC_VALUE();
      c.analysis.base_url = *v;
    } else if (arg == "--ai-key") {
      QC_VALUE();
      c.analysis.api_key = *v;
    } else if (arg == "--ai-model") {
      QC_VALUE();
      c.analysis.model = *v;
    } else if (arg == "--ai-timeout") {
      QC_VALUE();
      // The upper limit follows analysis::max_timeout, whereas the range "1-25" in help_text is
      // written out by hand and has to be changed along with it.
      auto p = parse_int(*v, 1, analysis::max_timeout.count(), "--ai-timeout");
      if (!p) return std::unexpected(p.error());
      c.analysis.timeout = std::chrono::seconds(*p);
    } else if (arg == "--ai-max-body") {
      QC_VALUE();
      // From 1 KiB to 1 GiB, both included; the image limit below takes the same range but is
      // parsed on its own.
      auto p = parse_int(*v, 1024, 1LL << 30, "--ai-max-body");
      if (!p) return std::unexpected(p.error());
      c.analysis.max_request_bytes = static_cast<std::size_t>(*p);
    } else if (arg == "--ai-max-image") {
      QC_VALUE();
      auto p = parse_int(*v, 1024, 1LL << 30, "--ai-max-image");
      if (!p) return std::unexpected(p.error());
      c.analysis.max_image_bytes = static_cast<std::size_t>(*p);
    } else {
      return std::unexpected("unknown option " + arg + " (see --help)");
    }
#undef QC_VALUE
  }
#undef QC_TRY
  // Runs after both sources are merged, so the check sees the final combination, for example a
  // base URL from the environment with a model given as an option.
  if (auto v = analysis::validate(c.analysis); !v) return std::unexpected(v.error());
  // The default is filled in last, so an explicit empty option ("--database=") also ends up at the
  // default path.
  if (c.database.empty()) c.database = default_database_path();
  return out;
}

// The defaults and ranges in this text are literals, not taken from Config or `bounds`, so a
// change there needs the same change here. For instance, 2592000 for the refresh token is the 30 *
// 24 * 3600 of Config.
std::string help_text() {
  // In this raw string a closing parenthesis directly followed by a double quote ends the literal,
  // so that pair must not occur within the help text.
  return R"(Usage: quorvex-cloud [OPTIONS]

The Quorvex cloud server: accounts, tasks, results, templates, schedules, analysis,
notifications and updates. REST under /api/v1 on the HTTP address, WebSocket at /ws on
the WebSocket address, updates at /updates/{target}/{arch}/{version}.
Each option can also be set by the environment variable shown; the option wins.

  --listen HOST:PORT          HTTP address (QUORVEX_CLOUD_LISTEN, default 127.0.0.1:8000;
                              port 0 picks a free port)
  --ws-listen HOST:PORT       WebSocket address (QUORVEX_CLOUD_WS_LISTEN, default 127.0.0.1:8002)
  --database URL              SQLite file path or postgresql://... (QUORVEX_CLOUD_DATABASE,
                              default $XDG_DATA_HOME/quorvex-cloud/cloud.db)
  --updates-dir DIR           folder of signed releases (QUORVEX_CLOUD_UPDATES_DIR; none: 204)
  --public-url URL            address clients reach this server at, used in update manifests
                              (QUORVEX_CLOUD_PUBLIC_URL; default http:// plus the Host header)
  --dev                       development mode: password reset codes are written to standard
                              error instead of being mailed (QUORVEX_CLOUD_DEV=1)
  --mail-command CMD          shell command that mails a reset code: the address is in
                              $QUORVEX_MAIL_TO, the subject in $QUORVEX_MAIL_SUBJECT, the text
                              on standard input (QUORVEX_CLOUD_MAIL_COMMAND)
  --access-token-ttl SECONDS  access token lifetime (QUORVEX_CLOUD_ACCESS_TTL, default 3600)
  --refresh-token-ttl SECONDS refresh token lifetime (QUORVEX_CLOUD_REFRESH_TTL, default 2592000)
  --allow-origin ORIGIN       allowed browser origin, repeatable; "http://localhost:*" allows
                              any port (QUORVEX_CLOUD_ALLOW_ORIGINS, comma-separated; default
                              quorvex://localhost,http://localhost:*)
  --max-connections N         open connections accepted at once by each listener, HTTP and
                              WebSocket apart (QUORVEX_CLOUD_MAX_CONNECTIONS, default 1024);
                              a connection beyond it is closed at once
  --max-connections-per-address N
                              of those, from one client address (an IPv6 address by its /64),
                              while the listener is at least half full
                              (QUORVEX_CLOUD_MAX_CONNECTIONS_PER_ADDRESS, default 64; raise it
                              behind a proxy, which is one address for all its clients)
  --max-sockets-per-user N    open WebSockets of one user (QUORVEX_CLOUD_MAX_SOCKETS_PER_USER,
                              default 16); one more is closed with code 1013
  --max-body-memory BYTES     request bodies over 64 KiB held at once, in all
                              (QUORVEX_CLOUD_MAX_BODY_MEMORY, default 256 MiB); a body that
                              does not fit is answered 503 with Retry-After
  --max-records-per-user N    tasks, results, templates and schedules one account may store, in
                              all (QUORVEX_CLOUD_MAX_RECORDS_PER_USER, default 1000000); a write
                              past it is answered 507 and stores nothing
  --max-bytes-per-user BYTES  bytes one account may store: the texts and JSON documents of those
                              records plus 128 per record (QUORVEX_CLOUD_MAX_BYTES_PER_USER,
                              default 1 GiB); a write past it is answered 507 and stores nothing
  --max-sessions-per-user N   sign-ins one account keeps (QUORVEX_CLOUD_MAX_SESSIONS_PER_USER,
                              default 100); a new sign-in ends the oldest past it (its tokens
                              stop working and its WebSockets close, as on sign-out)
  --max-idempotency-keys-per-user N
                              Idempotency-Key replay records one account keeps
                              (QUORVEX_CLOUD_MAX_IDEMPOTENCY_KEYS_PER_USER, default 1000); a new
                              key drops the oldest answered one past it, whose retry then runs
                              afresh
  --hash-threads N            threads hashing passwords for sign-up, sign-in and password
                              changes, apart from the other requests (QUORVEX_CLOUD_HASH_THREADS,
                              default 2); 64 more may wait, beyond that 503 with Retry-After
  --analysis-threads N        threads running the analysis endpoints (/ai/*, /ea/*,
                              /backtests/analyze), apart from the other requests
                              (QUORVEX_CLOUD_ANALYSIS_THREADS, default 4); 32 more may wait,
                              beyond that 503 with Retry-After
  --trust-proxy               the server is behind a proxy: the client address (sign-in
                              throttling) is the last one of X-Forwarded-For
                              (QUORVEX_CLOUD_TRUST_PROXY=1); without it that header is ignored
  --ai-base-url URL           OpenAI-compatible service root (QUORVEX_CLOUD_AI_BASE_URL; none:
                              the server's own rules analysis answers)
  --ai-key KEY                its bearer key (QUORVEX_CLOUD_AI_KEY; prefer the variable, a
                              command line is visible to other users; never logged)
  --ai-model NAME             model to ask (QUORVEX_CLOUD_AI_MODEL; required with a base URL)
  --ai-timeout SECONDS        limit of one service call, 1-25 (QUORVEX_CLOUD_AI_TIMEOUT, default 20)
  --ai-max-body BYTES         body limit of the analysis endpoints (QUORVEX_CLOUD_AI_MAX_BODY,
                              default 8 MiB)
  --ai-max-image BYTES        longest screenshot data URL (QUORVEX_CLOUD_AI_MAX_IMAGE, default 6 MiB)
  -h, --help                  this text

Connections: one that sends nothing is closed after 5 s (15 s between requests), a request
head must arrive within 10 s, a body within 120 s (else 408). A token and the body limit are
checked from the head: a large body without a valid token is answered 401, one over the
limit 413, before it is read; a request to no route is answered 404 from its head, and a
body to a route open without sign-in may have 8 KiB. A reply the client takes nothing of for
10 s is dropped. A WebSocket is pinged after 30 s of silence and closed after
60 s; it closes with 1008 when its sign-in ends (sign-out, password change or reset) or its
access token expires, unless the page sent {"type":"auth","token":...} with a renewed one;
also when it sends more than 20 messages at once or 2 a second, or falls 1 MiB behind in
reading its notifications (4 MiB for all sockets of one user).
At start the soft limit of open files is raised to what the connection bounds need (twice
--max-connections plus 256), as far as the hard limit allows.

When ready it writes "quorvex-cloud: http listening on http://HOST:PORT" and
"quorvex-cloud: websocket listening on ws://HOST:PORT/ws" to standard error.
SIGTERM and SIGINT end it: WebSockets close with 1001, requests in progress are answered,
and it exits within 5 s.
)";
}

// Patterns are tried in order and the first match decides; an empty list allows nothing.
// Comparison is by exact characters, so case matters, and a '*' has a special meaning only as the
// whole pattern or after a final colon. Elsewhere it matches just itself.
bool origin_allowed(const std::vector<std::string>& patterns, const std::string& origin) {
  for (const auto& p : patterns) {
    if (p == "*" || p == origin) return true;
    if (p.ends_with(":*")) {
      auto prefix = p.substr(0, p.size() - 1);               // "http://localhost:"
      if (origin == p.substr(0, p.size() - 2)) return true;  // the scheme's default port
      if (origin.starts_with(prefix)) {
        auto port = origin.substr(prefix.size());
        if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) return true;
      }
    }
  }
  return false;
}

}  // namespace quorvex::cloud
