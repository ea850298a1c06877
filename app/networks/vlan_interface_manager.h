// VLAN interfaces made and removed by the application itself, the way the
// system's own network settings do it: under an administrator authorization,
// through a handle on the network preferences whose changes are written only
// at its commit. The privileged helper is the other way; callers choose.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

class VLANInterfaceError : public std::runtime_error {
public:
    enum class Kind { noSuchPhysicalInterface, notFound, authorization, preferences, createFailed, commitFailed };
    static VLANInterfaceError noSuchPhysicalInterface(std::string_view parentBSD);
    static VLANInterfaceError notFound(std::string_view bsdName);
    static VLANInterfaceError authorization();
    static VLANInterfaceError preferences();
    static VLANInterfaceError createFailed();
    static VLANInterfaceError commitFailed();
    Kind kind() const { return kind_; }

private:
    VLANInterfaceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

namespace VLANInterfaceManager {

struct PhysicalInterface {
    std::string bsdName;
    std::string displayName;  // the system's name, else the BSD name
    const std::string& id() const { return bsdName; }
    friend bool operator==(const PhysicalInterface&, const PhysicalInterface&) = default;
};

// The interfaces that can carry a VLAN, in the system's order; empty when
// the system gives no list.
std::vector<PhysicalInterface> availablePhysicalInterfaces();

// Both block while the system asks for credentials and applies the change:
// never on the main queue. Throw VLANInterfaceError.
// The new interface's BSD name (empty when the system names none). A name
// of blanks sets no display name.
std::string create(std::string_view name, long long tag, std::string_view parentBSD);
void remove(std::string_view bsdName);

}  // namespace VLANInterfaceManager
}  // namespace corvane::app
