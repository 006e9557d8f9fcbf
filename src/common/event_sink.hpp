// Where the native side sends named events for the pages; every window receives each event.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace quorvex {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe to call from any thread; implementations carry the event to the windows' thread.
  virtual void emit(std::string_view event, const json& payload) = 0;
};

}  // namespace quorvex
