// The service status row and the library through a killed service, against
// the real background service: a copy of the installed tree runs under a
// temporary HOME and system root, the service's job is started by the copy's
// launchd stand-in, and this program, run again from the copy, assembles the
// application as its main does (offscreen), kills the service with SIGKILL
// and watches what the periodic refresh makes of it. The test around it ends
// the service and the launchd stand-in by pid.
#include "app/main/app_assembly.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/main/service_copy_testing.h"
#include "app/testsupport/installed_copy.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

class ServiceOutageEndToEnd : public LaunchdCopyTest {
protected:
    void prepareService() override { writeVM("Debian"); }
    void runInside(const std::string& name) { LaunchdCopyTest::runInside("ServiceOutageEndToEnd." + name); }
};

std::string outageGUILog() { return platform::tryReadFile(guiLogPath()).value_or(""); }

std::size_t outageOccurrences(const std::string& text, const std::string& part, std::size_t from = 0)
{
    std::size_t count = 0;
    for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

constexpr const char* kLibraryLoaded = "[ControlPlane] Loaded service library snapshot in ";
constexpr const char* kStatusRetry = "'status' lost its connection while the service is starting or restarting";

bool waitOnMainLoopFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(done, limit);
}

// The service's pid while it answers, after it was killed and has gone.
std::optional<pid_t> killService(VMLibrary& library)
{
    const auto pid = library.serviceStatus().pid;
    if (!pid) return std::nullopt;
    const auto process = static_cast<pid_t>(*pid);
    if (::kill(process, SIGKILL) != 0) return std::nullopt;
    if (!waitOnMainLoopFor([&] { return !platform::processIsRunning(process); }, 30s)) return std::nullopt;
    return process;
}

TEST_F(ServiceOutageEndToEnd, AKilledServiceShowsAtTheNextPassAndTheLibraryIsLoadedWhenItAnswersAgain)
{
    if (!runsInsideCopy())
        return runInside("AKilledServiceShowsAtTheNextPassAndTheLibraryIsLoadedWhenItAnswersAgain");
    const ApplicationRun run(false);
    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoopFor(
        [&] {
            return library.bootstrapEnded() && library.serviceWasReachable() && library.records().size() == 1 &&
                   outageOccurrences(outageGUILog(), kLibraryLoaded) >= 1;
        },
        90s))
        << outageGUILog();

    // Every status the row was given from here on, in order: whether the
    // service answered, and how many retry notices of the status request the
    // log held at that moment.
    struct Shown {
        bool reachable;
        std::optional<std::int64_t> pid;
        std::size_t statusRetries;
    };
    std::vector<Shown> shown;
    std::size_t logMark = 0;
    const auto token = library.observers().add([&](VMLibrary::Field field) {
        if (field != VMLibrary::Field::serviceStatus) return;
        shown.push_back({library.serviceStatus().isReachable, library.serviceStatus().pid,
                         outageOccurrences(outageGUILog(), kStatusRetry, logMark)});
    });
    struct Removal {
        VMLibrary& library;
        std::size_t token;
        ~Removal() { library.observers().remove(token); }
    } removal{library, token};

    // Killed while the launch agent can start it again: the next request
    // starts it, and the pass that finds another process answering loads the
    // library again.
    {
        const std::size_t loads = outageOccurrences(outageGUILog(), kLibraryLoaded);
        const auto killed = killService(library);
        ASSERT_TRUE(killed);
        ASSERT_TRUE(waitOnMainLoopFor(
            [&] {
                const auto& status = library.serviceStatus();
                return status.isReachable && status.pid && *status.pid != *killed &&
                       outageOccurrences(outageGUILog(), kLibraryLoaded) > loads;
            },
            60s))
            << "pid " << library.serviceStatus().pid.value_or(0) << " (killed " << *killed << ")\n" << outageGUILog();
        EXPECT_EQ(library.records().size(), 1u);
        EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
    }

    // Killed while its program is gone, so that nothing can start it: the
    // pass's first unanswered request shows the outage, before any request
    // is tried again; once the program is back, the service answers and the
    // library is loaded again.
    {
        const auto bundle = mainBundlePath();
        ASSERT_TRUE(bundle);
        const fs::path program = *bundle / "Contents/Helpers/CorvaneService";
        fs::rename(program, program.string() + ".away");
        shown.clear();
        logMark = outageGUILog().size();
        const auto killed = killService(library);
        ASSERT_TRUE(killed);
        ASSERT_TRUE(waitOnMainLoopFor([&] { return !library.serviceStatus().isReachable; }, 60s)) << outageGUILog();
        ASSERT_FALSE(shown.empty());
        const auto outage = std::find_if(shown.begin(), shown.end(), [](const Shown& s) { return !s.reachable; });
        ASSERT_NE(outage, shown.end());
        EXPECT_EQ(outage->statusRetries, 0u) << outageGUILog().substr(logMark);
        // Nothing showed the killed service as answering in between.
        for (auto at = shown.begin(); at != outage; ++at) EXPECT_NE(at->pid, std::optional<std::int64_t>(*killed));
        EXPECT_NE(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
        EXPECT_EQ(library.records().size(), 1u);

        const std::size_t loads = outageOccurrences(outageGUILog(), kLibraryLoaded);
        fs::rename(program.string() + ".away", program);
        ASSERT_TRUE(waitOnMainLoopFor(
            [&] {
                return library.serviceStatus().isReachable && library.serviceWasReachable() &&
                       outageOccurrences(outageGUILog(), kLibraryLoaded) > loads;
            },
            60s))
            << outageGUILog().substr(logMark);
        EXPECT_NE(library.serviceStatus().pid, std::optional<std::int64_t>(*killed));
        EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
        EXPECT_EQ(library.records().size(), 1u);
    }
}

}  // namespace
}  // namespace corvane::app
