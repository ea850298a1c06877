/*
 * Gives the QApplication its style, text scale, font and palette. The palette is set last, because
 * setting a style can bring in that style's own standard palette.
 */
#include "app/viewkit/widgets/application_appearance.h"

#include <QApplication>

#include "app/viewkit/widgets/button_look.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

void configureApplicationAppearance(double textScale)
{
    // QApplication takes ownership of the style made here.
    QApplication::setStyle(makeApplicationStyle());
    setCurrentTextScale(textScale);
    QApplication::setFont(rootFont(textScale));
    // The effective appearance: dark when the platform's window colour is.
    const auto appearance = ui::appearanceOf(QApplication::palette());
    QApplication::setPalette(ui::paletteFor(appearance));
}

}  // namespace corvane::app
