#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"
#include "platform/vz/errors.h"
#include "platform/vz/vz_testing.h"
#include "models/networks/custom_network_library.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using vz::KeyboardKind;
using vz::PointingDeviceKind;

class Builder : public ::testing::Test {
protected:
    Builder() {
        config_.id = UUID::random();
        testing::writeFile(store_.diskURL(config_), std::string(4096, '\0'));
    }
    ~Builder() override { vz::testing::reset(); }

    vz::VirtualMachineConfiguration build(const VMConfig& config) {
        return buildMachineConfiguration(config, store_);
    }
    std::string refusal(const VMConfig& config) {
        try {
            build(config);
        } catch (const platform::Error& error) {
            return error.localizedDescription();
        }
        return "(built)";
    }

    corvane::testing::TempHome home_;
    VMStore store_{home_.home() / "VMs"};
    VMConfig config_ = testing::sampleConfig();
};

TEST_F(Builder, DeviceListsFollowTheFlags) {
    struct Case {
        const char* label;
        OSKind os;
        bool headless, macKeyboard, trackpad, output, input;
        std::vector<KeyboardKind> keyboards;
        std::vector<PointingDeviceKind> pointers;
        std::size_t graphics;
        std::vector<vz::SoundStream::Kind> sound;
    };
    using S = vz::SoundStream::Kind;
    const Case cases[] = {
        {"headless macOS, both Mac devices", OSKind::macOS, true, true, true, true, true,
         {KeyboardKind::mac, KeyboardKind::usb},
         {PointingDeviceKind::usbScreenCoordinate, PointingDeviceKind::macTrackpad}, 0, {S::output, S::input}},
        {"macOS trackpad only", OSKind::macOS, false, false, true, false, true,
         {KeyboardKind::usb}, {PointingDeviceKind::usbScreenCoordinate, PointingDeviceKind::macTrackpad},
         1, {S::input}},
        {"Linux ignores the Mac flags", OSKind::linux, false, true, true, false, false,
         {KeyboardKind::usb}, {PointingDeviceKind::usbScreenCoordinate}, 1, {}},
    };
    // A macOS bundle as an installation leaves it.
    testing::writeFile(store_.auxiliaryStorageURL(config_), "");
    vz::MacAuxiliaryStorage::create(store_.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"), true);
    testing::writeFile(store_.hardwareModelURL(config_),
                       vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VMConfig config = config_;
        config.os = c.os;
        config.headlessMode = c.headless;
        config.macKeyboard = c.macKeyboard;
        config.trackpadDevice = c.trackpad;
        config.audioOutputDevice = c.output;
        config.audioInputDevice = c.input;
        config.gpuAcceleration = true;
        const auto machine = build(config);
        EXPECT_EQ(machine.keyboards, c.keyboards);
        EXPECT_EQ(machine.pointingDevices, c.pointers);
        EXPECT_EQ(machine.graphicsDevices.size(), c.graphics);
        std::vector<vz::SoundStream::Kind> sound;
        for (const auto& device : machine.audioDevices) {
            ASSERT_EQ(device.streams.size(), 1u);  // one device per direction
            sound.push_back(device.streams[0].kind);
        }
        EXPECT_EQ(sound, c.sound);
        EXPECT_EQ(machine.usbControllers.size(), 1u);
    }
}

TEST_F(Builder, MemoryIsCappedAndCPUCountLeftToValidation) {
    VMConfig config = config_;
    EXPECT_EQ(build(config).memorySize, 4294967296u);
    for (std::int64_t count : {std::int64_t{-1}, std::int64_t{9}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(count);
        config.cpuCount = count;
        try {
            build(config);
            ADD_FAILURE() << "accepted";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(error.is(vz::VZErrorCode::invalidVirtualMachineConfiguration));
        }
    }
}

TEST_F(Builder, GraphicsWarnings) {
    testing::CapturedLog log;
    VMConfig linux = config_;
    linux.gpuAcceleration = true;
    linux.additionalDisplays.push_back({UUID::random(), 800, 600, 100});
    const auto machine = build(linux);
    ASSERT_EQ(machine.graphicsDevices.size(), 1u);
    EXPECT_EQ(machine.graphicsDevices[0].kind, vz::GraphicsDeviceConfiguration::Kind::virtio);
    EXPECT_EQ(machine.graphicsDevices[0].displays.size(), 1u);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "WARN Linux gpuAcceleration=true is not supported by public "
                  "Virtualization.framework; using Virtio graphics without a 3D acceleration toggle."});
}

