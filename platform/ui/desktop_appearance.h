// The appearance the desktop asks for: the XDG settings portal's colour
// scheme ("org.freedesktop.appearance" "color-scheme" over the session bus),
// else the platform theme's palette (dark when its window colour is).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/ui/named_colour.h"

class QPalette;

namespace corvane::ui {

// The portal's values: 0 no preference, 1 dark, 2 light.
enum class ColourScheme { noPreference, dark, light };
// None for a value the portal does not define.
std::optional<ColourScheme> colourSchemeFromPortalValue(std::uint32_t value);

// Dark or light when the desktop prefers one, else the platform palette's.
Appearance effectiveAppearance(std::optional<ColourScheme> preference, Appearance platformAppearance);

// Calls `apply` with the effective appearance now (the platform palette's,
// as the application had it before anything replaced it), again once the
// portal has answered, and whenever the desktop's preference changes.
// Replaces an earlier follower. On the main thread, with the Qt application.
void followDesktopAppearance(std::function<void(Appearance)> apply);
void stopFollowingDesktopAppearance();
// followDesktopAppearance with the application's palette set to the
// appearance's (paletteFor), which repaints every window, and the colours
// views set themselves carried over (carryWidgetColours).
void followDesktopAppearanceInPalette();

// Every widget's own colours (those its palette sets, and the #rrggbb and
// #aarrggbb colours of its style sheet) that are a named colour or palette
// colour of `from` become the same colour of `to`, and so do the symbols of
// its buttons, labels and actions drawn in one such colour: what a view made
// in one appearance took at its making follows a change of appearance. A
// colour of neither table, and a picture of several colours, is kept.
void carryWidgetColours(Appearance from, Appearance to);

}  // namespace corvane::ui
