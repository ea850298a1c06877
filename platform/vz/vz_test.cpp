/*
 * Checks the virtual machine layer from outside, through configurations, machines, their devices,
 * disk images, identifiers and the view, on a simulated guest. Most tests take a valid
 * configuration from the fixture, change what they are about, make a machine and drive it from the
 * main queue, while a manual clock stands in for the guest's time. Failures are queued ahead
 * through testing::failNext, and host facts come from a profile file in a temporary home. The
 * hooks are state outside any one machine, so they are reset around each fixture test. The two
 * firmware tests need none of this: they only hand console lines to a parser.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/diskimages/disk_image.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/usb/usb.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
using namespace std::chrono_literals;
using State = VirtualMachineState;

// Members are built in the order they are declared, and scoped_ takes clock_ in its initialiser,
// so clock_ has to stay above it. A new fixture object is built for each test, which gives each
// its own home and clock.
class VzTest : public ::testing::Test {
protected:
    // Hooks such as failNext and setGuestProfile aren't given a machine, so what they set isn't
    // bound to one. Resetting before as well as after keeps a test from starting with another's
    // leftovers.
    void SetUp() override { testing::reset(); }
    void TearDown() override
    {
        testing::reset();
        // Plugged accessories are separate state of the usb module. A failed ASSERT leaves a test
        // body early, before its own unplug, but TearDown still runs.
        usb::testing::reset();
    }

    // The valid baseline: 2 processors and 1024 MiB lie within the default limits (1 to 8, 128 to
    // 65536 MiB). It comes back by value, so a test may change its copy freely. Two calls give
    // equal configurations, which the saved state test relies on when it restores on a second
    // machine.
    VirtualMachineConfiguration configuration()
    {
        VirtualMachineConfiguration c;
        c.cpuCount = 2;
        c.memorySize = 1024ull * 1024 * 1024;
        c.label = "Test VM";
        c.vmID = "6D1D3F2A-0000-4000-8000-000000000001";
        c.bootLoader = BootLoader{};
        c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
        // One controller, so that usbControllers().front() exists on a machine made from the
        // unchanged baseline.
        c.usbControllers.push_back({});
        return c;
    }

    // Runs the operation and the main loop until its completion ran, with the
    // manual clock advanced far enough for the guest's timings.
    std::optional<platform::Error> run(const std::function<void(Completion)>& operation)
    {
        // Filled in by the completion. An empty result means success, so callers write
        // EXPECT_FALSE(run(...)) for an operation that should work and EXPECT_TRUE for one that
        // should be refused.
        bool done = false;
        std::optional<platform::Error> result;
        // The machine is driven from the main queue, as its callers do.
        dispatch::Queue::main().post([&] {
            operation([&](std::optional<platform::Error> error) {
                EXPECT_FALSE(done) << "a completion ran twice";
                EXPECT_TRUE(dispatch::isMainQueue());
                done = true;
                result = std::move(error);
            });
        });
        // Each round moves the manual clock 100 ms, then lets the main loop deliver what has come
        // due, for up to 20 ms of real time. Small steps let an operation set one timer after
        // another: a timer set in one round can fire in the next. The limit is 50 rounds, that is
        // 5 s of the guest's time and about 1 s of real waiting.
        for (int i = 0; i < 50 && !done; ++i) {
            clock_->advance(100ms);
            dispatch::runMainLoopUntil([&] { return done; }, 20ms);
        }
        // An operation that never completes also leaves the result empty, which would read as
        // success. This expectation tells the two apart.
        EXPECT_TRUE(done);
        return result;
    }

    // Runs `work` on the main queue and waits for it.
    void onMain(const std::function<void()>& work)
    {
        // Unlike run(), this leaves the manual clock alone, so the work can set a timer and the
        // test then decides when it fires. The work has to catch what it throws, as the
        // requestStop() refusal below does, or `done` is never set.
        bool done = false;
        dispatch::Queue::main().post([&] {
            work();
            done = true;
        });
        dispatch::runMainLoopUntil([&] { return done; }, 2s);
    }

    // Root of the files the tests write. Fixed names such as "disk.img" and a host.json written by
    // one test stay out of the next one's way.
    corvane::testing::TempHome home_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped_{clock_};
};

// Each refused case breaks one limit only. The processor cases keep 1024 MiB, and the memory cases
// use 8 processors, the highest count allowed, so their memory message also shows that 8 itself is
// accepted.
TEST_F(VzTest, ValidationRefusesCPUAndMemoryOutsideTheHostLimits)
{
    struct Case {
        // Signed, so that -1 reaches validate() as -1 and is named that way in the message.
        long cpus;
        std::uint64_t memory;
        const char* description;  // none: valid
    };
    // 64 bits wide: 65537 * mib is 68720525312, more than 32 bits hold.
    const std::uint64_t mib = 1024 * 1024;
    const Case cases[] = {
        {2, 1024 * mib, nullptr},
        {-1, 1024 * mib, "The virtual machine's processor count of -1 is outside the range this Mac supports (1 to 8)."},
        {0, 1024 * mib, "The virtual machine's processor count of 0 is outside the range this Mac supports (1 to 8)."},
        {9, 1024 * mib, "The virtual machine's processor count of 9 is outside the range this Mac supports (1 to 8)."},
        {8, 64 * mib, "The virtual machine's memory size of 64 MiB is outside the range this Mac supports (128 MiB to 65536 MiB)."},
        {8, 65537 * mib, "The virtual machine's memory size of 65537 MiB is outside the range this Mac supports (128 MiB to 65536 MiB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        auto config = configuration();
        config.cpuCount = c.cpus;
        config.memorySize = c.memory;
        if (!c.description) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        // EXPECT_THROW alone doesn't check the error's code and sentence, so the error is caught
        // here. ADD_FAILURE covers a validate() that returns normally; it records a failure
        // without throwing, so the catch below doesn't swallow it.
        try {
            config.validate();
            ADD_FAILURE() << "validated";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(error.is(VZErrorCode::invalidVirtualMachineConfiguration));
            EXPECT_EQ(error.localizedDescription(), c.description);
        }
    }
}

// The profile lowers the processor limit from the default 8 to 4. A count of 5 is therefore
// refused here though it would pass without the file.
TEST_F(VzTest, HostLimitsComeFromTheProfileFile)
{
    std::filesystem::create_directories(home_.systemRoot() / "var/db/corvane-vz");
    platform::writeFileAtomically(home_.systemRoot() / "var/db/corvane-vz/host.json",
                                  R"({"maximumCPUCount": 4, "saveRestoreSupported": false,
                                      "saveRestoreUnsupportedReason": "No saving here.",
                                      "bridgeableInterfaces": [{"identifier": "en0"}, {"identifier": "en1"}]})");
    EXPECT_EQ(VirtualMachineConfiguration::maximumAllowedCPUCount(), 4);
    auto config = configuration();
    config.cpuCount = 5;
    EXPECT_THROW(config.validate(), platform::Error);
    try {
        // The configuration still asks for 5 processors, yet the error expected is the profile's
        // own reason: the answer here is about the host's saving support, not the processor count.
        config.validateSaveRestoreSupport();
        ADD_FAILURE();
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "No saving here.");
    }
    auto interfaces = bridgedNetworkInterfaces();
    // ASSERT rather than EXPECT, since the next line indexes the second element.
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[1].identifier, "en1");
}

// Four operations succeed and give seven observed states. The refused pause and the refused start
// add none, and the stopped state the machine begins in isn't reported either. Stopping goes from
// running straight to stopped, with no state between.
TEST_F(VzTest, LifeCycleMovesThroughItsStatesAndRefusesWrongOnes)
{
    auto machine = VirtualMachine::make(configuration());
    std::vector<State> seen;
    auto token = machine->observeState([&](State state) { seen.push_back(state); });
    EXPECT_EQ(machine->state(), State::stopped);

    EXPECT_EQ(run([&](Completion c) { machine->pause(std::move(c)); })->localizedDescription(),
              "The virtual machine can't pause in its current state (stopped).");
    EXPECT_FALSE(run([&](Completion c) { machine->start(std::move(c)); }));
    EXPECT_EQ(machine->state(), State::running);
    EXPECT_FALSE(run([&](Completion c) { machine->pause(std::move(c)); }));
    EXPECT_EQ(machine->state(), State::paused);
    // A paused machine isn't started again; going on from a pause is what resume is for.
    EXPECT_TRUE(run([&](Completion c) { machine->start(std::move(c)); }));
    EXPECT_FALSE(run([&](Completion c) { machine->resume(std::move(c)); }));
    EXPECT_FALSE(run([&](Completion c) { machine->stop(std::move(c)); }));
    EXPECT_EQ(machine->state(), State::stopped);
    EXPECT_EQ(seen, (std::vector<State>{State::starting, State::running, State::pausing, State::paused,
                                        State::resuming, State::running, State::stopped}));
}

// A failed pause or resume falls back to the state it began from, running or paused. A failed stop
// or start leaves the machine in the error state.
TEST_F(VzTest, InjectedFailuresLeaveTheStateTheTableGives)
{
    platform::Error cause = platform::Error::posix(EIO, "The disk failed.");
    platform::Error failure = vzError(VZErrorCode::internalError, "The machine failed.", {.underlyingErrors = {cause}});
    struct Case {
        const char* operation;
        State after;
    };
    const Case cases[] = {{"pause", State::running}, {"resume", State::paused}, {"stop", State::error}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto machine = VirtualMachine::make(configuration());
        ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
        // Resuming needs a paused machine, so that case pauses first. This happens before the
        // fault is queued, so the preparation isn't what the fault is aimed at.
        if (std::string(c.operation) == "resume") {
            ASSERT_FALSE(run([&](Completion k) { machine->pause(std::move(k)); }));
        }
        testing::failNext(c.operation, failure);
        std::optional<platform::Error> error;
        if (std::string(c.operation) == "pause") error = run([&](Completion k) { machine->pause(std::move(k)); });
        if (std::string(c.operation) == "resume") error = run([&](Completion k) { machine->resume(std::move(k)); });
        if (std::string(c.operation) == "stop") error = run([&](Completion k) { machine->stop(std::move(k)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->logDescription(), failure.logDescription());
        EXPECT_EQ(machine->state(), c.after);
    }
    // Start is checked apart from the table, because the loop above starts each machine before it
    // queues the fault, and here the start itself has to fail.
    auto machine = VirtualMachine::make(configuration());
    testing::failNext("start", failure);
    EXPECT_TRUE(run([&](Completion k) { machine->start(std::move(k)); }));
    EXPECT_EQ(machine->state(), State::error);
}

// Notes what the machine tells its delegate, for the test to read afterwards. The members are
// plain and unlocked, so the calls and the reads have to share a queue; here that is the main one.
struct RecordingDelegate : VirtualMachineDelegate {
    int stops = 0;
    std::vector<std::string> errors;
    std::vector<std::size_t> disconnected;
    // Begins true and is only ever and-ed, so one call off the queue keeps it false. It also stays
    // true when no call came, so it has to be read together with `stops`.
    bool onMachineQueue = true;
    // The queue guestDidStop() is expected on. A test that checks it puts machine->queue() here
    // before starting the machine.
    dispatch::Queue queue = dispatch::Queue::main();
    void guestDidStop(VirtualMachine&) override
    {
        onMachineQueue = onMachineQueue && queue.isCurrent();
        ++stops;
    }
    void didStopWithError(VirtualMachine&, const platform::Error& error) override { errors.push_back(error.logDescription()); }
    void networkDeviceAttachmentWasDisconnected(VirtualMachine&, NetworkDevice& device, const platform::Error&) override
    {
        // Keeps the index rather than the device, which is enough to tell which adapter of the
        // configuration was lost.
        disconnected.push_back(device.index());
    }
};

// Goes through both guests with the same timing: at 400 ms neither has stopped, and at 600 ms only
// the obedient one has.
TEST_F(VzTest, ThePowerButtonIsObeyedAfterHalfASecondOrNever)
{
    for (bool obeys : {true, false}) {
        SCOPED_TRACE(obeys);
        GuestProfile guest;
        guest.obeysPowerButton = obeys;
        testing::setGuestProfile("", guest);
        auto machine = VirtualMachine::make(configuration());
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->queue = machine->queue();
        machine->setDelegate(delegate);
        ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
        // Goes through onMain() and not run(), which would advance the clock by itself and blur
        // the half second measured here.
        onMain([&] { machine->requestStop(); });
        // The guest's timer has to be on the manual clock before time moves. Set only after the
        // 400 ms step, it would be due at 900 ms and the obedient guest would still be running at
        // 600 ms. The guest that ignores the button sets no timer to wait for.
        clock_->waitForPendingTimers(obeys ? 1 : 0, 1s);
        clock_->advance(400ms);
        // The condition is never true, so the main loop runs for the whole 20 ms. That gives a
        // stop that came too early the chance to show before the state is read.
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
        EXPECT_EQ(machine->state(), State::running);
        clock_->advance(200ms);
        // Waits for the state and the delegate's call together, as one may be seen before the
        // other. For the guest that ignores the button the condition stays false and the full 500
        // ms pass, which is the wait that shows nothing happens.
        dispatch::runMainLoopUntil([&] { return machine->state() == State::stopped && delegate->stops == 1; }, 500ms);
        EXPECT_EQ(machine->state(), obeys ? State::stopped : State::running);
        EXPECT_EQ(delegate->stops, obeys ? 1 : 0);
        EXPECT_TRUE(delegate->onMachineQueue);
    }
    auto stopped = VirtualMachine::make(configuration());
    bool refused = false;
    // requestStop() has no completion: it reports a machine that isn't running by throwing at
    // once. The throw is caught inside the work, so that it doesn't leave the main queue's
    // callback.
    onMain([&] {
        try {
            stopped->requestStop();
        } catch (const platform::Error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

// One file serves the whole test: it is saved once, a second save onto it fails, it is restored,
// and then the cases at the end spoil it step by step.
TEST_F(VzTest, SavedStateHoldsTheFingerprintAndRestoresOnlyOnAFreshMachine)
{
    const auto saved = home_.systemRoot() / "state.vzsave";
    auto machine = VirtualMachine::make(configuration());
    ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
    EXPECT_TRUE(run([&](Completion k) { machine->saveState(saved, std::move(k)); }));  // not paused
    ASSERT_FALSE(run([&](Completion k) { machine->pause(std::move(k)); }));
    ASSERT_FALSE(run([&](Completion k) { machine->saveState(saved, std::move(k)); }));
    EXPECT_EQ(machine->state(), State::paused);
    EXPECT_TRUE(std::filesystem::is_regular_file(saved));

    // The file from the good save is still there while this one fails. The restore below reads the
    // same path, so a failed save has to leave the earlier state usable.
    testing::failNext("saveState", outOfDiskSpaceError());
    auto full = run([&](Completion k) { machine->saveState(saved, std::move(k)); });
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->is(VZErrorCode::outOfDiskSpace));
    // The VZ error says what went wrong for the machine, and the error under it carries the
    // system's cause, ENOSPC. ASSERT guards the dereference that follows.
    ASSERT_TRUE(full->underlyingError());
    EXPECT_TRUE(full->underlyingError()->is(std::errc::no_space_on_device));

    // Made from an equal configuration, which is what lets the file's fingerprint match. Restoring
    // ends in paused, not running, so the guest goes on only after a resume.
    auto fresh = VirtualMachine::make(configuration());
    ASSERT_FALSE(run([&](Completion k) { fresh->restoreState(saved, std::move(k)); }));
    EXPECT_EQ(fresh->state(), State::paused);
    // The same file is refused the second time, because the machine is now paused and no longer
    // fresh.
    EXPECT_TRUE(run([&](Completion k) { fresh->restoreState(saved, std::move(k)); }));

    struct Case {
        const char* name;
        std::function<void(VirtualMachineConfiguration&)> change;
        std::string content;
        const char* reason;
    };
    // The order matters, as each case changes the file for those after it. The first needs the
    // good file and differs only in its 3 processors instead of 2; the second overwrites the file;
    // the third removes it.
    const Case cases[] = {
        {"other configuration", [](auto& c) { c.cpuCount = 3; }, "", "The saved state was made from a different configuration of this virtual machine."},
        {"damaged", {}, "garbage", "The saved state file \"state.vzsave\" is damaged."},
        {"missing", {}, "-", "The saved state file \"state.vzsave\" is missing or can't be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "-" removes the file, other text replaces it, and empty content leaves it as the
        // previous step did.
        if (c.content == "-") std::filesystem::remove(saved);
        else if (!c.content.empty()) platform::writeFileAtomically(saved, c.content);
        auto config = configuration();
        if (c.change) config.cpuCount = 3;
        auto other = VirtualMachine::make(config);
        auto error = run([&](Completion k) { other->restoreState(saved, std::move(k)); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(VZErrorCode::restore));
        EXPECT_EQ(error->failureReason(), c.reason);
        // A refused restore leaves the machine as it was made, stopped.
        EXPECT_EQ(other->state(), State::stopped);
    }
}

// The calls go in the order the store demands: enabling is refused until the default signatures
// are enrolled.
TEST_F(VzTest, SecureBootStatePersistsInTheVariableStore)
{
    const auto path = home_.systemRoot() / "efi-vars.bin";
    auto store = EFIVariableStore::create(path);
    EXPECT_FALSE(store->isSecureBootEnabled());
    // Creating refuses a path that already holds a store, so existing variables aren't
    // overwritten; open() is the call for those.
    EXPECT_THROW(EFIVariableStore::create(path), platform::Error);
    EXPECT_THROW(store->enableSecureBootUsingDefaultPlatformKey(), platform::Error);
    store->enrollDefaultSecureBootSignatures();
    store->enableSecureBootUsingDefaultPlatformKey();
    // Read through a second object, so the setting must have reached the file.
    EXPECT_TRUE(EFIVariableStore::open(path)->isSecureBootEnabled());
    EFIVariableStore::open(path)->disableSecureBoot();
    // Secure Boot was turned off through another object, and `store` sees it: it doesn't answer
    // from a value it remembered.
    EXPECT_FALSE(store->isSecureBootEnabled());

    testing::failNext("efi.readSecureBoot", vzError(VZErrorCode::internalError, "Unreadable."));
    EXPECT_THROW(store->isSecureBootEnabled(), platform::Error);
    // The queued fault served the read before, so this refusal comes from the file's content.
    platform::writeFileAtomically(path, "junk");
    EXPECT_THROW(store->isSecureBootEnabled(), platform::Error);
}

// Each kind reads back what it wrote, and the Mac identifier's reader turns down the generic
// identifier's bytes instead of taking them for its own.
TEST_F(VzTest, IdentifiersReadOnlyTheirOwnRepresentation)
{
    auto generic = GenericMachineIdentifier::make();
    EXPECT_EQ(GenericMachineIdentifier::fromData(generic.dataRepresentation()), generic);
    // Each make() gives a new identity. To keep a machine's identity, its data representation has
    // to be kept and read back.
    EXPECT_NE(GenericMachineIdentifier::make(), generic);
    EXPECT_FALSE(GenericMachineIdentifier::fromData("garbage"));
    EXPECT_FALSE(MacMachineIdentifier::fromData(generic.dataRepresentation()));
    auto model = MacHardwareModel::make("VirtualMac2,1");
    EXPECT_EQ(MacHardwareModel::fromData(model.dataRepresentation())->model(), "VirtualMac2,1");
    EXPECT_FALSE(MacHardwareModel::fromData("CVZHWM01"));

    const auto aux = home_.systemRoot() / "aux.bin";
    auto storage = MacAuxiliaryStorage::create(aux, model);
    storage->setVariable("boot-args", "-v");
    // Opened anew from the path, so the variable has gone through the file and not just the first
    // object's memory.
    EXPECT_EQ(MacAuxiliaryStorage::open(aux)->variable("boot-args"), "-v");
    // Set on one object and felt by another opened on the same file: the fault isn't private to
    // `storage`.
    storage->setFault("write", vzError(VZErrorCode::internalError, "NVRAM is read-only."));
    EXPECT_THROW(MacAuxiliaryStorage::open(aux)->setVariable("x", "y"), platform::Error);
    EXPECT_TRUE(storage->removeVariable("boot-args"));
}

// Unsuitable files are refused when the attachment is made, before any machine is involved. The
// conflict between two users shows only when the second machine is made.
TEST_F(VzTest, AReadWriteDiskServesOneMachineAtATime)
{
    const auto disk = home_.systemRoot() / "disk.img";
    platform::writeFileAtomically(disk, std::string(4096, '\0'));
    // 4096 bytes are accepted as a disk, 100 bytes are not.
    platform::writeFileAtomically(home_.systemRoot() / "odd.img", std::string(100, '\0'));
    EXPECT_THROW(DiskImageStorageDeviceAttachment::fromFile(home_.systemRoot() / "odd.img", false), platform::Error);
    EXPECT_THROW(DiskImageStorageDeviceAttachment::fromFile(home_.systemRoot(), false), platform::Error);
    auto config = configuration();
    config.storageDevices.push_back({StorageDeviceConfiguration::Kind::virtioBlock,
                                     DiskImageStorageDeviceAttachment::fromFile(disk, false)});
    // Making the machine already claims the disk; it is never started here.
    auto first = VirtualMachine::make(config);
    try {
        VirtualMachine::make(config);
        ADD_FAILURE();
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(VZErrorCode::diskImageBusy));
    }
    // `config` still holds the attachment, so the claim belongs to the machine and ends with it,
    // not with the attachment.
    first.reset();
    EXPECT_NO_THROW(VirtualMachine::make(config));
}

// An image of ours damaged three ways, each attached as the runner attaches
// a VM's "asif" disk: the machine isn't made, the sentence says the image is
// damaged and what to do (never that another machine uses it), and the file
// is as it was. A file that isn't ours by the configuration is never taken
// as a raw disk; one attached as a plain file still is.
TEST_F(VzTest, ADamagedDiskImageIsRefusedAsDamagedNotBusy)
{
    const auto disk = home_.systemRoot() / "disk.asif";
    // Builds the image from nothing each time, since the case before left it damaged. It has 16384
    // blocks of 4096 bytes, and the 8 MiB written fill 2048 of them, blocks 100 to 2147.
    const auto makeImage = [&] {
        std::filesystem::remove(disk);
        // 64 MiB with 8 MiB of data after its 128 KiB map.
        const auto image = platform::DiskImage::create(disk, (64ull << 20) / 4096, 4096);
        // A local byte vector, which hides the fixture's run() inside this lambda.
        const std::vector<std::uint8_t> run(8 << 20, 0x42);
        image->writeBlocks(100, run);
    };
    // Overwrites bytes in place without changing the file's length. The file isn't created here,
    // so makeImage() has to come first. A failed ASSERT leaves only this lambda, not the test.
    const auto damage = [&](std::size_t at, const std::string& bytes) {
        platform::UniqueFd fd(::open(disk.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string what;
    };
    // Each damage is aimed at one check. Writing 4088 bytes from offset 8 fills the file up to
    // byte 4096 but spares its first 8, so the magic still matches and the checksum is what fails.
    // The cut leaves over 4 MiB, so the 128 KiB map is whole and names blocks past the end.
    const std::vector<Case> cases = {
        {"the header's checksum", [&] { damage(8, std::string(4088, '\x77')); }, "its header checksum doesn't match"},
        {"the magic", [&] { damage(0, "XXXX"); }, "it doesn't begin with a Corvane disk image's header"},
        {"cut to half its length and 7 bytes", [&] { std::filesystem::resize_file(disk, std::filesystem::file_size(disk) / 2 + 7); },
         "the file ends before blocks its map names (it was cut short)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeImage();
        c.damage();
        // Read before the attachment is made, so the comparison at the end catches a write by
        // either the attaching or the making.
        const std::string before = platform::readFile(disk, 64 << 20);
        auto config = configuration();
        // Outside the try on purpose of the check: attaching a damaged image has to succeed, and
        // the refusal has to come from VirtualMachine::make.
        config.storageDevices.push_back({StorageDeviceConfiguration::Kind::virtioBlock,
                                         DiskImageStorageDeviceAttachment::fromDiskImageFile(disk, false)});
        try {
            VirtualMachine::make(config);
            ADD_FAILURE() << "a machine was made on the damaged image";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(error.is(VZErrorCode::invalidDiskImage)) << error.what();
            EXPECT_FALSE(error.is(VZErrorCode::diskImageBusy));
            EXPECT_EQ(error.localizedDescription(), "The disk image \"disk.asif\" is damaged: " + c.what + ".");
            EXPECT_EQ(error.recoverySuggestion().value_or(""),
                      "Revert the virtual machine to a snapshot, or restore the disk image from a copy, then start it again.");
        }
        EXPECT_EQ(platform::readFile(disk, 64 << 20), before) << "the image is left as it was";
    }
    // An image of ours whose magic is gone, attached as a plain file, is a raw disk as any file is.
    makeImage();
    damage(0, "XXXX");
    auto config = configuration();
    config.storageDevices.push_back({StorageDeviceConfiguration::Kind::virtioBlock,
                                     DiskImageStorageDeviceAttachment::fromFile(disk, false)});
    // The machine made here is dropped at the end of the statement, so it no longer holds the disk
    // when the image is built again.
    EXPECT_NO_THROW(VirtualMachine::make(config));
    // A whole image is made; one in use by another machine is busy.
    makeImage();
    // Starts over from the baseline, so the plain attachment from before doesn't remain beside the
    // new one.
    config = configuration();
    config.storageDevices.push_back({StorageDeviceConfiguration::Kind::virtioBlock,
                                     DiskImageStorageDeviceAttachment::fromDiskImageFile(disk, false)});
    // Kept in a variable so that it still holds the image while the second machine is tried.
    auto first = VirtualMachine::make(config);
    try {
        VirtualMachine::make(config);
        ADD_FAILURE();
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(VZErrorCode::diskImageBusy)) << error.what();
        EXPECT_EQ(error.localizedDescription(), "The disk image \"disk.asif\" is in use by another virtual machine.");
    }
}

// The firmware's lines a QEMU machine's console is read for: only edk2's
// refusal of a loader is the guest's boot failure.
TEST(FirmwareBootRefusal, OnlyTheFirmwaresRefusalOfALoaderCounts)
{
    // The full form of a refusal. The cases vary it as a console might deliver it: with a carriage
    // return at the end, or with terminal escape sequences in front.
    const std::string refused = "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0): Access Denied";
    struct Case {
        std::string line;
        // None when the line isn't a refusal. A loader without a quoted name gives the same
        // sentence without the part in parentheses; another reason, such as "Not Found", gives
        // none.
        std::optional<std::string> description;
    };
    const std::vector<Case> cases = {
        {refused, "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the "
                  "firmware trusts has signed."},
        {refused + "\r", "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the "
                         "firmware trusts has signed."},
        {"\x1b[2J\x1b[01;01H" + refused, "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), "
                                          "which no key the firmware trusts has signed."},
        {"BdsDxe: failed to load Boot0002: Access Denied",
         "The guest didn't boot: Secure Boot refused its boot loader, which no key the firmware trusts has signed."},
        {"BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0)", std::nullopt},
        {"BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0): Not Found", std::nullopt},
        {"echo Access Denied", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto refusal = firmwareBootRefusal(c.line);
        // Stops the test on a mismatch, since the lines below dereference both sides.
        ASSERT_EQ(refusal.has_value(), c.description.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->localizedDescription(), *c.description);
        // rfind with position 0 only matches at the start, so this asks whether the reason begins
        // with the firmware's text. For the line with escape sequences in front, they must have
        // been taken off.
        EXPECT_EQ(refusal->failureReason().value_or("").rfind("BdsDxe: failed to load Boot", 0), 0u);
    }
}

// The firmware's hand-over of the boot: only edk2's start of a boot option
// counts (its loading doesn't yet: a refusal may follow it).
TEST(FirmwareStartedBootOption, OnlyTheFirmwaresStartOfABootOptionCounts)
{
    // A boot option's number is written in hexadecimal, so "Boot000A" counts, while "BootXYZW" and
    // a bare "Boot" don't. "failed to start" doesn't count either, though it names an option as
    // well.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)", true},
        {"BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)\r", true},
        {"\x1b[2J\x1b[01;01HBdsDxe: starting Boot000A \"UEFI Misc Device 2\" from PciRoot(0x0)/Pci(0x2,0x0)", true},
        {"BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)", false},
        {"BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied", false},
        {"BdsDxe: failed to start Boot0002 \"EFI Internal Shell\" from Fv(64074AFE): Security Violation", false},
        {"BdsDxe: starting Boot", false},
        {"BdsDxe: starting BootXYZW \"x\"", false},
        {"echo BdsDxe: starting", false},
        {"", false},
    };
    for (const auto& [line, started] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(firmwareStartedBootOption(line), started);
    }
}

TEST_F(VzTest, SerialPortGetsTheBannerAndEchoes)
{
    // Two pipes, one each way. The guest reads input[0] and writes output[1]; the test writes
    // input[1] and reads output[0].
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    auto config = configuration();
    // The UniqueFds own the guest's two ends from here on, so the test closes only its own two.
    config.serialPorts.push_back({FileHandleSerialAttachment{std::make_shared<platform::UniqueFd>(input[0]),
                                                             std::make_shared<platform::UniqueFd>(output[1])}});
    auto machine = VirtualMachine::make(config);
    ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
    ASSERT_EQ(write(input[1], "hello", 5), 5);
    std::string seen;
    char buffer[256];
    // A read from a pipe may return only part of what is coming, for instance the banner without
    // the echo, so pieces are gathered until all 36 bytes are in. The read blocks without running
    // the main loop, so the echo can't depend on the main queue.
    while (seen.size() < std::string("Corvane simulated guest ready.\nhello").size()) {
        ssize_t n = read(output[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(seen, "Corvane simulated guest ready.\nhello");
    // The machine stops before the test's ends are closed, as writing to a pipe nobody reads
    // raises SIGPIPE.
    ASSERT_FALSE(run([&](Completion k) { machine->stop(std::move(k)); }));
    close(input[1]);
    close(output[0]);
}

// The NAT adapter comes first, so the lost one has index 1. That shows the right device is
// reported, and that the other keeps its attachment.
TEST_F(VzTest, ALostVmnetNetworkDetachesTheDeviceAndTellsTheDelegate)
{
    vmnet::Status status;
    auto network = vmnet::networkCreate(*vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status), &status);
    ASSERT_TRUE(network);
    auto config = configuration();
    config.networkDevices.push_back({MACAddress::randomLocallyAdministered(), NetworkDeviceAttachment::nat()});
    config.networkDevices.push_back({MACAddress::randomLocallyAdministered(), NetworkDeviceAttachment::vmnetNetwork(network)});
    auto machine = VirtualMachine::make(config);
    auto delegate = std::make_shared<RecordingDelegate>();
    machine->setDelegate(delegate);
    ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
    vmnet::removeNetwork(network->id());
    // Only real time passes here; the manual clock isn't advanced, so the news of the loss can't
    // hang on a timer of that clock.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return delegate->disconnected.size() == 1; }, 3s));
    EXPECT_EQ(delegate->disconnected, std::vector<std::size_t>{1});
    EXPECT_FALSE(machine->networkDevices()[1]->attachment());
    EXPECT_TRUE(machine->networkDevices()[0]->attachment());
}

// setAttachment() has no completion: it throws at once, and the adapter keeps what it had,
// attached after a failed disconnect and detached after a failed attach.
TEST_F(VzTest, InjectedAttachmentFaultsLeaveTheAdapterAsItWas)
{
    auto config = configuration();
    config.networkDevices.push_back({MACAddress::randomLocallyAdministered(), NetworkDeviceAttachment::nat()});
    auto machine = VirtualMachine::make(config);
    ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
    auto device = machine->networkDevices()[0];
    const platform::Error failure = vzError(VZErrorCode::networkError, "The adapter is stuck.");
    // The first disconnect goes through, the second one fails.
    testing::failNext("network.disconnect", failure, 1);
    device->setAttachment(std::nullopt);
    EXPECT_FALSE(device->attachment());
    // Attaching again between the two disconnects isn't counted against the fault, which waits for
    // the next disconnect.
    device->setAttachment(NetworkDeviceAttachment::nat());
    try {
        device->setAttachment(std::nullopt);
        ADD_FAILURE() << "the disconnect went through";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "The adapter is stuck.");
    }
    EXPECT_TRUE(device->attachment());
    device->setAttachment(std::nullopt);  // the fault was used up
    testing::failNext("network.attach", failure);
    EXPECT_THROW(device->setAttachment(NetworkDeviceAttachment::nat()), platform::Error);
    EXPECT_FALSE(device->attachment());
}

struct RecordingUSBDelegate : USBControllerDelegate {
    std::vector<std::string> lost;
    // Keeps the identifier, which can be compared after the call without holding on to the device.
    void usbPassthroughDeviceDidDisconnect(USBController&, const USBDevice& device) override { lost.push_back(device.uuid()); }
};

// Follows one accessory from plugging to unplugging. `device` is held by the test throughout, so
// its identifier can still be compared after the controller has let it go.
TEST_F(VzTest, PassthroughDevicesFollowTheirAccessory)
{
    usb::Accessory stick;
    stick.registryID = 42;
    // The length is given because the bytes contain zeros: without it the string would end at the
    // first one, after two bytes.
    stick.deviceDescriptorData = std::string("\x12\x01\x00\x02\x00\x00\x00\x40\x81\x07\x81\x55\x00\x01\x01\x02\x03\x01", 18);
    usb::testing::plug(stick);
    auto machine = VirtualMachine::make(configuration());
    ASSERT_FALSE(run([&](Completion k) { machine->start(std::move(k)); }));
    auto controller = machine->usbControllers().front();
    auto delegate = std::make_shared<RecordingUSBDelegate>();
    controller->setDelegate(delegate);
    auto device = makeUSBPassthroughDevice(USBPassthroughDeviceConfiguration::make(stick));
    EXPECT_EQ(device->kindName(), "VZUSBPassthroughDevice");
    ASSERT_FALSE(run([&](Completion k) { controller->attach(device, std::move(k)); }));
    EXPECT_EQ(device->usbController(), controller);
    // A device already on the controller is refused a second time.
    EXPECT_TRUE(run([&](Completion k) { controller->attach(device, std::move(k)); }));
    usb::testing::unplug(42);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return delegate->lost.size() == 1; }, 2s));
    EXPECT_EQ(delegate->lost.front(), device->uuid());
    EXPECT_TRUE(controller->usbDevices().empty());
    // `stick` is still a complete description, but the accessory it describes is no longer plugged
    // in.
    EXPECT_THROW(makeUSBPassthroughDevice(USBPassthroughDeviceConfiguration::make(stick)), platform::Error);
}

// Scaling and encoding go through the process's image codec, so one has to be registered or
// loadable for this to run.
TEST_F(VzTest, FramesAreDeterministicAndScaleToExactSizes)
{
    auto a = renderFrame("Ubuntu", 1280, 800);
    EXPECT_EQ(a.rgba, renderFrame("Ubuntu", 1280, 800).rgba);
    EXPECT_NE(a.rgba, renderFrame("Fedora", 1280, 800).rgba);
    auto small = scaledToWidth(a, 640);
    EXPECT_EQ(small.width, 640);
    EXPECT_EQ(small.height, 400);
    auto half = scaledBy(a, 0.5);
    auto jpeg = encodeJPEG(half, 50);
    auto decoded = decodeImage(jpeg);
    ASSERT_TRUE(decoded);
    // JPEG is lossy, so only the size is compared: half of 1280×800 is 640×400. PNG is lossless,
    // so below the pixels must come back exactly.
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 400);
    auto png = decodeImage(encodePNG(a));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->rgba, a.rgba);
    EXPECT_FALSE(decodeImage("not an image"));
}

// The target begins at the full memory size, and a value that doesn't fit is adjusted, not
// refused. The 5 bytes above 512 MiB are dropped, and a target of 1 byte becomes 128 MiB, the
// least memory a machine may have.
TEST_F(VzTest, TheBalloonTargetStaysWithinTheMachinesMemory)
{
    auto config = configuration();
    config.memoryBalloonDevices.push_back({});
    auto machine = VirtualMachine::make(config);
    auto balloon = machine->memoryBalloonDevices().front();
    EXPECT_EQ(balloon->targetVirtualMachineMemorySize(), config.memorySize);
    balloon->setTargetVirtualMachineMemorySize(512ull * 1024 * 1024 + 5);
    EXPECT_EQ(balloon->targetVirtualMachineMemorySize(), 512ull * 1024 * 1024);
    balloon->setTargetVirtualMachineMemorySize(1);
    EXPECT_EQ(balloon->targetVirtualMachineMemorySize(), 128ull * 1024 * 1024);
}

// The folder appears when the machine is made, not when it starts, and goes with the last
// reference to the machine.
TEST_F(VzTest, TheVsockFolderLivesAsLongAsTheMachine)
{
    auto config = configuration();
    const auto folder = home_.systemRoot() / "run/vsock" / config.vmID;
    config.socketDevices.push_back({folder});
    auto machine = VirtualMachine::make(config);
    // The word `struct` is needed, because the function stat() has the same name.
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits: the owner
    // alone may enter.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(machine->socketDevices().size(), 1u);
    machine.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The view hands the window's keys and pointer to a running machine: keys by
// name, each press once; positions as a tablet reports them, the fraction of
// the screen in steps of 1/32767 (x * 32767 / width, held at the edges).
TEST_F(VzTest, TheViewHandsKeysAndThePointerToARunningMachine)
{
    using Kind = InputEvent::Kind;
    auto config = configuration();
    // Input goes to the machine's keyboard and pointing device, so the configuration has to have
    // both.
    config.keyboards.push_back(KeyboardKind::usb);
    config.pointingDevices.push_back(PointingDeviceKind::usbScreenCoordinate);
    auto machine = VirtualMachine::make(config);
    VirtualMachineView view;
    view.virtualMachine = machine;
    view.boundsWidth = 1280;
    view.boundsHeight = 800;
    auto key = [](const char* name, bool down) { return InputEvent{.kind = Kind::key, .key = name, .down = down}; };
    auto at = [](int x, int y) { return InputEvent{.kind = Kind::position, .x = x, .y = y}; };

    // A stopped machine takes nothing.
    onMain([&] { view.keyDown("a"); view.keyUp("a"); view.pointerMoved(10, 10); });
    // takeInput() also empties what it returns; the check at the end depends on that, or the
    // events taken while running would show up again.
    EXPECT_TRUE(testing::takeInput(*machine).empty());

    ASSERT_FALSE(run([&](Completion c) { machine->start(std::move(c)); }));
    std::vector<InputEvent> taken;
    onMain([&] {
        view.keyDown("shift");
        view.keyDown("a");
        view.keyDown("a");  // held: the window's repeats press nothing more
        view.keyUp("a");
        view.keyUp("b");  // never pressed
        // The middle: 640 * 32767 / 1280 is 16383.5, cut to 16383, and 400 of 800 gives the same.
        view.pointerMoved(640, 400);
        // Outside the bounds on both axes: -5 is held at 0, and 900 of 800 at 32767.
        view.pointerMoved(-5, 900);
        // A button sends the position first and then the press, so the guest clicks where the
        // pointer is now. Each button call therefore gives two events.
        view.pointerButton(PointerButton::left, true, 1280, 0);
        // A quarter of each side: 8191.75, cut to 8191.
        view.pointerButton(PointerButton::left, false, 320, 200);
        view.scrollWheel(2);
        view.scrollWheel(0, -1);
        // No steps either way, so no event is sent.
        view.scrollWheel(0);
        // "shift" is still down from the start, so two keys are held when releaseKeys() comes.
        // They go up in the reverse order, "ctrl" before "shift", and the second call finds
        // nothing left to release.
        view.keyDown("ctrl");
        view.releaseKeys();
        view.releaseKeys();
        taken = testing::takeInput(*machine);
    });
    const std::vector<InputEvent> expected = {
        key("shift", true), key("a", true), key("a", false),
        at(16383, 16383), at(0, 32767),
        at(32767, 0), InputEvent{.kind = Kind::button, .button = PointerButton::left, .down = true},
        at(8191, 8191), InputEvent{.kind = Kind::button, .button = PointerButton::left, .down = false},
        InputEvent{.kind = Kind::scroll, .y = 2}, InputEvent{.kind = Kind::scroll, .x = -1},
        key("ctrl", true), key("ctrl", false), key("shift", false),
    };
    // The sizes have to agree before the loop indexes both lists.
    ASSERT_EQ(taken.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The fields are written out by hand so that a failure names the event that differs.
        EXPECT_TRUE(taken[i] == expected[i]) << "event " << i << ": kind " << static_cast<int>(taken[i].kind) << " key "
                                             << taken[i].key << " down " << taken[i].down << " at " << taken[i].x << ","
                                             << taken[i].y;
    }

    // A paused machine's keyboard isn't read.
    ASSERT_FALSE(run([&](Completion c) { machine->pause(std::move(c)); }));
    onMain([&] { view.keyDown("z"); view.pointerMoved(1, 1); });
    EXPECT_TRUE(testing::takeInput(*machine).empty());
}

}  // namespace
}  // namespace corvane::vz
