/*
 * Feeds and draws the list of snapshots as stops on a vertical rail. The list owns a flat model
 * whose items are replaced as a whole, and its delegate reads them straight from the model instead
 * of through roles. For each row sizeHint() works out a height from the wrapped notes and paint()
 * lays out the same parts from top to bottom. The two share the constants, the fonts and
 * noteLines(), so a change to the text layout in one has to be made in the other.
 */
#include "app/snapshots/widgets/snapshot_timeline.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "app/snapshots/widgets/snapshot_view_parts.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

constexpr int kCardInset = 12;      // outside the card, left and right
constexpr int kPadX = 14, kPadY = 10;
constexpr int kRailWidth = 18;
constexpr int kThumbWidth = 128, kThumbHeight = 80;
constexpr int kGap = 12;
constexpr int kLineGap = 7;

// The initialisers read the text scale each time a Fonts is built, so sizeHint() and paint()
// follow the current scale instead of one cached at start-up.
struct Fonts {
    QFont name = qtFont(TextStyle::callout, currentTextScale(), FontWeight::semibold);
    QFont caption = qtFont(TextStyle::caption, currentTextScale());
    QFont badge = qtFont(TextStyle::caption2, currentTextScale(), FontWeight::medium);
    QFont size = qtFont(TextStyle::caption2, currentTextScale());
};

// The notes' first two lines at `width`, the second cut when more follows.
QStringList noteLines(const QString& notes, const QFont& font, int width)
{
    QStringList lines;
    // QTextLayout lays out a single paragraph and doesn't break at a newline, so each paragraph
    // gets a layout of its own.
    const QStringList paragraphs = notes.split('\n');
    const QFontMetrics metrics(font);
    for (int p = 0; p < paragraphs.size() && lines.size() < 2; ++p) {
        QTextLayout layout(paragraphs[p], font);
        layout.beginLayout();
        while (lines.size() < 2) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The line is broken here, so its start and length mean nothing before this call.
            line.setLineWidth(width);
            lines << paragraphs[p].mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        if (lines.size() == 2) {
            // More text after the second line: it ends in an ellipsis.
            const bool more = lines.join("").size() < paragraphs.mid(0, p + 1).join("").size() || p + 1 < paragraphs.size();
            // The ellipsis is added before the cut: a line with room to spare keeps it, and a full
            // one is trimmed until an ellipsis fits. Notes "a", "b", "c" on three lines give "a"
            // and "b…".
            if (more) lines[1] = metrics.elidedText(lines[1] + QStringLiteral("…"), Qt::ElideRight, width);
        }
        if (paragraphs[p].isEmpty() && lines.size() < 2) lines << QString();
    }
    return lines;
}

// Adds up the same steps by which paint() moves y: name, date, notes and size, with a line gap
// after each of the first three. At least one line is reserved for the notes.
int textHeight(const Fonts& fonts, int noteCount)
{
    return QFontMetrics(fonts.name).height() + kLineGap + QFontMetrics(fonts.caption).height() + kLineGap +
           QFontMetrics(fonts.caption).lineSpacing() * std::max(1, noteCount) + kLineGap +
           QFontMetrics(fonts.size).height();
}

}  // namespace

QImage loadSnapshotScreenshot(const std::optional<std::filesystem::path>& file)
{
    // No path and a path that isn't a regular file both give a null image, which the delegate
    // draws as the placeholder.
    if (!file || !std::filesystem::is_regular_file(*file)) return {};
    QImageReader reader(QString::fromStdString(file->string()));
    QImage image = reader.read();
    return image;  // null when the file isn't an image
}

void SnapshotTimelineModel::setItems(std::vector<SnapshotTimelineItem> items)
{
    // The swap has to sit between the begin and end calls, so that views drop their old indexes
    // and never ask for rows of a half-replaced list.
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

int SnapshotTimelineModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent asks for the children of a row; a flat list has none.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant SnapshotTimelineModel::data(const QModelIndex& index, int role) const
{
    // Also turns away an index kept from before the list shrank.
    if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
    const auto& item = items_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return qs(item.row.name);
    // The snapshot's ID lets a caller get from a row back to its snapshot without relying on the
    // row number.
    if (role == Qt::UserRole) return qs(item.snapshot.id.string());
    return {};
}

QSize SnapshotTimelineDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The cast holds only while the view uses the timeline model directly; a proxy model in
    // between would make it invalid. paint() relies on the same thing.
    const auto* model = static_cast<const SnapshotTimelineModel*>(index.model());
    const auto& item = model->items()[static_cast<std::size_t>(index.row())];
    const Fonts fonts;
    const int textWidth =
        std::max(80, option.rect.width() - 2 * kCardInset - 2 * kPadX - kRailWidth - kThumbWidth - 2 * kGap);
    const int notes = static_cast<int>(noteLines(qs(item.row.notesText), fonts.caption, textWidth).size());
    // The thumbnail sets the smallest height. Text of 94 gives a row of 94 + 20 = 114, while text
    // of 70 gives 80 + 20 = 100.
    return {option.rect.width(), std::max(kThumbHeight, textHeight(fonts, notes)) + 2 * kPadY};
}

void SnapshotTimelineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    const auto* model = static_cast<const SnapshotTimelineModel*>(index.model());
    const auto& item = model->items()[static_cast<std::size_t>(index.row())];
    const auto& row = item.row;
    const QPalette& palette = option.palette;
    const Fonts fonts;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The half pixel puts the one-pixel outline on pixel centres, so it stays sharp under
    // antialiasing. Unselected rows draw no card but still take their positions from this
    // rectangle.
    const QRectF card = QRectF(option.rect).adjusted(kCardInset + 0.5, 0.5, -kCardInset - 0.5, -0.5);
    if (row.isSelected) {
        painter->setPen(QPen(ui::namedColour(ui::NamedColour::accent, palette), 1));
        painter->setBrush(tinted(ui::NamedColour::accent, 0.12, palette));
        painter->drawRoundedRect(card, 8, 8);
    }

    // The rail: segments run to the row's edges so consecutive rows join.
    const double railX = card.left() + kPadX + kRailWidth / 2.0;
    const double top = option.rect.top() + kPadY;
    const QColor railColour = tinted(ui::NamedColour::secondaryLabel, 0.28, palette);
    painter->setPen(Qt::NoPen);
    painter->setBrush(railColour);
    // The dot covers top + 18 to top + 28 and the segments stop at its edges, so the translucent
    // colours don't overlap. A row at y 100 with height 100 has top 110: upper segment 100 to 128,
    // dot 128 to 138, lower segment 138 to 200. The 1 added to bottom() below is there because
    // QRect's bottom is the last pixel inside.
    if (!row.topSegmentClear) painter->drawRect(QRectF(railX - 1, option.rect.top(), 2, top + 18 - option.rect.top()));
    if (!row.bottomSegmentClear)
        painter->drawRect(QRectF(railX - 1, top + 28, 2, option.rect.bottom() + 1 - (top + 28)));
    painter->setBrush(row.isSelected ? ui::namedColour(ui::NamedColour::accent, palette)
                                     : tinted(ui::NamedColour::secondaryLabel, 0.45, palette));
    painter->drawEllipse(QRectF(railX - 5, top + 18, 10, 10));

    // The thumbnail.
    const QRectF thumb(card.left() + kPadX + kRailWidth + kGap, top, kThumbWidth, kThumbHeight);
    QPainterPath clip;
    clip.addRoundedRect(thumb, 8, 8);
    // This inner save keeps the rounded clip to the thumbnail; without the matching restore the
    // texts would be clipped away.
    painter->save();
    painter->setClipPath(clip);
    if (!item.screenshot.isNull()) {
        // Fills the frame and lets the excess be clipped. A 1600 by 1200 image becomes 128 by 96,
        // centred, and loses 8 at the top and 8 at the bottom.
        const QSizeF scaled = QSizeF(item.screenshot.size()).scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(thumb.center().x() - scaled.width() / 2, thumb.center().y() - scaled.height() / 2,
                            scaled.width(), scaled.height());
        painter->drawImage(target, item.screenshot);
    } else {
        painter->fillRect(thumb, Qt::black);
        const int icon = QFontMetrics(qtFont(TextStyle::title2, currentTextScale())).height();
        QColor white(Qt::white);
        white.setAlphaF(0.45);
        painter->drawImage(QRectF(thumb.center().x() - icon / 2.0, thumb.center().y() - icon / 2.0, icon, icon),
                           ui::symbolImage("camera.aperture", QSize(icon * 2, icon * 2), white));
    }
    painter->restore();
    painter->setPen(QPen(ui::namedColour(ui::NamedColour::separator, palette), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(thumb.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    // The texts.
    const int x = static_cast<int>(thumb.right()) + kGap;
    const int width = std::max(40, static_cast<int>(card.right()) - kPadX - x);
    int y = static_cast<int>(top);
    const QFontMetrics nameMetrics(fonts.name);
    const QFontMetrics badgeMetrics(fonts.badge);
    const int badgeIcon = badgeMetrics.height() - 2;
    const int badgeWidth = 6 + badgeIcon + 3 + badgeMetrics.horizontalAdvance(qs(row.badge.text)) + 6;
    // Room for the badge and a gap of 8 is taken off before the name is cut, so a long name can't
    // push the badge out. With a width of 300 and a badge of 90 the name gets 202.
    const QString name = nameMetrics.elidedText(qs(row.name), Qt::ElideRight, std::max(10, width - badgeWidth - 8));
    const QColor label = ui::namedColour(ui::NamedColour::label, palette);
    painter->setFont(fonts.name);
    painter->setPen(label);
    painter->drawText(QRect(x, y, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    // Measured from the name as cut, so the badge sits right behind the visible text.
    const int badgeX = x + nameMetrics.horizontalAdvance(name) + 8;
    const QRectF badge(badgeX, y + (nameMetrics.height() - badgeMetrics.height() - 4) / 2.0, badgeWidth,
                       badgeMetrics.height() + 4);
    painter->setPen(Qt::NoPen);
    painter->setBrush(tinted(row.badge.fill, row.badge.opacity, palette));
    painter->drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    painter->drawImage(QRectF(badge.left() + 6, badge.center().y() - badgeIcon / 2.0, badgeIcon, badgeIcon),
                       ui::symbolImage(row.badge.symbol, QSize(badgeIcon * 2, badgeIcon * 2), label));
    painter->setFont(fonts.badge);
    painter->setPen(label);
    painter->drawText(badge.adjusted(6 + badgeIcon + 3, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, qs(row.badge.text));
    y += nameMetrics.height() + kLineGap;

    const QFontMetrics caption(fonts.caption);
    painter->setFont(fonts.caption);
    painter->setPen(ui::namedColour(ui::NamedColour::secondaryLabel, palette));
    painter->drawText(QRect(x, y, width, caption.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      caption.elidedText(qs(row.dateText), Qt::ElideRight, width));
    y += caption.height() + kLineGap;
    const QStringList notes = noteLines(qs(row.notesText), fonts.caption, width);
    for (const QString& line : notes) {
        painter->drawText(QRect(x, y, width, caption.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += caption.lineSpacing();
    }
    if (notes.isEmpty()) y += caption.lineSpacing();
    y += kLineGap;

    const QFontMetrics sizeMetrics(fonts.size);
    painter->setFont(fonts.size);
    painter->setPen(ui::namedColour(ui::NamedColour::tertiaryLabel, palette));
    QString sizeLine = qs(row.sizeText);
    int sx = x;
    painter->drawText(QRect(sx, y, width, sizeMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, sizeLine);
    // The bullet and the reclaim text follow the size on the same line. sx moves past each piece
    // with 6 on both sides of the bullet, and the last piece gets what is left of the column,
    // never less than 0.
    if (row.reclaimText) {
        sx += sizeMetrics.horizontalAdvance(sizeLine) + 6;
        painter->drawText(QRect(sx, y, width, sizeMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("•"));
        sx += sizeMetrics.horizontalAdvance(QStringLiteral("•")) + 6;
        painter->drawText(QRect(sx, y, std::max(0, x + width - sx), sizeMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, qs(*row.reclaimText));
    }
    painter->restore();
}

SnapshotTimelineList::SnapshotTimelineList(QWidget* parent) : QListView(parent), model_(new SnapshotTimelineModel(this))
{
    setObjectName("SnapshotTimeline");
    setModel(model_);
    // A view doesn't take ownership of its delegate, so the list is made its parent.
    setItemDelegate(new SnapshotTimelineDelegate(this));
    setFrameShape(QFrame::NoFrame);
    // The highlight comes from isSelected in the row model, not from the view's own selection.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lays the rows out again on a resize, since the wrapping of the notes, and with it the row
    // height, depends on the width.
    setResizeMode(QListView::Adjust);
    // Heights differ with the number of note lines, so the view must ask for each row's size.
    setUniformItemSizes(false);
    setMouseTracking(false);
    setViewportMargins(16, 16, 16, 16);
    // The pane's own background shows through.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

}  // namespace corvane::app
