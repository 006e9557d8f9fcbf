// Writing .set text: a fresh file with a header, or new values merged into a template.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::driver {

// The .set text of `parameters`, merged into `original` when given; no line end after the
// last line. Callers: generate_set_file(_content), the engine's optimisation package.
std::expected<std::string, std::string> build_set_text(const ParameterSet& parameters,
                                                       const std::optional<std::string>& original);

// Command body of generate_set_file: writes the text to `output_path` and replies that path.
std::expected<std::string, std::string> generate_set_file(const ParameterSet& parameters,
                                                          const std::optional<std::string>& original,
                                                          const std::string& output_path);

}  // namespace quorvex::commands::mt5_cmd::driver
