// Arbitrary bytes as a tester report file: decoded by its byte-order mark as the file reader
// does (the first byte's second bit), then read with the extension hint of the first bit; no
// input may crash, and a parsed report must give a JSON reply.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/mt5_cmd/driver/report.hpp"
#include "common/json.hpp"
#include "tester_files/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string decoded = (data[0] & 2) ? quorvex::tester_files::decode_terminal_text(text) : std::string(text);
  auto metrics = quorvex::commands::mt5_cmd::driver::parse_report_text(decoded, (data[0] & 1) != 0);
  if (metrics) (void)quorvex::dump_json(quorvex::commands::mt5_cmd::driver::to_json(*metrics));
  return 0;
}
