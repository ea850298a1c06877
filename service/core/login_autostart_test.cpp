/*
 * Drives LoginAutoStart through fake seams that answer from the fixture's members and write down
 * what it does. A test sets up VMs, console reasons and failures, runs a login pass, a waiter or
 * the failure handling to its end, then compares starts, log lines, records and events. Waiters
 * can outlive the call that started them, so the shared members sit behind one mutex and the
 * teardown waits for the auto-start to go. Two tests build a LoginAutoStart of their own, because
 * they need control of the sleep between passes.
 */
#include "service/core/login_autostart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends at once whatever the delay, so passes that would lie seconds apart follow each other with
// no real time going by.
asio::awaitable<void> noWait(std::chrono::milliseconds) { co_return; }

// The seams capture this, so the fixture has to outlive the auto-start built from them. Members
// that a waiter's pass can touch while a test body runs are reached under lock_.
class LoginAutoStartTest : public ::testing::Test {
protected:
    LoginAutoStartTest() {
        // Growing past the capacity would move the elements and leave those references dangling.
        // The largest test adds seven VMs, well below 32.
        items_.reserve(32);  // addVM hands out references into it
        AutoStartSeams seams;
        // Gives out a copy made under the lock, so a pass works on a list that later addVM or
        // clear calls can't change. Such changes show at the next scan.
        seams.scan = [this] {
            std::lock_guard guard(lock_);
            return std::optional(items_);
        };
        seams.hasLiveRunner = [this](const std::string& id) {
            std::lock_guard guard(lock_);
            return live_.contains(id);
        };
        seams.runnerState = [](const std::string&) { return std::string("unresponsive"); };
        seams.installInProgress = [this](const std::string& id) { return installing_.contains(id); };
        // Queued reasons go first, one per call, and after them the lasting one for good. With two
        // queued and no lasting one, the first two calls say the Mac is locked and the third gives
        // nullopt, which means nothing holds a resume back.
        seams.consoleReason = [this]() -> std::optional<std::string> {
            std::lock_guard guard(lock_);
            if (consoleReasons_.empty()) return lastingConsoleReason_;
            auto reason = consoleReasons_.front();
            consoleReasons_.erase(consoleReasons_.begin());
            return reason;
        };
        // The try is noted before it can fail, so starts_ counts tries and not successes: one
        // queued failure and then a success leave two entries.
        seams.startVM = [this](const std::string& id) {
            std::lock_guard guard(lock_);
            starts_.push_back(id);
            auto& failures = failures_[id];
            if (!failures.empty()) {
                // Copied before the erase, which destroys the string in the vector.
                const std::string text = failures.front();
                failures.erase(failures.begin());
                throw ServiceError::usage(text);
            }
            // A start that works uses up the saved session. fs::remove just returns false when
            // there is no file, so stopped VMs take the same path.
            for (auto& item : items_)
                if (item.config.id.string() == id) fs::remove(item.bundle / "state.vzsave");
        };
        seams.readRestoreFailure = [this](const LibraryItem&, Date) { return restoreFailure_; };
        seams.savedSessionMissingIssues = [this](const LibraryItem&) { return missing_; };
        seams.startPreflightIssues = [this](const LibraryItem&) {
            std::lock_guard guard(lock_);
            return preflight_;
        };
        // Returns the name the session was kept under, which the tests look for in records and log
        // lines. With canSetAside_ false it returns nullopt and leaves the file where it is. The
        // date in the name is fixed so that whole texts can be compared.
        seams.setSavedSessionAside = [this](const LibraryItem& vm) -> std::optional<std::string> {
            if (!canSetAside_) return std::nullopt;
            fs::remove(vm.bundle / "state.vzsave");
            return vm.config.name + " saved session 2026-12-17 0500";
        };
        seams.record = [this](DurableOperationRecord record) {
            std::lock_guard guard(lock_);
            records_.push_back(std::move(record));
        };
        seams.publish = [this](ServiceEvent event) {
            std::lock_guard guard(lock_);
            events_.push_back(std::move(event));
        };
        seams.log = [this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        };
        seams.sleep = noWait;
        autoStart_ = std::make_shared<LoginAutoStart>(std::move(seams), locks_);
    }

