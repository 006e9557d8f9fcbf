// Time source of the server in Unix seconds; tests drive a ManualClock.
#pragma once

#include <atomic>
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

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start) : m_now(start) {}
  std::int64_t now() const override { return m_now.load(); }
  void advance(std::int64_t seconds) { m_now += seconds; }
  void set(std::int64_t t) { m_now = t; }

 private:
  std::atomic<std::int64_t> m_now;
};

// "2026-01-02T03:04:05+00:00"
std::string iso_time(std::int64_t unix_seconds);

}  // namespace quorvex::cloud
