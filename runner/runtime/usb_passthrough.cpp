/*
 * Lists the host's USB accessories and moves them in and out of a running VM. Accessory and VM
 * callbacks are posted to the main queue, where the handlers update three linked records: the
 * accessories by registry id, the device list shown to the owner, and the passthrough UUID of each
 * id that is attached or being attached. A connected accessory that matches the capture list is
 * attached at once, while a toggle picks attach or detach from the UUID map. Completed attaches
 * and detaches rebuild the capture list; unplugging, or a device lost by the VM, only clears
 * state.
 */
#include "runner/runtime/usb_passthrough.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/vz/configuration.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kCategory = "Runtime";

// Pads each id to four digits, so 0x0781 and 0x5581 give "0781:5581". Those nine characters and
// the terminator fit the buffer for any pair of 16-bit values.
std::string hexIDs(std::uint16_t vendorID, std::uint16_t productID) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendorID, productID);
    return text;
}

// Identifies the app in the log line for a passthrough device that could not be created. The
// display name wins over the plain bundle name, missing parts stay "unknown", and an unset
// activationPolicy is written as 0.
std::string appDescription(const std::function<long()>& activationPolicy) {
    std::string name = "unknown", bundle = "unknown";
    if (auto info = platform::appBundleInfo()) {
        if (auto display = platform::infoText(*info, "CFBundleDisplayName")) name = *display;
        else if (auto plain = platform::infoText(*info, "CFBundleName")) name = *plain;
        if (auto identifier = platform::infoText(*info, "CFBundleIdentifier")) bundle = *identifier;
    }
    return "app=" + name + " bundle=" + bundle +
           " activationPolicy=" + std::to_string(activationPolicy ? activationPolicy() : 0);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Each value falls back on its own, so the product name may come from the first key and the serial
// number from the second. When there is no product name, handleAccessoryConnected makes one up
// from the ids.
std::pair<std::optional<std::string>, std::optional<std::string>> usbDeviceNames(std::uint64_t registryID) {
    if (!usb::registryEntryExists(registryID)) return {};
    auto product = usb::registryString(registryID, "kUSBProductString");
    if (!product) product = usb::registryString(registryID, "USB Product Name");
    auto serial = usb::registryString(registryID, "kUSBSerialNumberString");
    if (!serial) serial = usb::registryString(registryID, "USB Serial Number");
    return {product, serial};
}

// Walks the block descriptor by descriptor, reading a length byte and then a type byte. In a block
// of 9, 9 and 7 bytes it looks at offsets 0, 9 and 18 and reads the endpoint's attributes at 21.
bool hasIsochronousEndpoint(const std::optional<std::string>& descriptor) {
    if (!descriptor) return false;
    const std::string& bytes = *descriptor;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const std::size_t length = static_cast<unsigned char>(bytes[at]);
        const unsigned type = static_cast<unsigned char>(bytes[at + 1]);
        // A length of 0 would loop forever, and one past the end would make the unsigned
        // subtraction in the loop condition wrap. With this check `at` never exceeds the size.
        if (length < 2 || length > bytes.size() - at) return false;
        // Type 5 is an endpoint descriptor, and the low two bits of its attributes give the
        // transfer type, 1 being isochronous. The higher bits are masked off, so 0x05 and 0x0D
        // count just like 0x01.
        if (type == 5 && length >= 4 && (static_cast<unsigned char>(bytes[at + 3]) & 0x03) == 0x01) return true;
        at += length;
    }
    return false;
}