    // A pass that is still running can call the seams, and they use this fixture's members, so
    // none of those may be destroyed before the auto-start is.
    ~LoginAutoStartTest() override {
        // Waiters hold the auto-start one pass at a time; wait until none does.
        std::weak_ptr<LoginAutoStart> weak = autoStart_;
        // The fixture's own reference has to go first, or the weak pointer could not expire and
        // the loop would run to its deadline.
        autoStart_.reset();
        // A limit, so that a waiter that never lets go costs ten seconds and doesn't hang the
        // whole run.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }

    // Adds a VM with a bundle folder under the temporary home. The reference points into items_,
    // so a test can edit the VM through it before a pass, as the template case does, and it ends
    // with items_.clear().
    LibraryItem& addVM(const std::string& name, bool suspended = false, bool autoStart = true) {
        LibraryItem vm;
        vm.config.id = UUID::random();
        vm.config.name = name;
        vm.config.autoStart = autoStart;
        vm.bundle = home_.home() / "VMs" / (name + ".corvanevm");
        fs::create_directories(vm.bundle);
        // The file stands for the saved session; its contents don't matter to the seams. The
        // temporary stream closes at the end of the statement, so the file is complete before a
        // pass looks at it.
        if (suspended) std::ofstream(vm.bundle / "state.vzsave") << "saved";
        items_.push_back(vm);
        return items_.back();
    }
    std::string who(const LibraryItem& vm) const { return vm.config.name + " (" + vm.config.id.string() + ")"; }

    // Waits for the login pass, not for waiters it starts: with a lasting console reason a waiter
    // goes on after this returns.
    void runAutoStart() { dispatch::runUntilReady(autoStart_->autoStartVMsAtLogin(), 10s); }

    testing::TempHome home_;
    // Also handed to the auto-starts that tests build themselves, so those use the same locks as
    // autoStart_.
    std::shared_ptr<KeyedAsyncLock> locks_ = std::make_shared<KeyedAsyncLock>();
    std::mutex lock_;
    std::vector<LibraryItem> items_;
    // VM ids as text. startVM doesn't add to live_, so a VM that was started still counts as
    // stopped at the next pass.
    std::set<std::string> live_, installing_;
    std::vector<std::string> consoleReasons_;  // the next answers, one each
    std::optional<std::string> lastingConsoleReason_;  // then this one
    // Error texts by VM id. Each try takes one and throws it; once they run out, starts work.
    std::map<std::string, std::vector<std::string>> failures_;
    std::optional<RestoreFailurePayload> restoreFailure_;
    // missing_ is what the saved session needs and can't find, preflight_ is what stops the VM
    // from starting now. The first rules out a resume for good, the second can pass.
    std::vector<std::string> missing_, preflight_;
    bool canSetAside_ = true;
    std::vector<std::string> starts_, lines_;
    std::vector<DurableOperationRecord> records_;
    std::vector<ServiceEvent> events_;
    std::shared_ptr<LoginAutoStart> autoStart_;
};

TEST_F(LoginAutoStartTest, RunsOncePerLoginSession) {
    addVM("dev");
    runAutoStart();
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_EQ(platform::tryReadFile(autoStartMarkerURL()), loginSessionKey());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(loginSessionKey().rfind("boot:", 0), 0u);
    // The same session, also with a newline after the key: nothing again.
    addVM("later");
    runAutoStart();
    platform::writeFileAtomically(autoStartMarkerURL(), loginSessionKey() + "\n");
    runAutoStart();
    EXPECT_EQ(starts_.size(), 1u);
    // A marker that is gone means a new session.
    fs::remove(autoStartMarkerURL());
    // Both VMs are candidates in the new session, so the count goes from 1 to 1 + 2 = 3.
    runAutoStart();
    EXPECT_EQ(starts_.size(), 3u);
}

// Of seven VMs four are passed over: one with auto-start off, one with a live runner, one being
// installed and one template. The second of the other three fails, which must not keep the third
// from starting.
TEST_F(LoginAutoStartTest, StartsEveryCandidateInOrderThroughFailures) {
    auto& one = addVM("one");
    auto& two = addVM("two");
    const std::string twoID = two.config.id.string();
    auto& three = addVM("three");
    auto& manual = addVM("manual", false, false);
    auto& running = addVM("running");
    auto& installing = addVM("installing");
    addVM("template").config.isTemplate = true;
    live_.insert(running.config.id.string());
    installing_.insert(installing.config.id.string());
    failures_[twoID] = {"The disk is gone."};
    const auto key = loginSessionKey();
    const std::vector<std::string> ids{one.config.id.string(), twoID, three.config.id.string()};
    (void)manual;
    runAutoStart();
    EXPECT_EQ(starts_, ids);
    // Compared whole and in order: the count in the first line is taken after the filtering, and
    // each candidate then gets one line in library order.
    EXPECT_EQ(lines_, (std::vector<std::string>{"Auto-start: launching 3 VM(s) for session [" + key + "].",
                                                "Auto-start: " + who(items_[0]) + " is running.",
                                                "Auto-start: " + who(items_[1]) + " failed: The disk is gone.",
                                                "Auto-start: " + who(items_[2]) + " is running."}));
    ASSERT_EQ(records_.size(), 3u);
    EXPECT_EQ(records_[0].title, "Started \"one\" at login");
    EXPECT_EQ(records_[0].state, DurableOperationState::completed);
    EXPECT_EQ(records_[0].origin, TaskOrigin::automatic);
    EXPECT_EQ(records_[1].title, "Couldn't start \"two\" at login");
    EXPECT_EQ(records_[1].state, DurableOperationState::failed);
    EXPECT_EQ(records_[1].errorMessage, "The disk is gone.");
    // The VM that failed gets a record but no event, hence three records and two events.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].state, "running");
}

// The lasting reason never clears, so the waiter for the suspended VM can't start it while the
// test looks, and starts_ holds just the stopped one.
TEST_F(LoginAutoStartTest, ALockedMacKeepsSuspendedVMsForAWaiterButStartsStoppedOnes) {
    auto& suspended = addVM("suspended", true);
    addVM("stopped");
    lastingConsoleReason_ = "The screen is locked";
    runAutoStart();
    // The suspended VM is still counted here; it is given to a waiter only after this line is
    // written.
    EXPECT_EQ(lines_[0].find("launching 2 VM(s)") != std::string::npos, true);
    EXPECT_EQ(lines_[1], "Auto-start: " + who(suspended) +
                             " keeps its saved session: The screen is locked. Resuming it once the Mac is unlocked.");
    EXPECT_EQ(autoStart_->waitersStarted(), 1u);
    EXPECT_EQ(starts_, (std::vector<std::string>{items_[1].config.id.string()}));
}

// Runs the waiter itself, without a login pass before it. The two queued reasons keep it waiting;
// once they are used up the console seam gives nullopt and the VM resumes.
TEST_F(LoginAutoStartTest, TheWaiterResumesOnceTheMacIsUnlocked) {
    auto& vm = addVM("dev", true);
    consoleReasons_ = {"The screen is locked", "The screen is locked"};
    dispatch::runUntilReady(autoStart_->resumeWhenReady(vm.config.id.string(), "dev"), 10s);
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_EQ(lines_.back(), "Auto-start: " + who(vm) + " resumed once the Mac was unlocked and its storage was there.");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].title, "Resumed \"dev\" at login");
    EXPECT_EQ(records_[0].detail, "Once the Mac was unlocked and its storage was there");
}

