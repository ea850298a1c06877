#include "app/foundation/cli_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/foundation/app_bundle.h"
#include "base/utf8.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::app::CLIInstaller {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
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
        if (!fs::is_symlink(fs::symlink_status(link, error))) continue;
        const fs::path destination = fs::read_symlink(link, error);
        if (error) continue;
        if (netconfig::isAppToolLink(destination.string()) || (tool && destination == *tool)) owned.push_back(link);
    }
    return owned;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string administratorScript(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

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
    const std::string text = isValidUTF8(result.standardError) ? result.standardError : std::string();
    if (text.find("-128") != std::string::npos || lowercased(text).find("cancel") != std::string::npos)
        throw InstallError::userCancelled();
    if (!text.empty()) throw InstallError::failed(text);
    throw InstallError::failed("osascript exited with status " + std::to_string(result.exitStatus) + ".");
}

}  // namespace corvane::app::CLIInstaller
