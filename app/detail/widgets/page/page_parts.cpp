/*
 * Builds the labels, icons, rows and tiles the overview's cards are made of, and starts their
 * coroutines on the main queue. The builders return widgets owned by the parent passed in and
 * resolve named colours against the palette of that moment, while the painted cards look theirs up
 * again on painting. Symbols and dots are drawn once and kept in static caches without a lock, so
 * the builders belong on the GUI thread. A stat tile can live through many samples: statTile names
 * its changing children, updateStatTile finds them by those names, and liveTileShape tells when
 * the tile has to be built anew instead.
 */
#include "app/detail/widgets/page/page_parts.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>

#include "app/viewkit/widgets/live_drawing_views.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app::page_parts {

using ui::NamedColour;

namespace {

// Reads the application's palette at the call. A colour or pixmap kept from it doesn't follow a
// later palette change.
QColor colourOf(NamedColour colour) { return ui::namedColour(colour, QApplication::palette()); }

QHBoxLayout* rowLayout(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A thin capsule with a fill of `fraction` in `colour`, over the faint track.
class FractionBar : public QWidget {
public:
    FractionBar(double fraction, QColor colour, bool dimmed, QWidget* parent)
        : QWidget(parent), fraction_(fraction), colour_(colour), dimmed_(dimmed)
    {
        setFixedHeight(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Repaints as little as the change allows: nothing for equal values, the whole bar when colour
    // or dimming changes, otherwise the strip the fill's end moved across. The old fraction,
    // colour and dimming must be compared before they are overwritten.
    void set(double fraction, QColor colour, bool dimmed)
    {
        if (fraction == fraction_ && colour == colour_ && dimmed == dimmed_) return;
        const double before = fraction_;
        fraction_ = fraction;
        const bool look = colour != colour_ || dimmed != dimmed_;
        colour_ = colour;
        dimmed_ = dimmed;
        if (look) {
            update();
            return;
        }
        // A new sample moves the fill's end: the span it moved over, with
        // the rounded end's reach and its antialiased edge.
        const int from = static_cast<int>(std::floor(std::min(before, fraction) * width())) - 4;
        // At a width of 200, going from 0.25 to 0.5 gives 50 - 4 = 46 and 100 + 4 = 104, so 58
        // pixels are repainted. Min and max make a falling value cover the same strip; the
        // intersection cuts off what lies outside the widget, such as the -4 at a fraction of 0.
        const int to = static_cast<int>(std::ceil(std::max(before, fraction) * width())) + 4;
        update(QRect(from, 0, to - from, height()).intersected(rect()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(dimmed_ ? 0.25 : 1.0);
        painter.setPen(Qt::NoPen);
        QColor track = colourOf(NamedColour::secondaryLabel);
        track.setAlphaF(0.15);
        const QRectF bounds = rect();
        painter.setBrush(track);
        painter.drawRoundedRect(bounds, 3, 3);
        // A zero or negative fraction leaves the bare track. At 0.3 of a 200 px bar the fill is 60
        // px wide.
        if (fraction_ > 0) {
            painter.setBrush(colour_);
            painter.drawRoundedRect(QRectF(0, 0, bounds.width() * fraction_, bounds.height()), 3, 3);
        }
    }

private:
    double fraction_;
    QColor colour_;
    bool dimmed_;
};

// A button that serves as a clickable container. Its own size hint would come from its text and
// icon, which are empty here, so the layout's hint is used, also as the minimum, to keep the
// labels inside from being squeezed. The empty paintEvent leaves out the button's look; the child
// labels draw themselves.
class ClickableRow : public QPushButton {
public:
    explicit ClickableRow(QWidget* parent) : QPushButton(parent) { setFlat(true); }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// Fire and forget: the caller gets no handle to cancel or await the work. Whatever the coroutine
// refers to must therefore live until it is done.
void spawnMain(asio::awaitable<void> work) { dispatch::spawn(dispatch::Queue::main(), std::move(work)); }

QFont pageFont(TextStyle style, std::optional<FontWeight> weight, bool monospaced)
{
    return qtFont(style, dashboardTextScale(), weight, false, monospaced);
}

QLabel* pageLabel(std::string_view text, TextStyle style, NamedColour colour, QWidget* parent,
                  std::optional<FontWeight> weight, bool selectable, bool wrap)
{
    auto* label = dashboardLabel(text, style, colour, parent, weight, selectable);
    // Wrapped text starts at the top left. This overrides any other alignment, so callers that
    // want one, such as infoRow and statTile, set it after this call.
    if (wrap) {
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    return label;
}

static QPixmap symbolPixmap(std::string_view name, int size, const QColor& colour)
{
    static QHash<QString, QPixmap> drawn;
    // Name, size and colour make up the key, for example "eject.fill|16|#ff000000" for opaque
    // black. A palette change leads to another colour and so to a new entry, never to a stale
    // symbol. Entries are not removed.
    const QString key = QString::fromUtf8(name.data(), static_cast<int>(name.size())) + "|" +
                        QString::number(size) + "|" + colour.name(QColor::HexArgb);
    const auto found = drawn.constFind(key);
    if (found != drawn.constEnd()) return *found;
    // Drawn at twice the size and marked with a ratio of 2: size 16 becomes 32 by 32 pixels shown
    // as 16 by 16, which stays sharp on high-density screens.
    QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(name, QSize(size * 2, size * 2), colour));
    pixmap.setDevicePixelRatio(2.0);
    drawn.insert(key, pixmap);
    return pixmap;
}

QLabel* pageSymbol(std::string_view name, int size, NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setPixmap(symbolPixmap(name, size, colourOf(tint)));
    return label;
}

QLabel* symbolBox(std::string_view name, NamedColour tint, QWidget* parent, int size)
{
    auto* symbol = pageSymbol(name, size, tint, parent);
    // Replaces the square size set by pageSymbol. The common width of 18 makes the texts after the
    // symbols start at the same x in all rows, whatever the symbol's size.
    symbol->setFixedSize(18, size);
    symbol->setAlignment(Qt::AlignCenter);
    return symbol;
}

QLabel* statusDot(NamedColour colour, QWidget* parent, int size)
{
    static QHash<QString, QPixmap> drawn;
    // No separator is needed, as the colour name starts with "#": size 6 gives "6#ff...".
    const QString key = QString::number(size) + colourOf(colour).name(QColor::HexArgb);
    if (const auto found = drawn.constFind(key); found != drawn.constEnd()) {
        auto* dot = new QLabel(parent);
        dot->setFixedSize(size, size);
        dot->setPixmap(*found);
        return dot;
    }
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is changed and shared. The circle is drawn
        // in raw pixels, 12 by 12 for size 6; with the ratio set beforehand the painter would
        // double that again and most of the circle would fall outside.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colourOf(colour));
        painter.drawEllipse(QRectF(0, 0, size * 2, size * 2));
    }
    pixmap.setDevicePixelRatio(2.0);
    drawn.insert(key, pixmap);
    auto* dot = new QLabel(parent);
    dot->setFixedSize(size, size);
    dot->setPixmap(pixmap);
    return dot;
}

QWidget* hintLabel(std::string_view symbol, std::string_view text, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = rowLayout(row, 6);
    auto* icon = pageSymbol(symbol, 12, NamedColour::secondaryLabel, row);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = pageLabel(text, TextStyle::caption, NamedColour::secondaryLabel, row, std::nullopt, false, true);
    layout->addWidget(label, 1);
    return row;
}

void tintButton(QAbstractButton* button, NamedColour colour)
{
    QPalette palette = button->palette();
    // Changes one role in a copy of the button's palette, so the other colours stay as they were.
    palette.setColor(QPalette::ButtonText, colourOf(colour));
    button->setPalette(palette);
}

QIcon buttonSymbol(std::string_view name) { return QIcon(symbolPixmap(name, 16, colourOf(NamedColour::label))); }

QScrollArea* pageScrollArea(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    // Lets the content take the width of the viewport. With the horizontal bar switched off,
    // anything wider would be out of reach, so the content has to wrap or shrink.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return scroll;
}

OverviewCard::OverviewCard(std::string_view title, QWidget* parent) : DashboardCard(10, parent)
{
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(14, 14, 14, 14);
    content_->setSpacing(10);
    // The title goes in first, so whatever is added to the content layout later lands below it.
    content_->addWidget(pageLabel(title, TextStyle::subheadline, NamedColour::secondaryLabel, this, FontWeight::semibold));
}

TintedCard::TintedCard(NamedColour colour, double opacity, int radius, QWidget* parent)
    : QFrame(parent), colour_(colour), opacity_(opacity), radius_(radius)
{
}

void TintedCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The name is resolved on each paint, so the card follows a palette change as soon as it is
    // repainted.
    QColor fill = colourOf(colour_);
    fill.setAlphaF(opacity_);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

QWidget* infoRow(const InfoRowContent& row, QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setObjectName("InfoRow");
    auto* layout = rowLayout(line, 8);
    if (!row.symbol.empty()) layout->addWidget(symbolBox(row.symbol, NamedColour::secondaryLabel, line), 0, Qt::AlignTop);
    layout->addWidget(pageLabel(row.label, TextStyle::callout, NamedColour::label, line), 0, Qt::AlignTop);
    layout->addStretch(1);
    auto* value = pageLabel(row.value, TextStyle::callout, NamedColour::secondaryLabel, line, std::nullopt, true, true);
    value->setObjectName("InfoValue");
    // Must come after pageLabel, which aligns wrapped text to the left. The stretch of 10 against
    // 1 for the gap gives the value most of the spare width, so it wraps late.
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(value, 10);
    return line;
}

QWidget* titleAndDetail(std::string_view title, std::string_view detail, QWidget* parent)
{
    auto* texts = new QWidget(parent);
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    stack->addWidget(pageLabel(title, TextStyle::callout, NamedColour::label, texts, std::nullopt, false, true));
    stack->addWidget(pageLabel(detail, TextStyle::caption, NamedColour::secondaryLabel, texts, std::nullopt, false, true));
    return texts;
}

QWidget* copyableRow(const CopyRowContent& row, bool copied, QWidget* parent, std::function<void()> copy)
{
    auto* button = new ClickableRow(parent);
    button->setObjectName("CopyRow");
    button->setToolTip("Click to copy");
    button->setCursor(Qt::PointingHandCursor);
    auto* layout = rowLayout(button, 6);
    if (!row.label.empty())
        layout->addWidget(pageLabel(row.label, TextStyle::callout, NamedColour::secondaryLabel, button));
    auto* value = pageLabel(row.value, TextStyle::callout, NamedColour::label, button);
    value->setFont(pageFont(TextStyle::callout, std::nullopt, true));
    layout->addWidget(value);
    auto* mark = pageSymbol(copied ? "checkmark" : "doc.on.doc", 11,
                                 copied ? NamedColour::systemGreen : NamedColour::secondaryLabel, button);
    mark->setObjectName(copied ? "CopiedMark" : "CopyMark");
    layout->addWidget(mark);
    layout->addStretch(1);
    // Clicks and hovering over a label go straight to the button. The loop reaches just the labels
    // that exist by now, so it has to follow the last one added.
    for (QLabel* label : button->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(button, &QPushButton::clicked, button, [copy = std::move(copy)] { copy(); });
    return button;
}

QWidget* statTile(const StatTileContent& tile, QWidget* parent)
{
    auto* card = new DashboardCard(10, parent);
    card->setObjectName("StatTile");
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(6);
    auto* header = new QWidget(card);
    auto* row = rowLayout(header, 6);
    row->addWidget(pageSymbol(tile.symbol, 11, NamedColour::secondaryLabel, header));
    row->addWidget(pageLabel(tile.title, TextStyle::subheadline, NamedColour::secondaryLabel, header, FontWeight::semibold));
    row->addStretch(1);
    auto* detail = pageLabel(tile.detail, TextStyle::caption, NamedColour::secondaryLabel, header, std::nullopt, false, true);
    detail->setObjectName("TileDetail");
    detail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(detail, 10);
    stack->addWidget(header);
    auto* value = pageLabel(tile.value.value_or(std::string(kNoFigureText)), TextStyle::title3,
                            tile.value ? NamedColour::label : NamedColour::secondaryLabel, card, FontWeight::semibold);
    value->setObjectName("TileValue");
    stack->addWidget(value);
    // A line needs two points, so with a shorter history there is no sparkline child.
    // liveTileShape uses the same test and must be kept in step with it.
    if (tile.history && tile.history->size() >= 2) {
        auto* line = new SparklineView(card);
        line->setObjectName("TileSparkline");
        line->setFixedHeight(26);
        line->setValues(*tile.history, static_cast<int>(kHistoryLength));
        stack->addWidget(line);
    }
    auto* bar = new FractionBar(tile.fraction, colourOf(tile.red ? NamedColour::systemRed : NamedColour::accent),
                                tile.dimmed, card);
    bar->setObjectName("TileBar");
    stack->addWidget(bar);
    return card;
}

// Covers what updateStatTile can't change: symbol, title, whether there is a value (its colour is
// set at building) and whether there is a sparkline. Symbol "cpu" and title "CPU" with a value and
// two samples give "cpu|CPU|vh"; without either, "cpu|CPU|-". Detail, fraction, red and dimmed are
// left out because they can be updated in place.
std::string liveTileShape(const StatTileContent& tile)
{
    return tile.symbol + "|" + tile.title + "|" + (tile.value ? "v" : "-") +
           (tile.history && tile.history->size() >= 2 ? "h" : "");
}

// Expects a card built by statTile for a tile of the same liveTileShape. Children that aren't
// found are skipped, so a sparkline is not added here.
void updateStatTile(QWidget* card, const StatTileContent& tile)
{
    // A label given the text it shows already draws nothing.
    if (auto* detail = card->findChild<QLabel*>("TileDetail")) detail->setText(QString::fromStdString(tile.detail));
    if (auto* value = card->findChild<QLabel*>("TileValue"))
        setFigureText(value, QString::fromStdString(tile.value.value_or(std::string(kNoFigureText))));
    if (auto* line = dynamic_cast<SparklineView*>(card->findChild<QWidget*>("TileSparkline")); line && tile.history)
        line->setValues(*tile.history, static_cast<int>(kHistoryLength));
    // FractionBar has no Q_OBJECT, so findChild can't select it by type; it is found by name as a
    // QWidget and dynamic_cast then confirms the class.
    if (auto* bar = dynamic_cast<FractionBar*>(card->findChild<QWidget*>("TileBar")))
        bar->set(tile.fraction, colourOf(tile.red ? NamedColour::systemRed : NamedColour::accent), tile.dimmed);
}

QWidget* storageTileView(const StorageTileContent& tile, QWidget* parent)
{
    auto* card = new DashboardCard(10, parent);
    card->setObjectName("StorageTile");
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(6);
    auto* header = new QWidget(card);
    auto* row = rowLayout(header, 6);
    row->addWidget(pageSymbol("internaldrive", 11, NamedColour::secondaryLabel, header));
    row->addWidget(pageLabel("Storage", TextStyle::subheadline, NamedColour::secondaryLabel, header, FontWeight::semibold));
    row->addStretch(1);
    stack->addWidget(header);
    auto* value = pageLabel(tile.value.value_or(std::string(kNoFigureText)), TextStyle::title3,
                            tile.value ? NamedColour::label : NamedColour::secondaryLabel, card, FontWeight::semibold);
    value->setObjectName("TileValue");
    stack->addWidget(value);
    auto* bar = new SegmentedBarView(card);
    bar->setFixedHeight(6);
    std::vector<StorageBarSegment> segments;
    for (const auto& segment : tile.segments)
        segments.push_back({QString::fromStdString(segment.label), segment.bytes, colourOf(segment.colour),
                            QString::fromStdString(segment.valueText)});
    // The bar takes over the converted list, so the legend below runs over tile.segments. Both use
    // segment.colour, which makes each dot match its part of the bar.
    bar->setSegments(std::move(segments), tile.capacity);
    stack->addWidget(bar);
    for (const auto& segment : tile.segments) {
        auto* legend = new QWidget(card);
        auto* line = rowLayout(legend, 5);
        line->addWidget(statusDot(segment.colour, legend, 6));
        line->addWidget(pageLabel(segment.label, TextStyle::caption, NamedColour::secondaryLabel, legend));
        line->addStretch(1);
        line->addWidget(pageLabel(segment.valueText, TextStyle::caption, NamedColour::secondaryLabel, legend));
        stack->addWidget(legend);
    }
    return card;
}

}  // namespace corvane::app::page_parts