// The first underlying error appears twice: in short form inside userInfo, then in full through
// the recursive call. Further underlying errors on the same level are left out.
std::string describePassthroughError(const platform::Error& error, int depth) {
    std::string text = "domain=" + error.domain() + " code=" + std::to_string(error.code()) +
                       " description=" + error.localizedDescription();
    std::vector<std::string> entries;
    if (error.failureReason()) entries.push_back("NSLocalizedFailureReason = " + quoted(*error.failureReason()));
    if (error.recoverySuggestion())
        entries.push_back("NSLocalizedRecoverySuggestion = " + quoted(*error.recoverySuggestion()));
    if (!error.underlyingErrors().empty()) {
        const auto& underlying = error.underlyingErrors().front();
        entries.push_back("NSUnderlyingError = Error Domain=" + underlying.domain() +
                          " Code=" + std::to_string(underlying.code()) + " " +
                          quoted(underlying.localizedDescription()));
    }
    if (!entries.empty()) {
        text += " userInfo={";
        for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "; " : "") + entries[i];
        text += "}";
    }
    // Depths 0 to 3 recurse, so a long chain yields at most five full levels: the outermost error
    // and four below it.
    if (depth < 4 && !error.underlyingErrors().empty())
        text += " underlying={" + describePassthroughError(error.underlyingErrors().front(), depth + 1) + "}";
    return text;
}

// The object must be owned by a shared_ptr, because start hands out weak_from_this and stop calls
// shared_from_this, which throws without an owner.
std::shared_ptr<USBPassthroughController> USBPassthroughController::make(
    const std::shared_ptr<vz::USBController>& usbController, std::vector<USBDeviceConfig> persisted) {
    return std::make_shared<USBPassthroughController>(usbController, std::move(persisted));
}

USBPassthroughController::USBPassthroughController(const std::shared_ptr<vz::USBController>& usbController,
                                                   std::vector<USBDeviceConfig> persisted)
    : usbController_(usbController), manager_(usb::AccessoryManager::shared()), persisted_(std::move(persisted)) {}

void USBPassthroughController::start() {
    if (started_) return;
    // Set before the registration and left set if that fails, so another start does nothing until
    // stop has cleared it.
    started_ = true;
    if (auto controller = usbController_.lock()) controller->setDelegate(weak_from_this());
    // The callback holds a weak pointer, so it does not keep the controller alive, and work that
    // runs late finds it gone and does nothing.
    std::weak_ptr<USBPassthroughController> weak = weak_from_this();
    manager_.registerListener(
        weak_from_this(), {},
        [weak](std::vector<usb::Accessory> accessories, std::optional<platform::Error> error) {
            if (error) {
                runtimeLog(LogLevel::error, kCategory,
                           "[USB] registerListener failed: " + error->localizedDescription());
                return;
            }
            dispatch::Queue::main().post([weak, accessories = std::move(accessories)] {
                if (auto self = weak.lock())
                    for (const auto& accessory : accessories) self->handleAccessoryConnected(accessory);
            });
        });
}

void USBPassthroughController::stop() {
    started_ = false;
    manager_.unregisterListener(shared_from_this(), [](std::optional<platform::Error>) {});
}

void USBPassthroughController::usbAccessoryDidConnect(const usb::Accessory& accessory) {
    dispatch::Queue::main().post([self = shared_from_this(), accessory] { self->handleAccessoryConnected(accessory); });
}

void USBPassthroughController::usbAccessoryDidDisconnect(const usb::Accessory& accessory) {
    const std::uint64_t id = accessory.registryID;
    dispatch::Queue::main().post([self = shared_from_this(), id] { self->handleAccessoryDisconnected(id); });
}

void USBPassthroughController::usbPassthroughDeviceDidDisconnect(vz::USBController&, const vz::USBDevice& device) {
    // The posted work runs after this call has returned, so it carries a copy of the UUID instead
    // of the device reference.
    std::string uuid = device.uuid();
    dispatch::Queue::main().post(
        [self = shared_from_this(), uuid = std::move(uuid)] { self->handleVMDeviceDisconnected(uuid); });
}

// The pointer leads into devices_ and is good only until an entry is added or removed. An unknown
// id gives null.
const USBPassthroughController::Device* USBPassthroughController::listed(std::uint64_t id) const {
    for (const Device& device : devices_)
        if (device.id == id) return &device;
    return nullptr;
}

void USBPassthroughController::changed() {
    if (onChange) onChange();
}

