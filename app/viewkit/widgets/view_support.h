// Small pieces the main window's views share: the application's icon, the
// unavailable-content panel, text in a named style and colour.
#pragma once

#include <string_view>

#include <QImage>
#include <QLabel>
#include <QWidget>

#include "app/viewkit/text_size.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

// The running bundle's "Contents/Resources/AppIcon.svg" at `size` points
// (drawn at twice that for sharp edges); a null image without one.
QImage applicationIconImage(int size);
// A label holding the application icon, `size` points square.
QLabel* applicationIconLabel(int size, QWidget* parent);

// The property a detail pane sets (true) when it scrolls its own content
// and keeps a footer under it: the main window then gives it the height it
// has to show, never more, so the footer stays in sight.
inline constexpr const char* kFitsVisibleHeight = "fitsVisibleHeight";

// The text scale every view of the window reads.
double currentTextScale();
void setCurrentTextScale(double scale);

// A label in a named text style and colour; wraps when `wraps`.
QLabel* styledLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                    bool wraps = false, std::optional<FontWeight> weight = std::nullopt);
// Gives `label` a named colour, reckoned from the palette of what it sits in
// (the application's without a parent), so setting one colour after another
// gives each as it is, never one tinted by the label's colour before.
void setLabelColour(QLabel* label, ui::NamedColour colour);

// The platform's unavailable-content panel: a symbol, a title and a
// one-line description, centred.
QWidget* unavailablePanel(std::string_view title, std::string_view symbol, std::string_view description,
                          QWidget* parent);

// A symbol image tinted with a named colour, `size` points square.
QLabel* symbolLabel(std::string_view symbol, int size, ui::NamedColour tint, QWidget* parent);
// How a symbol drawn in a label follows the text size: whether the label is
// exactly the symbol's size, whether its tint is reckoned from the
// application's palette (or from the label's parent's), and whether its side
// is rounded down (or to the nearest pixel), as the view that made it did.
struct SymbolFit {
    bool fixedToSymbol = true;
    bool applicationPalette = false;
    bool roundsDown = false;
};
// Marks `label` as showing `symbol`, `points` square at the default text
// size, in `tint`: a new text size draws it again at its new size.
void followTextSize(QLabel* label, std::string_view symbol, double points, ui::NamedColour tint, SymbolFit fit);
// Every symbol label (symbolLabel, or marked by followTextSize) drawn again
// at the size its points give at `scale` (a new text size), in its tint.
void resizeSymbolLabels(double scale);

}  // namespace corvane::app
