// The outside of the application's end-to-end tests that run the assembled
// library inside a copy of the installed tree: a temporary HOME and system
// root, a copy holding the application, the built service started from the
// build, and one test of this same program run again from the copy, whose
// output (with the service's and runners' logs) goes with a failure. The
// service answers only the product's programs, so the test proper has to run
// as the copy's Contents/MacOS/Corvane.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/testsupport/installed_copy.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app::end_to_end_testing {

class ServiceCopyTest : public ::testing::Test {
protected:
    // Inside the copy these do nothing: the run from outside owns the HOME,
    // the copy and the service.
    void SetUp() override;
    // Ends the service, the network host it may have started and any runner
    // left under the HOME, by pid, before the HOME goes.
    void TearDown() override;

    // What a test puts in its HOME before the service starts.
    virtual void prepareHome() {}
    // What a test adds to the copy beyond the application.
    virtual void prepareCopy(InstalledCopy&) {}

    // Runs the test `suiteAndName` ("Suite.Name") of this program inside the
    // copy and expects it to pass.
    void runInside(const std::string& suiteAndName);

    std::unique_ptr<corvane::testing::TempHome> home_;
    std::filesystem::path client_;
    std::unique_ptr<SpawnedProcess> service_;
};

// The same, with the service started as the installed tree starts it: the
// copy holds the application, the service, its launchd property list and
// resources, the agreement is accepted, and the launchd stand-in of the copy
// starts the service's job.
class LaunchdCopyTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Ends every runner under the HOME and every job the launchd stand-in
    // started, by pid, and the network host, before the HOME goes.
    void TearDown() override;

    // What a test adds to the copy beyond the application and the service.
    virtual void prepareCopy(InstalledCopy&) {}
    // What a test puts in place before the service's job starts.
    virtual void prepareService() {}

    // Runs the test `suiteAndName` of this program inside the copy and
    // expects it to pass within `limit`; the logs of the HOME go with a failure.
    void runInside(const std::string& suiteAndName, std::chrono::milliseconds limit = std::chrono::seconds(180));

    std::unique_ptr<corvane::testing::TempHome> tree_;
    std::filesystem::path bundle_;
};

// Inside the copy, the application's start as the program's main makes it:
// the outer test's HOME and system root, a runtime folder of its own, the Qt
// application with the program's look, on the X display this run has when
// `desktop` (offscreen otherwise); the Qt application goes with the object.
struct ApplicationRun {
    explicit ApplicationRun(bool desktop);
    ~ApplicationRun();
    ApplicationRun(const ApplicationRun&) = delete;
    ApplicationRun& operator=(const ApplicationRun&) = delete;
};

}  // namespace corvane::app::end_to_end_testing
