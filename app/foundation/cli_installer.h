// The command-line tool's links in /usr/local/bin ("corvane" and "tarn",
// pointing at this copy's Contents/Helpers/corvane): whether they are in
// place, which links belong to some copy of Corvane, and their removal,
// directly where the file system allows it and otherwise as an
// administrator through osascript; and, for the same copy, Corvane's entry
// in the desktop's application menu. Everything here blocks its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::app::CLIInstaller {

// The error of a removal; its description is the text for the user.
class InstallError : public std::runtime_error {
public:
    enum class Kind { failed, userCancelled };
    static InstallError failed(const std::string& text) { return InstallError(Kind::failed, text); }
    // "Authorization was cancelled."
    static InstallError userCancelled() { return InstallError(Kind::userCancelled, "Authorization was cancelled."); }
    Kind kind() const { return kind_; }

private:
    InstallError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// "/usr/local/bin/corvane", "/usr/local/bin/tarn" and the legacy link, under
// the system root.
std::vector<std::filesystem::path> linkPaths(bool includingLegacy);

// The bundle's tool when it is executable.
std::optional<std::filesystem::path> toolURL();
// Both current links exist and lead to the bundle's tool.
bool linksInstalled();
// The links (in order) whose destination is the tool of a copy of Corvane.
std::vector<std::filesystem::path> ownedLinks();
// Removes the owned links; those the user can't remove go to one
// administrator command. Throws InstallError.
void removeLinks();
// Runs `command` as root through osascript. Throws InstallError.
void runWithAdministratorPrivileges(const std::string& command);

// Corvane's menu entry and icons (platform/ui/models/desktop_entry.h) under
// the user's data folder are in place for this copy: the entry reads as the
// one starting this copy's Contents/MacOS/Corvane, and every icon file is
// there. False without a bundle.
bool menuEntryInstalled();
// Writes the entry and the icons for this copy, as the user, through the
// copy's own corvane-desktop-entry (Contents/Resources/platform-tools), which
// draws the icons; the uninstaller removes exactly these files. Throws
// InstallError.
void installMenuEntry();
// installMenuEntry unless menuEntryInstalled; the control-plane log says
// what came of it.
void installMenuEntryIfNeeded();

// The command's text as one shell word: '…' with every ' as '\''.
std::string shellQuoted(const std::string& text);
// The script osascript is given for `command`.
std::string administratorScript(const std::string& command);

}  // namespace corvane::app::CLIInstaller
