// The program's start-up before any window: logging, schema, recovery of interrupted tasks.
#pragma once

namespace quorvex {

// Configures logging from the environment, brings the database schema up to date and marks
// tasks left "running" by an earlier process as failed (not those a live instance runs). Problems are printed to
// standard error and start-up goes on; only a database file that cannot be opened ends the process.
void run_startup();

}  // namespace quorvex
