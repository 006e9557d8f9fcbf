// Analysis endpoints (implementation in progress).
#include "cloud/analysis/analyzer.hpp"
