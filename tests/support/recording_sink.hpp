// An event sink for tests that look at the events: keeps each one's name and payload in order,
// and can be told to fail as a closed window does.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.hpp"

namespace quorvex::testing {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(m_mutex);
    if (fail) throw std::runtime_error("window gone");
    m_events.push_back({std::string(event), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // The payloads' values under `key`, in order.
  std::vector<json> values(std::string_view key) const {
    std::vector<json> out;
    for (const auto& e : events()) out.push_back(e.payload.value(key, json()));
    return out;
  }

  bool fail = false;  // set before the events it should refuse

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

}  // namespace quorvex::testing
