// Release updates served from a folder: the answer to GET /updates/{target}/{arch}/{current_version}
// (204, or the manifest of the newest newer release) and the release files themselves.
//
// Folder layout (flat; nothing else in it is read or served):
//   quorvex-{version}-{target}-{arch}            the release file (for Linux: the executable)
//   quorvex-{version}-{target}-{arch}.minisig    its minisign signature, required; its trusted
//                                                comment must be exactly "quorvex {version}"
//   quorvex-{version}-{target}-{arch}.notes      optional UTF-8 release notes (the manifest's notes)
// {version} is MAJOR.MINOR.PATCH with an optional "-PRERELEASE"; {target} and {arch} are
// letters, digits and '_' (for example "linux" and "x86_64"). Files that do not follow the
// pattern, releases without a signature or whose signature names another version are skipped
// (see scan). pub_date is the release file's modification time in UTC. Publishing a release:
//   minisign -S -s release.key -m quorvex-1.1.0-linux-x86_64 -t "quorvex 1.1.0"
// and copy both files into the folder; the folder is read on every request, so no restart.
//
// Files are served at GET /updates/files/{name} (only release files and their .minisig);
// the manifest's url is {base_url}/updates/files/{name}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvex::cloud::updates {

struct Error {
  int status = 400;    // 400 bad target/arch/version or file name, 404 no such file, 500 unreadable folder
  std::string detail;  // the envelope's detail
};

// One release found in the folder.
struct Release {
  std::string version;
  std::string target;
  std::string arch;
  std::string file_name;  // the release file's name inside the folder
  std::string signature;  // the .minisig file's whole text
  std::string notes;      // empty without a .notes file
  std::string pub_date;   // RFC 3339 in UTC, "2025-01-01T00:00:00Z"
};

// Every valid release of the folder, newest version first. A missing folder has none; a
// skipped file is reported through `skipped` (name and reason) when given.
std::expected<std::vector<Release>, Error> scan(const std::filesystem::path& folder,
                                                std::vector<std::string>* skipped = nullptr);

// The answer to GET /updates/{target}/{arch}/{current_version}: nullopt means 204 No Content
// (nothing newer for that target and arch, or no folder configured, i.e. an empty path);
// else the manifest {version, notes, pub_date, url, signature (base64 of the .minisig text)}.
// base_url is the address clients reach this server at, without a trailing "/" (a configured
// public address, else "http://" plus the request's Host header). A current version that is
// not MAJOR.MINOR.PATCH[-PRE][+BUILD] or a target/arch with other characters is 400.
std::expected<std::optional<quorvex::json>, Error> check(const std::filesystem::path& folder, std::string_view target,
                                                         std::string_view arch, std::string_view current_version,
                                                         std::string_view base_url);

// A file to send for GET /updates/files/{name}: only the name of a release file or of its
// .minisig, resolved inside the folder (no separators, "..", hidden names or other files),
// and only a regular file. 400 for a name that is not allowed, 404 when it does not exist.
struct FileToServe {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string content_type;  // "application/octet-stream", or "text/plain; charset=utf-8" for .minisig
};
std::expected<FileToServe, Error> file_to_serve(const std::filesystem::path& folder, std::string_view name);

// Version order used above (semantic versioning precedence; build metadata ignored).
// Negative, zero or positive; nullopt when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quorvex::cloud::updates
