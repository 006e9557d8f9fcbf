/*
 * Builds the shell's configuration from environment variables with built-in fallbacks, and turns
 * an update server into the full request address. The server is stored without trailing slashes,
 * and the endpoint path with its placeholders is appended to it later.
 */
#include "shell/app_config.hpp"

#include <cstdlib>
#include <tuple>

namespace quorvex::shell {

namespace {

// Release server and the public half of the release signing key. The secret half is held by
// whoever signs releases and is never part of the program.
constexpr std::string_view default_update_server = "https://updates.quorvex.app";
constexpr std::string_view default_update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTUxRkFBODZFODk1N0I3MgpSV1J5ZTVYb2hxb2ZG"
    "YXlIeVl5eUV3V2JJWlNvZDdTeXNvUGNrWmlnckJmSmVudHVTZm1Sbjh2Vgo=";

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? std::string(value) : std::string(fallback);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value containing its own placeholder cannot
  // loop forever: in "v1/{{arch}}/x" the match is at 3, and after inserting "x86_64" the search
  // goes on from 9.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

AppConfig load_app_config() {
  AppConfig config;
  config.updater.server = env_or(update_url_env, default_update_server);
  while (!config.updater.server.empty() && config.updater.server.back() == '/') config.updater.server.pop_back();
  config.updater.public_key = env_or(update_pubkey_env, default_update_public_key);
  config.url_opener = env_or(url_opener_env, config.url_opener);
  return config;
}

std::string update_endpoint(std::string_view server, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string url(server);
  url += update_endpoint_path;
  // Each placeholder is replaced in both its percent-encoded and its plain form.
  for (auto [encoded, plain, value] :
       {std::tuple{"%7B%7Btarget%7D%7D", "{{target}}", target}, std::tuple{"%7B%7Barch%7D%7D", "{{arch}}", arch},
        std::tuple{"%7B%7Bcurrent_version%7D%7D", "{{current_version}}", current_version}}) {
    replace_all(url, encoded, value);
    replace_all(url, plain, value);
  }
  return url;
}

}  // namespace quorvex::shell
