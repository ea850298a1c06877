// Symbol names to icon files: each name is an SVG "<name>.svg" in an icons
// folder: by default the running bundle's "Contents/Resources/Symbols" (the
// application's, which keeps its "Icons" for the guest icons the pickers
// offer), then its "Contents/Resources/Icons" (where the runner bundle keeps
// its symbols). An unknown name, or a name that isn't a plain file name, has
// no icon. No Qt here; qt_icons.h draws the files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::ui {

class IconLibrary {
public:
    // Looks in `folders`, in order.
    explicit IconLibrary(std::vector<std::filesystem::path> folders);

    // The process's library: set by setShared(), else bundleIconLibrary()
    // of the running program's bundle.
    static const IconLibrary& shared();
    static void setShared(IconLibrary library);
    // Back to the running program's bundle.
    static void resetShared();

    // "<name>.svg" in the first folder that holds it as a regular file;
    // none for an unknown name or one that is not a plain name.
    std::optional<std::filesystem::path> file(std::string_view name) const;
    const std::vector<std::filesystem::path>& folders() const { return folders_; }

    // A name is a plain file name: not empty, no "/" or NUL, not starting
    // with "." (so "../x" and ".hidden" name nothing). Names come from
    // configuration files too.
    static bool isValidName(std::string_view name);

private:
    std::vector<std::filesystem::path> folders_;
};

// "Contents/Resources/Icons" of the bundle at `bundle` (a ".app" folder).
std::filesystem::path iconsFolder(const std::filesystem::path& bundle);
// "Contents/Resources/Symbols" of the bundle at `bundle`.
std::filesystem::path symbolsFolder(const std::filesystem::path& bundle);
// The symbols of the bundle at `bundle`: its Symbols folder, then its Icons.
IconLibrary bundleIconLibrary(const std::filesystem::path& bundle);

}  // namespace corvane::ui
