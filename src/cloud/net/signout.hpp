// Ended sign-ins, carried to the WebSockets of every server instance through the notifier, so
// that a socket opened with a token stops receiving once its sign-in is over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::net {

enum class SignOutScope {
  session,         // that one session (sign-out)
  other_sessions,  // every session of the user but that one (password change)
  all_sessions,    // every session of the user (password reset)
};

struct SignOut {
  SignOutScope scope = SignOutScope::all_sessions;
  std::int64_t session = 0;

  bool covers(std::int64_t socket_session) const {
    switch (scope) {
      case SignOutScope::session:
        return socket_session == session;
      case SignOutScope::other_sessions:
        return socket_session != session;
      case SignOutScope::all_sessions:
        return true;
    }
    return true;
  }
};

// Sockets of `user_id` whose session the scope covers close with 1008, on every instance.
void announce_sign_out(db::Notifier& notifier, std::int64_t user_id, SignOutScope scope, std::int64_t session = 0);

// The notifier text of a sign-out; notifications proper are JSON objects and never match.
std::string sign_out_text(const SignOut& s);
std::optional<SignOut> parse_sign_out(std::string_view text);

}  // namespace quorvex::cloud::net
