// A library for the dashboard's model tests: records, locations and a
// service status set directly, nothing sent anywhere (the application's
// shared library fixture under the dashboard's defaults domain).
#pragma once

#include "app/testsupport/library_test_fixture.h"

namespace corvane::app::dashboard_testing {

using library_testing::idNumber;
using library_testing::vm;

class DashboardLibrary : public library_testing::LibraryTest {
protected:
    DashboardLibrary() : LibraryTest("com.halvorn.corvane.dashboard-test") {}
};

}  // namespace corvane::app::dashboard_testing
