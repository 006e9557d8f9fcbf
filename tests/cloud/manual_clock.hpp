// The cloud server's clock as the tests drive it: set and moved by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "cloud/api/clock.hpp"

namespace quorvex::cloud {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start) : m_now(start) {}
  std::int64_t now() const override { return m_now.load(); }
  void advance(std::int64_t seconds) { m_now += seconds; }
  void set(std::int64_t t) { m_now = t; }

 private:
  std::atomic<std::int64_t> m_now;
};

}  // namespace quorvex::cloud
