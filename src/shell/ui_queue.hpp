// Carries work to the shell's main thread (the thread of the window's event loop).
#pragma once

#include <functional>

namespace quorvex::shell {

class UiQueue {
 public:
  virtual ~UiQueue() = default;
  // Thread-safe; `task` runs later on the main thread, in posting order.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace quorvex::shell
