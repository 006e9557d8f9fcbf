// Screenshots sent as data URLs: media type, size and pixel dimensions of the common formats.
#include <algorithm>
#include <array>
#include <cstdint>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Checks a screenshot sent as a data URL and reports its media type, byte count and, where found,
// its pixel size. read_data_url drives it: it checks the URL header, passes the text after the
// comma to the base64 decoder, lets identify recognise the format from the leading bytes and
// complete look for the end of the data. The small readers turn bytes at an offset into big- or
// little-endian numbers and do no bounds check, so their callers test the length first. A refused
// URL yields nullopt and a message in the error argument.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=') {
      // Padding is noted but not counted, and text that lacks it decodes as well.
      padding = true;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    else
      return std::nullopt;
    if (padding) return std::nullopt;  // data after padding
    // Each character adds 6 bits and a byte leaves once 8 are held. For "TW", T=19 and W=22 give
    // acc 1238 with 12 bits; 1238 >> 4 is 77, "M", and 4 bits stay. Older bits may run off the top
    // of acc, since the output is masked to 8 bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone final character
  return out;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint8_t>(b[at + 2]) << 16);
}
std::int32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(le16(b, at) | (le16(b, at + 2) << 16));
}

// Width and height stay empty when the format is recognised but no size was found in its header.
// The format views a string literal, so it outlives the decoded bytes.
struct Picture {
  std::string_view format;  // "png", ...
  std::optional<int> width, height;
};

// Tests the signatures one by one; each branch first checks that the buffer reaches the last byte
// it reads at a fixed offset.
std::optional<Picture> identify(std::string_view b) {
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n")) {
    return Picture{"png", static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20))};
  }
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) {
    return Picture{"gif", static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
  }
  if (b.size() >= 26 && b.starts_with("BM")) {
    // A negative BMP height marks rows stored top-down, so the magnitude is the picture's height.
    std::int32_t h = le32(b, 22);
    return Picture{"bmp", le32(b, 18), h < 0 ? -h : h};
  }
  if (b.size() >= 30 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    std::string_view chunk = b.substr(12, 4);
    // VP8X stores each dimension minus one in 24 bits, hence the + 1.
    if (chunk == "VP8X") return Picture{"webp", static_cast<int>(le24(b, 24) + 1), static_cast<int>(le24(b, 27) + 1)};
    if (chunk == "VP8 ")
      return Picture{"webp", static_cast<int>(le16(b, 26) & 0x3fff), static_cast<int>(le16(b, 28) & 0x3fff)};
    if (chunk == "VP8L" && b.size() >= 25) {
      // Lossless WebP packs width - 1 and height - 1 as two 14-bit fields: the width takes byte 21
      // and the low 6 bits of byte 22, the height the rest up to the low 4 bits of byte 24.
      int w = 1 + (((u8(22) & 0x3f) << 8) | u8(21));
      int h = 1 + (((u8(24) & 0x0f) << 10) | (u8(23) << 2) | ((u8(22) & 0xc0) >> 6));
      return Picture{"webp", w, h};
    }
    return Picture{"webp", std::nullopt, std::nullopt};
  }
  if (b.size() >= 4 && u8(0) == 0xff && u8(1) == 0xd8) {
    std::size_t i = 2;
    while (i + 9 < b.size()) {
      if (u8(i) != 0xff) break;
      std::uint8_t marker = u8(i + 1);
      // A marker may be preceded by extra 0xff fill bytes, so one byte is skipped and the test
      // repeats.
      if (marker == 0xff) {
        ++i;
        continue;
      }
      std::size_t length = be16(b, i + 2);
      // Frame headers lie in 0xc0 to 0xcf, except 0xc4, 0xc8 and 0xcc, which carry no picture
      // size.
      bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (sof) return Picture{"jpeg", static_cast<int>(be16(b, i + 7)), static_cast<int>(be16(b, i + 5))};
      // The length counts its own two bytes, so a smaller one is malformed and ends the search.
      if (length < 2) break;
      i += 2 + length;
    }
    return Picture{"jpeg", std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

// Whether the bytes run to the format's end marker or declared size (a cut-off upload does not).
bool complete(std::string_view b, std::string_view format) {
  // A PNG closes with the IEND name and a 4-byte checksum, which puts the name 8 bytes before the
  // end.
  if (format == "png") return b.size() >= 12 && b.substr(b.size() - 8, 4) == "IEND";
  // The end marker may be followed by a few stray bytes, so the last 32 are searched.
  if (format == "jpeg") return b.substr(b.size() > 32 ? b.size() - 32 : 0).find("\xff\xd9") != std::string_view::npos;
  if (format == "gif") return b.ends_with("\x3b");
  if (format == "bmp") return static_cast<std::size_t>(le32(b, 2)) <= b.size();
  if (format == "webp") return static_cast<std::size_t>(le32(b, 4)) + 8 <= b.size();
  return true;
}

}  // namespace

std::optional<ImageInfo> read_data_url(std::string_view url, std::string& error) {
  if (!url.starts_with("data:")) {
    error = "image_base64 must be a data URL (data:image/...;base64,...)";
    return std::nullopt;
  }
  auto comma = url.find(',');
  if (comma == std::string_view::npos) {
    error = "image_base64 is not a complete data URL";
    return std::nullopt;
  }
  std::string header = lower_ascii(url.substr(5, comma - 5));
  if (!header.ends_with(";base64")) {
    error = "image_base64 must be base64-encoded";
    return std::nullopt;
  }
  std::string media = header.substr(0, header.find(';'));
  static constexpr std::array<std::string_view, 7> allowed{"image/png",      "image/jpeg", "image/jpg", "image/bmp",
                                                           "image/x-ms-bmp", "image/webp", "image/gif"};
  if (std::find(allowed.begin(), allowed.end(), media) == allowed.end()) {
    error = "image_base64 must be a PNG, JPEG, BMP, GIF or WebP image";
    return std::nullopt;
  }
  auto bytes = decode_base64(url.substr(comma + 1));
  if (!bytes || bytes->empty()) {
    error = "image_base64 does not hold valid base64 data";
    return std::nullopt;
  }
  auto picture = identify(*bytes);
  if (picture && !complete(*bytes, picture->format)) {
    error = "image_base64 holds a cut-off image";
    return std::nullopt;
  }
  if (!picture) {
    error = "image_base64 does not hold a PNG, JPEG, BMP, GIF or WebP image";
    return std::nullopt;
  }
  ImageInfo info;
  // The type comes from the bytes, not from the header: a JPEG declared as image/png is reported
  // as image/jpeg.
  info.media_type = "image/" + std::string(picture->format);
  info.bytes = bytes->size();
  // The two dimensions are given together or not at all; a zero in either leaves both empty.
  if (picture->width && picture->height && *picture->width > 0 && *picture->height > 0) {
    info.width = picture->width;
    info.height = picture->height;
  }
  return info;
}

json to_json(const ImageInfo& image) {
  json j = json::object();
  j["media_type"] = image.media_type;
  j["bytes"] = image.bytes;
  j["width"] = image.width ? json(*image.width) : json(nullptr);
  j["height"] = image.height ? json(*image.height) : json(nullptr);
  return j;
}

}  // namespace quorvex::cloud::analysis::detail
