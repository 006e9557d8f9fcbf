// Release lookup in the updates folder, the manifest it answers and the files it may serve.
#include "cloud/updates/updates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <system_error>

namespace quorvex::cloud::updates {
namespace fs = std::filesystem;

namespace detail {

// Both suffixes are appended to the full release file name, as in
// quorvex-1.1.0-linux-x86_64.minisig. The two size limits bound what a scan loads, since it reads
// signature and notes whole.
constexpr std::string_view prefix = "quorvex-";
constexpr std::string_view signature_suffix = ".minisig";
constexpr std::string_view notes_suffix = ".notes";
constexpr std::uintmax_t max_signature_bytes = 16 * 1024;
constexpr std::uintmax_t max_notes_bytes = 256 * 1024;

// A parsed version, ready for compare(). Build metadata is checked during parsing but not kept, so
// it cannot affect the order.
struct Version {
  // Holds exactly three numbers after parse_version; compare() indexes them without checking.
  std::vector<std::uint64_t> core;  // major, minor, patch
  // "rc.1" is kept as {"rc", "1"}. Identifiers stay text, so a numeric one may be longer than 64
  // bits hold. Empty means a full release.
  std::vector<std::string> prerelease;
};

// False for empty text, so callers need no separate check for a missing number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part. Callers
// rely on this to refuse stray separators. The parts are views into the argument, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], an optional leading "v"; numbers without leading zeros.
std::optional<Version> parse_version(std::string_view text) {
  // Only one "v" is dropped; a second one fails the digit check below.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty() || text.size() > 128) return std::nullopt;
  // Build metadata goes first because it may itself hold a '-': in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first dash starts the pre-release and later ones belong to it, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // "1.0.0-" must be refused here, since an empty pre means "no pre-release" further down.
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  for (std::string_view n : numbers) {
    if (!is_digits(n) || (n.size() > 1 && n.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
    // A number too large for 64 bits makes the text no version at all, instead of wrapping to a
    // small one.
    if (ec != std::errc{} || end != n.data() + n.size()) return std::nullopt;
    v.core.push_back(value);
  }
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
      // compare_ids orders numeric identifiers by length first, which holds only without leading
      // zeros.
      if (is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

// Orders two pre-release identifiers: numbers by value, other texts by their characters.
int compare_ids(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // The longer number is the larger one, so "9" comes before "10". With equal lengths, comparing
    // the text gives the numeric order, with no conversion that could overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Decides by the first difference: the three numbers, then release against pre-release, then
// identifier by identifier.
int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;  // a release follows its pre-releases
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_ids(a.prerelease[i], b.prerelease[i])) return c;
  }
  // When all shared identifiers are equal, the shorter list comes first: 1.0.0-alpha precedes
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// Letters, digits and '_': a target or architecture name.
bool is_token(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

struct ReleaseName {
  std::string version, target, arch;
};

// "quorvex-{version}-{target}-{arch}"; target and arch hold no '-', so they are split off the end.
std::optional<ReleaseName> parse_release_name(std::string_view name) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // Working from the end lets the version keep its own dashes: "1.1.0-rc-1-linux-x86_64" splits
  // into "1.1.0-rc-1", "linux" and "x86_64".
  auto arch_dash = rest.rfind('-');
  if (arch_dash == std::string_view::npos) return std::nullopt;
  // With the dash at position 0, subtracting 1 would wrap and search the whole text. Searching
  // from 0 finds that same dash again, and the next check refuses it.
  auto target_dash = rest.rfind('-', arch_dash == 0 ? 0 : arch_dash - 1);
  if (target_dash == std::string_view::npos || target_dash >= arch_dash) return std::nullopt;
  ReleaseName r{std::string(rest.substr(0, target_dash)),
                std::string(rest.substr(target_dash + 1, arch_dash - target_dash - 1)),
                std::string(rest.substr(arch_dash + 1))};
  // parse_version would accept a leading "v", so it is refused separately. is_token refuses '.',
  // which also keeps names ending in .minisig or .notes from passing as releases.
  if (!is_token(r.target) || !is_token(r.arch) || r.version.starts_with('v') || !parse_version(r.version)) {
    return std::nullopt;
  }
  return r;
}

// Padding is removed before decoding, so text with or without it is accepted. Any other character
// outside the alphabet, such as a space, fails the whole text.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are there. Bits
    // already used may stay in acc, because the mask cuts them off.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Six bits left over mean a single last character, too little for a byte. Two or four left over
  // are the normal end of a group.
  if (bits >= 6) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(alphabet[(n >> s) & 63]);
  }
  // One byte left gives two characters and "==", two bytes give three and "=". The single byte "E"
  // (0x45) splits into 17 and 16 and becomes "RQ==".
  if (std::size_t left = data.size() - i) {
    std::uint32_t n = std::uint8_t(data[i]) << 16;
    if (left == 2) n |= std::uint8_t(data[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The shape of a minisign signature file: untrusted comment, signature (algorithm "Ed" or
// "ED", key id, 64 bytes), trusted comment, global signature (64 bytes). Verifying it is the
// client's work; this only keeps a mis-published release from being offered.
std::optional<std::string> signature_problem(std::string_view text, std::string_view version) {
  std::vector<std::string_view> lines = split(text, '\n');
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Line endings and trailing blank lines were removed above, so a file with CRLF or a final
  // newline still counts as four lines.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return "not a minisign signature file";
  auto sig = base64_decode(lines[1]);
  // 74 bytes are the 2 of the algorithm, 8 of the key id and 64 of the signature.
  if (!sig || sig->size() != 74 || (sig->substr(0, 2) != "Ed" && sig->substr(0, 2) != "ED")) {
    return "the signature line is not a minisign signature";
  }
  constexpr std::string_view trusted = "trusted comment: ";
  if (!lines[2].starts_with(trusted)) return "the signature has no trusted comment";
  // The version comes from the file name, so a signature made for 1.0.0 does not fit a file named
  // as 1.1.0. The comparison is exact, and extra trailing text fails it too.
  std::string expected = "quorvex " + std::string(version);
  if (lines[2].substr(trusted.size()) != expected) {
    return "the trusted comment is \"" + std::string(lines[2].substr(trusted.size())) + "\", not \"" + expected + "\"";
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return "the global signature line is not valid";
  return std::nullopt;
}

// Decodes each character and checks its value, not just the byte pattern. scan() uses it for the
// notes, which end up as a string in the JSON manifest.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length. A continuation byte in this place
    // matches none of the forms, gets 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shifted mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for
    // three, 0x07 for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Indexed by length: the smallest value that needs that many bytes. The pair C0 80 decodes to
    // 0, below 0x80, and is refused as overlong. The surrogate range is refused as well.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// On failure returns nullopt and puts the reason into problem, worded so that scan() can set
// "signature " or "notes " before it. On success problem is left alone.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit, std::string& problem) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    problem = ec.message();
    return std::nullopt;
  }
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (size > limit) {
    problem = "larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  // A file that shrank after its size was taken gives a short read, which counts as a failure. An
  // empty file reads as empty text.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    problem = "cannot be read";
    return std::nullopt;
  }
  return text;
}

std::string modification_time_utc(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gives an empty date, not an error.
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm tm{};
  // Fills the caller's own tm, unlike gmtime, whose shared buffer other threads could overwrite.
  gmtime_r(&st.st_mtime, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

bool is_regular(const fs::path& path) {
  // With an error code the call does not throw; a missing or inaccessible path simply counts as
  // not regular.
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows a symbolic link placed by the publisher
}

// Characters a served file name may hold: no separator, so it can only name a folder entry.
bool is_plain_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                  c == '_' || c == '+';
         });
}

}  // namespace detail

// Parses both texts, then compares. "v1.2.0" and "1.2.0+7" give 0, since neither the "v" nor the
// build part counts.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = detail::parse_version(a);
  auto vb = detail::parse_version(b);
  if (!va || !vb) return std::nullopt;
  return detail::compare(*va, *vb);
}

// Walks the folder once and keeps an entry only if its name, signature and notes all pass. A bad
// entry costs only itself and is reported through skip; a folder that cannot be opened fails the
// whole call.
std::expected<std::vector<Release>, Error> scan(const fs::path& folder, std::vector<std::string>* skipped) {
  std::vector<Release> releases;
  std::error_code ec;
  if (folder.empty() || !fs::exists(folder, ec)) return releases;
  if (!fs::is_directory(folder, ec)) return std::unexpected(Error{500, "updates folder is not a folder"});
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(Error{500, "updates folder cannot be read: " + ec.message()});
  auto skip = [&](const std::string& name, const std::string& why) {
    if (skipped) skipped->push_back(name + ": " + why);
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error{500, "updates folder cannot be read: " + ec.message()});
    std::string name = it->path().filename().string();
    // These are passed over without a report: foreign files are not releases, and signatures and
    // notes are read along with the release they belong to.
    if (!name.starts_with(detail::prefix) || name.ends_with(detail::signature_suffix) ||
        name.ends_with(detail::notes_suffix)) {
      continue;
    }
    auto parsed = detail::parse_release_name(name);
    if (!parsed) {
      skip(name, "not named quorvex-{version}-{target}-{arch}");
      continue;
    }
    if (!detail::is_regular(it->path())) {
      skip(name, "not a regular file");
      continue;
    }
    fs::path sig_path = folder / (name + std::string(detail::signature_suffix));
    if (!detail::is_regular(sig_path)) {
      skip(name, "no .minisig signature beside it");
      continue;
    }
    std::string problem;
    auto signature = detail::read_small_file(sig_path, detail::max_signature_bytes, problem);
    if (!signature) {
      skip(name, "signature " + problem);
      continue;
    }
    if (auto bad = detail::signature_problem(*signature, parsed->version)) {
      skip(name, *bad);
      continue;
    }
    std::string notes;
    fs::path notes_path = folder / (name + std::string(detail::notes_suffix));
    // Notes may be missing, but notes that exist and are unreadable, too large or not UTF-8 drop
    // the whole release.
    if (fs::exists(notes_path, ec)) {
      auto text = detail::read_small_file(notes_path, detail::max_notes_bytes, problem);
      if (!text) {
        skip(name, "notes " + problem);
        continue;
      }
      if (!detail::is_utf8(*text)) {
        skip(name, "notes are not UTF-8 text");
        continue;
      }
      notes = std::move(*text);
      while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r')) notes.pop_back();
    }
    releases.push_back(Release{parsed->version, parsed->target, parsed->arch, name, std::move(*signature),
                               std::move(notes), detail::modification_time_utc(it->path())});
  }
  std::sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
    // The dereference relies on parse_release_name having accepted each version. The file name
    // settles ties, because the directory order is unspecified.
    int c = *compare_versions(a.version, b.version);
    return c != 0 ? c > 0 : a.file_name < b.file_name;
  });
  return releases;
}

// The arguments are checked before the folder, so a malformed request gets 400 even where no
// folder is configured. After that the first release for the platform decides the answer.
std::expected<std::optional<quorvex::json>, Error> check(const fs::path& folder, std::string_view target,
                                                         std::string_view arch, std::string_view current_version,
                                                         std::string_view base_url) {
  if (!detail::is_token(target)) return std::unexpected(Error{400, "invalid target"});
  if (!detail::is_token(arch)) return std::unexpected(Error{400, "invalid architecture"});
  if (!detail::parse_version(current_version)) {
    return std::unexpected(Error{400, "invalid version: expected MAJOR.MINOR.PATCH"});
  }
  if (folder.empty()) return std::optional<quorvex::json>{};
  auto releases = scan(folder);
  if (!releases) return std::unexpected(releases.error());
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  for (const Release& r : *releases) {
    if (r.target != target || r.arch != arch) continue;
    // Only releases for the same target and architecture get this far, so the first is the newest
    // of them and the search can stop. A client on 1.1.0-rc.1 is offered 1.1.0; one already on
    // 1.1.0 gets nothing.
    if (*compare_versions(r.version, current_version) <= 0) break;  // newest first: nothing newer
    quorvex::json manifest = quorvex::json::object();
    manifest["version"] = r.version;
    manifest["notes"] = r.notes;
    manifest["pub_date"] = r.pub_date;
    manifest["url"] = std::string(base_url) + "/updates/files/" + r.file_name;
    // The signature text spans several lines; it is encoded whole, line breaks included.
    manifest["signature"] = detail::base64_encode(r.signature);
    return std::optional<quorvex::json>{std::move(manifest)};
  }
  return std::optional<quorvex::json>{};
}

// Answers 400 for characters a name may not hold and 404 for a well-formed name that is no release
// file or is not there.
std::expected<FileToServe, Error> file_to_serve(const fs::path& folder, std::string_view name) {
  if (!detail::is_plain_name(name)) return std::unexpected(Error{400, "invalid file name"});
  std::string_view release_name = name;
  bool is_signature = name.ends_with(detail::signature_suffix);
  // Once the suffix is off, a signature's name must pass the same pattern as its release. A .notes
  // name fails that pattern and gets 404.
  if (is_signature) release_name.remove_suffix(detail::signature_suffix.size());
  if (!detail::parse_release_name(release_name)) return std::unexpected(Error{404, "no such release file"});
  if (folder.empty()) return std::unexpected(Error{404, "no such release file"});
  // The full name is joined, suffix included. Since it holds no separator, the path stays directly
  // inside the folder.
  fs::path path = folder / std::string(name);
  std::error_code ec;
  if (!detail::is_regular(path)) return std::unexpected(Error{404, "no such release file"});
  auto size = fs::file_size(path, ec);
  // Covers a file removed after the check above.
  if (ec) return std::unexpected(Error{404, "no such release file"});
  return FileToServe{path, size, is_signature ? "text/plain; charset=utf-8" : "application/octet-stream"};
}

}  // namespace quorvex::cloud::updates
