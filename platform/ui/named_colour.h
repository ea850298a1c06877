// The semantic colours views speak in: models name them, the Qt side
// (qt_named_colour.h) turns each into a colour of the light or the dark
// appearance. No pixel value appears outside that one table.
#pragma once

namespace corvane::ui {

enum class NamedColour {
    none,             // the control's own colour (an untinted symbol)
    label,            // ordinary text
    secondaryLabel,   // less important text and symbols
    tertiaryLabel,    // disabled or absent things
    quaternaryLabel,  // hairlines and faint strokes
    separator,
    accent,           // the user's accent colour: something is active
    windowBackground,
    controlBackground,
    textBackground,
    systemRed,
    systemOrange,     // attention: outdated agent, failed forwards
    systemYellow,
    systemGreen,
    systemBlue,
    systemGray,
    systemIndigo,
    systemTeal,
    shadow,           // what a sheet casts on its window
};

enum class Appearance { light, dark };

}  // namespace corvane::ui
