// The application's text size while it runs: the factor of the stored
// choice, and its application to every open window at once.
#pragma once

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

// The factor of "Corvane.textSize" in `defaults`: the choice's own, or the
// system's for "system", for no choice and for a text that doesn't parse.
double storedTextScale(platform::UserDefaults& defaults);

// Sets the application's text scale: the root font of every window follows,
// and so does each font a view set in one of the named styles, whose size
// is worked out again from its style's size at the new factor. A view that
// is made afterwards takes the new factor from the root font.
void applyTextScale(double scale);

}  // namespace corvane::app
