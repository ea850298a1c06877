#include "app/viewkit/widgets/text_scale_follower.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <QApplication>
#include <QVariant>
#include <QWidget>

#include "app/viewkit/text_size.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

// The size a widget's own font has at factor 1, kept on the widget the first
// time its font is scaled, so that going back and forth never drifts by
// rounding to whole pixels.
constexpr const char* kUnscaledSizeProperty = "corvaneUnscaledPixelSize";

}  // namespace

double storedTextScale(platform::UserDefaults& defaults)
{
    const std::string raw = defaults.stringForKey(kTextSizeDefaultsKey).value_or("system");
    return textScaleFor(raw, systemTextScale());
}

void applyTextScale(double scale)
{
    const double previous = currentTextScale();
    if (!(scale > 0) || scale == previous) return;
    setCurrentTextScale(scale);
    // Widgets with no font of their own take the root font's.
    QApplication::setFont(rootFont(scale));
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->testAttribute(Qt::WA_SetFont)) continue;
        QFont font = widget->font();
        if (font.pixelSize() <= 0) continue;
        const QVariant stored = widget->property(kUnscaledSizeProperty);
        const double unscaled = stored.isValid() ? stored.toDouble() : font.pixelSize() / previous;
        if (!stored.isValid()) widget->setProperty(kUnscaledSizeProperty, unscaled);
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(unscaled * scale))));
        widget->setFont(font);
    }
    // The symbols beside the texts grow and shrink with them.
    resizeSymbolLabels(scale);
}

}  // namespace corvane::app