// The first try throws the queued text and the second finds none left, so starts_ has two entries.
// One record covers both tries, with the first error in its detail, and one event goes out.
TEST_F(LoginAutoStartTest, AFailedResumeIsRetriedOnce) {
    auto& vm = addVM("dev", true);
    failures_[vm.config.id.string()] = {"The runner quit."};
    runAutoStart();
    EXPECT_EQ(starts_.size(), 2u);
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        "Auto-start: resume of " + who(vm) + " failed: The runner quit. Trying once more."),
              lines_.end());
    EXPECT_EQ(lines_.back(), "Auto-start: " + who(vm) + " resumed when retried.");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].title, "Resumed “dev” at login, retried once");
    EXPECT_EQ(records_[0].detail, "The first try failed: The runner quit.");
    EXPECT_EQ(events_.size(), 1u);
}

// The resume fails and the missing disk makes another try with the same session pointless. The
// session is set aside first, so the second entry in starts_ is a boot from the disk.
TEST_F(LoginAutoStartTest, ASessionThatCanNeverResumeIsSetAsideAndTheVMBootsFromItsDisk) {
    auto& vm = addVM("dev", true);
    failures_[vm.config.id.string()] = {"Restore failed."};
    missing_ = {"The disk “data.img” is missing."};
    runAutoStart();
    EXPECT_EQ(starts_.size(), 2u);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].title, "“dev” couldn't resume at login and booted from its disk");
    // Failed although the VM is running, since the record is about the resume, and that didn't
    // happen.
    EXPECT_EQ(records_[0].state, DurableOperationState::failed);
    EXPECT_EQ(records_[0].detail, "Its saved session was moved to the Trash as “dev saved session 2026-12-17 0500”.");
    EXPECT_EQ(records_[0].errorMessage,
              "Its saved session needs what's no longer there: The disk “data.img” is missing.");
    EXPECT_EQ(lines_.back(), "Auto-start: " + who(vm) + " booted from its disk after its saved session was set aside.");
    EXPECT_EQ(events_.size(), 1u);
}

