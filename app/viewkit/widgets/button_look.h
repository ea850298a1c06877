// The look of the application's buttons: the prominent kind (the one main
// action of a view or a sheet) filled with the accent colour, and the style
// that draws it. A prominent button reads white on a deep accent while it
// can be pressed and grey on a neutral fill while it can't, so the two
// states never look alike; both texts read at 4.5:1 or better.
#pragma once

#include <QColor>

#include "platform/ui/named_colour.h"

class QPushButton;
class QStyle;
class QWidget;

namespace corvane::app {

// The fill a button is drawn with and the colour of its text and symbol.
struct ButtonColours {
    QColor fill;
    QColor text;
};

// The WCAG 2 contrast ratio of two opaque colours, from their relative
// luminances: 1 for the same colour, 21 for black on white.
double contrastRatio(const QColor& a, const QColor& b);

// The colours of a prominent button in `appearance`. Enabled: white on the
// accent, darkened until the white reads at 4.5:1 (`pressed` a step
// darker). Disabled: a neutral fill a shade off the window's, and a grey
// text at 4.5:1 on it: no accent, so the button doesn't look available.
ButtonColours prominentButtonColours(ui::Appearance appearance, bool enabled, bool pressed = false);

// Marks `button` as a prominent button: the application's style draws it in
// the colours above for its state and appearance, its symbol in its text's
// colour. Nothing to redo when the appearance or the state changes.
void makeProminent(QPushButton* button);
bool isProminent(const QWidget* widget);

// The application's style: Fusion, drawing the prominent buttons.
QStyle* makeApplicationStyle();

}  // namespace corvane::app
