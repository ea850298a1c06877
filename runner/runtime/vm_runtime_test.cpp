/*
 * Exercises VMRuntime against a simulated virtual machine, with its store in a temporary home
 * folder. The fixture records each state the runtime tells, runs the coroutines to their end on
 * the dispatch loop, and turns failures into their user-visible text. The tests then compare state
 * sequences, messages, bundle files and log lines, for the most part word for word. Faults and
 * delays are planted through vz::testing just before the call they are meant for. They live
 * outside the fixture's objects, so its destructor clears them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/path_monitor.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = VMRuntimeState;

// The members are built in order and destroyed in reverse: the home folder comes before the store
// and the store before the runtime, so the runtime never outlives the files it works on.
class Runtime : public ::testing::Test {
protected:
    Runtime() {
        config_.id = UUID::random();
        config_.memoryMB = 512;
        // Gives the VM a small disk file before any start, so that there is a disk to open and to
        // copy into snapshots.
        testing::writeFile(store_->diskURL(config_), std::string(4096, '\0'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
        // Notes each state in the order it is told, repeats included. A test can therefore see an
        // extra or a lacking notification and not just the final state.
        runtime_.onStateChange = [this](const UUID&, VMRuntimeState state) { states_.push_back(state); };
    }
    ~Runtime() override {
        // Planted faults, the free-space override and the console session are shared by the whole
        // process, so what one test leaves behind would reach the next.
        vz::testing::reset();
        platform::volume_testing::setCapacityOverride(std::nullopt);
        platform::resetConsoleSession();
    }

    // Takes a callable that returns an awaitable and waits at most 20 s for it. The callable is
    // held here until the wait is over, because a coroutine lambda reaches its captures through
    // the lambda object.
    template <class F>
    void run(F operation) {
        dispatch::runUntilReady(operation(), std::chrono::nanoseconds(20s));
    }
    // The sentence a failed operation ends with.
    template <class F>
    std::string failure(F operation) {
        // Only platform errors become text; any other exception leaves the helper and fails the
        // test.
        try {
            run(operation);
        } catch (const platform::Error& error) {
            return error.localizedDescription();
        }
        // A fixed text for success, so that a comparison with an expected message shows plainly
        // when the operation went through.
        return "(succeeded)";
    }
    // Hands over the states noted so far and empties the list, so each check covers what happened
    // since the last one.
    std::vector<S> takeStates() { return std::exchange(states_, {}); }
    fs::path bundleFile(const char* name) { return store_->fileURL(config_, name); }

    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
    std::vector<S> states_;
};

// A start the engine failed because an adapter got no port from the fabric
// is said with that adapter's network by name (found by its MAC address):
// its custom network, the Default Corvane Network of a NAT adapter, or its
// bridged interface; any other failure is left as it is.
TEST_F(Runtime, AStartWithoutAPortNamesTheAdaptersNetworkAndTheReason) {
    CustomNetworkConfig lab;
    lab.id = UUID::random();
    lab.name = "Lab";
    // Stores the network in the library of the temporary home, where the lookup finds the name for
    // an id.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {lab}; });
    VMConfig config;
    config.name = "alpha";
    // The primary adapter keeps the default network mode, which is why the first case expects the
    // Default Corvane Network.
    config.macAddress = "02:00:00:00:00:01";
    NICConfig onLab;
    onLab.mode = NICConfig::Mode::vmnet;
    onLab.networkID = lab.id;
    onLab.macAddress = "02:00:00:00:00:02";
    NICConfig bridged;
    bridged.mode = NICConfig::Mode::bridged;
    bridged.bridgedInterface = "eth1";
    bridged.macAddress = "02:00:00:00:00:03";
    config.additionalNICs = {onLab, bridged};
    const std::string reason = "The network fabric's daemon (pid 7) closed the connection without answering.";
    // The text says "network device 1" for each adapter and only the MAC address changes, so the
    // right network can't be found by the number.
    const auto refused = [&](const char* mac) {
        return vz::vzError(vz::VZErrorCode::networkError,
                           std::string("The virtual machine can't start because network device 1 (") + mac +
                               ") couldn't join its network.",
                           {.failureReason = reason});
    };
    struct Case {
        const char* mac;
        std::string said;
    };
    // One case for each way of naming a network: the primary adapter's default one, a custom one
    // by its stored name, and a bridged one by its interface.
    const Case cases[] = {
        {"02:00:00:00:00:01", "The network fabric gave no port on the network \u201CDefault Corvane Network\u201D: " + reason},
        {"02:00:00:00:00:02", "The network fabric gave no port on the network \u201CLab\u201D: " + reason},
        {"02:00:00:00:00:03", "The network fabric gave no port on the interface \u201Ceth1\u201D: " + reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        const auto named = networkPortFailure(config, refused(c.mac));
        ASSERT_TRUE(named);
        EXPECT_EQ(named->localizedDescription(), c.said);
    }
    // An address that belongs to none of the adapters gives no result, so the original error would
    // stand.
    EXPECT_FALSE(networkPortFailure(config, refused("02:00:00:00:00:09"))) << "no adapter of this VM";
    // The address alone isn't enough: with another error code nothing is named, even though this
    // one is the primary adapter's.
    EXPECT_FALSE(networkPortFailure(config, vz::vzError(vz::VZErrorCode::internalError, "02:00:00:00:00:01")));
}

// Walks one VM through its states and tries each operation once where it doesn't fit. A refusal
// must not add a state, which the next takeStates would show.
TEST_F(Runtime, OperationsMoveTheRunStates) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::starting, S::running}));
    // The sequence checked after the pause begins with pausing, so this refused start has told
    // nothing.
    EXPECT_EQ(failure([&] { return runtime_.start(config_); }), "Test VM is already running.");

    run([&] { return runtime_.pause(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::pausing, S::paused}));
    EXPECT_TRUE(runtime_.handle(id)->pausedAt);
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "Test VM is not running.");
    run([&] { return runtime_.resume(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::resuming, S::running}));
    EXPECT_EQ(failure([&] { return runtime_.resume(id); }), "Test VM is not running.");

    // The handle already says stopping, so the stop that follows adds just the final state.
    runtime_.markStopping(id);
    EXPECT_EQ(takeStates(), (std::vector<S>{S::stopping}));
    run([&] { return runtime_.stop(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::stopped}));
    // A stopped VM has no handle any more.
    EXPECT_FALSE(runtime_.handle(id));
    // Without a handle the VM's name isn't known, so the message says "VM" where the earlier ones
    // say "Test VM".
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "VM is not running.");
    // Stopping a VM that is already gone counts as done, so callers needn't check first.
    EXPECT_EQ(failure([&] { return runtime_.stop(id); }), "(succeeded)");
}

// The firmware's refusal of the loader, as the machine tells its delegate,
// becomes the handle's boot note (why, and what to do) and is told once; the
// guest booting clears it; a start of the machine begins without one.
TEST_F(Runtime, TheFirmwaresRefusalBecomesTheBootNoteUntilTheGuestBoots) {
    // The listener is set before the start, so it also hears what the start itself tells.
    const UUID id = config_.id;
    std::vector<std::optional<std::string>> told;
    runtime_.onBootNote = [&](const UUID& vm, const std::optional<std::string>& note) {
        EXPECT_EQ(vm, id);
        told.push_back(note);
    };
    run([&] { return runtime_.start(config_); });
    auto handle = runtime_.handle(id);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->bootNote);
    // Drops what the start told, so the wait below ends with the refusal's note and nothing
    // earlier.
    told.clear();
    const auto refusal = vz::firmwareBootRefusal(
        "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0): Access Denied");
    ASSERT_TRUE(refusal);
    // Calls the delegate as the machine would. The note arrives later by way of the main loop, so
    // the loop has to run before anything can be checked.
    handle->delegate->guestBootWasRefused(*handle->machine, *refusal);
    dispatch::runMainLoopUntil([&] { return !told.empty(); }, std::chrono::nanoseconds(10s));
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no "
                             "key the firmware trusts has signed. Turn Secure Boot off in the virtual machine's "
                             "settings, or install a boot loader signed for Secure Boot, then start it again.";
    ASSERT_EQ(told, (std::vector<std::optional<std::string>>{note}));
    EXPECT_EQ(handle->bootNote, std::optional<std::string>(note));
    EXPECT_EQ(handle->state(), S::running) << "the machine runs on, in the firmware";
    // Setting the note that is already in place must stay silent, while clearing it is a change
    // and is told.
    handle->setBootNote(note);
    EXPECT_EQ(told.size(), 1u) << "told once";
    handle->setBootNote(std::nullopt);
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{note, std::nullopt}));
    EXPECT_FALSE(handle->bootNote);

    // The machine (its disk's lock among it) goes with its handle.
    handle.reset();
    // Marked first, as for a stop that was asked for; the stop then releases the machine so that
    // the same disk can be started again.
    runtime_.markStopping(id);
    run([&] { return runtime_.stop(id); });
    told.clear();
    run([&] { return runtime_.start(config_); });
    // The start reports an empty note even though none was set on this handle, so a listener that
    // remembers an older note drops it.
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{std::nullopt})) << "a new start clears the record's note";
}

// Only a firmware that enforces Secure Boot can refuse the guest's loader:
// from such a start the boot is open until the machine hands it over, or the
// firmware refuses it (the note told first, so whoever reads the end finds
// why); a start without Secure Boot is never open.
TEST_F(Runtime, TheBootIsOpenFromASecureBootStartUntilTheMachineHandsItOverOrTheFirmwareRefuses) {
    // Both listeners write into one list, which makes the order between a note and the end of the
    // open boot visible.
    const UUID id = config_.id;
    config_.secureBoot = true;
    std::vector<std::string> told;
    runtime_.onBootPending = [&](const UUID& vm, bool open) {
        EXPECT_EQ(vm, id);
        told.push_back(open ? "open" : "decided");
    };
    runtime_.onBootNote = [&](const UUID&, const std::optional<std::string>& note) {
        if (note) told.push_back("note");
    };
    run([&] { return runtime_.start(config_); });
    // The handover comes some time after the start has returned, so the test waits for the second
    // entry.
    dispatch::runMainLoopUntil([&] { return told.size() >= 2; }, std::chrono::nanoseconds(10s));
    EXPECT_EQ(told, (std::vector<std::string>{"open", "decided"})) << "the simulated guest booted";
    auto handle = runtime_.handle(id);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->bootPending);

    // Reopens the boot by hand, because the simulated guest has already got past it and a refusal
    // needs an open boot to end.
    handle->setBootPending(true);
    told.clear();
    const auto refusal = vz::firmwareBootRefusal("BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from x: Access Denied");
    ASSERT_TRUE(refusal);
    handle->delegate->guestBootWasRefused(*handle->machine, *refusal);
    dispatch::runMainLoopUntil([&] { return told.size() >= 2; }, std::chrono::nanoseconds(10s));
    // The note has to come first: a listener that reacts to "decided" looks for the reason at
    // once.
    EXPECT_EQ(told, (std::vector<std::string>{"note", "decided"}));
    EXPECT_FALSE(handle->bootPending);
    told.clear();
    // A handover after the refusal comes too late and must not be told as a second decision.
    handle->delegate->guestBootWasHandedOver(*handle->machine);
    // The condition never holds, so this runs the loop for the full 200 ms and gives a wrong
    // message time to appear.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(200ms));
    EXPECT_TRUE(told.empty()) << "decided once";

    handle.reset();
    runtime_.markStopping(id);
    run([&] { return runtime_.stop(id); });
    config_.secureBoot = false;
    told.clear();
    run([&] { return runtime_.start(config_); });
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(300ms));
    // The start still tells once that the boot is decided, which resets a listener that remembers
    // an open boot from before.
    EXPECT_EQ(told, (std::vector<std::string>{"decided"})) << "never open without Secure Boot";
    EXPECT_FALSE(runtime_.handle(id)->bootPending);
}

// A request that the machine refuses has already moved the handle to a passing state. The handle
// must then take the machine's real state and not stay in between.
TEST_F(Runtime, FailedRequestsReadTheStateBackFromTheMachine) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    // The planted fault hits the next pause and is used up by it, so the second pause below
    // succeeds.
    vz::testing::failNext("pause", platform::Error("VZErrorDomain", 1, "The pause failed."));
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }), "The pause failed.");
    // First pausing, told before the request, then running, read back from the machine after the
    // refusal.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::pausing, S::running}));

    run([&] { return runtime_.pause(id); });
    takeStates();
    run([&] { return runtime_.requestStop(id); });
    // A paused guest can't act on a request to stop, so the VM is set running before it is asked;
    // running therefore comes before stopping.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::running, S::stopping}));
}

// Follows a saved session through its whole life: the suspend writes it and drops the handle, and
// the next start uses it up.
TEST_F(Runtime, SuspendLeavesTheStateAndStartRestoresIt) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    run([&] { return runtime_.suspend(id); });
    EXPECT_EQ(takeStates(), (std::vector<S>{S::suspending, S::paused, S::suspended, S::suspended}));
    EXPECT_FALSE(runtime_.handle(id));
    // The saved memory, the configuration it belongs to and the manifest have to be there
    // together.
    for (const char* name : {"state.vzsave", "state.config.json", "state.manifest.json"})
        EXPECT_TRUE(fs::exists(bundleFile(name))) << name;
    // The save is written under a partial name, and none of that may be left once it has
    // succeeded.
    EXPECT_FALSE(fs::exists(bundleFile("state.vzsave.partial")));

    run([&] { return runtime_.start(config_); });
    // A start with a saved session goes through restoring; a cold boot would show starting here.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::restoring, S::running}));
    // After a successful restore the session must be gone, because the disk moves on and the old
    // memory no longer matches it. The two working files of a restore must not remain either.
    for (const char* name : {"state.vzsave", "state.config.json", "state.manifest.json",
                             "state.vzsave.restored", "state.restore-failed.json"})
        EXPECT_FALSE(fs::exists(bundleFile(name))) << name;
}

// A suspend that can't write its file has to give the user a running VM again, with no
// half-written session that a later start could pick up.
TEST_F(Runtime, FailedSaveResumesAndLeavesNothingToRestore) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    testing::CapturedLog log;
    vz::testing::failNext("saveState", platform::Error("VZErrorDomain", 8, "The disk is full."));
    EXPECT_EQ(failure([&] { return runtime_.suspend(id); }), "The disk is full.");
    // The pause succeeded before the save failed, so paused is told and then running, once the VM
    // has been resumed.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::suspending, S::paused, S::running}));
    // The busy label must go on the failing path as well, or later operations would be refused.
    EXPECT_FALSE(runtime_.exclusiveOperation(id));
    EXPECT_FALSE(store_->hasSavedState(config_));
    bool logged = false;
    // The line is searched for among all those written, as the suspend logs others around it.
    for (const auto& text : log.texts())
        logged |= text == "ERROR suspend FAILED: The disk is full. [VZErrorDomain #8]";
    EXPECT_TRUE(logged);
}

TEST_F(Runtime, SuspendIsRefusedWithoutSpaceAndBusyWhileItRuns) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    takeStates();
    // With 1000 bytes free, the message rounds to "1 KB", so its sizes are counted in thousands.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(1000));
    EXPECT_EQ(failure([&] { return runtime_.suspend(id); }),
              "Invalid configuration: Suspending Test VM needs about 268 MB free on its volume and 1 "
              "KB is free. Free some space and try again; the VM keeps running.");
    // The check for space comes before the first change of state, so the guest isn't paused for a
    // suspend that can't work.
    EXPECT_TRUE(takeStates().empty());
    platform::volume_testing::setCapacityOverride(std::nullopt);

    // Slows the save down so that there is a stretch of time in which another operation meets the
    // busy label.
    vz::testing::setLatency("saveState", std::chrono::nanoseconds(300ms));
    // Spawned instead of run, because the test has to act while the suspend is still under way.
    auto suspending = dispatch::spawn(dispatch::Queue::main(), runtime_.suspend(id));
    dispatch::runMainLoopUntil([&] { return runtime_.exclusiveOperation(id).has_value(); },
                               std::chrono::nanoseconds(5s));
    EXPECT_EQ(failure([&] { return runtime_.pause(id); }),
              "Test VM is suspending. Try again when that has finished.");
    // The suspend is awaited to its end: it uses the runtime and the store, which go away with the
    // fixture.
    dispatch::runUntilReady(suspending, std::chrono::nanoseconds(20s));
    EXPECT_TRUE(store_->hasSavedState(config_));
}

// Counts failed restores in a file beside the saved session, so the count carries on from one
// start to the next.
TEST_F(Runtime, FailedRestoresCountAttemptsAndKeepTheState) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(id); });
    takeStates();
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        // The planted fault serves for one restore, so it is set anew on each round.
        vz::testing::failNext("restoreState",
                              platform::Error("VZErrorDomain", 10002, "The restore failed.",
                                              {.failureReason = std::string("The file is damaged.")}));
        EXPECT_EQ(failure([&] { return runtime_.start(config_); }),
                  "Couldn't restore the saved memory state: The restore failed. [VZErrorDomain "
                  "#10002] \u2014 The file is damaged.. The saved state was kept. Try again, or use "
                  "Discard Saved State in the VM's Overview to cold-boot from the current disk.");
        // The error is told first and then suspended, because the session is still there and can
        // be tried again.
        EXPECT_EQ(takeStates(), (std::vector<S>{S::restoring, S::error, S::suspended}));
        const auto record = RestoreFailurePayload::fromJSON(
            parseJSON(testing::readText(bundleFile("state.restore-failed.json"))), {});
        EXPECT_EQ(record.attempts, attempt);
        EXPECT_TRUE(store_->hasSavedState(config_));
    }
    platform::setConsoleSessionState(platform::ConsoleSessionState::locked);
    // With the screen locked no restore is tried at all, and the user is told what to do instead.
    EXPECT_EQ(failure([&] { return runtime_.start(config_); }),
              "This Mac's screen is locked. macOS only restores a saved session while you're logged "
              "in at the Mac and it's unlocked. Unlock it (or connect with Screen Sharing) and resume "
              "again; the saved session is intact.");
    const auto locked = RestoreFailurePayload::fromJSON(
        parseJSON(testing::readText(bundleFile("state.restore-failed.json"))), {});
    // The locked start updates the record without counting as an attempt: the number stays at 3
    // and the session is marked as locked.
    EXPECT_EQ(locked.attempts, 3);
    EXPECT_EQ(locked.sessionLocked, true);
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// Attaches a small image, finds it in the list and detaches it, with a refused call in front of
// each change.
TEST_F(Runtime, USBMassStorageAttachListDetach) {
    const UUID id = config_.id;
    EXPECT_EQ(failure([&] { return runtime_.attachUSBMassStorage(id, "/nowhere.img"); }), "VM is not running.");
    run([&] { return runtime_.start(config_); });
    const fs::path image = home_.home() / "stick.img";
    testing::writeFile(image, std::string(1024, 's'));
    run([&] { return runtime_.attachUSBMassStorage(id, image); });
    const auto devices = runtime_.listUSBDevices(id);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].kind, "massStorage");
    EXPECT_TRUE(devices[0].attached);
    // Parsing the id and printing it again must give the same text, which holds only if the list
    // uses the form UUID::string() prints.
    EXPECT_EQ(devices[0].uuid, UUID::parse(devices[0].uuid)->string());
    // A valid id that belongs to no device has to be refused, and the message names it.
    const UUID other = UUID::random();
    EXPECT_EQ(failure([&] { return runtime_.detachUSBDevice(id, other); }),
              "Invalid configuration: USB device not attached: " + other.string());
    // The id is given in lower case to show that the spelling a caller uses doesn't matter.
    std::string lower = devices[0].uuid;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    run([&] { return runtime_.detachUSBDevice(id, *UUID::parse(lower)); });
    EXPECT_TRUE(runtime_.listUSBDevices(id).empty());
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// Refusals at each step must reach the caller with the platform's words and leave the device list
// as it was.
TEST_F(Runtime, USBFailuresCarryThePlatformsTextAndChangeNothing) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    const fs::path image = home_.home() / "stick.img";
    testing::writeFile(image, std::string(1024, 's'));
    // The file was never written, so the image can't be opened and the message names it without
    // its folder.
    EXPECT_EQ(failure([&] { return runtime_.attachUSBMassStorage(id, home_.home() / "gone.img"); }),
              "The disk image \"gone.img\" couldn't be opened.");
    vz::testing::failNext("usb.attach", platform::Error("VZErrorDomain", 1, "The controller refused the device."));
    EXPECT_EQ(failure([&] { return runtime_.attachUSBMassStorage(id, image); }), "The controller refused the device.");
    // Checks that neither failed attach left an entry behind.
    EXPECT_TRUE(runtime_.listUSBDevices(id).empty());

    run([&] { return runtime_.attachUSBMassStorage(id, image); });
    const auto attached = runtime_.listUSBDevices(id);
    ASSERT_EQ(attached.size(), 1u);
    vz::testing::failNext("usb.detach", platform::Error("VZErrorDomain", 1, "The device is busy."));
    EXPECT_EQ(failure([&] { return runtime_.detachUSBDevice(id, *UUID::parse(attached[0].uuid)); }),
              "The device is busy.");
    // Compares whole records, so the device must still be there and must still count as attached.
    EXPECT_EQ(runtime_.listUSBDevices(id), attached);
}

TEST_F(Runtime, StopRequestsRefuseBusyOrStartingVMsAndReadTheStateBack) {
    const UUID id = config_.id;
    EXPECT_EQ(failure([&] { return runtime_.requestStop(UUID::random()); }), "VM is not running.");
    // Makes the start slow enough for the test to find a handle whose machine isn't running yet.
    vz::testing::setLatency("start", std::chrono::nanoseconds(400ms));
    auto starting = dispatch::spawn(dispatch::Queue::main(), runtime_.start(config_));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return runtime_.handle(id) != nullptr; },
                                           std::chrono::nanoseconds(5s)));
    // The handle exists, so the message can use the VM's name, unlike the one for the random id
    // above.
    EXPECT_EQ(failure([&] { return runtime_.requestStop(id); }), "Test VM is not running.");
    dispatch::runUntilReady(starting, std::chrono::nanoseconds(20s));
    // The delay stays in force until it is changed, so it is taken back before the rest of the
    // test.
    vz::testing::setLatency("start", std::chrono::nanoseconds(0));
    takeStates();

    vz::testing::failNext("requestStop", platform::Error("VZErrorDomain", 1, "The guest can't be asked to stop."));
    EXPECT_EQ(failure([&] { return runtime_.requestStop(id); }), "The guest can't be asked to stop.");
    // The request had already told stopping when the guest refused it, so the state goes back to
    // what the machine reports.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::stopping, S::running}));

    // Marking a paused VM stopping changes nothing.
    run([&] { return runtime_.pause(id); });
    takeStates();
    runtime_.markStopping(id);
    EXPECT_TRUE(takeStates().empty());
    EXPECT_EQ(runtime_.handle(id)->state(), S::paused);
    EXPECT_FALSE(runtime_.exclusiveOperation(id));
    run([&] { return runtime_.resume(id); });

    vz::testing::setLatency("saveState", std::chrono::nanoseconds(400ms));
    // The snapshot includes the memory state, so it goes through the slowed save and holds its
    // label for at least that long.
    auto snapshot = dispatch::spawn(dispatch::Queue::main(),
                                    runtime_.takeSnapshot(config_, "s", "", true, UUID::random()));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return runtime_.exclusiveOperation(id).has_value(); },
                                           std::chrono::nanoseconds(5s)));
    // Drops the states the snapshot has told so far, so that the check after the refusal would see
    // any the request added.
    takeStates();
    EXPECT_EQ(failure([&] { return runtime_.requestStop(id); }),
              "Test VM is taking a snapshot. Try again when that has finished.");
    EXPECT_TRUE(takeStates().empty());
    // Lets the snapshot finish and resume the VM before the fixture is taken apart.
    dispatch::runUntilReady(snapshot, std::chrono::nanoseconds(20s));
}

// The set-up password must not reach the saved configuration, and the comparison made at a restore
// must not trip over its absence.
TEST_F(Runtime, ASessionSavedWithoutTheSetUpPasswordRestoresWithoutIt) {
    config_.macProvisioning = MacProvisioningConfig{};
    config_.macProvisioning->username = "dev";
    config_.macProvisioning->password = "hunter2";
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(config_.id); });
    // Searches the raw text, so the password would be found under whatever key it had been
    // written.
    EXPECT_EQ(testing::readText(bundleFile("state.config.json")).find("hunter2"), std::string::npos);
    // The password was retired meanwhile; the restore doesn't miss it.
    config_.macProvisioning->password = "";
    takeStates();
    run([&] { return runtime_.start(config_); });
    // Restoring shows that the saved session was accepted although the password differs from the
    // one at the time of the suspend.
    EXPECT_EQ(takeStates(), (std::vector<S>{S::restoring, S::running}));
    EXPECT_EQ(runtime_.handle(config_.id)->config.macProvisioning->password, "");
}

// The second argument of start asks for Recovery. That would boot the disk afresh while a session
// saved from it is waiting, so the start is refused before anything changes.
TEST_F(Runtime, RecoveryIsRefusedForASavedSessionAndTheStateSurvives) {
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(config_.id); });
    takeStates();
    EXPECT_EQ(failure([&] { return runtime_.start(config_, true); }),
              "Invalid configuration: Test VM has a saved session. Resume it and shut it down, or discard the "
              "saved session, before starting it into Recovery.");
    EXPECT_TRUE(takeStates().empty());
    EXPECT_TRUE(store_->hasSavedState(config_));
    // A refusal up front isn't a failed restore, so no attempt is recorded.
    EXPECT_FALSE(fs::exists(bundleFile("state.restore-failed.json")));
}

TEST_F(Runtime, SavedSessionOfAnotherVMIsNotRestored) {
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(config_.id); });
    // Rewrites the saved configuration with another id and name, as it looks when a bundle has
    // been copied together with its session.
    VMConfig other = config_;
    other.id = UUID::random();
    other.name = "Original VM";
    testing::writeFile(bundleFile("state.config.json"), toJSON(other).dump());
    // The message names the VM the session belongs to, which is read from the saved configuration
    // and not from the one being started.
    EXPECT_EQ(failure([&] { return runtime_.start(config_); }),
              "Couldn't restore the saved memory state: Invalid configuration: the saved session belongs to "
              "another VM (Original VM); it was copied along with this one [com.halvorn.corvane.VMError #6]. "
              "The saved state was kept. Try again, or use Discard Saved State in the VM's Overview to "
              "cold-boot from the current disk.");
    EXPECT_TRUE(store_->hasSavedState(config_));
}

// The counterpart of the locked start above, without earlier failures: the refusal tells no state,
// keeps the session and leaves a warning in the log.
TEST_F(Runtime, LockedScreenLogsAndKeepsTheSavedSession) {
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.suspend(config_.id); });
    takeStates();
    testing::CapturedLog log;
    platform::setConsoleSessionState(platform::ConsoleSessionState::locked);
    // The returned text is ignored here, as another test already compares it.
    failure([&] { return runtime_.start(config_); });
    EXPECT_TRUE(takeStates().empty());
    EXPECT_TRUE(store_->hasSavedState(config_));
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "WARN Not restoring Test VM: This Mac's screen is locked."),
              texts.end());
}

// Follows the token file through three starts: a usable token, an empty one, and a VM without
// guest tools.
TEST_F(Runtime, TokenIsKeptTrimmedOrMadeAndOnlyWithGuestTools) {
    const fs::path token = bundleFile(".secrets/token.txt");
    testing::writeFile(token, "  my own token\n");
    run([&] { return runtime_.start(config_); });
    // The file itself is rewritten without the surrounding blanks and line break, so whoever reads
    // it gets exactly the token.
    EXPECT_EQ(testing::readText(token), "my own token");
    run([&] { return runtime_.stop(config_.id); });

    // A file of nothing but white space counts as having no token, so a new one is made.
    testing::writeFile(token, " \n\t");
    run([&] { return runtime_.start(config_); });
    const std::string fresh = testing::readText(token);
    // 32 characters from the lower-case hexadecimal digits, which is 128 bits.
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The token reaches the guest through a shared folder, which has to be the first one and carry
    // this tag.
    EXPECT_EQ(runtime_.handle(config_.id)->machine->configuration().directorySharingDevices.front().tag,
              "com.halvorn.corvane.secrets");
    run([&] { return runtime_.stop(config_.id); });

    // Removed by hand so that the check below shows whether the start creates the folder again.
    fs::remove_all(bundleFile(".secrets"));
    config_.guestTools.enabled = false;
    run([&] { return runtime_.start(config_); });
    EXPECT_FALSE(fs::exists(bundleFile(".secrets")));
    EXPECT_TRUE(runtime_.handle(config_.id)->machine->configuration().directorySharingDevices.empty());
}

TEST_F(Runtime, StartLogsTheSavedStateCheckAndTheBuiltConfiguration) {
    testing::CapturedLog log;
    run([&] { return runtime_.start(config_); });
    const auto lines = log.lines();
    // An assertion that ends the test, because the lines are read by index below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "Runtime");
    EXPECT_EQ(lines[0].text, "start(): vmID=" + config_.id.string() + " hadSuspendState=false");
    EXPECT_EQ(lines[1].category, "Runtime");
    // The summary shortens the id to its first eight characters, while the line before it gives
    // the whole id.
    EXPECT_EQ(lines[1].text, "start(): live config: VMConfig(id=" + config_.id.string().substr(0, 8) +
                                 " name=\"Test VM\" os=linux cpus=2 memMB=512 bootDiskGB=0 addlDisks=0 addlNICs=0 "
                                 "mac=02:00:00:00:00:01)");
    std::vector<std::string> built;
    // Picked by category and opening words, since the builder's place among the other lines isn't
    // fixed.
    for (const auto& line : lines)
        if (line.category == "ConfigBuilder" && line.text.starts_with("Built VZ config: ")) built.push_back(line.text);
    ASSERT_EQ(built.size(), 1u);
    // The fixture's 512 MB appear in bytes: 512 x 1,048,576 = 536,870,912.
    EXPECT_EQ(built[0],
              "Built VZ config: VZConfig(cpus=2 memBytes=536870912 storage=[VirtioBlock(disk.img,ro=false)] "
              "nets=[VirtioNet(02:00:00:00:00:01,VZNATNetworkDeviceAttachment)] gfx=1 console=1 kbd=1 ptr=1 "
              "entropy=1 balloon=0 platform=VZGenericPlatformConfiguration bootLoader=VZEFIBootLoader)");
}

// The lines a suspend and a memory snapshot write in "Suspend", on the
// manual clock, so that each save takes no time at all.
TEST_F(Runtime, SuspendAndMemorySnapshotsLogTheirTimedSaves) {
    const UUID id = config_.id;
    run([&] { return runtime_.start(config_); });
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Put in place after the start, which still runs on the ordinary clock. The manual one stands
    // still, so each save takes 0.00 s and the rate is given as 0 MB/s instead of being divided by
    // zero.
    dispatch::ScopedClock manual(clock);
    // Keeps the lines of one category with their level in front, so what other parts log in
    // between doesn't disturb the comparison.
    auto suspendLines = [](const testing::CapturedLog& log) {
        std::vector<std::string> texts;
        for (const auto& line : log.lines())
            if (line.category == "Suspend") texts.push_back(std::string(logLevelName(line.level)) + " " + line.text);
        return texts;
    };
    // Formats the size as the log does, with 1,048,576 bytes to the megabyte and one decimal
    // place: 1,572,864 bytes give "1.5".
    auto megabytes = [](const fs::path& file) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(fs::file_size(file)) / 1048576.0);
        return std::string(text);
    };

    std::vector<std::string> snapshotLines;
    {
        // This log lives in its own block and ends before the suspend, so the two operations'
        // lines can't mix.
        testing::CapturedLog log;
        const UUID snapshotID = UUID::random();
        run([&]() -> asio::awaitable<void> { co_await runtime_.takeSnapshot(config_, "live", "", true, snapshotID); });
        // The size is measured at the file's final place in the snapshot folder, not in the
        // staging folder it was saved to.
        const fs::path saved = store_->snapshotDirectory(config_, snapshotID) / "state.vzsave";
        ASSERT_TRUE(fs::exists(saved));
        EXPECT_EQ(suspendLines(log), (std::vector<std::string>{
                                         "INFO snapshot saveMachineStateTo took 0.00s for " + megabytes(saved) +
                                             " MB (0 MB/s)",
                                     }));
    }

    testing::CapturedLog log;
    run([&] { return runtime_.suspend(id); });
    const fs::path saved = bundleFile("state.vzsave");
    ASSERT_TRUE(fs::exists(saved));
    // The whole sequence is compared, so a new or moved line in the suspend has to be entered here
    // as well.
    EXPECT_EQ(suspendLines(log),
              (std::vector<std::string>{
                  "INFO suspend(): vmID=" + id.string() + " name=Test VM",
                  "INFO suspend(): config: VMConfig(id=" + id.string().substr(0, 8) +
                      " name=\"Test VM\" os=linux cpus=2 memMB=512 bootDiskGB=0 addlDisks=0 addlNICs=0 "
                      "mac=02:00:00:00:00:01)",
                  "INFO VM paused; calling saveMachineStateTo\u2026",
                  "INFO saveMachineStateTo took 0.00s for " + megabytes(saved) + " MB (0 MB/s)",
                  "INFO saveMachineStateTo succeeded; state.vzsave size=" + std::to_string(fs::file_size(saved)) +
                      " bytes",
                  "INFO Wrote state.config.json companion and manifest",
                  "INFO F_FULLFSYNC complete in 0.00s; dropping handle (paused, no stop)",
              }));
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

using Balloon = VMRuntime::MemoryBalloonStatus;

TEST_F(Runtime, BalloonTargetsAreClampedAndLogged) {
    config_.memoryMB = 2048;
    config_.memoryBallooning = true;
    run([&] { return runtime_.start(config_); });
    const UUID id = config_.id;
    // For 2048 MB a quarter is 512, which the Linux floor raises to 1024. The target begins at the
    // full size.
    EXPECT_EQ(runtime_.memoryBalloonStatus(id), (Balloon{true, 2048, 1024, 2048}));
    struct Case {
        std::uint64_t asked, target;
        const char* line;
    };
    // One value below the range, one inside it and one above. The log mentions the wish only where
    // it differs from what was set.
    const Case cases[] = {
        {512, 1024, "Set memory balloon target for Test VM to 1024 MB (asked for 512 MB)"},
        {1500, 1500, "Set memory balloon target for Test VM to 1500 MB"},
        {4096, 2048, "Set memory balloon target for Test VM to 2048 MB (asked for 4096 MB)"},
    };
    for (const Case& c : cases) {
        // A fresh log for each case, so exactly one line is expected each time.
        testing::CapturedLog log;
        EXPECT_EQ(runtime_.setMemoryBalloonTarget(id, c.asked), (Balloon{true, 2048, 1024, c.target}));
        EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("INFO ") + c.line});
    }
}

TEST_F(Runtime, WithoutABalloonTheStatusSaysSoAndTargetsAreRefused) {
    config_.memoryMB = 768;
    run([&] { return runtime_.start(config_); });
    // The minimum is empty, not zero, and the target repeats the configured 768 MB.
    EXPECT_EQ(runtime_.memoryBalloonStatus(config_.id), (Balloon{false, 768, std::nullopt, 768}));
    // setMemoryBalloonTarget is an ordinary function, so it is wrapped in a coroutine to suit the
    // helper.
    EXPECT_EQ(failure([&]() -> asio::awaitable<void> {
                  runtime_.setMemoryBalloonTarget(config_.id, 512);
                  co_return;
              }),
              "Invalid configuration: This VM was started without a memory balloon device. Enable Memory "
              "Ballooning and restart the VM.");
    EXPECT_EQ(failure([&]() -> asio::awaitable<void> {
                  runtime_.memoryBalloonStatus(UUID::random());
                  co_return;
              }),
              "VM is not running.");
}

TEST_F(Runtime, AdaptersDisconnectReconnectAndCannotBeAdded) {
    run([&] { return runtime_.start(config_); });
    const UUID id = config_.id;
    // The index and the mode are copied into the inner coroutine, while the runtime and the id are
    // reached by reference.
    auto attempt = [&](long index, std::optional<NICConfig::Mode> mode) {
        return failure([&, index, mode]() -> asio::awaitable<void> {
            runtime_.setNetworkAttachment(id, index, mode, std::nullopt, std::nullopt);
            co_return;
        });
    };
    testing::CapturedLog log;
    EXPECT_EQ(attempt(0, std::nullopt), "(succeeded)");
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{false});
    // A damaged custom network list doesn't stand in the way of NAT.
    testing::writeFile(CustomNetworkLibrary::fileURL(), "{damaged");
    // The library is read for each mode, so the damaged list is met here too and must not be fatal
    // to an adapter that doesn't need it.
    EXPECT_EQ(attempt(0, NICConfig::Mode::nat), "(succeeded)");
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{true});
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"INFO Disconnected NIC 0 on Test VM",
                                                     "INFO Attached NIC 0 on Test VM to nat"}));
    // A random id stands for a network that has since been deleted. The attempt must fail before
    // the adapter is changed, as the next check shows.
    EXPECT_EQ(failure([&]() -> asio::awaitable<void> {
                  runtime_.setNetworkAttachment(id, 0, NICConfig::Mode::vmnet, std::nullopt, UUID::random());
                  co_return;
              }),
              "Invalid configuration: The custom network this NIC uses no longer exists. Pick another network in "
              "VM Settings \u2192 Network.");
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{true});
    // Index 1 is the first beyond a single adapter, and -1 lies below the range; both get the same
    // sentence.
    EXPECT_EQ(attempt(1, NICConfig::Mode::nat),
              "Invalid configuration: This VM has 1 network adapter; adapters can't be added while it runs.");
    EXPECT_EQ(attempt(-1, std::nullopt),
              "Invalid configuration: This VM has 1 network adapter; adapters can't be added while it runs.");
}

TEST_F(Runtime, AdapterCountIsPluralForTwo) {
    // One additional adapter makes two with the primary one, so index 2 is the first that doesn't
    // exist.
    config_.additionalNICs.resize(1);
    config_.additionalNICs[0].macAddress = "02:00:00:00:00:02";
    run([&] { return runtime_.start(config_); });
    EXPECT_EQ(failure([&]() -> asio::awaitable<void> {
                  runtime_.setNetworkAttachment(config_.id, 2, std::nullopt, std::nullopt, std::nullopt);
                  co_return;
              }),
              "Invalid configuration: This VM has 2 network adapters; adapters can't be added while it runs.");
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// Compares whole lines, with the level in front, so a part of a line doesn't count as a match.
bool hasLine(const testing::CapturedLog& log, const std::string& text) {
    const auto texts = log.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(Runtime, ClockResyncBouncesAttachedAdaptersOnlyAfterALongPause) {
    config_.additionalNICs.resize(1);
    config_.additionalNICs[0].macAddress = "02:00:00:00:00:02";
    run([&] { return runtime_.start(config_); });
    const UUID id = config_.id;
    testing::CapturedLog log;
    // Takes the second adapter down beforehand; the bounce has to leave it that way.
    runtime_.setNetworkAttachment(id, 1, std::nullopt, std::nullopt, std::nullopt);
    // A Linux guest catches up by itself after ten seconds.
    runtime_.scheduleClockResync(id, "resumed from pause", 10.0);
    // 31 s lies just above the 30 s limit for Linux, so of the two calls only this one may bounce.
    runtime_.scheduleClockResync(id, "resumed from pause", 31.0);
    const std::string summary = "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: resumed from pause.";
    // Each adapter stays down for a second and a half, and the summary is logged last, so its
    // appearance means that the bounce is over.
    dispatch::runMainLoopUntil([&] { return hasLine(log, summary); }, std::chrono::nanoseconds(10s));
    // One disconnect and one attach of adapter 0 show that the 10 s call added nothing.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"INFO Disconnected NIC 1 on Test VM",
                                                     "INFO Disconnected NIC 0 on Test VM",
                                                     "INFO Attached NIC 0 on Test VM to nat", summary}));
    EXPECT_EQ(runtime_.networkAttachmentStates(id), (std::vector<bool>{true, false}));
}

TEST_F(Runtime, ClockResyncOfAPausedOrUnknownVMDoesNothing) {
    // The VM hasn't been started, so there is no handle and the call must simply return.
    runtime_.scheduleClockResync(config_.id, "the Mac woke from sleep", std::nullopt);
    run([&] { return runtime_.start(config_); });
    run([&] { return runtime_.pause(config_.id); });
    testing::CapturedLog log;
    runtime_.scheduleClockResync(config_.id, "the Mac woke from sleep", std::nullopt);
    // A bounce begins with the disconnect and waits afterwards, so a wrong one would show well
    // within these 200 ms.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(200ms));
    EXPECT_EQ(runtime_.networkAttachmentStates(config_.id), std::vector<bool>{true});
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(Runtime, BridgedAdaptersShowLinkDownWhileThePathIsDown) {
    // The simulated Mac has to offer the interface before the start, or there would be nothing to
    // bridge to.
    vz::HostProfile host;
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{{"en0", "Ethernet"}};
    vz::testing::setHostProfile(host);
    config_.primaryNetworkMode = NICConfig::Mode::bridged;
    config_.bridgedInterface = "en0";
    run([&] { return runtime_.start(config_); });
    const UUID id = config_.id;
    testing::CapturedLog log;
    runtime_.handleBridgePathChange(id, false);
    // The second report repeats the first. The log below shows a single disconnect and a single
    // notice.
    runtime_.handleBridgePathChange(id, false);
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{false});
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"INFO Disconnected NIC 0 on Test VM",
                                                     "INFO Mac network path down; bridged NICs of Test VM show "
                                                     "link-down."}));
    run([&] { return runtime_.pause(id); });
    // While the VM is paused, the returning path is ignored and its mark is kept; the same report
    // after the resume then reconnects the adapter.
    runtime_.handleBridgePathChange(id, true);
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{false});
    run([&] { return runtime_.resume(id); });
    runtime_.handleBridgePathChange(id, true);
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{true});
    // An attachment alone isn't enough: it must again be a bridge to the configured interface.
    ASSERT_TRUE(runtime_.handle(id)->machine->networkDevices()[0]->attachment()->interface);
    EXPECT_EQ(runtime_.handle(id)->machine->networkDevices()[0]->attachment()->interface->identifier, "en0");
}

// Here the change comes in through the monitor and not by a direct call. It passes from the
// monitor's queue to the main one, so the test waits for the result.
TEST_F(Runtime, TheMonitorFollowsTheMacsPath) {
    vz::HostProfile host;
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{{"en0", "Ethernet"}};
    vz::testing::setHostProfile(host);
    config_.primaryNetworkMode = NICConfig::Mode::bridged;
    config_.bridgedInterface = "en0";
    run([&] { return runtime_.start(config_); });
    vmnet::testing::setPathStatus(vmnet::PathStatus::unsatisfied);
    const bool down = dispatch::runMainLoopUntil(
        [&] { return runtime_.networkAttachmentStates(config_.id) == std::vector<bool>{false}; },
        std::chrono::nanoseconds(5s));
    // Takes the override away so that the path counts as usable again; the last check waits for
    // the adapter to come back.
    vmnet::testing::setPathStatus(std::nullopt);
    EXPECT_TRUE(down);
    EXPECT_TRUE(dispatch::runMainLoopUntil(
        [&] { return runtime_.networkAttachmentStates(config_.id) == std::vector<bool>{true}; },
        std::chrono::nanoseconds(5s)));
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

TEST_F(Runtime, ViewsAreListedOnceAndCapturedInOrder) {
    run([&] { return runtime_.start(config_); });
    auto handle = runtime_.handle(config_.id);
    // A view can be captured only if it shows a machine, is in a window and has an area, so the
    // helper sets all of these.
    auto makeView = [&](int width, int height, bool inWindow) {
        auto view = std::make_shared<vz::VirtualMachineView>();
        view->virtualMachine = handle->machine;
        view->boundsWidth = width;
        view->boundsHeight = height;
        view->isInWindow = inWindow;
        return view;
    };
    auto a = makeView(1280, 800, true);
    auto b = makeView(1280, 800, true);
    handle->attachView(a);
    handle->attachView(b);
    // Attaching a view a second time moves it to the end of the list and adds no second entry.
    handle->attachView(a);
    EXPECT_EQ(handle->attachedViews(), (std::vector<std::shared_ptr<vz::VirtualMachineView>>{b, a}));

    // B is tried first: 1280 x 800 at a limit of 640 gives 640 x 400.
    b->boundsWidth = 1280;
    // The two widths differ, so the width of a captured picture tells which view it came from.
    a->boundsWidth = 1000;
    auto small = vz::decodeImage(*handle->captureFrame(640, true));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 640);
    EXPECT_EQ(small->height, 400);
    const std::string png = *handle->captureFrame(0, false);
    // A PNG file begins with one byte that isn't text, followed by these three letters.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A limit of 0 means no scaling.
    EXPECT_EQ(vz::decodeImage(png)->width, 1280);
    // A limit equal to the width leaves the picture as it is.
    EXPECT_EQ(vz::decodeImage(*handle->captureFrame(1280, false))->width, 1280);

    // Views in no window or with empty bounds are skipped; gone ones dropped.
    b->isInWindow = false;
    // The width of 1000 shows that the other view has taken over.
    EXPECT_EQ(vz::decodeImage(*handle->captureFrame(0, false))->width, 1000);
    a->boundsHeight = 0;
    // One view is in no window and the other has no height, so there is nothing to capture and the
    // result is empty.
    EXPECT_FALSE(handle->captureFrame(0, false));
    // Letting go of the two pointers empties the list, so the handle doesn't keep a closed
    // window's view alive.
    a.reset();
    b.reset();
    EXPECT_TRUE(handle->attachedViews().empty());
    EXPECT_FALSE(handle->captureFrame(640, true));
}

// The reason a guest ended must last as long as the error state does, and must not hang on into a
// later run.
TEST_F(Runtime, StopErrorsAreKeptUntilAnotherStateIsSet) {
    run([&] { return runtime_.start(config_); });
    auto handle = runtime_.handle(config_.id);
    takeStates();
    handle->recordStopError(platform::Error("VZErrorDomain", 1, "The guest crashed."));
    EXPECT_EQ(handle->state(), S::error);
    EXPECT_EQ(takeStates(), std::vector<S>{S::error});
    // Setting the error state again is no change and keeps the recorded reason; the move to
    // running below drops it.
    handle->setState(S::error);
    ASSERT_TRUE(handle->lastStopError);
    EXPECT_EQ(handle->lastStopError->localizedDescription(), "The guest crashed.");
    handle->setState(S::running);
    EXPECT_FALSE(handle->lastStopError);
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// The host talks to the agent through the virtio socket, so a VM without one has no agent host at
// all.
TEST_F(Runtime, GuestAgentHostOnlyWithAVirtioSocket) {
    run([&] { return runtime_.start(config_); });
    EXPECT_TRUE(runtime_.handle(config_.id)->guestAgent);
    run([&] { return runtime_.stop(config_.id); });

    config_.virtioSocket = false;
    run([&] { return runtime_.start(config_); });
    EXPECT_FALSE(runtime_.handle(config_.id)->guestAgent);
    EXPECT_EQ(failure([&] { return runtime_.guestInfo(config_.id); }), "Guest agent is not running.");
    // An unknown VM gives the same text as a VM without an agent.
    EXPECT_EQ(failure([&] { return runtime_.guestInfo(UUID::random()); }), "Guest agent is not running.");
}

TEST_F(Runtime, SuspendIfRunningSuspendsAndNeedsAHandle) {
    // A VM that was never started is an error here, unlike for stop, which accepts it.
    EXPECT_EQ(failure([&] { return runtime_.suspendIfRunning(config_.id); }), "VM is not running.");
    run([&] { return runtime_.start(config_); });
    testing::CapturedLog log;
    run([&] { return runtime_.suspendIfRunning(config_.id); });
    EXPECT_TRUE(store_->hasSavedState(config_));
    EXPECT_FALSE(runtime_.handle(config_.id));
    // No agent is connected: no flush is asked for.
    for (const auto& text : log.texts()) EXPECT_EQ(text.find("filesystem flush"), std::string::npos) << text;
}

TEST_F(Runtime, LifecycleOperationsWaitForACancelledTransferToWindDown) {
    run([&] { return runtime_.start(config_); });
    auto host = runtime_.handle(config_.id)->guestAgent;
    ASSERT_TRUE(host);
    bool before = true, after = false;
    run([&]() -> asio::awaitable<void> {
        before = host->hasActiveTransfer();
        // Nothing is being transferred, yet after the cancel the host reports an active transfer
        // until it has wound down. That gives the stop below something to wait for.
        host->cancelActiveTransfer();
        after = host->hasActiveTransfer();
        co_return;
    });
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    testing::CapturedLog log;
    const auto began = std::chrono::steady_clock::now();
    run([&] { return runtime_.stop(config_.id); });
    const auto waited = std::chrono::steady_clock::now() - began;
    // No agent is there to end the transfer, so the stop waits for about two seconds and then goes
    // on. The upper bound makes sure that it doesn't hang.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
    // The notice has to come first, because the transfer is dealt with before the machine is
    // touched.
    EXPECT_EQ(log.texts().front(), "INFO Cancelling active guest-agent transfer before VM lifecycle/state operation.");
    EXPECT_FALSE(runtime_.handle(config_.id));
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

TEST_F(Runtime, SuspendWithAViewKeepsAScreenshotUntilTheRestore) {
    run([&] { return runtime_.start(config_); });
    auto view = std::make_shared<vz::VirtualMachineView>();
    view->virtualMachine = runtime_.handle(config_.id)->machine;
    // Without a window the view would be skipped and the suspend would have no picture to keep.
    view->isInWindow = true;
    runtime_.handle(config_.id)->attachView(view);
    run([&] { return runtime_.suspend(config_.id); });
    const auto picture = vz::decodeImage(testing::readText(bundleFile("state.screenshot.png")));
    ASSERT_TRUE(picture);
    // The width equals the view's, so the picture was stored at full size.
    EXPECT_EQ(picture->width, view->boundsWidth);
    view.reset();  // the window lets the suspended machine go
    run([&] { return runtime_.start(config_); });
    // The picture belongs to the saved session and goes with it after the restore.
    EXPECT_FALSE(fs::exists(bundleFile("state.screenshot.png")));
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// Adapters the platform refuses to change, through the stand-in's faults.
class AdapterFaults : public Runtime {
protected:
    // One error for all planted refusals, so its text can be recognised in the warnings.
    const platform::Error stuck_{"VZErrorDomain", 7, "The adapter is stuck."};
    // Must be called before the start, since adapters can't be added to a running VM.
    void addNIC(std::string mac, NICConfig::Mode mode = NICConfig::Mode::nat,
                std::optional<std::string> interface = std::nullopt) {
        NICConfig nic;
        nic.macAddress = std::move(mac);
        nic.mode = mode;
        nic.bridgedInterface = std::move(interface);
        config_.additionalNICs.push_back(nic);
    }
};

TEST_F(AdapterFaults, ABounceSkipsAnAdapterItCannotChangeAndCountsTheRest) {
    struct Case {
        const char* label;
        const char* operation;
        // How many matching operations pass before one is refused. With 1, the disconnect of
        // adapter 0 goes through and that of adapter 1 fails.
        unsigned skip;
        std::vector<std::string> lines;
        std::vector<bool> states;
    };
    // Both cases end with the same count, as one of three adapters fails each time.
    const std::string summary = "INFO Bounced 2 NIC(s) so the guest resyncs its clock after: resumed from pause.";
    // The two refusals leave different results. An adapter that couldn't be disconnected keeps its
    // link, while one that couldn't be reconnected stays without it.
    const Case cases[] = {
        {"the second cannot be disconnected", "network.disconnect", 1,
         {"INFO Disconnected NIC 0 on Test VM", "INFO Attached NIC 0 on Test VM to nat",
          "WARN Could not bounce NIC 1 for clock resync: The adapter is stuck.", "INFO Disconnected NIC 2 on Test VM",
          "INFO Attached NIC 2 on Test VM to nat", summary},
         {true, true, true}},
        {"the first cannot be reconnected", "network.attach", 0,
         {"INFO Disconnected NIC 0 on Test VM", "WARN Could not bounce NIC 0 for clock resync: The adapter is stuck.",
          "INFO Disconnected NIC 1 on Test VM", "INFO Attached NIC 1 on Test VM to nat",
          "INFO Disconnected NIC 2 on Test VM", "INFO Attached NIC 2 on Test VM to nat", summary},
         {false, true, true}},
    };
    addNIC("02:00:00:00:00:02");
    addNIC("02:00:00:00:00:03");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The VM is started anew for each case, so all three adapters are attached again when the
        // fault is planted.
        run([&] { return runtime_.start(config_); });
        testing::CapturedLog log;
        vz::testing::failNext(c.operation, stuck_, c.skip);
        // No length is given, so the pause counts as long and the bounce goes ahead.
        runtime_.scheduleClockResync(config_.id, "resumed from pause", std::nullopt);
        const auto texts = [&] { return log.texts(); };
        // The first case waits out two adapters, about 3 s, and the second three, about 4.5 s, so
        // 10 s leave enough room.
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !texts().empty() && texts().back() == summary; },
                                               std::chrono::nanoseconds(10s)));
        EXPECT_EQ(texts(), c.lines);
        EXPECT_EQ(runtime_.networkAttachmentStates(config_.id), c.states);
        run([&] { return runtime_.stop(config_.id); });
    }
}

TEST_F(AdapterFaults, BridgedAdaptersTheMacsPathCannotMoveAreIgnoredGoingDownAndNamedComingBack) {
    vz::HostProfile host;
    // Two interfaces are needed so that the adapters can be told apart when they come back.
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
    vz::testing::setHostProfile(host);
    config_.primaryNetworkMode = NICConfig::Mode::bridged;
    config_.bridgedInterface = "en0";
    addNIC("02:00:00:00:00:02", NICConfig::Mode::bridged, "en1");
    run([&] { return runtime_.start(config_); });
    const UUID id = config_.id;
    testing::CapturedLog log;

    // Going down, the first adapter refuses: the second still shows link-down.
    vz::testing::failNext("network.disconnect", stuck_);
    runtime_.handleBridgePathChange(id, false);
    // The adapter that refused is still attached, and the VM is marked as down nevertheless, which
    // the way back relies on.
    EXPECT_EQ(runtime_.networkAttachmentStates(id), (std::vector<bool>{true, false}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"INFO Disconnected NIC 1 on Test VM",
                                                     "INFO Mac network path down; bridged NICs of Test VM show "
                                                     "link-down."}));

    // Coming back, the first adapter refuses again: it is named, the second
    // is re-attached to its interface.
    vz::testing::failNext("network.attach", stuck_);
    runtime_.handleBridgePathChange(id, true);
    // Adapter 0 kept its old attachment through both refusals, so it counts as attached although
    // it was moved neither time.
    EXPECT_EQ(runtime_.networkAttachmentStates(id), (std::vector<bool>{true, true}));
    const auto texts = log.texts();
    // Two lines from going down and two from coming back; the size is checked first because the
    // entries are read by index.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], "WARN Couldn't re-attach bridged NIC 0 of Test VM: The adapter is stuck.");
    EXPECT_EQ(texts[3], "INFO Attached NIC 1 on Test VM to bridged");
    // The second adapter must return to its own interface and not to the primary one's.
    const auto& attachment = runtime_.handle(id)->machine->networkDevices()[1]->attachment();
    ASSERT_TRUE(attachment && attachment->interface);
    EXPECT_EQ(attachment->interface->identifier, "en1");
}

}  // namespace
}  // namespace corvane::runtime