// Calls the failure handling directly, as if a resume had just failed. In each case the saved
// session file has to survive, because nothing showed that the session itself needs something that
// is gone.
TEST_F(LoginAutoStartTest, OutcomesOfFailuresThatCantBeHelped) {
    struct Case {
        const char* what;
        bool restoreRecord;
        // Tells the handling that the failure was already the second try, so it doesn't try again.
        bool retried;
        // False makes the seam refuse, and the session then has to stay in the bundle.
        bool canSetAside;
        // Adds an unmounted volume to the start issues. That can be put right on the Mac, so this
        // case ends with a waiter.
        bool needsFix;
        std::string title;
        bool waiter;
    };
    const Case cases[] = {
        {"retried before the session was read", false, true, true, false, "Couldn't resume “dev” at login", false},
        {"a restore failure after the retry, not set aside", true, true, false, false,
         "“dev” didn't resume at login, was retried once, then kept its saved session", false},
        {"storage missing", false, false, true, true, "Couldn't resume “dev” at login yet", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        items_.clear();
        // Emptied for each case so that records_[0] is this case's own. The waiter count can't be
        // reset, so it is compared with the value taken before the call.
        records_.clear();
        auto& vm = addVM("dev", true);
        restoreFailure_.reset();
        if (c.restoreRecord) {
            RestoreFailurePayload failure;
            failure.reason = "The saved state doesn't match.";
            restoreFailure_ = failure;
        }
        canSetAside_ = c.canSetAside;
        preflight_ = c.needsFix ? std::vector<std::string>{"The volume “Ext” isn't mounted."}
                                : std::vector<std::string>{};
        const auto waitersBefore = autoStart_->waitersStarted();
        dispatch::runUntilReady(autoStart_->handleFailedResumeAtLogin(vm, "Resume failed.", Date::now(), c.retried),
                                10s);
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_[0].title, c.title);
        EXPECT_EQ(records_[0].state, DurableOperationState::failed);
        EXPECT_EQ(autoStart_->waitersStarted(), waitersBefore + (c.waiter ? 1 : 0));
        EXPECT_TRUE(fs::exists(vm.bundle / "state.vzsave"));
        preflight_.clear();
        // Let a waiter started here find nothing to do.
        std::lock_guard guard(lock_);
        // vm refers into items_, so this has to come after its last use.
        items_.clear();
    }
}

