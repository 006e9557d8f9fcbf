// Arbitrary bytes as .set content: the reader and its JSON reply must never crash, and the
// count must match the typed list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/mt5_cmd/driver/set_reader.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvex::commands::mt5_cmd::driver::parse_set_file(text);
  if (!parsed) std::abort();  // the fixed patterns always compile
  if (parsed->total_count != parsed->typed_parameters.size()) std::abort();
  if (parsed->parameters.size() > parsed->typed_parameters.size()) std::abort();
  (void)quorvex::dump_json(quorvex::commands::mt5_cmd::driver::to_json(*parsed));
  return 0;
}
