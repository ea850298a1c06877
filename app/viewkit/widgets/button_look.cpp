/*
 * Draws push buttons that carry a dynamic property in colours of their own and leaves the rest to
 * Fusion through a proxy style. makeProminent sets the property and isProminent reads it at
 * drawing time, so marking a button is enough. The panel and the label are drawn by separate
 * calls; both take their colours from prominentButtonColours with the same option, which keeps
 * fill and text matched. Nothing is cached, so a change of state or palette shows at the next
 * paint.
 */
#include "app/viewkit/widgets/button_look.h"

#include <algorithm>
#include <cmath>

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

// Written by makeProminent and read by isProminent; the two must use the same name.
constexpr const char* kProminentProperty = "prominent";
// A little above the 4.5:1 the texts must reach, so that the antialiased
// edges of the glyphs and rounding in the drawing never take them under it.
constexpr double kTextContrast = 4.8;

// Alpha is ignored, so a translucent colour has to be blended with over() before it is measured.
double relativeLuminance(const QColor& colour)
{
    const auto channel = [](double value) {
        // Undoes the sRGB curve: a channel of 0.5 becomes about 0.214. The weights below add up to
        // 1, so black gives 0 and white 1.
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// `top` drawn over the opaque `under`.
QColor over(const QColor& top, const QColor& under)
{
    // Black at alpha 0.1 over white gives 0 * 0.1 + 1 * 0.9 = 0.9 in each channel. The result is
    // opaque.
    const double alpha = top.alphaF();
    const auto mix = [alpha](double a, double b) { return a * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), under.redF())),
                            static_cast<float>(mix(top.greenF(), under.greenF())),
                            static_cast<float>(mix(top.blueF(), under.blueF())));
}

// `colour` moved a step at a time toward `goal` until it reads against
// `against` at the text contrast (or reaches the goal).
QColor towardContrast(QColor colour, const QColor& goal, const QColor& against)
{
    // A step covers 8% of the distance still left, so 0 moving to 1 goes 0.08, 0.154 and so on.
    // The cap ends the loop when the contrast is out of reach; by then about half a percent of the
    // way remains.
    for (int step = 0; step < 64 && contrastRatio(colour, against) < kTextContrast; ++step) {
        const auto move = [](double from, double to) { return from + (to - from) * 0.08; };
        colour = QColor::fromRgbF(static_cast<float>(move(colour.redF(), goal.redF())),
                                  static_cast<float>(move(colour.greenF(), goal.greenF())),
                                  static_cast<float>(move(colour.blueF(), goal.blueF())));
    }
    return colour;
}

// SourceIn keeps the icon's alpha and replaces its colour, so the shape and its soft edges survive
// the tint.
QPixmap tintedPixmap(const QIcon& icon, const QSize& size, double ratio, const QColor& colour)
{
    QPixmap pixmap = icon.pixmap(size, ratio, QIcon::Normal);
    // A painter can't be opened on a null pixmap; the caller gets it back as it is.
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), colour);
    return pixmap;
}

