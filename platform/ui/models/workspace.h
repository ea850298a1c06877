// The workspace calls of a program: revealing an item in the file viewer,
// opening a folder or file with its application, and custom folder icons. Linux desktops differ
// in how they do this, so the calls go to a recorder: a program of a UI
// session records them as "reveal" and "open" events (platform/uisession),
// any other program logs them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

// Selects the item at `path` in the file viewer.
void revealInFileViewer(std::string_view path);
// Opens the item at `path` (a folder opens in the file viewer); a
// ".command" script runs in `x-terminal-emulator -e` (the tool table's entry).
void openInWorkspace(std::string_view path);
inline constexpr std::string_view kTerminalTool = "/usr/bin/x-terminal-emulator";

// One square bitmap of an icon: its side in pixels and its PNG bytes.
struct IconRepresentation {
    int pixels = 0;
    std::string png;
};
// Sets the custom icon of the folder or file at `path` from its bitmaps,
// or removes it (none); false when the system refuses.
bool setIcon(std::string_view path, const std::optional<std::vector<IconRepresentation>>& icon);

struct WorkspaceRecorder {
    std::function<void(const std::string& path)> reveal;
    std::function<void(const std::string& path)> open;
    std::function<bool(const std::string& path, const std::optional<std::vector<IconRepresentation>>& icon)> setIcon;
};
void setWorkspaceRecorder(WorkspaceRecorder recorder);

}  // namespace corvane::ui
