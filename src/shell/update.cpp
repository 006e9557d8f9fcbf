/*
 * Takes an update through separate steps that report failure as text. find_update reads the
 * manifest and returns a Release with its decoded signature but no payload; fetch_release
 * downloads the file, checks it against that signature and fills the payload; install_release puts
 * the payload in place of the program file. install_release writes whatever the payload holds, so
 * fetch_release must have succeeded on the same Release first. check_for_update stops after the
 * first step and only logs.
 */
#include "shell/update.hpp"

#include <fstream>
#include <system_error>
#include <tuple>

#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/http_fetch.hpp"
#include "shell/minisign.hpp"
#include "shell/version.hpp"

namespace quorvex::shell {

namespace {

// Limits handed to http_get: 1 MiB for the manifest and 536,870,912 bytes for the release, whose
// body is kept in memory as the payload.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;
constexpr std::size_t max_release_bytes = std::size_t{512} * 1024 * 1024;

// An absent key and a JSON null count the same: an error when required, otherwise an empty string.
// A value of another type is an error even for an optional key, while an empty string passes for a
// required one.
std::expected<std::string, std::string> text_field(const json& manifest, const char* key, bool required) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("invalid update manifest: missing \"") + key + "\"");
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string("invalid update manifest: \"") + key + "\" is not a string");
  return it->get<std::string>();
}

// The platform names the endpoint is filled in with ("linux", "x86_64").
std::string_view update_target() { return "linux"; }

// Fixed when the program is built, so a 32-bit x86 build asks for "i686" even on a 64-bit machine.
std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// The trusted comment a release of `version` is signed with: "quorvex {version}".
std::string release_comment(std::string_view version) { return "quorvex " + std::string(version); }

}  // namespace

std::expected<std::optional<Release>, std::string> find_update(const UpdaterConfig& config,
                                                               std::string_view current_version) {
  // Parsed before the request, so a malformed running version fails without contacting the server.
  auto current = parse_version(current_version);
  if (!current) return std::unexpected(current.error());
  std::string endpoint = update_endpoint(config.server, update_target(), update_arch(), current_version);
  auto reply = http_get(endpoint, {.max_bytes = max_manifest_bytes});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204) return std::nullopt;
  if (reply->status != 200) return std::unexpected("update server answered HTTP " + std::to_string(reply->status));

  // The last argument turns exceptions off: a syntax error gives a discarded value, tested next.
  json manifest = json::parse(reply->body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return std::unexpected("invalid update manifest: not a JSON object");
  Release release;
  // Each tuple ties a key to the field it fills; the first bad field ends the search with its
  // error.
  for (auto [key, out, required] :
       {std::tuple{"version", &release.version, true}, std::tuple{"url", &release.url, true},
        std::tuple{"notes", &release.notes, false}, std::tuple{"pub_date", &release.pub_date, false}}) {
    auto value = text_field(manifest, key, required);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  auto signature_b64 = text_field(manifest, "signature", true);
  if (!signature_b64) return std::unexpected(signature_b64.error());

  auto offered = parse_version(release.version);
  if (!offered) return std::unexpected("invalid update manifest: " + offered.error());
  // An equal or older offer ends here, before its signature is decoded: 1.1.0-rc.1 offered to a
  // running 1.1.0 is no update. A missing signature field has already been reported as an error by
  // then.
  if (compare_versions(*offered, *current) <= 0) return std::nullopt;

  auto signature = base64_decode(*signature_b64);
  if (!signature) return std::unexpected("invalid update manifest: the signature is not base64");
  // The release file is not at hand yet, so only the signature text can be checked; fetch_release
  // verifies it against the file's bytes.
  if (auto ok = check_minisign_form(*signature, config.public_key); !ok) {
    return std::unexpected("signature verification failed: " + ok.error());
  }
  release.signature = std::move(*signature);
  return release;
}

std::expected<void, std::string> fetch_release(const UpdaterConfig& config, Release& release) {
  auto file = http_get(release.url, {.total_timeout = std::chrono::seconds(600), .max_bytes = max_release_bytes});
  if (!file) return std::unexpected(file.error());
  if (file->status != 200) return std::unexpected("release download answered HTTP " + std::to_string(file->status));
  auto comment = verify_minisign(file->body, release.signature, config.public_key);
  if (!comment) return std::unexpected("signature verification failed: " + comment.error());
  // The manifest itself is unsigned: the signed comment must name the version it offers, so an
  // older signed release cannot be passed off as a newer one.
  if (*comment != release_comment(release.version)) {
    return std::unexpected("signature verification failed: the signed comment \"" + *comment +
                           "\" does not name version " + release.version);
  }
  // Set only after both checks have passed, so a failed fetch leaves the payload as it was.
  release.payload = std::move(file->body);
  return {};
}

void check_for_update(const UpdaterConfig& config) {
  auto result = find_update(config, product_version);
  if (!result) {
    log::warn(log::target::app, "检查更新失败: {}", result.error());
  } else if (*result) {
    log::info(log::target::app, "发现新版本: {}", (*result)->version);
  }
}

std::expected<void, std::string> install_release(const Release& release, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path staged = target;
  // Appends to the file name without a separator, as in "quorvex" to "quorvex.update". Staying in
  // the target's folder lets the rename below swap the file in one step, with no half-written
  // program at the target.
  staged += ".update";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + staged.string());
    out.write(release.payload.data(), static_cast<std::streamsize>(release.payload.size()));
    // Closed by hand because buffered bytes may fail to reach the disk only now; the destructor
    // would hide that error.
    out.close();
    if (!out) {
      fs::remove(staged, ec);
      return std::unexpected("cannot write " + staged.string());
    }
  }
  // A newly created stream file has no execute permission; this sets mode 0755.
  fs::permissions(staged,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (ec) {
    fs::remove(staged, ec);
    return std::unexpected("cannot make " + staged.string() + " executable");
  }
  fs::rename(staged, target, ec);
  if (ec) {
    // Copied first, because the remove below reuses ec and would overwrite the reason.
    std::string why = ec.message();
    fs::remove(staged, ec);
    return std::unexpected("cannot replace " + target.string() + ": " + why);
  }
  return {};
}

}  // namespace quorvex::shell
