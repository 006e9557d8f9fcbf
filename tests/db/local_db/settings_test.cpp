// Settings: absent keys, replacement, and empty values.
#include "db/local_db/settings.hpp"

#include <gtest/gtest.h>

#include "db/local_db/store_fixture.hpp"

namespace quorvex::db::local_db {
namespace {

using testing::StoreTest;

// The result has two layers: the outer one says whether the read worked, the inner one whether the
// key exists.
TEST_F(StoreTest, SettingNeverStoredIsNone) {
  init();
  auto value = get_setting("mt5_path");
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->has_value());
}

TEST_F(StoreTest, SecondWriteReplacesTheValue) {
  init();
  ASSERT_TRUE(set_setting("api_url", "https://a.example").has_value());
  ASSERT_TRUE(set_setting("api_url", "https://b.example").has_value());
  ASSERT_TRUE(set_setting("ws_url", "").has_value());
  EXPECT_EQ(get_setting("api_url").value(), "https://b.example");
  // Comparing with an optional that holds "" tells a stored empty value from an absent key.
  EXPECT_EQ(get_setting("ws_url").value(), std::optional<std::string>(""));
  EXPECT_EQ(query("SELECT count(*) FROM local_settings WHERE key='api_url'"), "1");
  // Keys are exact.
  EXPECT_FALSE(get_setting("API_URL").value().has_value());
}

// init() is left out on purpose, so the table does not exist, and SQLite's own message must come
// back without a prefix.
TEST_F(StoreTest, SettingsFailWithoutTheSchema) {
  auto value = get_setting("x");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), "no such table: local_settings");
}

}  // namespace
}  // namespace quorvex::db::local_db
