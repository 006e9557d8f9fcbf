// Reads one file field out of a multipart/form-data body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvex::cloud::http {

struct FilePart {
  std::string file_name;  // as the client named it, without any folder part
  std::string_view content;
};

// The part named `field` of `body`, whose Content-Type header is `content_type`; views point
// into `body`. Errors are texts for a 400 reply.
std::expected<FilePart, std::string> find_multipart_file(std::string_view content_type, std::string_view body,
                                                         std::string_view field);

}  // namespace quorvex::cloud::http
