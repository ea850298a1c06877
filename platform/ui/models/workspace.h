// The workspace calls of a program: revealing an item in the file viewer
// and opening a folder or file with its application. Linux desktops differ
// in how they do this, so the calls go to a recorder: a program of a UI
// session records them as "reveal" and "open" events (platform/uisession),
// any other program logs them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::ui {

// Selects the item at `path` in the file viewer.
void revealInFileViewer(std::string_view path);
// Opens the item at `path` (a folder opens in the file viewer); a
// ".command" script runs in `x-terminal-emulator -e` (the tool table's entry).
void openInWorkspace(std::string_view path);
inline constexpr std::string_view kTerminalTool = "/usr/bin/x-terminal-emulator";

struct WorkspaceRecorder {
    std::function<void(const std::string& path)> reveal;
    std::function<void(const std::string& path)> open;
};
void setWorkspaceRecorder(WorkspaceRecorder recorder);

}  // namespace corvane::ui
