#include "app/viewkit/widgets/view_support.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QPixmap>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/foundation/app_bundle.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

double textScale = 1.0;

}  // namespace

QImage applicationIconImage(int size)
{
    const auto bundle = mainBundlePath();
    if (!bundle) return {};
    return ui::renderIconFile(*bundle / "Contents" / "Resources" / "AppIcon.svg", QSize(size * 2, size * 2));
}

QLabel* applicationIconLabel(int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    QPixmap pixmap = QPixmap::fromImage(applicationIconImage(size));
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    return label;
}

double currentTextScale() { return textScale; }
void setCurrentTextScale(double scale) { textScale = scale; }

void setLabelColour(QLabel* label, ui::NamedColour colour)
{
    // The text colours derive from the text of what the label sits in, never
    // from the label's own palette: that holds the colour of the last call,
    // so a secondary text set after an orange one would come out a faded
    // orange, and each tint would build on the one before.
    const QPalette around = label->parentWidget() ? label->parentWidget()->palette() : QApplication::palette();
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::namedColour(colour, around));
    label->setPalette(palette);
}

QLabel* styledLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent, bool wraps,
                    std::optional<FontWeight> weight)
{
    auto* label = new QLabel(QString::fromUtf8(text.data(), static_cast<int>(text.size())), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, currentTextScale(), weight));
    label->setWordWrap(wraps);
    if (colour != ui::NamedColour::label && colour != ui::NamedColour::none) setLabelColour(label, colour);
    return label;
}

namespace {

// What a symbol label draws, kept on it for a new text size.
constexpr const char* kSymbolNameProperty = "corvaneSymbolName";
constexpr const char* kSymbolPointsProperty = "corvaneSymbolPoints";
constexpr const char* kSymbolTintProperty = "corvaneSymbolTint";
constexpr const char* kSymbolFitProperty = "corvaneSymbolFit";

int symbolSide(double points, double scale, bool roundsDown)
{
    const double side = points * scale;
    return std::max(1, roundsDown ? static_cast<int>(side + 1e-9) : static_cast<int>(side + 0.5));
}

void drawSymbol(QLabel* label, std::string_view symbol, int size, ui::NamedColour tint, const SymbolFit& fit)
{
    if (fit.fixedToSymbol) label->setFixedSize(size, size);
    const QWidget* parent = label->parentWidget();
    const QPalette palette = fit.applicationPalette || !parent ? QApplication::palette() : parent->palette();
    QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, palette)));
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
}

}  // namespace

void followTextSize(QLabel* label, std::string_view symbol, double points, ui::NamedColour tint, SymbolFit fit)
{
    label->setProperty(kSymbolNameProperty, QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
    label->setProperty(kSymbolPointsProperty, points);
    label->setProperty(kSymbolTintProperty, static_cast<int>(tint));
    label->setProperty(kSymbolFitProperty, (fit.fixedToSymbol ? 1 : 0) | (fit.applicationPalette ? 2 : 0) |
                                               (fit.roundsDown ? 4 : 0));
}

QLabel* symbolLabel(std::string_view symbol, int size, ui::NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    drawSymbol(label, symbol, size, tint, SymbolFit{});
    // The callers give whole points at the text scale, rounded.
    followTextSize(label, symbol, std::round(size / currentTextScale()), tint, SymbolFit{});
    return label;
}

void resizeSymbolLabels(double scale)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* label = qobject_cast<QLabel*>(widget);
        if (!label) continue;
        const QVariant points = label->property(kSymbolPointsProperty);
        if (!points.isValid()) continue;
        const int flags = label->property(kSymbolFitProperty).toInt();
        const SymbolFit fit{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
        const int size = symbolSide(points.toDouble(), scale, fit.roundsDown);
        if (label->pixmap().deviceIndependentSize().toSize() == QSize(size, size)) continue;
        drawSymbol(label, label->property(kSymbolNameProperty).toString().toStdString(), size,
                   static_cast<ui::NamedColour>(label->property(kSymbolTintProperty).toInt()), fit);
    }
}

QWidget* unavailablePanel(std::string_view title, std::string_view symbol, std::string_view description,
                          QWidget* parent)
{
    auto* panel = new QWidget(parent);
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto* icon = symbolLabel(symbol, 40, ui::NamedColour::secondaryLabel, panel);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = styledLabel(title, TextStyle::title2, ui::NamedColour::label, panel, false, FontWeight::semibold);
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    auto* text = styledLabel(description, TextStyle::callout, ui::NamedColour::secondaryLabel, panel, true);
    text->setObjectName("UnavailableDescription");
    text->setAlignment(Qt::AlignHCenter);
    text->setMaximumWidth(420);
    // The description wraps, so its height depends on its width: it sits in
    // a row between two stretches rather than being centred by the column,
    // which would ask its height for the column's whole width but give it a
    // narrower one, and cut it after its first line.
    QSizePolicy policy = text->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    text->setSizePolicy(policy);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(text, 4);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    return panel;
}

}  // namespace corvane::app
