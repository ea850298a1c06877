// The host's end of the mux runs in the runner, whose main ignores SIGPIPE:
// a write to a peer that has just gone fails there with EPIPE instead of
// ending the process. Its tests set their process up the same way, so that a
// client a test ends while the mux still writes to it can't end the program.
#include <csignal>

#include "platform/testsupport/test_program.h"

void corvane::testing::setUpTestProgram() { std::signal(SIGPIPE, SIG_IGN); }
