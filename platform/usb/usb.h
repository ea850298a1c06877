// Stands in for accessory access (USB accessories a process may claim) and
// the I/O registry's USB entries: a scriptable set of accessories.
//
// The set starts empty. Tests plug and unplug accessories in-process; a run
// started from outside is steered by <system root>/var/db/corvane-usb/
// accessories.json, read at every registerListener:
//   [{"registryID": 4294968000, "deviceDescriptor": "<base64>",
//     "configurationDescriptor": "<base64>" (optional),
//     "properties": {"kUSBProductString": "Stick", "USB Serial Number": "A1", ...}}]
// Accessories from the file join those plugged in-process (an in-process one
// wins on the same registry id).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::usb {

// A registry property: text, or any other value (a number), which the text
// readers treat as absent.
using RegistryValue = std::variant<std::string, std::int64_t>;

struct Accessory {
    std::uint64_t registryID = 0;
    // The 18-byte device descriptor: vendor id at offset 8, product id at
    // offset 10, little-endian.
    std::string deviceDescriptorData;
    std::optional<std::string> configurationDescriptorData;
    // The registry entry's own properties (kUSBProductString, USB Product
    // Name, kUSBSerialNumberString, USB Serial Number, ...).
    std::map<std::string, RegistryValue> properties;

    std::uint16_t vendorID() const;   // 0 when the descriptor is too short
    std::uint16_t productID() const;
};

// Receives arrivals and removals after its registration, on any thread.
class AccessoryListener {
public:
    virtual ~AccessoryListener() = default;
    virtual void usbAccessoryDidConnect(const Accessory& accessory) = 0;
    virtual void usbAccessoryDidDisconnect(const Accessory& accessory) = 0;
};

class AccessoryManager {
public:
    static AccessoryManager& shared();

    // Registers `listener` (held weakly) and calls `completion` on a pool
    // thread with the accessories present now (empty `criteria`: all), or
    // with an error (injected).
    void registerListener(std::weak_ptr<AccessoryListener> listener, std::vector<std::string> criteria,
                          std::function<void(std::vector<Accessory>, std::optional<platform::Error>)> completion);
    void unregisterListener(const std::shared_ptr<AccessoryListener>& listener,
                            std::function<void(std::optional<platform::Error>)> completion);

    // The accessories present now.
    std::vector<Accessory> accessories() const;
    std::optional<Accessory> accessory(std::uint64_t registryID) const;

    // For the hypervisor layer: called (on the unplugging thread) for every
    // removal, before the listeners. The token withdraws it.
    std::shared_ptr<void> observeRemovals(std::function<void(std::uint64_t registryID)> observer);

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    AccessoryManager();
    std::unique_ptr<Impl> impl_;
};

// The I/O registry lookup by entry id: whether an entry exists, and a text
// property read from the entry itself (none when absent or not text).
bool registryEntryExists(std::uint64_t registryID);
std::optional<std::string> registryString(std::uint64_t registryID, const std::string& key);

namespace testing {
// Plugs an accessory in (replacing one with the same registry id) and tells
// the registered listeners.
void plug(Accessory accessory);
// Unplugs it: removal observers, then listeners. False when it wasn't there.
bool unplug(std::uint64_t registryID);
// The next registerListener completes with `error`.
void failNextRegistration(platform::Error error);
// Unplugs everything (without telling anyone) and clears the hooks.
void reset();
}  // namespace testing

}  // namespace corvane::usb
