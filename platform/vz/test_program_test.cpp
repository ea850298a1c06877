// The engine runs in the runner, whose main ignores SIGPIPE: a write to a
// qemu that has just ended fails there instead of ending the process. Its
// tests set their process up the same way.
#include <csignal>

#include "platform/testsupport/test_program.h"

void corvane::testing::setUpTestProgram() { std::signal(SIGPIPE, SIG_IGN); }
