// Sign-out texts of the notifier: "!sign-out:<scope>:<session>".
#include "cloud/net/signout.hpp"

#include <charconv>

namespace quorvex::cloud::net {

namespace {
// A JSON object begins with a brace, so the leading exclamation mark keeps these texts apart from
// ordinary notifications.
constexpr std::string_view prefix = "!sign-out:";

constexpr std::string_view scope_name(SignOutScope s) {
  switch (s) {
    case SignOutScope::session:
      return "session";
    case SignOutScope::other_sessions:
      return "others";
    case SignOutScope::all_sessions:
      return "all";
  }
  // Reached only by a value outside the enumerators; it takes the widest scope, as SignOut::covers
  // does.
  return "all";
}
}  // namespace

std::string sign_out_text(const SignOut& s) {
  return std::string(prefix) + std::string(scope_name(s.scope)) + ":" + std::to_string(s.session);
}

// "!sign-out:others:42" gives other_sessions with session 42; nullopt makes Hub::deliver send the
// text on as a notification.
std::optional<SignOut> parse_sign_out(std::string_view text) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto name = text.substr(0, colon);
  auto number = text.substr(colon + 1);
  SignOut out;
  // Comparing with scope_name keeps the parser in step with what sign_out_text writes.
  if (name == scope_name(SignOutScope::session))
    out.scope = SignOutScope::session;
  else if (name == scope_name(SignOutScope::other_sessions))
    out.scope = SignOutScope::other_sessions;
  else if (name == scope_name(SignOutScope::all_sessions))
    out.scope = SignOutScope::all_sessions;
  else
    return std::nullopt;
  // An empty or overflowing number sets ec; the end check also refuses trailing characters, as in
  // "42x".
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), out.session);
  if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
  return out;
}

void announce_sign_out(db::Notifier& notifier, std::int64_t user_id, SignOutScope scope, std::int64_t session) {
  notifier.publish(user_id, sign_out_text({scope, session}));
}

}  // namespace quorvex::cloud::net
