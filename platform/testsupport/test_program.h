// What a test program does to its process before its first test, beyond
// the fresh HOME and system folders that every test program gets.
#pragma once

namespace corvane::testing {

// Sets the process up the way the program under test does in its own main
// (the Linux agent's tests ignore SIGPIPE as the agent does). One source of
// a test program may define it; the test main calls it once, before the
// first test. A program that defines none gets the default, which does
// nothing.
void setUpTestProgram();

}  // namespace corvane::testing
