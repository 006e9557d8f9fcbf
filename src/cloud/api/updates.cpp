// The update endpoint: a release manifest for a client's target and version, and the files.
#include "cloud/updates/updates.hpp"

#include "cloud/api/services.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;

namespace {

http::Response update_check(Services& s, Context& ctx) {
  // The configured address wins. Its trailing slashes are dropped so that paths can be appended to
  // it.
  std::string base = s.config.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    auto host = ctx.request.header("host");
    // The Host header comes from the client, so only characters of names, ports and bracketed IPv6
    // addresses pass. Anything else, or no header, falls back to the listen address.
    bool host_ok = !host.empty() && host.size() < 256 &&
                   host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                       std::string::npos;
    base = "http://" + (host_ok ? host : s.config.listen.host + ":" + std::to_string(s.config.listen.port));
  }
  auto r = updates::check(s.config.updates_dir, ctx.params[0], ctx.params[1], ctx.params[2], base);
  if (!r) throw ApiError{r.error().status, r.error().detail};
  // A successful check may still hold no manifest. That is answered with 204, which carries no
  // body and so no content type.
  if (!*r) {
    http::Response none;
    none.status = 204;
    none.content_type.clear();
    return none;
  }
  http::Response manifest;
  manifest.body = dump_json(**r);
  return manifest;
}

// Hands over the file's path and type, not its bytes. Without a release folder every name is a
// 404.
http::Response update_file(Services& s, Context& ctx) {
  if (s.config.updates_dir.empty()) throw ApiError{404, "no release folder is configured"};
  auto f = updates::file_to_serve(s.config.updates_dir, ctx.params[0]);
  if (!f) throw ApiError{f.error().status, f.error().detail};
  http::Response r;
  r.content_type = f->content_type;
  r.file = f->path;
  return r;
}

}  // namespace

// Both routes are registered as public_route, unlike those for templates.
void add_update_routes(Router& r, Services& s) {
  r.add("GET", "/updates/files/{name}", route(s, update_file), public_route);
  r.add("GET", "/updates/{target}/{arch}/{version}", route(s, update_check), public_route);
}

}  // namespace quorvex::cloud
