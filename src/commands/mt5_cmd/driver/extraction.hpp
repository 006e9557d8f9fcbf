// Extracting an EA's default inputs by letting the terminal write its .set file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "tester_files/set_reader.hpp"

namespace quorvex::commands::mt5_cmd::driver {

// The extraction .ini for `ea_name`, dated `today` ("%Y.%m.%d").
std::string build_extraction_ini_text(std::string_view ea_name, std::string_view today);

// Command body of auto_extract_set_from_ea: starts the terminal, waits up to 15 checks 2 s
// apart (sleeps of `clock`) for the EA's preset "{ea}.set" written since the start with its size
// settled, reads it; the empty result when none. The terminal is stopped on every way out,
// after a short grace for its own exit once the preset is there.
std::expected<tester_files::ParsedSetFile, std::string> auto_extract_set_from_ea(std::string_view mt5_path,
                                                                                 std::string_view ea_name,
                                                                                 Clock& clock = steady_clock());

}  // namespace quorvex::commands::mt5_cmd::driver
