// The pages' settings: text values by text key in local_settings. The store reads none itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/local_db/database.hpp"

namespace quorvex::db::local_db {

// None when the key was never stored.
DbResult<std::optional<std::string>> get_setting(std::string_view key);
// Adds the key or replaces its value.
DbResult<void> set_setting(std::string_view key, std::string_view value);

}  // namespace quorvex::db::local_db
