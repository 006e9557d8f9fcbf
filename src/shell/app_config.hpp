// The program's fixed shell configuration: product, window, pages' security policy, updater.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::shell {

inline constexpr std::string_view product_name = "Quorvex";
inline constexpr std::string_view product_version = "1.0.0";

// Sent with every page response.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' https: wss: http://localhost:* ws://localhost:*; img-src 'self' data:; "
    "font-src 'self' data:";

// The pages' own address space: the scheme, and the root every page URI starts with.
inline constexpr std::string_view page_scheme = "quorvex";
inline constexpr std::string_view page_root = "quorvex://localhost/";

struct WindowConfig {
  std::string label = "main";
  std::string title = std::string(product_name);
  std::string page = "index.html";
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 680;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
};

// Update endpoint path; the placeholders are stored with their braces percent-encoded and
// filled in by the updater.
inline constexpr std::string_view update_endpoint_path =
    "/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";

// Environment variables that override the two updater settings.
inline constexpr const char* update_url_env = "QUORVEX_UPDATE_URL";
inline constexpr const char* update_pubkey_env = "QUORVEX_UPDATE_PUBKEY";

struct UpdaterConfig {
  bool active = true;
  bool own_dialog = true;
  // Server address without a trailing slash; the endpoint path is appended.
  std::string server;
  // base64 of the minisign public key file (152 characters).
  std::string public_key;
};

// Environment variable naming the program that opens links to other addresses.
inline constexpr const char* url_opener_env = "QUORVEX_URL_OPENER";

struct AppConfig {
  WindowConfig window;
  UpdaterConfig updater;
  // Started with the address of a link that leads away from the program's pages.
  std::string url_opener = "xdg-open";
};

// The configuration with the updater settings and the link opener taken from the environment
// where set.
AppConfig load_app_config();

// The endpoint with target, architecture and version filled in.
std::string update_endpoint(std::string_view server, std::string_view target, std::string_view arch,
                            std::string_view current_version);

}  // namespace quorvex::shell
