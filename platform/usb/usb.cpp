/*
 * Keeps one process-wide set of USB accessories behind a mutex and reports changes to it.
 * Registration merges in the accessories file and hands a copy of the set to a completion posted
 * on a queue, while plug and unplug change the set and call listeners on the calling thread.
 * Listeners and observers are collected as strong references under the lock and called after it is
 * released, so a callback may use the manager again. The registry lookups read the same set.
 */
#include "platform/usb/usb.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::usb {
namespace {

std::uint16_t littleEndian16(const std::string& bytes, std::size_t offset)
{
    // Both bytes must be there: an 11-byte descriptor still gives the vendor id at offset 8, but 0
    // for the product id at offset 10.
    if (bytes.size() < offset + 2) return 0;
    // The bytes 81 07 give 0x0781. Without the casts to an unsigned byte, 0x81 would be negative
    // where char is signed, and its sign bits would overwrite the high byte.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

// The accessories of accessories.json; a damaged file or entry counts as absent.
std::vector<Accessory> accessoriesFromFile()
{
    std::vector<Accessory> result;
    auto text = platform::tryReadFile(platform::systemPath("/var/db/corvane-usb/accessories.json"), 1 << 20);
    if (!text) return result;
    // With exceptions turned off, text that doesn't parse gives a discarded value, which the array
    // test below rejects like any other wrong shape.
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_array()) return result;
    for (const auto& entry : document) {
        // The order of the tests matters: a const JSON object may not be indexed by a key it
        // lacks, so contains comes first. Negative and quoted ids are refused here.
        if (!entry.is_object() || !entry.contains("registryID") || !entry["registryID"].is_number_unsigned() ||
            !entry.contains("deviceDescriptor") || !entry["deviceDescriptor"].is_string()) {
            continue;
        }
        Accessory accessory;
        accessory.registryID = entry["registryID"].get<std::uint64_t>();
        auto device = base64Decode(entry["deviceDescriptor"].get<std::string>());
        // An undecodable device descriptor drops the whole entry, while an undecodable
        // configuration descriptor below only leaves that field empty.
        if (!device) continue;
        accessory.deviceDescriptorData = *device;
        if (entry.contains("configurationDescriptor") && entry["configurationDescriptor"].is_string()) {
            accessory.configurationDescriptorData = base64Decode(entry["configurationDescriptor"].get<std::string>());
        }
        if (entry.contains("properties") && entry["properties"].is_object()) {
            for (const auto& [key, value] : entry["properties"].items()) {
                // Values that are neither text nor integers, such as booleans, fractions or nested
                // objects, are left out and the rest of the entry is kept.
                if (value.is_string()) accessory.properties[key] = value.get<std::string>();
                else if (value.is_number_integer()) accessory.properties[key] = value.get<std::int64_t>();
            }
        }
        result.push_back(std::move(accessory));
    }
    return result;
}

}  // namespace

std::uint16_t Accessory::vendorID() const { return littleEndian16(deviceDescriptorData, 8); }
std::uint16_t Accessory::productID() const { return littleEndian16(deviceDescriptorData, 10); }

// The mutex guards the other fields. It isn't recursive, so it must be released before a listener,
// observer or completion is called. Listeners and observers are held weakly: their owners decide
// how long they live.
struct AccessoryManager::Impl {
    std::mutex mutex;
    std::vector<Accessory> plugged;  // in plug order
    std::vector<std::weak_ptr<AccessoryListener>> listeners;
    std::vector<std::weak_ptr<std::function<void(std::uint64_t)>>> removalObservers;
    std::optional<platform::Error> nextRegistrationError;

    // The caller must already hold the mutex. Expired entries are dropped on the way, and the
    // strong references returned keep the listeners alive until the caller has finished calling
    // them.
    std::vector<std::shared_ptr<AccessoryListener>> liveListeners()
    {
        std::vector<std::shared_ptr<AccessoryListener>> result;
        std::erase_if(listeners, [&](const auto& weak) {
            auto listener = weak.lock();
            if (!listener) return true;
            result.push_back(std::move(listener));
            return false;
        });
        return result;
    }
};

AccessoryManager::AccessoryManager() : impl_(std::make_unique<Impl>()) {}

AccessoryManager& AccessoryManager::shared()
{
    static AccessoryManager* instance = new AccessoryManager();  // lives as long as the process
    return *instance;
}

void AccessoryManager::registerListener(
    std::weak_ptr<AccessoryListener> listener, std::vector<std::string> /*criteria: empty matches all*/,
    std::function<void(std::vector<Accessory>, std::optional<platform::Error>)> completion)
{
    // The file is merged at registration: accessories it lists join the set.
    for (auto& accessory : accessoriesFromFile()) {
        std::lock_guard lock(impl_->mutex);
        auto& plugged = impl_->plugged;
        // An id already in the set wins, which also means that the first of two file entries with
        // the same id is kept.
        if (std::none_of(plugged.begin(), plugged.end(),
                         [&](const Accessory& a) { return a.registryID == accessory.registryID; })) {
            plugged.push_back(std::move(accessory));
        }
    }
    std::optional<platform::Error> error;
    std::vector<Accessory> present;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the error out clears it, so it fails one registration. That registration adds no
        // listener and completes with an empty list.
        error = std::exchange(impl_->nextRegistrationError, std::nullopt);
        if (!error) {
            // Adding the listener and copying the set under one lock leaves no gap: an accessory
            // plugged in before this is in the copy, and one plugged in after it is announced to
            // the listener.
            impl_->listeners.push_back(std::move(listener));
            present = impl_->plugged;
        }
    }
    dispatch::Queue::global().post([completion = std::move(completion), present = std::move(present), error] {
        completion(present, error);
    });
}

