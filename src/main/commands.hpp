// Registration of the command bodies with the dispatcher, one function per subsystem.
#pragma once

#include "main/dispatch/dispatcher.hpp"

namespace quorvex {

void register_store_commands(dispatch::Dispatcher& dispatcher);
void register_driver_commands(dispatch::Dispatcher& dispatcher);
void register_engine_commands(dispatch::Dispatcher& dispatcher);

// Every command that needs no window: the store, the terminal driver and the engine.
inline void register_core_commands(dispatch::Dispatcher& dispatcher) {
  register_store_commands(dispatcher);
  register_driver_commands(dispatcher);
  register_engine_commands(dispatcher);
}

}  // namespace quorvex
