// Arbitrary bytes as a tester report: the first byte picks the XML or the HTML reader; neither
// may crash, and a parsed report must give a JSON reply.
#include <cstdint>
#include <string_view>

#include "commands/mt5_cmd/driver/report.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto metrics = quorvex::commands::mt5_cmd::driver::parse_report_text(text, (data[0] & 1) != 0);
  if (metrics) (void)quorvex::dump_json(quorvex::commands::mt5_cmd::driver::to_json(*metrics));
  return 0;
}
