/*
 * Resolves named colours to concrete ones, and builds a whole palette from them. A fixed table
 * holds a light and a dark value for each name; callers pick a side by giving an appearance, or
 * give a palette whose window colour decides it. With a palette, the text and accent colours are
 * read from the palette itself and bypass the table. paletteFor goes the other way and fills the
 * palette roles from the table, so its result can be passed back to the palette lookups. Nothing
 * is cached or shared between calls.
 */
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {

namespace {

struct Pair {
    QColor light;
    QColor dark;
};

Pair tableEntry(NamedColour colour)
{
    // A fourth number is the alpha out of 255, so 26 is about 10% opaque; colours with three
    // numbers are opaque.
    switch (colour) {
    case NamedColour::label: return {QColor(0, 0, 0, 217), QColor(255, 255, 255, 217)};
    case NamedColour::secondaryLabel: return {QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};
    case NamedColour::tertiaryLabel: return {QColor(0, 0, 0, 66), QColor(255, 255, 255, 64)};
    case NamedColour::quaternaryLabel: return {QColor(0, 0, 0, 26), QColor(255, 255, 255, 25)};
    case NamedColour::separator: return {QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)};
    case NamedColour::accent: return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case NamedColour::windowBackground: return {QColor(236, 236, 236), QColor(50, 50, 50)};
    case NamedColour::controlBackground: return {QColor(255, 255, 255), QColor(30, 30, 30)};
    case NamedColour::textBackground: return {QColor(255, 255, 255), QColor(30, 30, 30)};
    case NamedColour::systemRed: return {QColor(255, 59, 48), QColor(255, 69, 58)};
    case NamedColour::systemOrange: return {QColor(255, 149, 0), QColor(255, 159, 10)};
    case NamedColour::systemYellow: return {QColor(255, 204, 0), QColor(255, 214, 10)};
    case NamedColour::systemGreen: return {QColor(52, 199, 89), QColor(48, 209, 88)};
    case NamedColour::systemBlue: return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case NamedColour::systemGray: return {QColor(142, 142, 147), QColor(152, 152, 157)};
    case NamedColour::systemIndigo: return {QColor(88, 86, 214), QColor(94, 92, 230)};
    case NamedColour::systemTeal: return {QColor(48, 176, 199), QColor(64, 200, 224)};
    case NamedColour::shadow: return {QColor(0, 0, 0, 60), QColor(0, 0, 0, 140)};
    case NamedColour::none: break;
    }
    // Reached for `none` and for a value outside the enum: both sides are invalid colours, which
    // callers can test with isValid().
    return {QColor(), QColor()};
}

}  // namespace

Appearance appearanceOf(const QPalette& palette)
{
    // Lightness runs from 0 to 255. The table's own window greys fall on either side of the limit:
    // 236 reads as light, 50 as dark, so a palette from paletteFor is recognised as the appearance
    // it was built for.
    return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

QColor namedColour(NamedColour colour, Appearance appearance)
{
    const Pair pair = tableEntry(colour);
    return appearance == Appearance::dark ? pair.dark : pair.light;
}

QColor namedColour(NamedColour colour, const QPalette& palette)
{
    // setAlphaF below replaces the alpha of this copy and keeps its red, green and blue; the
    // palette is unchanged.
    QColor text = palette.color(QPalette::WindowText);
    switch (colour) {
    case NamedColour::none: return QColor();
    case NamedColour::label: return text;
    case NamedColour::secondaryLabel: text.setAlphaF(0.55f); return text;
    case NamedColour::tertiaryLabel: text.setAlphaF(0.28f); return text;
    case NamedColour::quaternaryLabel: text.setAlphaF(0.12f); return text;
    case NamedColour::accent: return palette.color(QPalette::Highlight);
    // This picks the Appearance overload, so it does not recurse.
    default: return namedColour(colour, appearanceOf(palette));
    }
}

QPalette paletteFor(Appearance appearance)
{
    const auto c = [appearance](NamedColour colour) { return namedColour(colour, appearance); };
    QPalette palette;
    // Opaque, unlike the table's label colour (alpha 217): the palette lookup returns WindowText
    // as the label and sets the fainter label alphas on it.
    const QColor text = appearance == Appearance::dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    palette.setColor(QPalette::Window, c(NamedColour::windowBackground));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, c(NamedColour::textBackground));
    palette.setColor(QPalette::AlternateBase, c(NamedColour::windowBackground));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, c(NamedColour::controlBackground));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, c(NamedColour::accent));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::ToolTipBase, c(NamedColour::controlBackground));
    palette.setColor(QPalette::ToolTipText, text);
    QColor disabled = text;
    disabled.setAlphaF(0.3f);
    // setColor without a group writes every group, so the disabled colours must come after the
    // general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    // Qt's own placeholder colour is taken from its default palette, which
    // is light: on a dark window it all but vanishes.
    QColor placeholder = text;
    placeholder.setAlphaF(0.55f);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    palette.setColor(QPalette::Disabled, QPalette::PlaceholderText, disabled);
    return palette;
}

}  // namespace corvane::ui
