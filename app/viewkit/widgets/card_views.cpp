/*
 * Builds cards, metric lines, capacity bars and tiles from plain content values, with fonts and
 * symbols sized by the application's text scale. The setters compare new content with what they
 * last showed and return early when it is equal, which spares layout and repainting. Colours are
 * handled in two ways: painted shapes look theirs up in the application palette at each paint,
 * while tinted labels and symbol pixmaps hold the colour they were given until they are set again.
 * Widgets and layouts are owned through Qt's parents, so the raw pointers kept as members live as
 * long as the widget that holds them.
 */
#include "app/viewkit/widgets/card_views.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

double dashboardTextScale() { return textScaleOf(QApplication::font()); }

// The length is passed because a string_view need not end in a zero byte. An empty view gives an
// empty QString.
QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The colour is resolved now, from the application's palette, and stays in the label's own
// palette. After a change of appearance the label has to be tinted again.
void tintLabel(QLabel* label, ui::NamedColour colour)
{
    QPalette palette = label->palette();
    // Without a group argument setColor writes all colour groups, so a disabled label keeps the
    // tint too.
    palette.setColor(QPalette::WindowText, ui::namedColour(colour, QApplication::palette()));
    label->setPalette(palette);
}

namespace {

// Fits a figure label to its text again whenever its font changes (the text
// size), for its text's size was fixed at the old font's.
class FigureRefit : public QObject {
public:
    // One filter serves all figure labels, as it holds no state of its own. It is never deleted,
    // so it can't go before a label that still uses it.
    static FigureRefit& shared()
    {
        static auto* instance = new FigureRefit;
        return *instance;
    }

protected:
    // The queued call has the label as its context, so Qt drops it when the label is destroyed
    // first and the captured pointer isn't used after that.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The label's own handling of the change, which comes after this,
        // is what renews its size hint: the refit follows it.
        if (event->type() == QEvent::FontChange)
            if (auto* label = qobject_cast<QLabel*>(watched))
                QMetaObject::invokeMethod(
                    label, [label] { label->setFixedSize(label->sizeHint()); }, Qt::QueuedConnection);
        // False passes the event on to the label, which must still handle its font change.
        return false;
    }
};

// Marks a label that already has the filter, so that repeated calls of setFigureText install it
// once.
constexpr const char* kRefitProperty = "corvaneFigureRefit";

}  // namespace

void setFigureText(QLabel* label, const QString& text)
{
    if (!label->property(kRefitProperty).toBool()) {
        label->setProperty(kRefitProperty, true);
        label->installEventFilter(&FigureRefit::shared());
    }
    // The text goes in before the size hint is read, as the hint is that of the current text.
    if (label->text() != text) label->setText(text);
    const QSize size = label->sizeHint();
    // Going from "42" to "43" in a font with digits of equal width leaves the hint as it was, so
    // no size is set and the parent's layout isn't disturbed. Both bounds are compared because a
    // fixed size is a minimum and a maximum that are equal.
    if (label->minimumSize() != size || label->maximumSize() != size) label->setFixedSize(size);
}

QLabel* dashboardLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                       std::optional<FontWeight> weight, bool selectable)
{
    auto* label = new QLabel(qtText(text), parent);
    // Names and paths are shown as they stand, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, dashboardTextScale(), weight));
    // A label in the default colour gets no palette entry of its own and so goes on following the
    // palette it inherits.
    if (colour != ui::NamedColour::label) tintLabel(label, colour);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The symbol is rendered at twice its size and marked with a pixel ratio of 2: a size of 16 gives
// 32 by 32 pixels shown in 16 by 16 points. The small amount taken off before rounding up keeps a
// division that lands a hair above a whole number from giving one point too many.
QLabel* dashboardSymbol(std::string_view name, int size, ui::NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    QPixmap pixmap = QPixmap::fromImage(
        ui::symbolImage(name, QSize(size * 2, size * 2), ui::namedColour(tint, QApplication::palette())));
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    // The callers give whole points, scaled and rounded down: the smallest
    // whole number of points that gives `size` is theirs.
    followTextSize(label, name, std::ceil(size / dashboardTextScale() - 1e-9), tint, SymbolFit{true, true, true});
    return label;
}

// The radius isn't scaled with the text. The card takes spare width, while its height follows its
// content.
DashboardCard::DashboardCard(int radius, QWidget* parent) : QFrame(parent), radius_(radius)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// QFrame's own painting isn't called, so a frame style set on a card wouldn't be drawn. The brush
// is looked up here, so a repaint is enough to follow a new palette.
void DashboardCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::namedColour(ui::NamedColour::controlBackground, QApplication::palette()));
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

