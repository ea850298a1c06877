/*
 * Finds an icon's SVG by name in an ordered list of folders, where the first folder holding it
 * wins. The process shares one library, built from the main bundle at the first shared() call
 * unless setShared() came earlier.
 */
#include "platform/ui/models/icons.h"

#include <system_error>
#include <utility>

#include "platform/foundation/bundle_info.h"

namespace corvane::ui {
namespace {

IconLibrary bundleLibrary() { return bundleIconLibrary(platform::Bundle::main().location()); }

// One object for the process, assigned in place, so references callers keep
// see a later setShared().
std::optional<IconLibrary>& sharedLibrary()
{
    static std::optional<IconLibrary> library;
    return library;
}

}  // namespace

IconLibrary::IconLibrary(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

const IconLibrary& IconLibrary::shared()
{
    auto& library = sharedLibrary();
    if (!library) library.emplace(bundleLibrary());
    return *library;
}

void IconLibrary::setShared(IconLibrary library)
{
    auto& shared = sharedLibrary();
    if (shared)
        *shared = std::move(library);
    else
        shared.emplace(std::move(library));
}

void IconLibrary::resetShared()
{
    // Emptying the optional instead would destroy the object that callers hold references to.
    setShared(bundleLibrary());
}

bool IconLibrary::isValidName(std::string_view name)
{
    if (name.empty() || name.front() == '.') return false;
    // Without a slash the name stays a single component inside the folder; a NUL would cut the
    // path short at the system call.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> IconLibrary::file(std::string_view name) const
{
    if (!isValidName(name)) return std::nullopt;
    std::string fileName(name);
    fileName += ".svg";
    for (const auto& folder : folders_) {
        auto candidate = folder / fileName;
        // With an error code, a missing or unreadable folder moves the search on instead of
        // throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path iconsFolder(const std::filesystem::path& bundle)
{
    return bundle / "Contents" / "Resources" / "Icons";
}

std::filesystem::path symbolsFolder(const std::filesystem::path& bundle)
{
    return bundle / "Contents" / "Resources" / "Symbols";
}

IconLibrary bundleIconLibrary(const std::filesystem::path& bundle)
{
    // The symbols folder comes first, so a symbol hides an icon of the same name.
    return IconLibrary({symbolsFolder(bundle), iconsFolder(bundle)});
}

}  // namespace corvane::ui
