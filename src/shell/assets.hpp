// The embedded page set and how a request for a page address is answered from it. Files are
// stored brotli-compressed in the program (see the build tool quorvex_embed).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::shell {

struct EmbeddedFile {
  std::string_view path;  // absolute, e.g. "/index.html", "/assets/index-1a2b.js"
  std::string_view mime;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes after decompression
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  const EmbeddedFile* find(std::string_view path) const;
};

// The pages built from ui/ and the program's icons, generated at build time.
AssetTable embedded_pages();
AssetTable embedded_icons();

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t size);

struct PageResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The page document every address without a file of its own is answered with.
inline constexpr std::string_view page_document = "/index.html";

class PageServer {
 public:
  explicit PageServer(AssetTable table) : m_table(table) {}

  // Answers the path part of a page URI (query and fragment are ignored). "/" and any
  // address with no file behind it get the page document, as a single-page app needs.
  // Every response carries the pages' content security policy.
  PageResponse respond(std::string_view uri_path) const;

 private:
  AssetTable m_table;
};

// Decoded path of a URI path: query and fragment cut, percent escapes resolved.
std::string request_path(std::string_view uri_path);

}  // namespace quorvex::shell
