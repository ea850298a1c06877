/*
 * Runs clearedStorageRoots on temporary folders with a listing function that blocks for two of
 * them until a flag is set, first while they hang and then after they are let go.
 */
#include "service/core/cleared_roots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using platform::StorageRootAccess;
using namespace std::chrono_literals;

// Roots that answer, one whose listing hangs until released, and a missing
// one: only those that answer come back, in their order; the hung one is
// named once.
TEST(ClearedStorageRoots, OnlyAnsweringRootsComeBackAndAHungOneIsNamed) {
    testing::TempHome home;
    const fs::path first = home.home() / "First", hung = home.home() / "Hung", hungToo = home.home() / "HungToo",
                   missing = home.home() / "Missing", last = home.home() / "Last";
    for (const fs::path& folder : {first, hung, hungToo, last}) fs::create_directories(folder);

    // The blocked listings wait on these three, which the lambda holds by reference; they are
    // declared before `access` and so outlive it.
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    StorageRootAccess access(
        [&](const fs::path& folder) {
            // Any other folder falls through to the real listing, so the missing one fails there
            // and doesn't hang.
            if (folder == hung || folder == hungToo) {
                std::unique_lock guard(lock);
                released.wait(guard, [&] { return release; });
            }
            StorageRootAccess::listFolder(folder);
        },
        400ms);

    std::vector<std::string> lines;
    const auto cleared = clearedStorageRoots({first, hung, missing, hungToo, last},
                                             [&](const std::string& line) { lines.push_back(line); }, access);
    EXPECT_EQ(cleared, (std::vector<fs::path>{first, last}));
    // `missing` is in neither list: a failed probe is dropped without a line, while both hung
    // roots are logged in the order given.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "The storage location " + hung.string() +
                             " doesn't answer yet; what an earlier run left unfinished there is tidied at a later "
                             "start.",
                         "The storage location " + hungToo.string() +
                             " doesn't answer yet; what an earlier run left unfinished there is tidied at a later "
                             "start."}));
    EXPECT_EQ(access.pendingRoots(), (std::vector<std::string>{hung.string(), hungToo.string()}));

    // Once the listings answer, the roots count.
    {
        std::lock_guard guard(lock);
        release = true;
    }
    released.notify_all();
    // The released listings finish at a moment the test can't see, so it polls; the 30 s limit
    // turns a probe that never ends into a failed check below, not an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!access.pendingRoots().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The empty function means no log, which the call accepts.
    EXPECT_EQ(clearedStorageRoots({hung, hungToo}, {}, access), (std::vector<fs::path>{hung, hungToo}));
    EXPECT_TRUE(access.pendingRoots().empty());
}

}  // namespace
}  // namespace corvane::service
