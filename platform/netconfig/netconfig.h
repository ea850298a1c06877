// The Mac's system configuration as the helper and the application see it:
// the user at the console, administrators, the location checks of files a
// root program trusts, and VLAN interfaces through the network preferences.
//
// Here the console user, the administrators' group and the VLAN
// configuration come from files under the system root (see README.md); no
// kernel interface is created or deleted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::netconfig {

// ----- Users ---------------------------------------------------------------------

struct ConsoleUser {
    std::string name;  // "loginwindow" when nobody is logged in
    uid_t uid = 0;
};
// The user at the console, as the dynamic store answers; none when it
// doesn't know.
std::optional<ConsoleUser> consoleUser();

// A user's account: from the system root's passwd file when it has one,
// else the system's user database; none for an unknown user.
struct UserAccount {
    std::string name;
    gid_t primaryGroup = 0;
    std::string home;  // empty when the account names none
};
std::optional<UserAccount> userAccount(uid_t uid);

// The administrators' group (the group "admin", else "sudo", else "wheel");
// none when the machine has none of them.
std::optional<gid_t> administratorGroupID();
// uid 0, or a member of the administrators' group; false when anything
// needed to tell can't be read.
bool userIsAdministrator(uid_t uid);

// The first path, from the file's real location up to the system root, that
// someone who isn't an administrator could change (owned by such a user,
// writable by others, or writable by a group that isn't the administrators'
// or root's); the path as given is walked as well, so a link on the way
// counts too. A path that can't be resolved or read is itself the answer;
// none when every component passes.
std::optional<std::string> firstUnsafePathComponent(const std::filesystem::path& path);

// Whether a link target is the command-line tool inside some copy of the
// application ("/Corvane.app/Contents/Helpers/corvane", or the tool's
// earlier short name "cv").
bool isAppToolLink(std::string_view target);
inline constexpr std::string_view kLegacyToolShortName = "cv";
inline constexpr std::string_view kLegacyToolLongName = "corvanectl";

// ----- VLANs ---------------------------------------------------------------------

struct PhysicalInterface {
    std::string bsdName;
};

struct VLANInterface {
    std::string bsdName;
    long long tag = -1;
    std::string parent;  // BSD name of the physical interface, empty for none
    std::string displayName;
};

// An administrator authorization for changing the network preferences (the
// fault "refuseAuthorization" refuses it). Released when the value goes.
class Authorization {
public:
    // None when the user or the system refuses.
    static std::optional<Authorization> create();
    Authorization(Authorization&& other) noexcept;
    Authorization& operator=(Authorization&&) = delete;
    ~Authorization();
    // Authorizations created and not yet released, in this process.
    static int outstanding();

private:
    Authorization() = default;
    bool held_ = false;
};

// A handle on the network preferences. Changes stay in the handle until
// commit(), which replaces the stored configuration whole; a handle dropped
// uncommitted leaves it as it was.
class Preferences {
public:
    // None when the preferences can't be opened.
    static std::optional<Preferences> open(std::string_view clientName);
    static std::optional<Preferences> open(std::string_view clientName, const Authorization& authorization);

    // The physical interfaces that can carry a VLAN; none when unreadable.
    std::optional<std::vector<PhysicalInterface>> vlanCapableInterfaces() const;
    std::optional<std::vector<VLANInterface>> vlanInterfaces() const;

    // A new VLAN on `parent` with `tag` (1 to 4094), named "vlanN" with the
    // first free N; none when the system refuses.
    std::optional<std::string> createVLAN(const PhysicalInterface& parent, long long tag);
    bool setDisplayName(std::string_view bsdName, std::string_view name);
    bool removeVLAN(std::string_view bsdName);

    bool commit();
    bool apply();

private:
    Preferences() = default;
    std::string clientName_;
    std::vector<VLANInterface> vlans_;
};

// ----- Network interfaces --------------------------------------------------------

// One interface the system configuration knows.
struct NetworkInterfaceInfo {
    std::string bsdName;
    std::optional<std::string> displayName;  // the localised name, when it has one
    std::string type;                        // one of the kInterfaceType texts, or empty
};
inline constexpr std::string_view kInterfaceTypeEthernet = "Ethernet";
inline constexpr std::string_view kInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr std::string_view kInterfaceTypeBridge = "Bridge";
inline constexpr std::string_view kInterfaceTypeVLAN = "VLAN";

// Every interface the system configuration knows (the kernel's Ethernet and
// Wi-Fi ports on a device, its bridges, and the configured VLANs), or the
// "interfaces" list of interfaces.json when that file has one; none when
// the list can't be read.
std::optional<std::vector<NetworkInterfaceInfo>> copyAllNetworkInterfaces();

// "<system root>/var/db/corvane-netconfig".
std::filesystem::path stateDirectory();

}  // namespace corvane::netconfig
