// The update check: asks the update server for a release newer than the running one; before a
// release is offered it is downloaded and its minisign signature verified; installing replaces
// the program's executable file.
//
// The server answers GET {server}/updates/{target}/{arch}/{current_version} with 204 (no
// update) or 200 and a JSON manifest:
//   {"version": "1.1.0", "notes": "...", "pub_date": "...", "url": "https://.../quorvex",
//    "signature": "<base64 of the release file's .minisig text>"}
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"

namespace quorvex::shell {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the .minisig text
  std::string payload;    // the release file, once fetched and verified
};

// None when the running version is current. An error for no answer, a bad reply, or a
// signature that is not in minisign form or not made with the configured key. Reads the
// manifest only: the release file is not downloaded.
std::expected<std::optional<Release>, std::string> find_update(const UpdaterConfig& config,
                                                               std::string_view current_version);

// Downloads the release file and verifies its signature and that the signed comment names the
// offered version; fills `payload` on success.
std::expected<void, std::string> fetch_release(const UpdaterConfig& config, Release& release);

// The start-up check: logs INFO "发现新版本: {}" or WARN "检查更新失败: {}" (target quorvex),
// nothing when current. Shows nothing and installs nothing.
void check_for_update(const UpdaterConfig& config);

// Replaces the file at `target` with the release (written beside it, then renamed over it).
std::expected<void, std::string> install_release(const Release& release, const std::filesystem::path& target);

}  // namespace quorvex::shell