class ApplicationStyle final : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style.
    ApplicationStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_PanelButtonCommand && isProminent(widget)) {
            paintProminentPanel(option, painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        // The cast gives null for other kinds of option, so `button` is tested before it is used.
        // isProminent also rules out a null widget, which the pixel ratio below relies on.
        if (element == CE_PushButtonLabel && button && isProminent(widget)) {
            // The text and the symbol in the state's text colour: the
            // symbol as drawn (white, say) would vanish on the neutral fill.
            const ButtonColours colours = coloursFor(option);
            // The option is const and belongs to the caller, so the changes go into a copy.
            QStyleOptionButton label = *button;
            // All three groups are set, so the text colour is the same whichever group the base
            // style reads.
            for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                label.palette.setColor(group, QPalette::ButtonText, colours.text);
            if (!label.icon.isNull()) {
                const QPixmap tinted =
                    tintedPixmap(button->icon, button->iconSize, widget->devicePixelRatioF(), colours.text);
                QIcon icon;
                // With a pixmap for each mode, Qt has no need to derive a greyed one for the
                // disabled state, which would alter the tint.
                for (const auto mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
                    icon.addPixmap(tinted, mode);
                label.icon = icon;
            }
            QProxyStyle::drawControl(element, &label, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

private:
    // State_On counts as pressed, so a checked button keeps the darker fill after the mouse is
    // released.
    static ButtonColours coloursFor(const QStyleOption* option)
    {
        return prominentButtonColours(ui::appearanceOf(option->palette), option->state & State_Enabled,
                                      option->state & (State_Sunken | State_On));
    }

    static void paintProminentPanel(const QStyleOption* option, QPainter* painter)
    {
        const ButtonColours colours = coloursFor(option);
        const bool dark = ui::appearanceOf(option->palette) == ui::Appearance::dark;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // Inside the rectangle Fusion draws its buttons in, so the button
        // keeps its size and place.
        const QRectF shape = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -1.5);
        const QColor edge = dark ? colours.fill.lighter(125) : colours.fill.darker(118);
        painter->setPen(QPen(edge, 1));
        painter->setBrush(colours.fill);
        // For an option 100 by 30 at the origin the shape runs from 0.5 to 99.5 across and 0.5 to
        // 28.5 down. The pen, 1 wide and centred on that outline, then covers whole pixels on the
        // straight edges.
        painter->drawRoundedRect(shape, 3, 3);
        if ((option->state & State_HasFocus) && (option->state & State_Enabled)) {
            QColor ring = ui::namedColour(ui::NamedColour::accent, option->palette);
            ring.setAlphaF(0.6f);
            painter->setPen(QPen(ring, 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(shape.adjusted(1, 1, -1, -1), 2, 2);
        }
        painter->restore();
    }
};

}  // namespace

// The order of the arguments doesn't matter. The 0.05 also keeps the divisor above zero for black.
// White on the 0.5 grey gives 1.05 / 0.264, about 4:1.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double first = relativeLuminance(a), second = relativeLuminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

ButtonColours prominentButtonColours(ui::Appearance appearance, bool enabled, bool pressed)
{
    const QColor window = ui::namedColour(ui::NamedColour::windowBackground, appearance);
    const bool dark = appearance == ui::Appearance::dark;
    const QColor ink = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    if (!enabled) {
        // A shade off the window toward the text, and the secondary text
        // on it, as dark (or light) as it must be to read.
        QColor shade = ink;
        shade.setAlphaF(0.1f);
        const QColor fill = over(shade, window);
        QColor secondary = ink;
        secondary.setAlphaF(0.55f);
        // On a white window the fill would be 0.9 and the text would start at 0.405, about 4.5:1;
        // one step to 0.373 brings it to about 5.1:1, and the loop stops.
        return {fill, towardContrast(over(secondary, fill), ink, fill)};
    }
    const QColor white(255, 255, 255);
    QColor fill = ui::namedColour(ui::NamedColour::accent, appearance);
    // darker(104) divides the HSV value by 1.04 and keeps the hue. An accent on which white
    // already reads is left alone, and 32 steps take the value down to about 0.29 of its start at
    // most.
    for (int step = 0; step < 32 && contrastRatio(white, fill) < kTextContrast; ++step) fill = fill.darker(104);
    // Comes after the loop: darkening further can only raise the contrast with white.
    if (pressed) fill = fill.darker(115);
    return {fill, white};
}

void makeProminent(QPushButton* button)
{
    button->setProperty(kProminentProperty, true);
    // A changed dynamic property doesn't repaint the widget by itself.
    button->update();
}

// Null, a widget of another class and a button without the property all give false; an unset
// property reads as an invalid QVariant, which converts to false.
bool isProminent(const QWidget* widget)
{
    return widget && qobject_cast<const QPushButton*>(widget) && widget->property(kProminentProperty).toBool();
}

// The style has no parent, so the caller must hand it to an owner.
QStyle* makeApplicationStyle() { return new ApplicationStyle; }

}  // namespace corvane::app
