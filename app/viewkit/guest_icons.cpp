/*
 * Turns the bundle's SVG folder into a list of guest icon names and picks one of them for a VM or
 * an installer file. The folder is read and sorted, then filtered down to guests, and that result
 * is kept for the process. The overloads without a list use the kept one, while those taking
 * `names` judge only by the set they are given. Where no icon fits, both resolvers return the
 * default of the OS, without checking that `names` holds it.
 */
#include "app/viewkit/guest_icons.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/foundation/app_bundle.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

std::filesystem::path guestIconsFolder()
{
    const auto bundle = mainBundlePath();
    if (!bundle) return {};
    return *bundle / "Contents" / "Resources" / "Icons";
}

std::vector<std::string> guestIconNamesIn(const std::filesystem::path& folder)
{
    std::vector<std::pair<std::string, std::string>> keyed;  // composed form, name
    std::error_code error;
    if (folder.empty()) return {};
    // With the error code, a folder that can't be opened gives an end iterator instead of an
    // exception, so the list comes out empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto& path = entry.path();
        if (path.extension() != ".svg") continue;
        // Only the last extension goes: "ubuntu.24.svg" is "ubuntu.24".
        std::string name = path.stem().string();
        // std::move is only a cast here: the composed form is computed before emplace_back takes
        // the name's contents. The name itself keeps the file's own spelling, since it has to lead
        // back to the file.
        keyed.emplace_back(platform::nfcNormalized(name), std::move(name));
    }
    // Composed forms compared scalar by scalar: UTF-8 bytes in code-point
    // order, no locale, no case folding, no numeric ordering.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& [composed, name] : keyed) names.push_back(std::move(name));
    return names;
}

bool isGuestIconName(std::string_view name)
{
    if (name.empty()) return false;
    if (name == defaultGuestIconName(OSKind::linux) || name == defaultGuestIconName(OSKind::macOS)) return true;
    // A family's own name gives that family back, but for Red Hat, whose
    // keyword is "rhel".
    if (const auto family = guestOSFamily(name); family && *family == name) return true;
    // "redhat" passes here because it is what the keyword "rhel" gives; "rhel" itself is no icon
    // name and fails the comparison.
    const auto redHat = guestOSFamily("rhel");
    return redHat && *redHat == name;
}

std::vector<std::string> guestIconsAmong(const std::vector<std::string>& names)
{
    std::vector<std::string> guests;
    for (const auto& name : names)
        if (isGuestIconName(name)) guests.push_back(name);
    return guests;
}

const std::vector<std::string>& guestIconNames()
{
    // Threads that arrive during the first call wait for the list. It is never deleted, so the
    // returned reference stays valid even while static objects are destroyed at exit.
    static std::once_flag once;
    static std::vector<std::string>* names = nullptr;
    std::call_once(once,
                   [] { names = new std::vector<std::string>(guestIconsAmong(guestIconNamesIn(guestIconsFolder()))); });
    return *names;
}

std::string_view defaultGuestIconName(OSKind os) { return os == OSKind::macOS ? "macos" : "linux"; }

std::string resolvedIconName(const VMConfig& config, const std::vector<std::string>& names)
{
    // The match is exact, so "Debian" doesn't find "debian" and falls to the default.
    if (config.iconName && std::find(names.begin(), names.end(), *config.iconName) != names.end())
        return *config.iconName;
    return std::string(defaultGuestIconName(config.os));
}

std::string resolvedGuestIconName(const std::optional<std::string>& name, OSKind os,
                                  const std::vector<std::string>& names)
{
    if (!name || name->empty()) return std::string(defaultGuestIconName(os));
    // A view into `name`, trimmed without copying: "/images/ubuntu-noble/" becomes "ubuntu-noble".
    // The trailing slashes must go first, or the search for the last slash would leave nothing.
    std::string_view component = *name;
    while (!component.empty() && component.back() == '/') component.remove_suffix(1);
    if (const auto slash = component.rfind('/'); slash != std::string_view::npos) component.remove_prefix(slash + 1);
    const auto family = guestOSFamily(component);
    if (family && std::find(names.begin(), names.end(), *family) != names.end()) return *family;
    return std::string(defaultGuestIconName(os));
}

std::string resolvedGuestIconName(const std::optional<std::string>& name, OSKind os)
{
    return resolvedGuestIconName(name, os, guestIconNames());
}

std::string_view guestFallbackSymbol(OSKind os) { return os == OSKind::macOS ? "apple.logo" : "terminal.fill"; }
std::string_view guestAccessibilityLabel(OSKind os) { return os == OSKind::macOS ? "macOS" : "Linux"; }

std::string resolvedIconName(const VMConfig& config) { return resolvedIconName(config, guestIconNames()); }

}  // namespace corvane::app