DashboardPanel::DashboardPanel(std::string_view title, std::string_view systemImage, QWidget* parent)
    : DashboardCard(8, parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    // At a text scale of 1.25 the 15 points become 18.75, cut to 18. dashboardSymbol works its way
    // back: 18 / 1.25 = 14.4, rounded up to 15.
    const int size = static_cast<int>(15 * dashboardTextScale());
    heading->addWidget(dashboardSymbol(systemImage, size, ui::NamedColour::label, this));
    auto* titleLabel = dashboardLabel(title, TextStyle::headline, ui::NamedColour::label, this, FontWeight::semibold);
    titleLabel->setObjectName("PanelTitle");
    heading->addWidget(titleLabel);
    heading->addStretch(1);
    column->addLayout(heading);
    // Made without a parent; addLayout below hands it to the column. Callers add their rows to
    // this inner layout, so they can't disturb the heading.
    content_ = new QVBoxLayout;
    content_->setSpacing(10);
    column->addLayout(content_);
}

namespace {

// A value that can't have its whole width: elided in the middle, the whole
// text kept (and shown as the tooltip when cut).
class MetricValueLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // An unwrapped label's usual minimum is the width of its whole text, which would keep the
    // layout from ever squeezing it. Four ellipses let it shrink: 10 pixels each give a minimum of
    // 40.
    QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        // Text that fits comes back unchanged, so comparing it with the original tells whether it
        // was cut. This is done at paint time because it depends on the current width; an empty
        // tooltip clears an earlier one.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
        setToolTip(shown == text() ? QString() : text());
        painter.drawText(contentsRect(), static_cast<int>(Qt::AlignRight | Qt::AlignVCenter), shown);
    }
};

}  // namespace

MetricGrid::MetricGrid(QWidget* parent) : QWidget(parent)
{
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(8);
}

// A rebuild deletes the old lines, so a pointer got from valueLabel before it must not be used
// after it.
void MetricGrid::setRows(const std::vector<std::vector<MetricLineContent>>& rows)
{
    if (rows == rows_) return;
    rows_ = rows;
    // takeAt hands the item over, and deleting the item doesn't delete its widget, so both are
    // deleted. The line widget takes its labels with it.
    while (QLayoutItem* item = grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            auto* line = new QWidget(this);
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            // The whole line is in the callout style; its value in medium.
            row->addWidget(dashboardLabel(rows[r][c].title, TextStyle::callout, ui::NamedColour::secondaryLabel, line));
            row->addStretch(1);
            auto* value = new MetricValueLabel(qtText(rows[r][c].value), line);
            value->setTextFormat(Qt::PlainText);
            value->setFont(qtFont(TextStyle::callout, dashboardTextScale(), FontWeight::medium));
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            // The title serves as the object name by which valueLabel finds this label.
            value->setObjectName(qtText(rows[r][c].title));
            row->addWidget(value, 1);
            grid_->addWidget(line, static_cast<int>(r), static_cast<int>(c));
            line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        }
    // Equal factors share the spare width evenly. Rows may differ in length: with rows of two and
    // one lines there are two columns, and the short row leaves a cell empty.
    for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 1);
}

// Searches all descendants and gives null when no value label has that name. With a repeated title
// the first match is returned.
QLabel* MetricGrid::valueLabel(std::string_view title) const { return findChild<QLabel*>(qtText(title)); }

