// Arbitrary bytes as .set content: the reader and its JSON reply must never crash, and the
// count must match the typed list; an input's optimisation lines never become inputs of their own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tester_files/set_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvex::tester_files::parse_set_file(text);
  if (!parsed) std::abort();  // the fixed patterns always compile; fuzz inputs are far below the size bound
  if (parsed->total_count != parsed->typed_parameters.size()) std::abort();
  if (parsed->parameters.size() > parsed->typed_parameters.size()) std::abort();
  // An optimisation line whose input came before it is never an input of its own.
  for (const auto& p : parsed->typed_parameters) {
    if (p.name.size() < 3 || p.name[p.name.size() - 2] != ',') continue;
    if (std::string_view("F123").find(p.name.back()) == std::string_view::npos) continue;
    std::string base = p.name.substr(0, p.name.size() - 2);
    for (const auto& q : parsed->typed_parameters) {
      if (&q == &p) break;
      if (q.name == base) std::abort();
    }
  }
  (void)quorvex::dump_json(quorvex::tester_files::to_json(*parsed));
  return 0;
}
