/*
 * Checks, removes and writes what ties one copy of the application to the system, taking that copy
 * from mainBundlePath at each call. Links are judged by where they lead, the menu entry by its
 * exact text and its icon files. Removal tries the file system first and gathers what failed into
 * one command, quoted for the shell, then escaped for AppleScript and run by osascript. Failed
 * subprocesses become an InstallError, which installMenuEntryIfNeeded logs instead of passing on.
 */
#include "app/foundation/cli_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "base/utf8.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"
#include "platform/ui/models/desktop_entry.h"

namespace corvane::app::CLIInstaller {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to an executable regular file counts, while a folder doesn't,
// although its execute bit would satisfy access alone.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string lowercased(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The copy's application program, which the menu entry starts.
std::optional<fs::path> applicationProgram() {
    // The path is only put together; whether the program exists is not checked.
    const auto bundle = mainBundlePath();
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "MacOS" / "Corvane";
}

}  // namespace

std::vector<fs::path> linkPaths(bool includingLegacy) {
    const fs::path folder = platform::systemPath("/usr/local/bin");
    std::vector<fs::path> paths{folder / "corvane", folder / "tarn"};
    if (includingLegacy) paths.push_back(folder / std::string(netconfig::kLegacyToolLongName));
    return paths;
}

std::optional<fs::path> toolURL() {
    const auto bundle = mainBundlePath();
    if (!bundle) return std::nullopt;
    const fs::path tool = *bundle / "Contents" / "Helpers" / "corvane";
    if (isExecutableFile(tool)) return tool;
    return std::nullopt;
}

// Both sides are resolved to their final file, so a link that reaches the tool through another
// link counts. One link that is missing or leads elsewhere makes the answer false.
bool linksInstalled() {
    const auto tool = toolURL();
    if (!tool) return false;
    const auto target = platform::resolvingSymlinks(*tool);
    if (!target) return false;
    for (const fs::path& link : linkPaths(false)) {
        const auto resolved = platform::resolvingSymlinks(link);
        if (!resolved || *resolved != *target) return false;
    }
    return true;
}

std::vector<fs::path> ownedLinks() {
    const auto tool = toolURL();
    std::vector<fs::path> owned;
    for (const fs::path& link : linkPaths(true)) {
        std::error_code error;
        // symlink_status looks at the link itself: a dangling link is still considered, and a
        // regular file or a missing path is skipped.
        if (!fs::is_symlink(fs::symlink_status(link, error))) continue;
        const fs::path destination = fs::read_symlink(link, error);
        if (error) continue;
        // Only the first hop is compared, as written in the link. The second test accepts this
        // copy's own tool wherever its bundle lies, and drops out when the bundle has no
        // executable tool.
        if (netconfig::isAppToolLink(destination.string()) || (tool && destination == *tool)) owned.push_back(link);
    }
    return owned;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// The command becomes an AppleScript string literal, in which backslash and double quote are
// special: echo "a\b" is embedded as echo \"a\\b\". Shell quoting has to be done before this step.
std::string administratorScript(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

// Links that can't be removed directly share one command, so the administrator is asked once at
// most. A link that vanishes in between is no error, either for fs::remove or for rm -f.
void removeLinks() {
    std::vector<fs::path> remaining;
    for (const fs::path& link : ownedLinks()) {
        std::error_code error;
        fs::remove(link, error);
        if (error) remaining.push_back(link);
    }
    if (remaining.empty()) return;
    std::string command = "rm -f";
    for (const fs::path& link : remaining) {
        command += ' ';
        command += shellQuoted(link.string());
    }
    runWithAdministratorPrivileges(command);
}

void runWithAdministratorPrivileges(const std::string& command) {
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath("/usr/bin/osascript"), {"-e", administratorScript(command)});
    } catch (const std::exception& error) {
        throw InstallError::failed(error.what());
    }
    if (result.exitStatus == 0) return;
    // Text that isn't valid UTF-8 is dropped, and the error then names the exit status.
    const std::string text = isValidUTF8(result.standardError) ? result.standardError : std::string();
    // The lowercase search finds both "canceled" and "Cancelled"; the number catches a message
    // worded without either. This test comes before the general failure so that a cancelled prompt
    // keeps its own kind.
    if (text.find("-128") != std::string::npos || lowercased(text).find("cancel") != std::string::npos)
        throw InstallError::userCancelled();
    if (!text.empty()) throw InstallError::failed(text);
    throw InstallError::failed("osascript exited with status " + std::to_string(result.exitStatus) + ".");
}

bool menuEntryInstalled() {
    const auto program = applicationProgram();
    if (!program) return false;
    std::string expected;
    try {
        // The entry's text names the program's path, so an entry written for another copy differs
        // and counts as not installed. A path for which no text can be made counts the same way.
        expected = ui::desktopEntryText(*program);
    } catch (const ui::DesktopEntryError&) {
        return false;
    }
    const fs::path data = ui::userDataFolder();
    // A missing or unreadable entry gives no value, which never equals the expected text.
    if (platform::tryReadFile(ui::desktopEntryPath(data)) != expected) return false;
    for (const fs::path& file : ui::desktopEntryFiles(data)) {
        std::error_code error;
        if (!fs::is_regular_file(file, error)) return false;
    }
    return true;
}

void installMenuEntry() {
    const auto bundle = mainBundlePath();
    if (!bundle) throw InstallError::failed("Corvane can't find its own folder; start it from its installed tree.");
    // Refused here, before anything is written, as the tool would refuse it.
    try {
        (void)ui::desktopEntryText(*applicationProgram());
    } catch (const ui::DesktopEntryError& error) {
        throw InstallError::failed(error.what());
    }
    const fs::path tool = *bundle / "Contents" / "Resources" / "platform-tools" / "corvane-desktop-entry";
    if (!isExecutableFile(tool))
        throw InstallError::failed("Corvane's menu-entry tool is missing from its folder; reinstall Corvane.");
    platform::ProcessResult result;
    try {
        result = platform::runProcess(tool, {"install", bundle->string()});
    } catch (const std::exception& error) {
        throw InstallError::failed(error.what());
    }
    if (result.exitStatus == 0) return;
    // Trailing newlines and spaces are cut from the message: "no space\n" becomes "no space". A
    // text of nothing else ends up empty, and the exit status is reported instead.
    std::string text = isValidUTF8(result.standardError) ? result.standardError : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) throw InstallError::failed(text);
    throw InstallError::failed("corvane-desktop-entry exited with status " + std::to_string(result.exitStatus) + ".");
}

// Returns silently without a bundle. An InstallError ends in the log, so a failed menu entry
// doesn't stop the caller.
void installMenuEntryIfNeeded() {
    if (!mainBundlePath() || menuEntryInstalled()) return;
    try {
        installMenuEntry();
        controlPlaneLog("Added Corvane to the desktop's application menu.");
    } catch (const InstallError& error) {
        controlPlaneLog(std::string("Could not add Corvane to the desktop's application menu: ") + error.what());
    }
}

}  // namespace corvane::app::CLIInstaller
