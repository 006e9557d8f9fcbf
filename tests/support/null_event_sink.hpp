// An event sink for tests that do not look at events.
#pragma once

#include <string_view>

#include "common/event_sink.hpp"

namespace quorvex::testing {

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

}  // namespace quorvex::testing
