// What this folder's tests that run the built programs share (defined in
// end_to_end_test.cpp, built into the test program only).
#pragma once

namespace corvane::app::end_to_end_testing {

// Ends, by their pids, the jobs the launchd stand-in of this HOME runs (the
// service a setup started) and the stand-in itself, and waits for them.
void endLaunchdJobsOfThisHome();

}  // namespace corvane::app::end_to_end_testing
