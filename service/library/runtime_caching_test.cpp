/*
 * Drives ContainerRuntimeCaching with a fetch that blocks until the test releases it, so each test
 * can act while a fetch is surely under way. The usual order is start(), waitForStarts(), the
 * action under test, release() and waitUntilIdle(), and only then are records and log lines read.
 * The fetch runs on a dispatch thread, so the gate's counters are shared under its own lock.
 */
#include "service/library/runtime_caching.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/core/cancelled_operations.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/image_import_error.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fetch that waits until the test lets it end: done, failed or cancelled
// as the cancel request marks it.
class GatedFetch {
public:
    // With cancelIfMarked an operation that nobody has marked as cancelled ends like done.
    enum class End { done, fail, cancelIfMarked };

    // Progress is reported before the lock is taken and before the start is counted, so once
    // waitForStarts() returns the 0.5 has been passed on.
    fs::path operator()(const std::function<void(const std::string&, double)>& progress) {
        progress("Downloading nerdctl 2.4.0", 0.5);
        std::unique_lock held(lock_);
        ++started_;
        changed_.notify_all();
        // The wait tests a counter rather than relying on the signal, so a release() that comes
        // before the fetch gets here isn't lost.
        changed_.wait(held, [&] { return released_ > 0; });
        // Uses up one release, so the next fetch blocks again until it gets its own.
        --released_;
        if (end_ == End::fail) throw ImageImportError::downloadFailed("the server hung up");
        if (end_ == End::cancelIfMarked && isCurrentOperationCancelled()) throw ImageImportError::cancelled();
        return "/cache/nerdctl.tar.gz";
    }
    void release(End end) {
        std::lock_guard held(lock_);
        end_ = end;
        ++released_;
        changed_.notify_all();
    }
    // The count runs over the whole life of the gate: the second fetch of a test is awaited with
    // 2, not with 1.
    void waitForStarts(int count) {
        std::unique_lock held(lock_);
        changed_.wait(held, [&] { return started_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int started_ = 0, released_ = 0;
    End end_ = End::done;
};

class RuntimeCachingTest : public LibraryTest {
protected:
    // Both callbacks point back into the fixture, so a test has to wait until the job is idle
    // before it ends.
    RuntimeCachingTest() {
        updates_ = std::make_shared<OperationUpdates>(operations_);
        caching_ = std::make_shared<ContainerRuntimeCaching>(
            updates_, [this](std::string_view line) { context_.writeLog(line); },
            [this](const auto& progress) { return fetch_(progress); });
    }

    // The flag is cleared as the job's last step, so after this the final record and log line can
    // be checked.
    void waitUntilIdle() {
        while (caching_->isCaching()) std::this_thread::sleep_for(5ms);
    }

    // Reduces the stored records to the latest one per operation, in the order the operations
    // first appeared. A running record followed by a completed one with the same id gives one
    // entry, in state completed.
    std::vector<DurableOperationRecord> gets() {
        std::vector<DurableOperationRecord> last;
        for (const auto& record : records()) {
            if (record.title != "Get nerdctl 2.4.0") continue;
            auto same = std::find_if(last.begin(), last.end(), [&](const auto& r) { return r.id == record.id; });
            if (same == last.end())
                last.push_back(record);
            else
                *same = record;
        }
        return last;
    }

    std::shared_ptr<OperationUpdates> updates_;
    GatedFetch fetch_;
    std::shared_ptr<ContainerRuntimeCaching> caching_;
};

TEST_F(RuntimeCachingTest, TwoRequestsShareOneFetch) {
    caching_->start();
    fetch_.waitForStarts(1);
    // The first fetch is still held at the gate, so this call finds the flag set and posts
    // nothing; one release is then enough.
    caching_->start();
    fetch_.release(GatedFetch::End::done);
    waitUntilIdle();
    const auto fetches = gets();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].state, DurableOperationState::completed);
    EXPECT_EQ(fetches[0].detail,
              "https://github.com/containerd/nerdctl/releases/download/v2.4.0/nerdctl-full-2.4.0-linux-arm64.tar.gz");
    // The gate itself reports only 0.5, so the full fraction comes with the completed state.
    EXPECT_EQ(fetches[0].fractionCompleted, 1.0);
    EXPECT_EQ(fetches[0].kind, DurableOperationKind::imagePull);
    EXPECT_EQ(fetches[0].origin, TaskOrigin::gui);
    EXPECT_FALSE(fetches[0].subject);
}

TEST_F(RuntimeCachingTest, AFailedFetchIsLoggedAndTheNextRequestStartsAnother) {
    caching_->start();
    fetch_.waitForStarts(1);
    fetch_.release(GatedFetch::End::fail);
    waitUntilIdle();
    auto fetches = gets();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].state, DurableOperationState::failed);
    // The detail no longer holds the address after a failure; the reason is in errorMessage.
    EXPECT_EQ(fetches[0].detail, "Failed");
    const std::string description = ImageImportError::downloadFailed("the server hung up").localizedDescription();
    EXPECT_EQ(fetches[0].errorMessage, description);
    EXPECT_EQ(logLines(), std::vector<std::string>{"Couldn't cache nerdctl (" + description +
                                                   "); VMs download it on first boot."});

    caching_->start();
    fetch_.waitForStarts(2);
    fetch_.release(GatedFetch::End::done);
    waitUntilIdle();
    fetches = gets();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[1].state, DurableOperationState::completed);
}

TEST_F(RuntimeCachingTest, ACancelledFetchEndsCancelledWithoutALogLine) {
    caching_->start();
    fetch_.waitForStarts(1);
    const auto running = gets();
    ASSERT_EQ(running.size(), 1u);
    // Marks the operation while its fetch waits; the gate sees the mark because the job calls it
    // inside that operation's scope.
    cancelledOperationIDs().insert(running[0].id);
    fetch_.release(GatedFetch::End::cancelIfMarked);
    waitUntilIdle();
    const auto fetches = gets();
    EXPECT_EQ(fetches[0].state, DurableOperationState::cancelled);
    EXPECT_EQ(fetches[0].detail, "Cancelled");
    EXPECT_TRUE(logLines().empty());
    EXPECT_FALSE(caching_->isCaching());
    // The mark doesn't outlive the fetch it was meant for.
    EXPECT_FALSE(cancelledOperationIDs().contains(running[0].id));
}

}  // namespace
}  // namespace corvane::service