// ----- The waiter's pass when the session needs what is gone -----

// Unlocked, but the VM can't start and its saved session was made with
// something that is gone: waiting can't fix that, so the waiter hands the
// VM to the failure handling, which sets the session aside and boots the VM
// from its disk, and then ends.
TEST_F(LoginAutoStartTest, AWaiterWhoseSessionNeedsWhatIsGoneSetsItAsideAndEnds) {
    auto& vm = addVM("dev", true);
    consoleReasons_ = {"The screen is locked"};
    // The same disk in both lists plays two parts: as a start issue it stops the resume, as a
    // missing issue it shows that waiting won't help. It stays listed when the VM boots from its
    // disk, and that start still goes ahead.
    preflight_ = {"The disk “data.img” is missing."};
    missing_ = {"The disk “data.img” is missing."};
    dispatch::runUntilReady(autoStart_->resumeWhenReady(vm.config.id.string(), "dev"), 10s);

    const std::string reason = "Its saved session needs what's no longer there: The disk “data.img” is missing.";
    // The log puts the session's name in straight quotes and the record's detail puts it in curly
    // ones; both texts are compared exactly.
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "Auto-start: " + who(vm) + " can't resume: " + reason +
                              " Its saved session was moved to the Trash as \"dev saved session 2026-12-17 0500\"; "
                              "booting it from its disk.",
                          "Auto-start: " + who(vm) + " booted from its disk after its saved session was set aside.",
                      }));
    // A single entry: the resume is never tried, and this start is the boot from the disk.
    EXPECT_EQ(starts_, (std::vector<std::string>{vm.config.id.string()}));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].title, "“dev” couldn't resume at login and booted from its disk");
    EXPECT_EQ(records_[0].state, DurableOperationState::failed);
    EXPECT_EQ(records_[0].detail, "Its saved session was moved to the Trash as “dev saved session 2026-12-17 0500”.");
    EXPECT_EQ(records_[0].errorMessage, reason);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].state, "running");
    EXPECT_FALSE(fs::exists(vm.bundle / "state.vzsave"));
}

// Start issues that a fix on the Mac clears (a volume to mount) keep the
// waiter waiting; it resumes the VM at the first pass after the fix.
TEST_F(LoginAutoStartTest, AWaiterKeepsWaitingForStorageAndResumesOnceItIsThere) {
    auto& vm = addVM("dev", true);
    // Counts sleeps. The issue is reported while this is 0, 1 or 2, and the third sleep makes it
    // 3, so the waiter sleeps three times before it resumes the VM.
    int passes = 0;
    // The fixture's seams were moved into autoStart_, so this waiter gets a set of its own, with a
    // sleep that keeps the delays asked for.
    AutoStartSeams seams;
    seams.scan = [this] {
        std::lock_guard guard(lock_);
        return std::optional(items_);
    };
    seams.consoleReason = [] { return std::optional<std::string>(); };
    seams.startVM = [this](const std::string& id) {
        std::lock_guard guard(lock_);
        starts_.push_back(id);
    };
    seams.savedSessionMissingIssues = [](const LibraryItem&) { return std::vector<std::string>{}; };
    seams.startPreflightIssues = [&passes](const LibraryItem&) {
        return passes < 3 ? std::vector<std::string>{"The volume “Ext” isn't mounted."} : std::vector<std::string>{};
    };
    seams.record = [this](DurableOperationRecord record) { records_.push_back(std::move(record)); };
    seams.log = [this](const std::string& line) { lines_.push_back(line); };
    std::vector<std::chrono::milliseconds> sleeps;
    // Captures the locals by reference, which holds because the waiter runs to its end before they
    // go out of scope.
    seams.sleep = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        sleeps.push_back(delay);
        ++passes;
        co_return;
    };
    auto waiter = std::make_shared<LoginAutoStart>(std::move(seams), locks_);
    dispatch::runUntilReady(waiter->resumeWhenReady(vm.config.id.string(), "dev"), 10s);

    // Three delays of 15 seconds were asked for; none was really waited out.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, 15s)));
    EXPECT_EQ(starts_, (std::vector<std::string>{vm.config.id.string()}));
    EXPECT_EQ(lines_, (std::vector<std::string>{"Auto-start: " + who(vm) +
                                                " resumed once the Mac was unlocked and its storage was there."}));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].title, "Resumed \"dev\" at login");
}

