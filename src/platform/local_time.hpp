// The host's local time as text.
#pragma once

#include <string>

namespace quorvex::platform {

// Now in the local time zone, formatted with strftime's `format`.
std::string local_time_text(const char* format);

}  // namespace quorvex::platform
