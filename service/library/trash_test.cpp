// moveToTrash over the library's context: readers refuse it, a running VM is
// powered off first, the bundle goes to the Trash, unfinished tasks end
// cancelled, a lifecycle record is filed and the parents' layers are
// collected one lock at a time, never under the trashed VM's own key.
#include "service/library/trash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/date.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/trash.h"
#include "service/core/keyed_async_lock.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;
using namespace std::chrono_literals;

// A stack reading the given owners' base files, bottom first, under its own overlay.
DiskLayerStack stackReading(const std::vector<std::optional<UUID>>& owners, const UUID& parent) {
    DiskLayerStack stack;
    int n = 0;
    // Files are numbered by position, so an owner listed twice gets two distinct files: {a, b, a}
    // yields base-0.asif, base-1.asif and base-2.asif. A nullopt owner leaves the layer without a
    // vmID, which parentVMIDs passes over.
    for (const auto& owner : owners) stack.bases.push_back(DiskLayerRef{owner, "base-" + std::to_string(n++) + ".asif", {}});
    stack.overlayFileName = "overlay-0000abcd.asif";
    stack.parentVMID = parent;
    return stack;
}

// Drives handleMoveToTrash with callbacks that append a line to events_, so a test can compare the
// order of power-off, wait and collection as one list. The trash callback stays empty, which sends
// the handler through platform::trashItem and really moves the bundle.
class TrashTest : public LibraryTest {
protected:
    TrashTest() {
        // The member context_ below hides the base fixture's member of the same name, hence the
        // qualified access here and in the tests that build task records.
        context_.library = LibraryTest::context_;
        // A coroutine lambda reads its captures through the closure, so the closure has to outlive
        // the suspended call. It does: the handler holds the context by value in its own frame
        // while it awaits this.
        context_.powerOff = [this](const std::string& vmID) -> asio::awaitable<void> {
            events_.push_back("powerOff " + vmID);
            if (!runnerLingers_) running_.erase(vmID);
            co_return;
        };
        context_.waitForExit = [this](pid_t pid, double seconds) -> asio::awaitable<bool> {
            // The cast keeps the text short: std::to_string on the double 10 would give
            // "10.000000" where the tests compare "10".
            events_.push_back("wait " + std::to_string(pid) + " " + std::to_string(static_cast<int>(seconds)));
            // Answers at once, so neither outcome costs the test the real waiting time.
            co_return !runnerLingers_;
        };
        context_.locks = &locks_;
        context_.collectLayers = [this](const std::string& vmID) {
            // Which keys are held while the collection runs.
            std::set<std::string> holders;
            // Only ids registered in names_ are looked up. A lock held for an unregistered VM
            // would not show in the event, so a test has to register each VM whose lock matters.
            // The set then sorts by name, because the map's order follows the random ids.
            for (const auto& [id, name] : names_)
                if (locks_.holder(id)) holders.insert(name);
            std::string held;
            for (const auto& name : holders) held += (held.empty() ? "" : ",") + name;
            events_.push_back("collect " + names_[vmID] + " holding " + held);
        };
    }
    // The failure is set through a free function rather than on the fixture, so it is cleared
    // here, even after a failed assertion, to keep it out of the next test.
    ~TrashTest() override { platform::trash_testing::setTrashFailure(std::nullopt); }

    fs::path put(const VMConfig& config) {
        names_[config.id.string()] = config.name;
        return putVM(config);
    }
    // The context is passed as a copy, yet the callbacks still write to this fixture through their
    // captured pointer and the locks are shared through theirs, so the tests can inspect both
    // afterwards.
    VMMutationPayload trash(const std::string& selector) {
        return dispatch::runUntilReady(handleMoveToTrash(context_, selector), 30s);
    }
    std::string refusal(const std::string& selector) {
        return errorOf([&] { trash(selector); });
    }
    // Trashed items lie under files/ in the home Trash of the XDG layout. The path holds as long
    // as the bundle keeps its name there, so tests trash differently named VMs.
    fs::path trashed(const fs::path& bundle) const {
        return home_.home() / ".local/share/Trash/files" / bundle.filename();
    }

    TrashContext context_;
    KeyedAsyncLock locks_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> events_;
    bool runnerLingers_ = false;
};

