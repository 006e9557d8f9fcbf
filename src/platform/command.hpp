// A short-lived command run to its end with text on its standard input (the cloud server's mail
// command), and the limit on open files of this process.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::platform {

// Runs argv[0] (a path, not searched) with `argv` and this process's environment, in which each
// of `env` is set (replacing a variable of that name), writes `input` to its standard input,
// closes it and waits for the command to end. Returns its exit status, or -1 when a signal ended
// it; the error is the system's text when it could not be started. Safe to call from a process
// with many threads: everything the child needs is made before the fork.
std::expected<int, std::string> run_with_input(const std::vector<std::string>& argv,
                                               const std::vector<std::pair<std::string, std::string>>& env,
                                               std::string_view input);

// Raises this process's limit on open files towards `wanted` (never past the hard limit, never
// lowered); returns the limit now in force (`wanted` when there is none).
std::size_t raise_open_file_limit(std::size_t wanted);

}  // namespace quorvex::platform
