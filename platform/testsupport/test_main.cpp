// The main function of every test program. HOME and CORVANE_SYSTEM_ROOT point
// at fresh temporary folders before the first test runs, so that no test, not
// even one without its own TempHome, reads or writes the real user's files or
// the system-wide folders; both folders are removed when the tests end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);  // initialises GoogleTest as well
    const corvane::testing::TempHome home;
    return RUN_ALL_TESTS();
}