TEST_F(Builder, ClipboardPortOnlyForEffectiveBothOnLinux) {
    struct Case {
        std::optional<ClipboardSharing> sharing;
        bool byDefault;
        bool port;
    };
    const Case cases[] = {{ClipboardSharing::toGuest, true, false},
                          {std::nullopt, true, true},
                          {std::nullopt, false, false},
                          {ClipboardSharing::both, false, true},
                          {ClipboardSharing::fromGuest, true, false}};
    for (const Case& c : cases) {
        VMConfig config = config_;
        config.trustPolicy.clipboardSharing = c.sharing;
        config.trustPolicy.clipboardSyncEnabledByDefault = c.byDefault;
        const auto machine = build(config);
        ASSERT_EQ(machine.consoleDevices.size(), c.port ? 1u : 0u);
        if (c.port) {
            const auto& port = machine.consoleDevices[0].ports.at(0);
            EXPECT_EQ(port.name, vz::kSpiceAgentPortName);
            EXPECT_FALSE(port.isConsole);
            EXPECT_TRUE(port.attachment && port.attachment->sharesClipboard);
        }
    }
}

TEST_F(Builder, SecureBootFollowsTheSettingAcrossBuilds) {
    testing::CapturedLog log;
    VMConfig config = config_;
    config.secureBoot = true;
    build(config);
    build(config);
    const auto store = vz::EFIVariableStore::open(store_.fileURL(config, "efi-vars.bin"));
    EXPECT_TRUE(store->isSecureBootEnabled());
    config.secureBoot = false;
    build(config);
    EXPECT_FALSE(store->isSecureBootEnabled());
    const std::vector<std::string> expected{
        "INFO Secure Boot enabled: enrolled default signature databases and Apple platform key.",
        "INFO Secure Boot disabled in EFI variable store."};
    EXPECT_EQ(log.texts(), expected);

    config.secureBoot = true;
    vz::testing::failNext("efi.enable", platform::Error("VZErrorDomain", 1, "The store is locked."));
    EXPECT_EQ(refusal(config), "Invalid configuration: Could not enable Secure Boot: The store is locked.");
}

TEST_F(Builder, NetworkAttachmentTexts) {
    vz::HostProfile host;
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
    vz::testing::setHostProfile(host);
    VMConfig config = config_;
    config.primaryNetworkMode = NICConfig::Mode::bridged;
    config.bridgedInterface = "en9";
    EXPECT_EQ(refusal(config),
              "Invalid configuration: Bridged interface \u201Cen9\u201D isn't available on this Mac. "
              "Available: en0, en1. Pick another in VM Settings \u2192 Network.");
    config.bridgedInterface.reset();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This VM uses bridged networking but no interface is selected. "
              "Pick one in VM Settings \u2192 Network.");
    config.bridgedInterface = "en1";
    EXPECT_EQ(build(config).networkDevices.at(0).attachment->interface->identifier, "en1");
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{};
    vz::testing::setHostProfile(host);
    config.bridgedInterface.reset();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This VM uses bridged networking, but this Mac has no interfaces "
              "available for bridging. Pick NAT or a Custom Network in VM Settings \u2192 Network.");

    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This NIC isn't attached to a Custom Network. Pick one in VM "
              "Settings \u2192 Network.");
    config.primaryNetworkID = UUID::random();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: The custom network this NIC uses no longer exists. Pick "
              "another network in VM Settings \u2192 Network.");

    config.primaryNetworkMode = NICConfig::Mode::nat;
    config.additionalNICs.push_back({});
    config.additionalNICs.back().macAddress = "";
    EXPECT_EQ(refusal(config), "Invalid configuration: Invalid additional MAC address: ");
    config.macAddress = "zz";
    EXPECT_EQ(refusal(config), "Invalid configuration: Invalid primary MAC address: zz");
}

TEST_F(Builder, CustomNetworksComeFromTheLibraryAndDamageReadsAsNone) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    VMConfig config = config_;
    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    config.primaryNetworkID = network.id;
    CustomNetworkLibrary::writeNetworks({network});
    std::vector<std::string> attached;
    BuildOptions options;
    options.attachCustomNetwork = [&](const CustomNetworkConfig& n) {
        attached.push_back(n.name);
        return std::shared_ptr<vmnet::Network>();
    };
    const auto machine = buildMachineConfiguration(config, store_, options);
    EXPECT_EQ(attached, std::vector<std::string>{"Lab"});
    EXPECT_EQ(machine.networkDevices.at(0).attachment->kind, vz::NetworkDeviceAttachment::Kind::vmnet);

    testing::writeFile(CustomNetworkLibrary::fileURL(), "[{\"id\": 3, tr");
    EXPECT_EQ(refusal(config),
              "Invalid configuration: The custom network this NIC uses no longer exists. Pick "
              "another network in VM Settings \u2192 Network.");
}

TEST_F(Builder, MacBundleWithoutAuxiliaryStorageIsNotYetSupported) {
    VMConfig config = config_;
    config.os = OSKind::macOS;
    EXPECT_EQ(refusal(config), "Installing macOS guests requires an IPSW \u2014 see Create VM.");
}

}  // namespace
}  // namespace corvane::runtime
