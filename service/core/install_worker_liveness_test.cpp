/*
 * Checks installWorkerAlive against one table of records, with the clock and the child table
 * replaced by lambdas. The pid rows use real processes: a child that has already exited, and the
 * test program itself as a live process that isn't a runner.
 */
#include "service/core/install_worker_liveness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_coding.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

// Held fixed so that the 59 s and 60 s rows fall exactly on either side of the limit, however long
// the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'000));

std::string dateAgo(std::chrono::milliseconds ago) {
    return formatISO8601Fractional(
        Date::fromMillisecondsSince1970(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            (kNow - ago).time_since_epoch())
                                            .count()));
}

// Waiting for the child reaps it; without that it would linger as a zombie that still holds its
// pid.
pid_t exitedPID() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which could
    // otherwise be written out twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(InstallWorkerLiveness, Cases) {
    const auto gone = exitedPID();
    struct Case {
        const char* name;
        Json record;
        bool childRunning;
        bool alive;
    };
    // The first three rows have a report only 1 s old, and the second a running child too, yet all
    // expect false because an integer workerPID outweighs both. A pid stored as text isn't an
    // integer, so that row is decided by its 2 s old report.
    const std::vector<Case> cases = {
        {"exited worker, fresh report", {{"workerPID", gone}, {"updatedAt", dateAgo(1s)}}, false, false},
        {"live process that is not a runner", {{"workerPID", ::getpid()}, {"updatedAt", dateAgo(1s)}}, true,
         false},
        {"pid beyond 32 bits", {{"workerPID", 1LL << 40}, {"updatedAt", dateAgo(1s)}}, false, false},
        {"running child", {{"updatedAt", dateAgo(1h)}}, true, true},
        {"report 59 s ago", {{"updatedAt", dateAgo(59s)}}, false, true},
        {"report 60 s ago", {{"updatedAt", dateAgo(60s)}}, false, false},
        {"report ahead of now", {{"updatedAt", dateAgo(-30s)}}, false, true},
        {"date that isn't one", {{"updatedAt", "yesterday"}}, false, false},
        {"pid as text is missing", {{"workerPID", std::to_string(::getpid())}, {"updatedAt", dateAgo(2s)}}, false,
         true},
        {"nothing at all", Json::object(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        InstallWorkerSeams seams{[&](const std::string& key) {
                                     asked.push_back(key);
                                     return c.childRunning;
                                 },
                                 [] { return kNow; }};
        EXPECT_EQ(installWorkerAlive(c.record, "VM-1", seams), c.alive);
        // When the pid decides, the child table is never asked, so there may be no key to check.
        if (!asked.empty()) {
            EXPECT_EQ(asked.front(), "install:VM-1");
        }
    }
}

}  // namespace
}  // namespace corvane::service
