/*
 * Turns a requested page address into a complete response from the files embedded in the program.
 * respond() cleans the address with request_path(), looks it up, falls back to the page document,
 * unpacks the match and adds the common headers. No unpacked text is kept, so each request
 * decompresses its file again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

#include "shell/app_config.hpp"

namespace quorvex::shell {

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  auto result =
      BrotliDecoderDecompress(data.size(), data.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A successful result can still be shorter than the recorded size, so the written count is
  // compared too; otherwise trailing NULs would pass as content.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) {
    return std::unexpected("embedded file is damaged (brotli)");
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PageResponse with_policy(PageResponse response) {
  response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
  response.headers.emplace_back("Content-Type", response.mime);
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace

std::string request_path(std::string_view uri_path) {
  // Cutting comes before decoding, so an escaped %3F stays in the path as a question mark.
  uri_path = uri_path.substr(0, uri_path.find_first_of("?#"));
  std::string out;
  out.reserve(uri_path.size() + 1);
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    // An escape needs two hex digits: /a%20b becomes /a b, while %4 or %zz is copied unchanged.
    if (uri_path[i] == '%' && i + 2 < uri_path.size()) {
      int hi = hex_digit(uri_path[i + 1]);
      int lo = hex_digit(uri_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += uri_path[i];
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

PageResponse PageServer::respond(std::string_view uri_path) const {
  std::string path = request_path(uri_path);
  const EmbeddedFile* file = m_table.find(path);
  if (!file) file = m_table.find(page_document);
  if (!file) {
    // Reached only when the table lacks even the page document.
    return with_policy({404, "text/plain; charset=utf-8", {}, "page set is empty"});
  }
  auto body = brotli_decompress(file->compressed, file->size);
  if (!body) return with_policy({500, "text/plain; charset=utf-8", {}, body.error()});
  return with_policy({200, std::string(file->mime), {}, std::move(*body)});
}

}  // namespace quorvex::shell
