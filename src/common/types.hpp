// Value types that the pages, the engine and the terminal driver hand to each other.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvex {

// EA input name -> value text (numbers are text too). Ordered by name so every pass over
// one set visits the inputs in the same order.
using ParameterSet = std::map<std::string, std::string>;

// Input name -> the candidate value texts the search may assign.
using ParamRanges = std::map<std::string, std::vector<std::string>>;

}  // namespace quorvex
