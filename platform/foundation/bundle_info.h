// Bundle information: the identity and Info.plist of an installed bundle.
//
// The installed tree is laid out as bundles ("Corvane.app/Contents/MacOS/...",
// "Contents/Helpers/CorvaneVMRunner.app/..."), each with an XML or binary
// property list "Contents/Info.plist". A program learns which bundle it runs
// from, and what that bundle says about itself, through this file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace corvane::platform {

// The top-level dictionary of an Info.plist: text keys, any values. Values are
// held as JSON trees: strings, integers, reals, booleans, arrays and
// dictionaries map directly; data becomes a JSON binary value and a date the
// number of seconds since 2001-01-01T00:00:00Z, so neither reads as text.
using BundleInfoDictionary = std::map<std::string, nlohmann::json, std::less<>>;

// One property-list node as a JSON tree, in the form described above.
nlohmann::json jsonFromPropertyList(plist_t node);

// Reads a property list file (XML or binary) whose top level is a dictionary.
// None when the file is missing, unreadable, not a property list, or its top
// level is not a dictionary.
std::optional<BundleInfoDictionary> readInfoPropertyList(const std::filesystem::path& file);

// The text under `key`, or none when the key is missing or its value is not text.
std::optional<std::string> infoText(const BundleInfoDictionary& info, std::string_view key);

class Bundle {
public:
    // Opens the bundle at a folder. Its information is read from
    // "Contents/Info.plist", or from "Info.plist" at the top for a flat
    // bundle. None when `location` is not an existing folder; a folder
    // without a readable Info.plist is a bundle without information.
    static std::optional<Bundle> open(const std::filesystem::path& location);

    // The bundle that a program at `executable` runs as: "<name>.app" when the
    // executable lies in that bundle's "Contents/MacOS" folder, otherwise the
    // folder that holds the executable (a bare tool, such as a helper in
    // "Contents/Helpers", whose folder carries no information). The path is
    // taken as given, without resolving symbolic links.
    static Bundle forExecutable(const std::filesystem::path& executable);

    // The bundle of the running program (see forExecutable), made once.
    static const Bundle& main();

    const std::filesystem::path& location() const { return location_; }
    // The executable the bundle was made for (forExecutable and main only).
    const std::optional<std::filesystem::path>& executablePath() const { return executable_; }
    const std::optional<BundleInfoDictionary>& infoDictionary() const { return info_; }
    // CFBundleIdentifier when the information holds it as text.
    std::optional<std::string> identifier() const;

private:
    Bundle() = default;
    std::filesystem::path location_;
    std::optional<std::filesystem::path> executable_;
    std::optional<BundleInfoDictionary> info_;
};

// The absolute path of the running program's executable with every symbolic
// link resolved; none when the system can't tell.
std::optional<std::filesystem::path> currentExecutablePath();

// `path` with every symbolic link resolved; none when it doesn't exist.
std::optional<std::filesystem::path> resolvingSymlinks(const std::filesystem::path& path);

// ----- The application bundle ---------------------------------------------------

// The identifier of the application bundle (Corvane.app) that holds every
// program of the product.
inline constexpr std::string_view kAppBundleIdentifier = "com.halvorn.corvane";

// The application bundle: the main bundle when it is the application, else
// the first ".app" above the executable (symbolic links resolved) whose
// identifier is the application's. None outside an installed tree.
std::optional<std::filesystem::path> locateAppBundle();
// The same for a program whose executable lies at `executable` (as the
// program was started, possibly through a symbolic link).
std::optional<std::filesystem::path> locateAppBundle(const std::filesystem::path& executable);

// The application bundle's information dictionary, or none.
std::optional<BundleInfoDictionary> appBundleInfo();
std::optional<BundleInfoDictionary> appBundleInfo(const std::filesystem::path& executable);

}  // namespace corvane::platform
