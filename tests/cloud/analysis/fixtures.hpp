// Small inputs shared by the analysis tests: a 2x1 PNG as a data URL and trade logs; what
// the build is, for the bounds of memory.
#pragma once

#include <string>

#include "support/sanitizers.hpp"

namespace quorvex::cloud::analysis::testing {

inline constexpr bool sanitized_build = quorvex::testing::address_sanitized || quorvex::testing::thread_sanitized;

// A valid 2 x 1 pixel PNG.
inline const std::string png_data_url =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8DwH4QBEfcD/"
    "ePF9e8AAAAASUVORK5CYII=";

// Closed positions as a terminal's history export lists them: two Time columns (open, close).
inline const std::string positions_csv =
    "Time,Position,Symbol,Type,Volume,Price,S / L,T / P,Time,Price,Commission,Swap,Profit\n"
    "2024.01.02 10:00:00,1,EURUSD,buy,0.10,1.1000,,,2024.01.02 10:05:00,1.1010,0,0,10.00\n"
    "2024.01.02 11:00:00,2,EURUSD,sell,0.10,1.1010,,,2024.01.02 11:04:00,1.1020,0,0,-10.00\n"
    "2024.01.02 12:00:00,3,EURUSD,buy,0.10,1.1020,,,2024.01.02 12:06:00,1.1035,-0.5,0,15.00\n"
    "2024.01.03 09:00:00,4,GBPUSD,sell,0.20,1.2700,,,2024.01.03 09:03:00,1.2690,0,0,20.00\n";

}  // namespace quorvex::cloud::analysis::testing