TEST_F(TrashTest, ReadersOfTheDiskRefuseItWithTheirNamesInScanOrder) {
    struct Case {
        std::vector<std::string> readers;
        bool isTemplate;
        std::string expected;
    };
    // In the second case Zed is written before Alpha but named after it, which shows that the
    // refusal follows the library scan and not the order of creation.
    const std::vector<Case> cases{
        {{"Clone"}, false, "\"Clone\" reads its disk from \"Base\". Flatten or delete it first."},
        {{"Zed", "Alpha"}, false, "\"Alpha\", \"Zed\" read its disk from \"Base\". Flatten or delete them first."},
        {{"Clone"}, true, "\"Clone\" reads its disk from \"Base\". Flatten or delete it first."},
    };
    for (const Case& c : cases) {
        // Each case writes a new "Base"; bundles of the previous case would add their own readers
        // or a second VM of that name.
        fs::remove_all(root_);
        VMConfig base = configNamed("Base");
        base.isTemplate = c.isTemplate;
        const fs::path bundle = put(base);
        for (const auto& name : c.readers) {
            VMConfig reader = configNamed(name);
            reader.bootDiskLayers = stackReading({base.id}, base.id);
            put(reader);
        }
        EXPECT_EQ(refusal("Base"), c.expected);
        EXPECT_TRUE(fs::exists(bundle / "config.json"));
        // The readers are checked before anything else happens, so a refusal files no record.
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(TrashTest, AStoppedVMOrTemplateWithoutReadersGoesToTheTrashWithItsLifecycleRecord) {
    for (const bool isTemplate : {false, true}) {
        VMConfig config = configNamed(isTemplate ? "Golden" : "Dev");
        config.isTemplate = isTemplate;
        const fs::path bundle = put(config);
        const Date before = Date::now();
        const VMMutationPayload reply = trash(config.name);
        EXPECT_EQ(reply.state, "trashed");
        EXPECT_EQ(reply.vmID, config.id.string());
        EXPECT_FALSE(reply.bundlePath);
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_TRUE(fs::exists(trashed(bundle) / "config.json"));
        EXPECT_TRUE(events_.empty()) << "a stopped VM is neither powered off nor waited for";

        const auto all = records();
        // Stops the test here, since back() on an empty list is undefined. On the second pass the
        // list also holds the first VM's record, and the newest one is last.
        ASSERT_FALSE(all.empty());
        const DurableOperationRecord& record = all.back();
        EXPECT_EQ(record.kind, DurableOperationKind::lifecycle);
        EXPECT_EQ(record.state, DurableOperationState::completed);
        EXPECT_EQ(record.title, "Moved \"" + config.name + "\" to the Trash");
        EXPECT_EQ(record.vmID, config.id.string());
        EXPECT_EQ(record.vmName, config.name);
        EXPECT_TRUE(record.isInstantaneous);
        EXPECT_EQ(record.origin, TaskOrigin::gui);
        EXPECT_FALSE(record.detail);
        EXPECT_FALSE(record.errorMessage);
        EXPECT_FALSE(record.fractionCompleted);
        EXPECT_EQ(record.completedAt, record.createdAt);
        EXPECT_FALSE(record.createdAt < before);
    }
}

TEST_F(TrashTest, ARunningVMIsPoweredOffAndWaitedForBeforeItsBundleMoves) {
    const VMConfig config = configNamed("Dev");
    const fs::path bundle = put(config);
    running_.insert(config.id.string());
    EXPECT_EQ(trash("Dev").state, "trashed");
    // The list is compared whole: power-off comes first, then the wait with the runner's pid and
    // kTrashRunnerExitSeconds, and no collection follows because the VM has no layers.
    EXPECT_EQ(events_, (std::vector<std::string>{"powerOff " + config.id.string(), "wait 4242 10"}));
    EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(TrashTest, ARunnerStillAliveAfterThePowerOffLeavesTheBundleWhereItIs) {
    const VMConfig config = configNamed("Dev");
    const fs::path bundle = put(config);
    running_.insert(config.id.string());
    // The power-off now leaves the VM in running_ and the wait answers false, so the handler
    // throws before it reaches the move.
    runnerLingers_ = true;
    EXPECT_EQ(refusal("Dev"), "\"Dev\" is still shutting down. Try again in a moment.");
    EXPECT_TRUE(fs::exists(bundle / "config.json"));
    EXPECT_TRUE(records().empty());
}

TEST_F(TrashTest, AFailingTrashLeavesTheVMAndItsTasksAsTheyWere) {
    const VMConfig config = configNamed("Dev");
    const fs::path bundle = put(config);
    DurableOperationRecord task = instantaneousRecord(LibraryTest::context_, DurableOperationKind::snapshot, "Snapshot");
    // instantaneousRecord builds a finished entry. The state, the completion time and the
    // instantaneous flag have to change together to make it an unfinished task that a successful
    // move would cancel.
    task.state = DurableOperationState::running;
    task.completedAt.reset();
    task.isInstantaneous = false;
    task.vmID = config.id.string();
    operations_.update(task);
    // The handler moves the bundle before it cancels tasks or files its record, so an error from
    // the move must leave both untouched.
    platform::trash_testing::setTrashFailure(EACCES);
    EXPECT_FALSE(refusal("Dev").empty());
    EXPECT_TRUE(fs::exists(bundle / "config.json"));
    EXPECT_EQ(operations_.load(task.id)->state, DurableOperationState::running);
    // The history is not empty here, because it holds the running task; only a lifecycle entry
    // would be wrong.
    for (const auto& record : records()) EXPECT_NE(record.kind, DurableOperationKind::lifecycle);
}

TEST_F(TrashTest, TheVMsUnfinishedTasksEndCancelledAndOtherVMsTasksStay) {
    const VMConfig config = configNamed("Dev");
    const VMConfig other = configNamed("Other");
    put(config);
    put(other);
    auto runningTask = [&](const VMConfig& vm) {
        DurableOperationRecord task =
            instantaneousRecord(LibraryTest::context_, DurableOperationKind::snapshot, "Snapshot");
        task.state = DurableOperationState::running;
        task.completedAt.reset();
        task.isInstantaneous = false;
        task.vmID = vm.id.string();
        // Returns the record as stored, because its sequence is compared with the one after the
        // cancellation.
        return operations_.update(task);
    };
    const DurableOperationRecord mine = runningTask(config);
    const DurableOperationRecord theirs = runningTask(other);
    trash("Dev");

    DurableOperationRecord cancelled;
    for (const auto& record : records())
        if (record.id == mine.id) cancelled = record;
    EXPECT_EQ(cancelled.state, DurableOperationState::cancelled);
    EXPECT_EQ(cancelled.detail, "The VM was moved to the Trash");
    EXPECT_TRUE(cancelled.completedAt);
    // The cancellation is a new write of the same record, so its sequence has to rise above the
    // one the first write received.
    EXPECT_GT(cancelled.sequence, mine.sequence);
    EXPECT_EQ(operations_.load(theirs.id)->state, DurableOperationState::running);
}

TEST_F(TrashTest, ALinkedCloneGivesEachParentItsLayersBackOneLockAtATimeButNeverTakesItsOwn) {
    VMConfig grandparent = configNamed("Grand");
    VMConfig parent = configNamed("Parent");
    VMConfig clone = configNamed("Clone");
    put(grandparent);
    put(parent);
    // Its stack reads layers of both parents and one of its own (a VM that
    // lent its own disk and was forked again); the parent gone from the
    // library is still collected.
    clone.bootDiskLayers = stackReading({grandparent.id, parent.id, parent.id, clone.id}, parent.id);
    put(clone);
    const UUID missing = UUID::random();
    // The missing parent has no bundle and never goes through put, so its name is registered by
    // hand for the collect event and its lock check.
    names_[missing.string()] = "Missing";
    VMConfig withMissing = clone;
    withMissing.bootDiskLayers->bases.push_back(DiskLayerRef{missing, "gone.asif", {}});
    // Overwrites the configuration in the clone's existing bundle. The owners are now Grand,
    // Parent, Parent, Clone, Missing; parentVMIDs drops the repeat and the clone itself, leaving
    // Grand, Parent, Missing to be collected in that order.
    platform::writeFileAtomically(root_ / clone.bundleName() / "config.json", writeVMConfigJSON(withMissing));

    // The request holds the clone's own key, as the dispatch does.
    ASSERT_FALSE(dispatch::runUntilReady(locks_.acquire(clone.id.string(), {"moving to the Trash", false, false}, 0.0), 5s));
    EXPECT_EQ(trash("Clone").state, "trashed");
    // Each event shows the clone's key and exactly one parent's, so the previous parent's lock was
    // released before the next was taken.
    EXPECT_EQ(events_, (std::vector<std::string>{"collect Grand holding Clone,Grand", "collect Parent holding Clone,Parent",
                                                 "collect Missing holding Clone,Missing"}));
    EXPECT_FALSE(locks_.holder(parent.id.string()));
    EXPECT_FALSE(locks_.holder(grandparent.id.string()));
    locks_.release(clone.id.string());
}

TEST_F(TrashTest, AVMWithoutLayersTakesNoParentLock) {
    put(configNamed("Flat"));
    trash("Flat");
    EXPECT_TRUE(events_.empty());
}

TEST(TrashParentsTest, TheParentsAreTheDistinctOwnersOfTheBasesWithoutTheVMItself) {
    VMConfig config = configNamed("Clone");
    const UUID a = UUID::random(), b = UUID::random();
    // The stack covers each rule at once: the unowned layer, the second a and the VM's own id are
    // dropped, and a stays ahead of b because it comes first from the bottom.
    config.bootDiskLayers = stackReading({a, std::nullopt, b, a, config.id}, b);
    EXPECT_EQ(parentVMIDs(config), (std::vector<std::string>{a.string(), b.string()}));
    config.bootDiskLayers.reset();
    EXPECT_TRUE(parentVMIDs(config).empty());
}

}  // namespace
}  // namespace corvane::service
