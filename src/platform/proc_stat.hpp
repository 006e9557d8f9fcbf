// The fields of a /proc/<pid>/stat line that the process code reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::platform {

struct ProcStat {
  char state = 0;           // field 3: 'R', 'S', 'Z' ...
  long group = 0;           // field 5: the process group
  unsigned long flags = 0;  // field 9: the kernel flags of the process
  std::uint64_t start = 0;  // field 22: start time since boot, in clock ticks
  bool operator==(const ProcStat&) const = default;
};

// The flag of field 9 that marks a kernel thread (no program, no environment of its own).
constexpr unsigned long proc_kernel_thread = 0x00200000;

// Parses "pid (name) state ppid pgrp ... starttime ...". The name may hold blanks and
// parentheses of its own, so the fields are read after the last ')'. None when a field this
// needs is missing or not a number.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace quorvex::platform