void USBPassthroughController::handleAccessoryConnected(const usb::Accessory& accessory) {
    const std::uint64_t id = accessory.registryID;
    accessories_.insert_or_assign(id, accessory);
    Device device;
    device.id = id;
    // The ids are little endian at offsets 8 to 11, hence the 12 bytes: 0x81 and 0x07 give 0x0781.
    // The cast to unsigned char keeps bytes above 0x7f from being sign extended. A shorter
    // descriptor leaves both ids at 0.
    if (accessory.deviceDescriptorData.size() >= 12) {
        const auto byte = [&](std::size_t at) {
            return static_cast<std::uint16_t>(static_cast<unsigned char>(accessory.deviceDescriptorData[at]));
        };
        device.vendorID = static_cast<std::uint16_t>(byte(8) | (byte(9) << 8));
        device.productID = static_cast<std::uint16_t>(byte(10) | (byte(11) << 8));
    }
    auto [product, serial] = usbDeviceNames(id);
    device.serialNumber = serial;
    device.displayName = product ? *product : "USB Device " + hexIDs(device.vendorID, device.productID);
    device.supportsPassthrough = !hasIsochronousEndpoint(accessory.configurationDescriptorData);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    if (it != devices_.end()) {
        // A known id keeps its attached flag and its place, even under a new name. Sorting happens
        // only when a device is added, and then covers the whole list.
        device.isAttached = it->isAttached;
        *it = device;
    } else {
        devices_.push_back(device);
        std::stable_sort(devices_.begin(), devices_.end(), [](const Device& a, const Device& b) {
            return ::strcasecmp(a.displayName.c_str(), b.displayName.c_str()) < 0;
        });
    }
    // This comes after the accessory and its list entry are stored, because attach looks the id up
    // in both. The UUID check keeps a repeated report from attaching the device again.
    if (device.supportsPassthrough && !attachedUUIDs_.contains(id) &&
        matchesPersisted(device.vendorID, device.productID, device.serialNumber))
        attach(id);
    changed();
}

// Serial numbers are compared only when both sides have one. An entry for 0781:5581 with serial S1
// matches a device that reports S1 or none, but not S2.
bool USBPassthroughController::matchesPersisted(std::uint16_t vendorID, std::uint16_t productID,
                                                const std::optional<std::string>& serialNumber) const {
    for (const USBDeviceConfig& entry : persisted_)
        if (entry.vendorID == vendorID && entry.productID == productID &&
            (!entry.serialNumber || !serialNumber || *entry.serialNumber == *serialNumber))
            return true;
    return false;
}

std::string USBPassthroughController::deviceName(std::uint64_t id) const {
    const Device* device = listed(id);
    return device ? device->displayName : "USB device";
}

// Returns right after changed(), so the loop does not go on over a list that the owner's callback
// may have altered. An id no longer listed causes no change notice.
void USBPassthroughController::setAttached(std::uint64_t id, bool attached) {
    for (Device& device : devices_)
        if (device.id == id) {
            device.isAttached = attached;
            changed();
            return;
        }
}

// Replaces the whole list with what is marked attached now, so entries for absent or detached
// devices drop out. Each rebuild gives the entries new random ids; they cannot be used to follow a
// device from one list to the next.
void USBPassthroughController::rebuildPersisted() {
    std::vector<USBDeviceConfig> rebuilt;
    for (const Device& device : devices_) {
        if (!device.isAttached) continue;
        USBDeviceConfig entry;
        entry.id = UUID::random();
        entry.vendorID = device.vendorID;
        entry.productID = device.productID;
        entry.serialNumber = device.serialNumber;
        entry.name = device.displayName;
        rebuilt.push_back(std::move(entry));
    }
    persisted_ = std::move(rebuilt);
    if (onAttachedDevicesChanged) onAttachedDevicesChanged(persisted_);
}

void USBPassthroughController::toggleDevice(std::uint64_t id) {
    if (attachedUUIDs_.contains(id))
        detach(id);
    else
        attach(id);
}

