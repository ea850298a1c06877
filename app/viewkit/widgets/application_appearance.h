// The look every window of the application shares, set once on the Qt
// application; declared without Qt headers for the program's assembly.
#pragma once

namespace corvane::app {

// The application's look: the Fusion style (with the prominent buttons of
// button_look.h), DejaVu fonts at the text scale,
// the palette of the effective appearance. After ensureApplication().
void configureApplicationAppearance(double textScale);

}  // namespace corvane::app
