/*
 * Builds the picker's tiles from the icon names in one pass, without shared state. The chosen name
 * is settled first, then compared with each name as given; the capitalised form serves only as
 * help text.
 */
#include "app/viewkit/guest_icon_picker.h"

#include <cctype>

#include "app/viewkit/guest_icons.h"

namespace corvane::app {

std::string capitalizedIconName(std::string_view name)
{
    // Icon names are plain ASCII file names; other bytes pass unchanged.
    std::string out;
    out.reserve(name.size());
    bool wordStart = true;
    for (const char c : name) {
        // The character functions are undefined for negative char values, hence the unsigned byte.
        const auto byte = static_cast<unsigned char>(c);
        const bool letterOrDigit = std::isalnum(byte) != 0;
        if (byte >= 0x80) {
            out.push_back(c);
            wordStart = false;
            continue;
        }
        out.push_back(static_cast<char>(wordStart && letterOrDigit ? std::toupper(byte) : std::tolower(byte)));
        // Any ASCII separator starts a word, a digit does not: "a-b2c" becomes "A-B2c".
        wordStart = !letterOrDigit;
    }
    return out;
}

std::vector<GuestIconTile> guestIconTiles(const std::vector<std::string>& names,
                                          const std::optional<std::string>& iconName, OSKind os)
{
    // Only an absent choice falls back to the default; an empty string stays empty and selects
    // nothing.
    const std::string chosen = iconName ? *iconName : std::string(defaultGuestIconName(os));
    std::vector<GuestIconTile> tiles;
    tiles.reserve(names.size());
    for (const auto& name : names) tiles.push_back({name, capitalizedIconName(name), !chosen.empty() && name == chosen});
    return tiles;
}

}  // namespace corvane::app