// Failure can come at two points. Creating the device throws before any state has changed, while a
// refusal by the VM arrives in the completion, which takes the recorded state back.
void USBPassthroughController::attach(std::uint64_t id) {
    auto accessory = accessories_.find(id);
    if (accessory == accessories_.end() || attachedUUIDs_.contains(id)) return;
    auto controller = usbController_.lock();
    if (!controller) return;
    const Device* device = listed(id);
    if (device && !device->supportsPassthrough) {
        runtimeLog(LogLevel::notice, kCategory,
                   "[USB] passthrough is unavailable for " + deviceName(id) +
                       ": Virtualization.framework does not support isochronous endpoints");
        return;
    }
    const auto configuration = vz::USBPassthroughDeviceConfiguration::make(accessory->second);
    std::shared_ptr<vz::USBDevice> passthrough;
    try {
        passthrough = vz::makeUSBPassthroughDevice(configuration);
    } catch (const platform::Error& error) {
        const std::string ids = device ? hexIDs(device->vendorID, device->productID) : "unknown";
        runtimeLog(LogLevel::error, kCategory,
                   "[USB] could not create passthrough device " + deviceName(id) + " (" + ids +
                       "): " + appDescription(activationPolicy) + "; " + describePassthroughError(error));
        return;
    }
    // This UUID is how detach and handleVMDeviceDisconnected find the device again. It is recorded
    // before the VM answers, so another attach of the same id returns early in the meantime.
    attachedUUIDs_[id] = configuration.uuid;
    setAttached(id, true);
    std::weak_ptr<USBPassthroughController> weak = weak_from_this();
    controller->attach(passthrough, [weak, id](std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            runtimeLog(LogLevel::error, kCategory,
                       "[USB] attach failed for " + self->deviceName(id) + ": " + error->localizedDescription());
            self->attachedUUIDs_.erase(id);
            self->setAttached(id, false);
            return;
        }
        self->rebuildPersisted();
    });
}

// The UUID entry and the attached flag are cleared only once the VM confirms. After a failed
// detach the device stays marked attached, and a further toggle tries the detach again.
void USBPassthroughController::detach(std::uint64_t id) {
    auto remembered = attachedUUIDs_.find(id);
    if (remembered == attachedUUIDs_.end()) return;
    auto controller = usbController_.lock();
    if (!controller) return;
    for (const auto& device : controller->usbDevices()) {
        if (device->uuid() != remembered->second) continue;
        std::weak_ptr<USBPassthroughController> weak = weak_from_this();
        controller->detach(device, [weak, id](std::optional<platform::Error> error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                runtimeLog(LogLevel::error, kCategory,
                           "[USB] detach failed for " + self->deviceName(id) + ": " + error->localizedDescription());
                return;
            }
            // Erased by id and not through `remembered`, since an unplug may have removed that
            // entry before the completion runs.
            self->attachedUUIDs_.erase(id);
            self->setAttached(id, false);
            self->rebuildPersisted();
        });
        return;
    }
    // The VM no longer has it.
    attachedUUIDs_.erase(remembered);
    setAttached(id, false);
    rebuildPersisted();
}

// The capture list is left alone, so its entry lets the device be captured again when it is
// plugged back in, unless a rebuild has dropped the entry by then.
void USBPassthroughController::handleAccessoryDisconnected(std::uint64_t id) {
    accessories_.erase(id);
    attachedUUIDs_.erase(id);
    std::erase_if(devices_, [id](const Device& device) { return device.id == id; });
    changed();
}

// An unplug may have erased the entry already; then no UUID matches and nothing changes. The
// capture list is not rebuilt here either.
void USBPassthroughController::handleVMDeviceDisconnected(const std::string& uuid) {
    for (auto it = attachedUUIDs_.begin(); it != attachedUUIDs_.end(); ++it)
        if (it->second == uuid) {
            // Copied out first, because erasing the map entry invalidates `it`.
            const std::uint64_t id = it->first;
            attachedUUIDs_.erase(it);
            setAttached(id, false);
            return;
        }
}

}  // namespace corvane::runtime
