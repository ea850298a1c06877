// The main function of every test program. HOME and CORVANE_SYSTEM_ROOT point
// at fresh temporary folders before the first test runs, so that no test, not
// even one without its own TempHome, reads or writes the real user's files or
// the system-wide folders; both folders are removed when the tests end.
// Before that, the program sets its process up as its own main does
// (setUpTestProgram, test_program.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/test_program.h"

// The default for programs that set nothing up; a test program's own
// definition takes its place at link time.
__attribute__((weak)) void corvane::testing::setUpTestProgram() {}

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);  // initialises GoogleTest as well
    corvane::testing::setUpTestProgram();
    const corvane::testing::TempHome home;
    return RUN_ALL_TESTS();
}
