// The agent's test program runs its tests in a process set up as the
// agent's service sets up its own: a write to a closed connection or pipe
// fails with EPIPE instead of ending the program.
#include "agents/linux/agent.h"
#include "platform/testsupport/test_program.h"

void corvane::testing::setUpTestProgram() { corvane::agent::ignoreBrokenPipes(); }
