/*
 * Creates and removes VLAN interfaces through the system network preferences and lists the
 * interfaces that can carry one. Both changes follow the same order: obtain an authorization, open
 * the preferences with it, check the named interface against the system's list, make the change on
 * the handle, then commit and apply. A step that fails throws a VLANInterfaceError, except for
 * setting the display name. Listing needs no authorization and reports failure as an empty list.
 */
#include "app/networks/vlan_interface_manager.h"

#include <optional>

#include "app/networks/network_views_model.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::app {

namespace {

constexpr std::string_view kPreferencesClient = "Corvane";

// Nothing is written until commit; the apply is not tried after a failed
// commit.
void commitAndApply(netconfig::Preferences& preferences)
{
    // Both failures carry the same kind and message, so a caller can't tell whether the
    // configuration was written before the error.
    if (!preferences.commit()) throw VLANInterfaceError::commitFailed();
    if (!preferences.apply()) throw VLANInterfaceError::commitFailed();
}

}  // namespace

// The constructor is private, so these functions are where a kind is paired with its text; the
// tests compare both.
VLANInterfaceError VLANInterfaceError::noSuchPhysicalInterface(std::string_view parentBSD)
{
    return {Kind::noSuchPhysicalInterface,
            "Physical interface " + std::string(parentBSD) + " is not available for VLANs."};
}
VLANInterfaceError VLANInterfaceError::notFound(std::string_view bsdName)
{
    return {Kind::notFound, "VLAN interface " + std::string(bsdName) + " was not found."};
}
VLANInterfaceError VLANInterfaceError::authorization()
{
    return {Kind::authorization, "Could not obtain administrator authorization."};
}
VLANInterfaceError VLANInterfaceError::preferences()
{
    return {Kind::preferences, "Could not open the system network preferences."};
}
VLANInterfaceError VLANInterfaceError::createFailed()
{
    return {Kind::createFailed, "macOS refused to create the VLAN interface."};
}
VLANInterfaceError VLANInterfaceError::commitFailed()
{
    return {Kind::commitFailed, "Could not save the new network configuration."};
}

namespace VLANInterfaceManager {

std::vector<PhysicalInterface> availablePhysicalInterfaces()
{
    std::vector<PhysicalInterface> result;
    const auto preferences = netconfig::Preferences::open(kPreferencesClient);
    if (!preferences) return result;
    const auto capable = preferences->vlanCapableInterfaces();
    if (!capable) return result;
    const auto system = netconfig::copyAllNetworkInterfaces();
    for (const auto& interface : *capable) {
        // The BSD name is the entry's identity and its fallback label, so an interface without one
        // is left out.
        if (interface.bsdName.empty()) continue;
        PhysicalInterface entry{interface.bsdName, interface.bsdName};
        // The label starts as the BSD name and is replaced only when the system list has a display
        // name for the same interface: en0 may become Ethernet, while an unlisted en1 stays en1.
        if (system)
            for (const auto& known : *system)
                if (known.bsdName == interface.bsdName && known.displayName) entry.displayName = *known.displayName;
        result.push_back(std::move(entry));
    }
    return result;
}

// The tag is handed on as given; its range is not checked here.
std::string create(std::string_view name, long long tag, std::string_view parentBSD)
{
    // The authorization is released when this returns, whichever way.
    const auto authorization = netconfig::Authorization::create();
    if (!authorization) throw VLANInterfaceError::authorization();
    // Declared after the authorization, so the preferences handle is destroyed before it.
    auto preferences = netconfig::Preferences::open(kPreferencesClient, *authorization);
    if (!preferences) throw VLANInterfaceError::preferences();
    const auto capable = preferences->vlanCapableInterfaces();
    std::optional<netconfig::PhysicalInterface> parent;
    if (capable)
        for (const auto& interface : *capable)
            if (interface.bsdName == parentBSD) {
                parent = interface;
                break;
            }
    // A list the system didn't give ends here too, with the same error as a parent that isn't in
    // it.
    if (!parent) throw VLANInterfaceError::noSuchPhysicalInterface(parentBSD);
    const auto bsdName = preferences->createVLAN(*parent, tag);
    if (!bsdName) throw VLANInterfaceError::createFailed();
    // The result is dropped on purpose: a refused display name doesn't stop the creation. It is
    // set before the commit so that the interface and its name are written together.
    if (const auto shown = trimmedOfBlanks(name); !shown.empty()) (void)preferences->setDisplayName(*bsdName, shown);
    commitAndApply(*preferences);
    return *bsdName;
}

void remove(std::string_view bsdName)
{
    const auto authorization = netconfig::Authorization::create();
    if (!authorization) throw VLANInterfaceError::authorization();
    auto preferences = netconfig::Preferences::open(kPreferencesClient, *authorization);
    if (!preferences) throw VLANInterfaceError::preferences();
    const auto vlans = preferences->vlanInterfaces();
    bool known = false;
    if (vlans)
        for (const auto& vlan : *vlans) known = known || vlan.bsdName == bsdName;
    // Only VLANs are looked through, so naming a physical interface such as en0 ends here and
    // doesn't reach the removal.
    if (!known) throw VLANInterfaceError::notFound(bsdName);
    if (!preferences->removeVLAN(bsdName)) throw VLANInterfaceError::commitFailed();
    commitAndApply(*preferences);
}

}  // namespace VLANInterfaceManager
}  // namespace corvane::app
