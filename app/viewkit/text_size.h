// The application's own text size: the stored choice, its scale factor, the
// system's size category it follows by default, and the scaled fonts of the
// named text styles that every view sets its text in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/coding_fwd.h"

namespace corvane::app {

enum class TextSizePreference { system, xSmall, small, medium, large, xLarge, xxLarge, xxxLarge };

}  // namespace corvane::app

namespace corvane {
template <>
struct EnumTraits<app::TextSizePreference> {
    using P = app::TextSizePreference;
    static constexpr std::array<std::pair<P, std::string_view>, 8> names{{
        {P::system, "system"},
        {P::xSmall, "xSmall"},
        {P::small, "small"},
        {P::medium, "medium"},
        {P::large, "large"},
        {P::xLarge, "xLarge"},
        {P::xxLarge, "xxLarge"},
        {P::xxxLarge, "xxxLarge"},
    }};
};
}  // namespace corvane

namespace corvane::app {

// The user-defaults key of the choice; absent means "system".
inline constexpr std::string_view kTextSizeDefaultsKey = "Corvane.textSize";
// The size of body text at factor 1.
inline constexpr double kRootFontSize = 13.0;

// Every case, in the order of the settings picker.
const std::array<TextSizePreference, 8>& allTextSizePreferences();
std::string_view textSizeLabel(TextSizePreference preference);
// The fixed factor; none for `system`, which follows the system setting.
std::optional<double> textSizeScale(TextSizePreference preference);
// Exact, case-sensitive.
std::optional<TextSizePreference> parseTextSizePreference(std::string_view raw);

// The factor of one of the system's seven size categories ("XS" ... "XXXL").
std::optional<double> fontSizeCategoryScale(std::string_view category);

// The factor that the system's text size setting gives this application:
// `preference` is the value of "FontSizeCategory" in the
// "com.apple.universalaccess" domain (none when absent), `appKey` the key of
// this application in it. Every unreadable value gives 1.0.
double systemTextScale(const Json* preference, std::string_view appKey);
// The same, read from the user defaults of the running system.
double systemTextScale();

// The factor a window root uses: the stored choice's fixed factor, or the
// system's for "system" and for a text that does not parse.
double textScaleFor(std::string_view rawPreference, double systemScale);

enum class TextStyle {
    largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2, other,
};
enum class FontWeight { regular, medium, semibold, bold };

// A font in one of the named styles, scaled; the Qt side makes it a QFont.
struct ScaledFont {
    double pointSize = kRootFontSize;
    FontWeight weight = FontWeight::regular;
    bool monospaced = false;
    bool monospacedDigit = false;
};

double baseSize(TextStyle style);
ScaledFont scaledFont(TextStyle style, double scale, std::optional<FontWeight> weight = std::nullopt,
                      bool monospacedDigit = false, bool monospaced = false);

}  // namespace corvane::app
