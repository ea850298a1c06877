// Corvane's entry in the desktop's application menu: the desktop entry
// "com.halvorn.corvane.desktop" and the application icon in the hicolor
// theme's sizes, under the user's data folder. These are the names and the
// entry's text; platform/ui's desktop_icons.h writes them.
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::ui {

// A desktop entry or icon that could not be written or removed; the text is
// for the user.
class DesktopEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kDesktopEntryID = "com.halvorn.corvane";
// The pixel sides of the icon's PNG files.
inline constexpr std::array<int, 8> kDesktopIconSizes{16, 24, 32, 48, 64, 128, 256, 512};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::filesystem::path userDataFolder();

// Every file the menu entry consists of under `dataFolder`: the entry
// (applications/com.halvorn.corvane.desktop), one PNG per size
// (icons/hicolor/<n>x<n>/apps/com.halvorn.corvane.png) and the scalable SVG.
// The uninstaller removes exactly these.
std::vector<std::filesystem::path> desktopEntryFiles(const std::filesystem::path& dataFolder);
std::filesystem::path desktopEntryPath(const std::filesystem::path& dataFolder);
std::filesystem::path desktopIconPath(const std::filesystem::path& dataFolder, int side);
std::filesystem::path scalableIconPath(const std::filesystem::path& dataFolder);

// The entry's text, starting `executable` (an absolute path). Throws
// DesktopEntryError for a relative path or one holding a control character,
// which no Exec line can carry.
std::string desktopEntryText(const std::filesystem::path& executable);

// Removes the files of desktopEntryFiles that are there; a file that stays
// throws DesktopEntryError.
void removeDesktopEntry(const std::filesystem::path& dataFolder);

}  // namespace corvane::ui