// The bar's capsules: the full-width track and the fill at the leading edge.
class CapacityBar::Track : public QWidget {
public:
    explicit Track(QWidget* parent) : QWidget(parent) { setFixedHeight(7); }
    // The track's size doesn't depend on the bar's values, so a repaint is enough and no layout is
    // asked for.
    void setBar(const CapacityBarContent& bar)
    {
        bar_ = bar;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Half the height makes the ends half circles: 3.5 for the height of 7.
        const double radius = height() / 2.0;
        painter.setBrush(ui::namedColour(ui::NamedColour::quaternaryLabel, QApplication::palette()));
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
        // Reckoned from the current width at each paint, so the fill follows a resize without a
        // new setBar.
        const auto look = capacityBarLook(bar_, width());
        painter.setBrush(ui::namedColour(look.fillColour, QApplication::palette()));
        painter.drawRoundedRect(QRectF(0, 0, look.fillWidth, height()), radius, radius);
    }

private:
    CapacityBarContent bar_;
};

CapacityBar::CapacityBar(QWidget* parent) : QWidget(parent)
{
    setObjectName("CapacityBar");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    title_ = dashboardLabel({}, TextStyle::callout, ui::NamedColour::label, this);
    row->addWidget(title_);
    row->addStretch(1);
    // Built by hand because qtFont takes a fourth argument here that dashboardLabel doesn't pass.
    // Its colour depends on the content and is set in setContent.
    used_ = new QLabel(this);
    used_->setTextFormat(Qt::PlainText);
    used_->setFont(qtFont(TextStyle::callout, dashboardTextScale(), FontWeight::medium, true));
    row->addWidget(used_);
    column->addLayout(row);
    track_ = new Track(this);
    column->addWidget(track_);
    note_ = dashboardLabel({}, TextStyle::caption2, ui::NamedColour::systemOrange, this);
    note_->setWordWrap(true);
    column->addWidget(note_);
}

void CapacityBar::setContent(const CapacityBarContent& content)
{
    // The title is still empty before the first call. Without that test, a first content equal to
    // a default-constructed one would be skipped and the labels never filled.
    if (content == content_ && !title_->text().isEmpty()) return;
    content_ = content;
    // The width of 0 does no harm: just the label's text, its colour and the note's visibility are
    // used here. The track asks again with its real width.
    const auto look = capacityBarLook(content, 0);
    title_->setText(qtText(content.title));
    used_->setText(qtText(look.usedLabel));
    tintLabel(used_, look.labelColour);
    track_->setBar(content);
    note_->setText(qtText(content.overcommitNote));
    // A hidden note takes no room in the column, so the bar closes up when there is nothing to
    // say.
    note_->setVisible(look.showsNote);
}

SummaryTile::SummaryTile(QWidget* parent) : DashboardCard(8, parent)
{
    setObjectName("SummaryTile");
    setMinimumSize(150, 74);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(10);
    symbol_ = new QLabel(this);
    // A fixed width keeps the texts of different tiles starting at the same place, however wide
    // their symbols are.
    symbol_->setFixedWidth(28);
    symbol_->setAlignment(Qt::AlignCenter);
    row->addWidget(symbol_);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    value_ = dashboardLabel({}, TextStyle::title3, ui::NamedColour::label, this, FontWeight::semibold);
    column->addWidget(value_);
    title_ = dashboardLabel({}, TextStyle::caption, ui::NamedColour::secondaryLabel, this);
    column->addWidget(title_);
    row->addLayout(column);
    row->addStretch(1);
}

void SummaryTile::setContent(const SummaryTileContent& content)
{
    if (content == content_ && !title_->text().isEmpty()) return;
    content_ = content;
    // At a text scale of 1.25 this gives 25 points, rendered as 50 by 50 pixels with a ratio of 2.
    const int size = static_cast<int>(20 * dashboardTextScale());
    QPixmap pixmap = QPixmap::fromImage(
        ui::symbolImage(content.systemImage, QSize(size * 2, size * 2), ui::namedColour(content.tint, QApplication::palette())));
    pixmap.setDevicePixelRatio(2.0);
    symbol_->setPixmap(pixmap);
    // Called again with each new content, as the symbol and the tint may have changed. It is given
    // the unscaled 20, not `size`, which already includes the text scale.
    followTextSize(symbol_, content.systemImage, 20, content.tint, SymbolFit{false, true, true});
    value_->setText(qtText(content.value));
    title_->setText(qtText(content.title));
}

}  // namespace corvane::app