// A waiter asleep between its passes holds nothing: the auto-start can go
// (a service that ends, a test) without one more pass running on it.
TEST_F(LoginAutoStartTest, ASleepingWaiterDoesNotKeepItsOwnerAlive) {
    // Time moves only when the test advances this clock, so the waiter stays asleep until then. It
    // has to be in force before the waiter sets its timer.
    const auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock scoped(clock);
    addVM("dev", true);
    // The seam holds its own share, so the counter lives as long as the seam does, and it is
    // atomic because a waiter may count on another thread.
    auto looks = std::make_shared<std::atomic<int>>(0);
    AutoStartSeams seams;
    seams.scan = [this] {
        std::lock_guard guard(lock_);
        return std::optional(items_);
    };
    seams.hasLiveRunner = [](const std::string&) { return false; };
    seams.runnerState = [](const std::string&) { return std::string("unresponsive"); };
    seams.installInProgress = [](const std::string&) { return false; };
    // Each call is one look, and the answer is the same each time, so the waiter never gets past
    // its next sleep.
    seams.consoleReason = [looks]() -> std::optional<std::string> {
        ++*looks;
        return std::string("The screen is locked");
    };
    seams.startVM = [](const std::string&) {};
    seams.readRestoreFailure = [](const LibraryItem&, Date) { return std::optional<RestoreFailurePayload>(); };
    seams.savedSessionMissingIssues = [](const LibraryItem&) { return std::vector<std::string>{}; };
    seams.startPreflightIssues = [](const LibraryItem&) { return std::vector<std::string>{}; };
    seams.setSavedSessionAside = [](const LibraryItem&) { return std::optional<std::string>(); };
    seams.record = [](DurableOperationRecord) {};
    seams.publish = [](ServiceEvent) {};
    seams.log = [](const std::string&) {};
    // Unlike noWait this really suspends the waiter, on a timer of the manual clock.
    seams.sleep = [](std::chrono::milliseconds delay) { return dispatch::sleepFor(delay); };
    auto owner = std::make_shared<LoginAutoStart>(std::move(seams), locks_);
    dispatch::runUntilReady(owner->autoStartVMsAtLogin(), 10s);
    ASSERT_EQ(owner->waitersStarted(), 1u);
    // The waiter goes on after the login pass has returned. Until its timer is pending it may be
    // in the middle of a pass, which holds the owner, and the expiry check below would depend on
    // timing.
    ASSERT_TRUE(clock->waitForPendingTimers(1, 10s));
    const int looksBefore = *looks;

    std::weak_ptr<LoginAutoStart> weak = owner;
    owner.reset();
    // True right after the reset only if the test held the last strong reference, so the sleeping
    // waiter has none.
    EXPECT_TRUE(weak.expired());
    // As long as the delay between passes, so the pending timer is due.
    clock->advance(15s);
    // The woken waiter finds no owner and ends without another look.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 0; }, 2s));
    EXPECT_EQ(*looks, looksBefore);
}

}  // namespace
}  // namespace corvane::service
