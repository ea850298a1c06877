/*
 * Exercises the descriptor, name and error helpers directly, and the controller against a VM
 * started by the fixture with simulated accessories. Tests plug and unplug accessories, drive the
 * controller on the main queue and run the main loop until the expected state shows. The fixture
 * counts change notices and keeps every capture list it is handed, so the number of lists tells
 * how many rebuilds took place. Simulated USB state is shared by the whole program, which is why
 * it is reset around the tests that use it.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "platform/usb/usb.h"
#include "platform/vz/vz_testing.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/usb_passthrough.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// Builds an 18 byte device descriptor with the ids stored low byte first. Vendor 0x0781 becomes
// 0x81 at offset 8 and 0x07 at offset 9, the layout handleAccessoryConnected reads back.
std::string descriptor(std::uint16_t vendor, std::uint16_t product) {
    std::string bytes(18, '\0');
    bytes[0] = 18;
    bytes[1] = 1;
    bytes[8] = static_cast<char>(vendor & 0xff);
    bytes[9] = static_cast<char>(vendor >> 8);
    bytes[10] = static_cast<char>(product & 0xff);
    bytes[11] = static_cast<char>(product >> 8);
    return bytes;
}

// A configuration descriptor with one interface and one endpoint of the
// given attributes.
std::string configurationWithEndpoint(unsigned char attributes) {
    // The string lengths are spelled out because the bytes contain zeros, which would end a plain
    // literal early. The parts are 9, 9 and 7 bytes long, 25 in all, which is the 0x19 in the
    // header; the attributes land at offset 21.
    std::string bytes = std::string("\x09\x02\x19\x00\x01\x01\x00\x80\x32", 9);
    bytes += std::string("\x09\x04\x00\x00\x01\xff\x00\x00\x00", 9);
    bytes += std::string("\x07\x05\x81", 3) + static_cast<char>(attributes) + std::string("\x40\x00\x01", 3);
    return bytes;
}

// An empty name leaves the product property out, so the controller has to make up a display name.
// The serial goes under the fallback key, so reading it covers the second lookup.
usb::Accessory accessory(std::uint64_t id, std::uint16_t vendor, std::uint16_t product, std::string name,
                         std::optional<std::string> serial = std::nullopt) {
    usb::Accessory a;
    a.registryID = id;
    a.deviceDescriptorData = descriptor(vendor, product);
    if (!name.empty()) a.properties["kUSBProductString"] = name;
    if (serial) a.properties["USB Serial Number"] = *serial;
    return a;
}

TEST(USBDescriptors, IsochronousEndpoints) {
    EXPECT_FALSE(hasIsochronousEndpoint(std::nullopt));
    EXPECT_FALSE(hasIsochronousEndpoint(std::string()));
    // The low two bits decide: 0x01, 0x05 and 0x0D all end in 01, while 0x02 and 0x03 are other
    // transfer types.
    for (unsigned char attributes : {0x01, 0x05, 0x0D}) EXPECT_TRUE(hasIsochronousEndpoint(configurationWithEndpoint(attributes)));
    for (unsigned char attributes : {0x02, 0x03}) EXPECT_FALSE(hasIsochronousEndpoint(configurationWithEndpoint(attributes)));
    // The block does hold an isochronous endpoint, but a first length of 0 or 1 is malformed, so
    // the walk gives up before reaching it.
    std::string zero = configurationWithEndpoint(0x01);
    zero[0] = 0;
    EXPECT_FALSE(hasIsochronousEndpoint(zero));
    std::string one = configurationWithEndpoint(0x01);
    one[0] = 1;
    EXPECT_FALSE(hasIsochronousEndpoint(one));
    // One byte short, the endpoint descriptor claims 7 bytes where 6 are left. It is rejected
    // although its attributes byte is still present.
    std::string overrun = configurationWithEndpoint(0x01);
    overrun.resize(overrun.size() - 1);
    EXPECT_FALSE(hasIsochronousEndpoint(overrun));
}

TEST(USBDescriptors, NamesFromTheRegistryEntry) {
    usb::testing::reset();
    usb::Accessory fallback = accessory(7, 1, 2, "");
    fallback.properties["USB Product Name"] = std::string("Fallback Stick");
    // A number under the serial key is not taken as text, and the fallback key is absent, so no
    // serial number results.
    fallback.properties["kUSBSerialNumberString"] = std::int64_t{42};
    usb::testing::plug(fallback);
    const auto [product, serial] = usbDeviceNames(7);
    EXPECT_EQ(product, "Fallback Stick");
    EXPECT_FALSE(serial);
    EXPECT_EQ(usbDeviceNames(8), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
    usb::testing::reset();
}

TEST(USBErrors, DescribedFourLevelsDeep) {
    platform::Error error("D5", 5, "five");
    // Wraps from the inside out: D5 goes into D4, that into D3, and so on until D0 is the
    // outermost error.
    for (int level = 4; level >= 0; --level)
        error = platform::Error("D" + std::to_string(level), level, "level " + std::to_string(level),
                                {.underlyingErrors = {error}});
    const std::string text = describePassthroughError(error);
    EXPECT_EQ(text.rfind("domain=D0 code=0 description=level 0 userInfo={NSUnderlyingError = ", 0), 0u) << text;
    EXPECT_NE(text.find("underlying={domain=D4 code=4"), std::string::npos);
    // D5 may still appear in the short NSUnderlyingError entry of D4; only its full description is
    // cut off by the depth limit.
    EXPECT_EQ(text.find("underlying={domain=D5"), std::string::npos);
}

// Starts a VM for each test and hands its first USB controller to the passthrough controller. That
// one is created later by startController, so a test can plug accessories before or after
// listening begins.
class Passthrough : public ::testing::Test {
protected:
    Passthrough() {
        usb::testing::reset();
        config_.id = UUID::random();
        config_.memoryMB = 512;
        testing::writeFile(store_->diskURL(config_), std::string(4096, '\0'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
        dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
        // The handle and its machine are available only after the start has finished, so this must
        // follow the wait above.
        usbController_ = runtime_.handle(config_.id)->machine->usbControllers().front();
    }
    // The controller is stopped and released while its VM still runs, then the VM is stopped, and
    // the simulated state is reset last. Tests that never called startController have no
    // controller to stop.
    ~Passthrough() override {
        if (controller_) onMain([&] { controller_->stop(); });
        controller_.reset();
        dispatch::runUntilReady(runtime_.stop(config_.id), std::chrono::nanoseconds(20s));
        usb::testing::reset();
        vz::testing::reset();
    }
    void startController(std::vector<USBDeviceConfig> persisted = {}) {
        controller_ = USBPassthroughController::make(usbController_, std::move(persisted));
        // The callbacks are set before start, so the reports for accessories already plugged in
        // are recorded too.
        controller_->onChange = [this] { ++changes_; };
        controller_->onAttachedDevicesChanged = [this](const std::vector<USBDeviceConfig>& list) {
            lists_.push_back(list);
        };
        onMain([&] { controller_->start(); });
    }
    // Runs `work` as the main queue's work, as the runner's own calls do.
    void onMain(std::function<void()> work) {
        bool done = false;
        dispatch::Queue::main().post([&] {
            work();
            done = true;
        });
        dispatch::runMainLoopUntil([&] { return done; }, std::chrono::nanoseconds(5s));
    }
    // On return the immediate part of the toggle has run, including a refusal and its log line.
    // Results that come from the VM's completion need waitFor.
    void toggle(std::uint64_t id) {
        onMain([&] { controller_->toggleDevice(id); });
    }
    // Gives false if the condition does not hold within five seconds, so callers wrap it in
    // ASSERT_TRUE and stop there.
    template <class P>
    bool waitFor(P done) {
        return dispatch::runMainLoopUntil(done, std::chrono::nanoseconds(5s));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& device : controller_->devices()) result.push_back(device.displayName);
        return result;
    }
    std::size_t vmDevices() const { return usbController_->usbDevices().size(); }
    static USBDeviceConfig wanted(std::uint16_t vendor, std::uint16_t product,
                                  std::optional<std::string> serial = std::nullopt) {
        USBDeviceConfig entry;
        entry.id = UUID::random();
        entry.vendorID = vendor;
        entry.productID = product;
        entry.serialNumber = std::move(serial);
        return entry;
    }

    // Declaration order matters: the store takes its path from home_ and the runtime takes the
    // store, and members are destroyed in reverse, so the temporary home outlives both.
    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
    std::shared_ptr<vz::USBController> usbController_;
    std::shared_ptr<USBPassthroughController> controller_;
    int changes_ = 0;
    std::vector<std::vector<USBDeviceConfig>> lists_;
};

TEST_F(Passthrough, ListsDevicesByNameAndCapturesTheConfiguredOnes) {
    usb::testing::plug(accessory(1, 0x0781, 0x5581, "sandisk Ultra", "S1"));
    usb::testing::plug(accessory(2, 0x046d, 0xc52b, "Logitech Receiver"));
    usb::Accessory webcam = accessory(3, 0x05ac, 0x8514, "FaceTime Camera");
    webcam.configurationDescriptorData = configurationWithEndpoint(0x05);
    usb::testing::plug(webcam);
    usb::testing::plug(accessory(4, 0x1234, 0x5678, ""));
    // The camera is on the list as well, but its isochronous endpoint keeps it from being
    // captured.
    startController({wanted(0x0781, 0x5581), wanted(0x05ac, 0x8514)});
    // Waits for a capture list too, because the devices are listed before the attach of the
    // configured one has completed.
    ASSERT_TRUE(waitFor([&] { return controller_->devices().size() == 4 && !lists_.empty(); }));
    EXPECT_EQ(names(), (std::vector<std::string>{"FaceTime Camera", "Logitech Receiver", "sandisk Ultra",
                                                 "USB Device 1234:5678"}));
    EXPECT_FALSE(controller_->devices()[0].supportsPassthrough);
    EXPECT_FALSE(controller_->devices()[0].isAttached);
    EXPECT_TRUE(controller_->devices()[2].isAttached);
    EXPECT_EQ(controller_->devices()[2].serialNumber, "S1");
    EXPECT_EQ(vmDevices(), 1u);
    // The rebuilt list holds attached devices only, so the camera's configured entry is gone from
    // it.
    ASSERT_EQ(lists_.back().size(), 1u);
    EXPECT_EQ(lists_.back()[0].name, "sandisk Ultra");
    EXPECT_EQ(lists_.back()[0].serialNumber, "S1");

    testing::CapturedLog log;
    toggle(3);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"NOTICE [USB] passthrough is unavailable for FaceTime Camera: "
                                                    "Virtualization.framework does not support isochronous "
                                                    "endpoints"});
    EXPECT_EQ(vmDevices(), 1u);
}

TEST_F(Passthrough, AttachAndDetachRebuildTheCaptureList) {
    startController();
    usb::testing::plug(accessory(1, 0x0781, 0x5581, "Stick A"));
    usb::testing::plug(accessory(2, 0x0781, 0x5582, "Stick B"));
    ASSERT_TRUE(waitFor([&] { return controller_->devices().size() == 2; }));
    toggle(1);
    toggle(2);
    // Each completed attach rebuilds once, so two toggles give two lists, the later one naming
    // both sticks.
    ASSERT_TRUE(waitFor([&] { return lists_.size() == 2; }));
    EXPECT_EQ(lists_.back().size(), 2u);
    EXPECT_EQ(vmDevices(), 2u);
    // Unplugging B leaves its entry until the next rebuild drops it.
    usb::testing::unplug(2);
    ASSERT_TRUE(waitFor([&] { return controller_->devices().size() == 1 && vmDevices() == 1; }));
    EXPECT_EQ(lists_.size(), 2u);
    // Detaching A rebuilds from the devices still listed. B was unplugged and A is no longer
    // attached, so the list comes out empty.
    toggle(1);
    ASSERT_TRUE(waitFor([&] { return lists_.size() == 3; }));
    EXPECT_TRUE(lists_.back().empty());
    EXPECT_EQ(vmDevices(), 0u);
    EXPECT_FALSE(controller_->devices()[0].isAttached);
}

TEST_F(Passthrough, PlugArrivingLaterIsCapturedAndReplugKeepsThePlace) {
    startController({wanted(0x0781, 0x5581, "S1")});
    // Same model but serial S2, so the entry for S1 must pass this one over and take the next.
    usb::testing::plug(accessory(1, 0x0781, 0x5581, "Stick", "S2"));
    usb::testing::plug(accessory(2, 0x0781, 0x5581, "stick", "S1"));
    ASSERT_TRUE(waitFor([&] { return lists_.size() == 1; }));
    // The names are equal when case is ignored, so the stable sort keeps them in order of arrival.
    EXPECT_EQ(names(), (std::vector<std::string>{"Stick", "stick"}));
    EXPECT_FALSE(controller_->devices()[0].isAttached);
    EXPECT_TRUE(controller_->devices()[1].isAttached);
    // The same id again, renamed: updated in place, still attached.
    usb::testing::plug(accessory(2, 0x0781, 0x5581, "A renamed stick", "S1"));
    // Sorted by name the renamed stick would come first; it stays second because an update does
    // not sort.
    ASSERT_TRUE(waitFor([&] { return names() == std::vector<std::string>{"Stick", "A renamed stick"}; }));
    EXPECT_TRUE(controller_->devices()[1].isAttached);
    EXPECT_EQ(vmDevices(), 1u);
}

TEST_F(Passthrough, FailuresAreLoggedAndLeaveTheDeviceDetached) {
    startController();
    usb::testing::plug(accessory(1, 0x0781, 0x5581, "Stick"));
    ASSERT_TRUE(waitFor([&] { return controller_->devices().size() == 1; }));
    testing::CapturedLog log;
    vz::testing::failNext("usb.attach", platform::Error("VZErrorDomain", 1, "The controller refused."));
    toggle(1);
    ASSERT_TRUE(waitFor([&] { return !log.texts().empty(); }));
    EXPECT_EQ(log.texts().front(), "ERROR [USB] attach failed for Stick: The controller refused.");
    EXPECT_FALSE(controller_->devices()[0].isAttached);
    vz::testing::failNext("usb.makePassthrough", platform::Error("VZErrorDomain", 2, "No device."));
    // The refused attach erased its UUID, so this toggle attaches again instead of detaching.
    toggle(1);
    // Creation fails within the toggle itself, so the line is already there and no wait is needed.
    const std::string created = log.texts().back();
    EXPECT_EQ(created.rfind("ERROR [USB] could not create passthrough device Stick (0781:5581): app=", 0), 0u)
        << created;
    EXPECT_NE(created.find("; domain=VZErrorDomain code=2 description=No device."), std::string::npos);
    // Neither failure reached a confirmed attach, so the capture list was never rebuilt.
    EXPECT_TRUE(lists_.empty());
}

TEST_F(Passthrough, UnplugAndVMLossClearTheAttachedState) {
    startController({wanted(0x0781, 0x5581)});
    usb::testing::plug(accessory(1, 0x0781, 0x5581, "Stick"));
    ASSERT_TRUE(waitFor([&] { return lists_.size() == 1; }));
    // The VM lets the device go behind the controller's back: detaching it
    // then only clears the state and rebuilds the list.
    bool detached = false;
    onMain([&] {
        usbController_->detach(usbController_->usbDevices().front(),
                               [&](std::optional<platform::Error>) { detached = true; });
    });
    ASSERT_TRUE(waitFor([&] { return detached; }));
    // The controller still remembers the UUID, so this goes to detach, which finds no such device
    // in the VM. That path clears and rebuilds without a completion, so the checks follow at once.
    toggle(1);
    EXPECT_FALSE(controller_->devices()[0].isAttached);
    ASSERT_EQ(lists_.size(), 2u);
    EXPECT_TRUE(lists_.back().empty());

    // Unplugging an attached device: the VM reports it gone, the list is
    // not rebuilt.
    toggle(1);
    ASSERT_TRUE(waitFor([&] { return lists_.size() == 3 && vmDevices() == 1; }));
    usb::testing::unplug(1);
    ASSERT_TRUE(waitFor([&] { return controller_->devices().empty() && vmDevices() == 0; }));
    // The condition never holds, so the loop runs for the full 100 ms and gives an unexpected
    // rebuild time to show up.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(100ms));
    EXPECT_EQ(lists_.size(), 3u);
}

TEST_F(Passthrough, StartRegistersOnceAndAFailedRegistrationIsLogged) {
    testing::CapturedLog log;
    usb::testing::failNextRegistration(platform::Error("AAErrorDomain", 3, "Not allowed."));
    startController();
    ASSERT_TRUE(waitFor([&] { return !log.texts().empty(); }));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"ERROR [USB] registerListener failed: Not allowed."});
    EXPECT_TRUE(controller_->started());
    // The failed registration left `started` set, so this call returns without registering again.
    onMain([&] { controller_->start(); });
    // Had the second start registered a listener, this accessory would appear in the list during
    // the wait below.
    usb::testing::plug(accessory(1, 1, 2, "Late"));
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(200ms));
    EXPECT_TRUE(controller_->devices().empty());
}

}  // namespace
}  // namespace corvane::runtime
