// Route table of the cloud API: patterns of literal and "{name}" segments. When several
// patterns match a path, the one with a literal segment at the earliest differing position
// wins (so "/tasks/scheduled" beats "/tasks/{id}"); a matching pattern without the request's
// method answers 405.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cloud::http {

struct RouteOptions {
  bool auth = true;                  // needs a valid access token
  std::size_t body_limit = 1 << 20;  // largest accepted request body
  bool hashing = false;              // hashes a password: runs on the hashing pool
  bool analysis = false;             // long analysis work: runs on the analysis pool
  bool yields = false;               // on its pool, waits behind the other routes' work
  bool found = true;                 // false: no route takes the request (answered from its head)
};

template <class Handler>
class Router {
 public:
  struct Match {
    const Handler* handler = nullptr;  // null: no route
    const RouteOptions* options = nullptr;
    std::vector<std::string> params;
    bool method_allowed = false;       // false with a handler null but a path match: 405
    std::vector<std::string> allowed;  // methods of the matched pattern
  };

  void add(std::string method, std::string_view pattern, Handler handler, RouteOptions options = {}) {
    auto segments = split(pattern);
    for (auto& p : m_patterns) {
      if (p.segments == segments) {
        p.methods.push_back({std::move(method), std::move(handler), options});
        return;
      }
    }
    m_patterns.push_back({std::move(segments), {{std::move(method), std::move(handler), options}}});
  }

  Match find(std::string_view method, std::string_view path) const {
    Match match;
    auto parts = split(path);
    const Pattern* best = nullptr;
    for (const auto& p : m_patterns) {
      if (!matches(p, parts)) continue;
      if (!best || better(p, *best)) best = &p;
    }
    if (!best) return match;
    for (std::size_t i = 0; i < best->segments.size(); ++i)
      if (is_param(best->segments[i])) match.params.push_back(parts[i]);
    for (const auto& m : best->methods) {
      match.allowed.push_back(m.method);
      if (m.method == method) {
        match.handler = &m.handler;
        match.options = &m.options;
        match.method_allowed = true;
      }
    }
    return match;
  }

  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
      auto slash = path.find('/', i);
      auto part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
      if (!part.empty()) out.emplace_back(part);
      if (slash == std::string_view::npos) break;
      i = slash + 1;
    }
    return out;
  }

 private:
  struct Method {
    std::string method;
    Handler handler;
    RouteOptions options;
  };
  struct Pattern {
    std::vector<std::string> segments;
    std::vector<Method> methods;
  };

  static bool is_param(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

  static bool matches(const Pattern& p, const std::vector<std::string>& parts) {
    if (p.segments.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (!is_param(p.segments[i]) && p.segments[i] != parts[i]) return false;
    return true;
  }

  static bool better(const Pattern& a, const Pattern& b) {
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      bool la = !is_param(a.segments[i]), lb = !is_param(b.segments[i]);
      if (la != lb) return la;
    }
    return false;
  }

  std::vector<Pattern> m_patterns;
};

}  // namespace quorvex::cloud::http
