/*
 * Works out the factor for the application's text and applies it to the named styles. The system's
 * factor comes from the user defaults, the application's own entry before the global one;
 * textScaleFor then lets a fixed choice override it, and scaledFont multiplies a style's base size
 * by the factor it is passed. Input that can't be read falls through to the next source and ends
 * at 1.0, so no error reaches the caller.
 */
#include "app/viewkit/text_size.h"

#include <map>
#include <string>

#include "base/json_coding.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

// The transparent std::less<> lets find take a string_view without building a std::string. The
// factors repeat those of textSizeScale, so a change to one table belongs in the other if the
// sizes are to stay equal.
const std::map<std::string, double, std::less<>>& fontSizeCategoryScales()
{
    static const std::map<std::string, double, std::less<>> table{
        {"XS", 0.85}, {"S", 0.92}, {"M", 1.0}, {"L", 1.1}, {"XL", 1.2}, {"XXL", 1.35}, {"XXXL", 1.5},
    };
    return table;
}

const std::string& preferencesAppKey()
{
    // Looked up once per process; the literal serves when the main bundle has no identifier.
    static const std::string key = [] {
        return platform::Bundle::main().identifier().value_or(std::string("com.halvorn.corvane"));
    }();
    return key;
}

}  // namespace

const std::array<TextSizePreference, 8>& allTextSizePreferences()
{
    static const std::array<TextSizePreference, 8> cases{
        TextSizePreference::system, TextSizePreference::xSmall, TextSizePreference::small,
        TextSizePreference::medium, TextSizePreference::large,  TextSizePreference::xLarge,
        TextSizePreference::xxLarge, TextSizePreference::xxxLarge,
    };
    return cases;
}

std::string_view textSizeLabel(TextSizePreference preference)
{
    switch (preference) {
    case TextSizePreference::system: return "Use System Setting";
    case TextSizePreference::xSmall: return "Extra Small";
    case TextSizePreference::small: return "Small";
    case TextSizePreference::medium: return "Default";
    case TextSizePreference::large: return "Large";
    case TextSizePreference::xLarge: return "Extra Large";
    case TextSizePreference::xxLarge: return "Extra Extra Large";
    case TextSizePreference::xxxLarge: return "Largest";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer. With no
    // default label in the switch, compilers can warn when a new case is left out.
    return {};
}

std::optional<double> textSizeScale(TextSizePreference preference)
{
    switch (preference) {
    case TextSizePreference::system: return std::nullopt;
    case TextSizePreference::xSmall: return 0.85;
    case TextSizePreference::small: return 0.92;
    case TextSizePreference::medium: return 1.0;
    case TextSizePreference::large: return 1.1;
    case TextSizePreference::xLarge: return 1.2;
    case TextSizePreference::xxLarge: return 1.35;
    case TextSizePreference::xxxLarge: return 1.5;
    }
    return std::nullopt;
}

std::optional<TextSizePreference> parseTextSizePreference(std::string_view raw)
{
    return enumFromName<TextSizePreference>(raw);
}

std::optional<double> fontSizeCategoryScale(std::string_view category)
{
    const auto& table = fontSizeCategoryScales();
    const auto found = table.find(category);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

double systemTextScale(const Json* preference, std::string_view appKey)
{
    if (preference == nullptr || !preference->is_object()) return 1.0;
    const auto app = preference->find(std::string(appKey));
    // The type check has to precede get_ref, which throws when the value isn't a string.
    if (app != preference->end() && app->is_string()) {
        const auto& text = app->get_ref<const std::string&>();
        // "UseGlobal" and unknown categories both go on to the global entry: with "Huge" here and
        // "XXL" there the result is 1.35.
        if (text != "UseGlobal")
            if (const auto scale = fontSizeCategoryScale(text)) return *scale;
    }
    const auto global = preference->find("global");
    if (global != preference->end() && global->is_string())
        if (const auto scale = fontSizeCategoryScale(global->get_ref<const std::string&>())) return *scale;
    return 1.0;
}

double systemTextScale()
{
    const auto value = platform::UserDefaults::suite("com.apple.universalaccess").object("FontSizeCategory");
    // The pointer refers to the local `value`, which outlives the call; null stands for an absent
    // setting.
    return systemTextScale(value ? &*value : nullptr, preferencesAppKey());
}

double textScaleFor(std::string_view rawPreference, double systemScale)
{
    const auto preference = parseTextSizePreference(rawPreference);
    if (!preference) return systemScale;
    // Only `system` has no factor of its own and takes the system's. "medium" is a fixed 1.0, so
    // it stays at 1.0 even when the system's factor is 1.5.
    return textSizeScale(*preference).value_or(systemScale);
}

// Point sizes at factor 1. Body is 13, the same as kRootFontSize, and the two have to change
// together. Headline has that size too and stands out by its weight alone.
double baseSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::subheadline: return 11;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    case TextStyle::other: return 13;
    }
    return 13;
}

ScaledFont scaledFont(TextStyle style, double scale, std::optional<FontWeight> weight, bool monospacedDigit,
                      bool monospaced)
{
    ScaledFont font;
    // A weight that is passed always wins, so a headline can be made regular; semibold is just the
    // headline's default.
    font.weight = weight.value_or(style == TextStyle::headline ? FontWeight::semibold : FontWeight::regular);
    // Not rounded: a headline at 1.35 is 17.55 points.
    font.pointSize = baseSize(style) * scale;
    font.monospaced = monospaced;
    font.monospacedDigit = monospacedDigit;
    return font;
}

}  // namespace corvane::app
