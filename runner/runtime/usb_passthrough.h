// Host USB devices passed through to a running VM, one at a time: the list
// of devices plugged into the Mac, the user's attach and detach, automatic
// capture of the devices the configuration lists, and the rebuilt capture
// list after every successful attach or detach.
//
// Main queue only. The accessory manager's and the VM's callbacks arrive on
// other threads and only post their handling to the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/config/usb_device_config.h"
#include "platform/foundation/error.h"
#include "platform/usb/usb.h"
#include "platform/vz/machine.h"

namespace corvane::runtime {

// The product name and serial number of a registry entry, from its own
// properties (kUSBProductString, else "USB Product Name"; kUSBSerialNumberString,
// else "USB Serial Number"); none for an unknown entry.
std::pair<std::optional<std::string>, std::optional<std::string>> usbDeviceNames(std::uint64_t registryID);

// Whether a configuration descriptor block declares an isochronous endpoint,
// which passthrough cannot carry. False for no block or a malformed one.
bool hasIsochronousEndpoint(const std::optional<std::string>& configurationDescriptor);

// "domain=… code=… description=…", with the user information and up to four
// levels of underlying errors.
std::string describePassthroughError(const platform::Error& error, int depth = 0);

class USBPassthroughController final : public usb::AccessoryListener,
                                       public vz::USBControllerDelegate,
                                       public std::enable_shared_from_this<USBPassthroughController> {
public:
    struct Device {
        std::uint64_t id = 0;  // the accessory's registry entry id
        std::uint16_t vendorID = 0;
        std::uint16_t productID = 0;
        std::optional<std::string> serialNumber;
        std::string displayName;
        bool supportsPassthrough = true;
        bool isAttached = false;
        friend bool operator==(const Device&, const Device&) = default;
    };

    // Holds the VM's USB controller weakly; listens only once started.
    static std::shared_ptr<USBPassthroughController> make(const std::shared_ptr<vz::USBController>& usbController,
                                                          std::vector<USBDeviceConfig> persisted);

    std::function<void()> onChange;
    std::function<void(const std::vector<USBDeviceConfig>&)> onAttachedDevicesChanged;
    // The application's activation policy, for the passthrough failure line
    // (set by the owner, which has the application object).
    std::function<long()> activationPolicy;

    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<USBDeviceConfig>& persisted() const { return persisted_; }
    bool started() const { return started_; }

    // Registers with the accessory manager once and becomes the delegate of
    // the VM's USB controller.
    void start();
    // Clears `started` and unregisters (the owner, before it drops us).
    void stop();

    void toggleDevice(std::uint64_t id);
    void attach(std::uint64_t id);
    void detach(std::uint64_t id);

    void handleAccessoryConnected(const usb::Accessory& accessory);
    void handleAccessoryDisconnected(std::uint64_t id);
    void handleVMDeviceDisconnected(const std::string& uuid);

    std::string deviceName(std::uint64_t id) const;
    bool matchesPersisted(std::uint16_t vendorID, std::uint16_t productID,
                          const std::optional<std::string>& serialNumber) const;

    // Platform callbacks.
    void usbAccessoryDidConnect(const usb::Accessory& accessory) override;
    void usbAccessoryDidDisconnect(const usb::Accessory& accessory) override;
    void usbPassthroughDeviceDidDisconnect(vz::USBController& controller, const vz::USBDevice& device) override;

    USBPassthroughController(const std::shared_ptr<vz::USBController>& usbController,
                             std::vector<USBDeviceConfig> persisted);

private:
    void setAttached(std::uint64_t id, bool attached);
    void rebuildPersisted();
    void changed();
    const Device* listed(std::uint64_t id) const;

    std::vector<Device> devices_;
    std::weak_ptr<vz::USBController> usbController_;
    usb::AccessoryManager& manager_;
    bool started_ = false;
    std::vector<USBDeviceConfig> persisted_;
    std::map<std::uint64_t, usb::Accessory> accessories_;
    std::map<std::uint64_t, std::string> attachedUUIDs_;
};

}  // namespace corvane::runtime
