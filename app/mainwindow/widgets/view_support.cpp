/*
 * Builds the labels, icons and panels that other widgets put together, and animates a spinner.
 * Fonts read one text scale held here for the whole process, and read it when a label is made, so
 * a later change leaves existing labels as they are. Tints are resolved from a palette at that
 * moment too, except the spinner's, which is looked up on each paint. Label icons are rendered at
 * twice their logical size and marked with a pixel ratio of 2.
 */
#include "app/mainwindow/widgets/view_support.h"

#include <algorithm>

#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/shell/app_bundle.h"
#include "app/tasks/widgets/scaled_font.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

double textScale = 1.0;

}  // namespace

// A size of 64 asks for 128 × 128 pixels. Without a bundle path the result is a null image, and
// the label made from it stays blank at its fixed size.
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
    // Without the ratio the label would draw the pixmap at double size and cut it off at its fixed
    // bounds.
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    return label;
}

double currentTextScale() { return textScale; }
void setCurrentTextScale(double scale) { textScale = scale; }

void setLabelColour(QLabel* label, ui::NamedColour colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::namedColour(colour, label->palette()));
    label->setPalette(palette);
}

QLabel* styledLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent, bool wraps,
                    std::optional<FontWeight> weight)
{
    auto* label = new QLabel(QString::fromUtf8(text.data(), static_cast<int>(text.size())), parent);
    // Names and messages can hold characters such as "<", which QLabel's automatic detection could
    // take for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, currentTextScale(), weight));
    label->setWordWrap(wraps);
    // These two colours leave the palette untouched, so the text keeps following the inherited
    // one; any other colour is pinned to the value resolved here.
    if (colour != ui::NamedColour::label && colour != ui::NamedColour::none) setLabelColour(label, colour);
    return label;
}

QLabel* symbolLabel(std::string_view symbol, int size, ui::NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    QPixmap pixmap = QPixmap::fromImage(
        ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, parent ? parent->palette() : QPalette())));
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    return label;
}

QWidget* unavailablePanel(std::string_view title, std::string_view symbol, std::string_view description,
                          QWidget* parent)
{
    auto* panel = new QWidget(parent);
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(8);
    // Equal stretches above and below the content keep it vertically centred.
    layout->addStretch(1);
    auto* icon = symbolLabel(symbol, 40, ui::NamedColour::secondaryLabel, panel);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = styledLabel(title, TextStyle::title2, ui::NamedColour::label, panel, false, FontWeight::semibold);
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    auto* text = styledLabel(description, TextStyle::callout, ui::NamedColour::secondaryLabel, panel, true);
    text->setAlignment(Qt::AlignHCenter);
    text->setMaximumWidth(420);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return panel;
}

}  // namespace corvane::app

namespace corvane::app {

namespace {

constexpr int kSpinnerSpokes = 8;
constexpr int kSpinnerStepMilliseconds = 150;

}  // namespace

SpinnerWidget::SpinnerWidget(int size, QWidget* parent) : QWidget(parent)
{
    setFixedSize(size, size);
}

void SpinnerWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = std::min(width(), height()) / 2.0;
    const QColor base = ui::namedColour(ui::NamedColour::secondaryLabel, palette());
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < kSpinnerSpokes; ++i) {
        QColor colour = base;
        // The newest spoke is the darkest; the others fade behind it.
        const int age = (step_ - i + kSpinnerSpokes) % kSpinnerSpokes;
        // Age counts steps behind the newest spoke; adding the spoke count first keeps the
        // remainder from going negative. With step_ at 2, spoke 2 has age 0 and full alpha, spoke
        // 1 has 7/8, and spoke 3 has age 7 and 1/8.
        colour.setAlphaF(static_cast<float>(base.alphaF() * (1.0 - age / static_cast<double>(kSpinnerSpokes))));
        painter.setPen(QPen(colour, std::max(1.5, radius / 5.0), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        // Each spoke is drawn straight up from the centre; turning the painter by 45 degrees puts
        // the next one in its place.
        painter.rotate(360.0 / kSpinnerSpokes);
    }
}

void SpinnerWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A zero id means no timer is running. The check keeps a second show event from starting
    // another timer and losing the first one's id.
    if (timer_ == 0) timer_ = startTimer(kSpinnerStepMilliseconds);
}

void SpinnerWidget::hideEvent(QHideEvent* event)
{
    if (timer_ != 0) killTimer(timer_);
    timer_ = 0;
    QWidget::hideEvent(event);
}

void SpinnerWidget::timerEvent(QTimerEvent*)
{
    step_ = (step_ + 1) % kSpinnerSpokes;
    update();
}

}  // namespace corvane::app
