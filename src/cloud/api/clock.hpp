// Time source of the server in Unix seconds; tests drive one of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvex::cloud {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// "2026-01-02T03:04:05+00:00"
std::string iso_time(std::int64_t unix_seconds);

}  // namespace quorvex::cloud
