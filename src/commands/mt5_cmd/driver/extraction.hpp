// Extracting an EA's default inputs by letting the terminal write its .set file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tester_files/set_reader.hpp"

namespace quorvex::commands::mt5_cmd::driver {

// The extraction .ini for `ea_name`, dated `today` ("%Y.%m.%d").
std::string build_extraction_ini_text(std::string_view ea_name, std::string_view today);

// Command body of auto_extract_set_from_ea: starts the terminal, waits up to 15 checks 2 s
// apart for the EA's .set, reads it; the empty result (and the terminal killed) when none.
std::expected<tester_files::ParsedSetFile, std::string> auto_extract_set_from_ea(std::string_view mt5_path,
                                                                                 std::string_view ea_name);

}  // namespace quorvex::commands::mt5_cmd::driver
