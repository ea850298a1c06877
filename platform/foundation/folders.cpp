/*
 * Builds locations from two roots, the home folder and the system root, without touching the disk.
 * Both are worked out anew at each call, so a change of environment takes effect at once.
 */
#include "platform/foundation/folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace corvane::platform {

namespace fs = std::filesystem;

fs::path homeDirectory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return fs::path(entry->pw_dir);
    return fs::path("/");
}

std::string expandingTilde(const std::string& path) {
    if (path == "~") return homeDirectory().string();
    // Text such as "~name/x" matches neither test and passes unchanged.
    if (path.rfind("~/", 0) == 0) return (homeDirectory() / path.substr(2)).string();
    return path;
}

fs::path applicationSupportDirectory() {
    return homeDirectory() / "Library" / "Application Support";
}

fs::path corvaneSupportDirectory() { return applicationSupportDirectory() / "Corvane"; }

fs::path applicationSupportFileURL(std::string_view fileName) {
    return corvaneSupportDirectory() / fs::path(fileName);
}

fs::path systemRoot() {
    if (const char* root = std::getenv("CORVANE_SYSTEM_ROOT"); root != nullptr && *root != '\0')
        return fs::path(root);
    return fs::path("/");
}

fs::path systemPath(std::string_view absolutePath) {
    // "/private" is 8 characters, so "/private/tmp/x" becomes "/tmp/x". Leading slashes then go as
    // well, because joining an absolute path would discard the system root.
    std::string path(absolutePath);
    // macOS keeps /tmp under /private; Linux has it at the top.
    if (path == "/private/tmp" || path.starts_with("/private/tmp/")) path = path.substr(8);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) return systemRoot();
    return systemRoot() / path;
}

}  // namespace corvane::platform