void AccessoryManager::unregisterListener(const std::shared_ptr<AccessoryListener>& listener,
                                          std::function<void(std::optional<platform::Error>)> completion)
{
    {
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->listeners, [&](const auto& weak) {
            auto current = weak.lock();
            // Expired entries go as well. A plug or unplug that has already collected its
            // listeners can still call this one afterwards.
            return !current || current == listener;
        });
    }
    // Success is reported even when the listener was not registered.
    if (completion) dispatch::Queue::global().post([completion = std::move(completion)] { completion(std::nullopt); });
}

std::vector<Accessory> AccessoryManager::accessories() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->plugged;
}

std::optional<Accessory> AccessoryManager::accessory(std::uint64_t registryID) const
{
    std::lock_guard lock(impl_->mutex);
    for (const auto& accessory : impl_->plugged) {
        if (accessory.registryID == registryID) return accessory;
    }
    return std::nullopt;
}

std::shared_ptr<void> AccessoryManager::observeRemovals(std::function<void(std::uint64_t)> observer)
{
    // The returned token is the only strong reference to the observer. Once the caller lets go of
    // it, the weak entry expires and the next successful unplug sweeps it out; ignoring the return
    // value withdraws the observer at once.
    auto token = std::make_shared<std::function<void(std::uint64_t)>>(std::move(observer));
    std::lock_guard lock(impl_->mutex);
    impl_->removalObservers.push_back(token);
    return token;
}

bool registryEntryExists(std::uint64_t registryID)
{
    return AccessoryManager::shared().accessory(registryID).has_value();
}

std::optional<std::string> registryString(std::uint64_t registryID, const std::string& key)
{
    auto accessory = AccessoryManager::shared().accessory(registryID);
    if (!accessory) return std::nullopt;
    auto it = accessory->properties.find(key);
    if (it == accessory->properties.end()) return std::nullopt;
    // A number stored under the key gives a null pointer here, so it reads as absent.
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

namespace testing {

void plug(Accessory accessory)
{
    auto& impl = AccessoryManager::shared().impl();
    std::vector<std::shared_ptr<AccessoryListener>> listeners;
    {
        std::lock_guard lock(impl.mutex);
        // A replaced accessory moves to the end of the plug order, and listeners hear only the new
        // connection, with no disconnection for the old one.
        std::erase_if(impl.plugged, [&](const Accessory& a) { return a.registryID == accessory.registryID; });
        impl.plugged.push_back(accessory);
        listeners = impl.liveListeners();
    }
    for (const auto& listener : listeners) listener->usbAccessoryDidConnect(accessory);
}

bool unplug(std::uint64_t registryID)
{
    auto& impl = AccessoryManager::shared().impl();
    std::optional<Accessory> removed;
    std::vector<std::shared_ptr<AccessoryListener>> listeners;
    std::vector<std::shared_ptr<std::function<void(std::uint64_t)>>> observers;
    {
        std::lock_guard lock(impl.mutex);
        auto it = std::find_if(impl.plugged.begin(), impl.plugged.end(),
                               [&](const Accessory& a) { return a.registryID == registryID; });
        if (it == impl.plugged.end()) return false;
        // Copied before the erase because listeners receive the full accessory after it has left
        // the set. During the callbacks a lookup of this id already finds nothing, unless it has
        // been plugged in again.
        removed = *it;
        impl.plugged.erase(it);
        listeners = impl.liveListeners();
        std::erase_if(impl.removalObservers, [&](const auto& weak) {
            auto observer = weak.lock();
            if (!observer) return true;
            observers.push_back(std::move(observer));
            return false;
        });
    }
    // The hypervisor hears first, so a passed-through device is detached
    // before listeners look at the controller.
    for (const auto& observer : observers) (*observer)(registryID);
    for (const auto& listener : listeners) listener->usbAccessoryDidDisconnect(*removed);
    return true;
}

void failNextRegistration(platform::Error error)
{
    auto& impl = AccessoryManager::shared().impl();
    std::lock_guard lock(impl.mutex);
    // A second call before the next registration replaces the first error.
    impl.nextRegistrationError = std::move(error);
}

void reset()
{
    auto& impl = AccessoryManager::shared().impl();
    std::lock_guard lock(impl.mutex);
    impl.plugged.clear();
    impl.listeners.clear();
    impl.nextRegistrationError.reset();
}

}  // namespace testing
}  // namespace corvane::usb
