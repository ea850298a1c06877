/*
 * Draws a port group as rows, with a VM card on the left, an uplink card on the right and a bridge
 * box with an orange backbone between them. setRecords stores the two lists, after which
 * placeSelectableLines puts the addresses into QLabel children and paintEvent draws the rest. Both
 * take a card's lines and their rectangles from the same helpers, so labels and painted text fit
 * together only while the two compute the same card positions. The labels have fixed geometry and
 * colours and are placed again on new records, a resize or a palette change.
 */
#include "app/networks/widgets/topology_view.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "app/networks/widgets/network_view_support.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

// Scales the alpha the colour already has instead of replacing it: 0.55 on a colour at 0.5 gives
// 0.275, so a translucent palette colour stays lighter than an opaque one.
QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(static_cast<float>(alpha * colour.alphaF()));
    return colour;
}

QColor named(ui::NamedColour colour, const QPalette& palette) { return ui::namedColour(colour, palette); }

void paintCardShell(QPainter& painter, const QRect& card, const QPalette& palette)
{
    // A pen of width 1 is centred on its path, so the half-pixel inset puts the outline on whole
    // pixels and inside the card.
    const QRectF shape = QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(named(ui::NamedColour::quaternaryLabel, palette), 1));
    painter.setBrush(named(ui::NamedColour::windowBackground, palette));
    painter.drawRoundedRect(shape, 6, 6);
}

// The lines of a card, top to bottom, centred as a block.
struct CardLine {
    std::string text;
    TextStyle style;
    std::optional<FontWeight> weight;
    bool digits = false;
    ui::NamedColour colour = ui::NamedColour::secondaryLabel;
    // Addresses can be selected and copied: they are labels over the
    // drawing rather than painted.
    bool selectable = false;
};

// Where each line of a card goes: centred as a block in `area`.
std::vector<QRect> lineRects(const QRect& area, const std::vector<CardLine>& lines)
{
    int total = 0;
    // The gap of 2 comes before each line but the first. Heights of 16, 13 and 13 give 16 + 15 +
    // 15 = 46, so the block starts 23 above the centre. The result has one rectangle per line in
    // the same order, and callers index it that way.
    for (std::size_t i = 0; i < lines.size(); ++i) total += lineHeight(lines[i].style, lines[i].weight) + (i ? 2 : 0);
    int y = area.center().y() - total / 2;
    std::vector<QRect> rects;
    for (const auto& line : lines) {
        const int height = lineHeight(line.style, line.weight);
        rects.emplace_back(area.x(), y, area.width(), height);
        y += height + 2;
    }
    return rects;
}

void paintLines(QPainter& painter, const QRect& area, const std::vector<CardLine>& lines, const QPalette& palette)
{
    const auto rects = lineRects(area, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Skipped but not taken out: its rectangle stays reserved, and placeSelectableLines puts a
        // label there.
        if (line.selectable) continue;
        drawTextLine(painter, rects[i], line.text, line.style, line.colour, palette, line.weight, Qt::ElideRight,
                     Qt::AlignLeft | Qt::AlignVCenter, line.digits);
    }
}

// A missing IP or MAC adds no line, so the block gets shorter and is centred anew rather than
// leaving a gap.
std::vector<CardLine> vmCardLines(const TopologyVMPort& port)
{
    std::vector<CardLine> lines{{port.title, TextStyle::callout, FontWeight::semibold, false, ui::NamedColour::label}};
    if (port.ip) lines.push_back({*port.ip, TextStyle::caption, std::nullopt, true, ui::NamedColour::secondaryLabel, true});
    if (port.mac)
        lines.push_back({*port.mac, TextStyle::caption, std::nullopt, true, ui::NamedColour::secondaryLabel, true});
    return lines;
}

std::vector<CardLine> uplinkLines(const TopologyUplink& uplink)
{
    const auto texts = uplinkCardLines(uplink);
    std::vector<CardLine> lines;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == 0) {
            lines.push_back({texts[i], TextStyle::callout, FontWeight::semibold, false, ui::NamedColour::label});
            continue;
        }
        // The host address and the gateway; the device name and the VLAN are plain.
        const bool address = (uplink.hostIP && texts[i] == *uplink.hostIP) || texts[i].starts_with("Gateway ");
        lines.push_back({texts[i], TextStyle::caption, std::nullopt, true, ui::NamedColour::secondaryLabel, address});
    }
    return lines;
}

// The VM card's text column, beside its dot and left of its icon.
QRect vmTextArea(const QRect& card)
{
    // The insets, and the icon's 33 below, must match paintVMCard. For a card 200 wide at x = 0
    // the content runs from 12 to 187 and the icon starts at 154; the text gets x = 30 and width
    // 120, ending 4 before the icon. The 18 is the 8-wide dot and a gap of 10.
    const QRect content = card.adjusted(12, 9, -12, -9);
    const int iconX = content.right() - 33;
    return QRect(content.x() + 18, content.y(), iconX - content.x() - 18 - 4, content.height());
}

QRect uplinkTextArea(const QRect& card) { return card.adjusted(12, 9, -12, -9); }

}  // namespace

PortGroupTopologyView::PortGroupTopologyView(QWidget* parent) : QWidget(parent)
{
    setObjectName("PortGroupTopology");
    // The fixed height is that of sizeHint(), which depends on the number of rows.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PortGroupTopologyView::setRecords(std::vector<TopologyVMPort> ports, std::vector<TopologyUplink> uplinks)
{
    ports_ = std::move(ports);
    uplinks_ = std::move(uplinks);
    // Needs the new lists in place, so it comes after the moves. updateGeometry tells the layout
    // that the height may have changed, and update repaints the cards.
    placeSelectableLines();
    updateGeometry();
    update();
}

void PortGroupTopologyView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Rows are centred in the width. Painting works out their position each time, but labels stay
    // where they were put and have to be moved.
    placeSelectableLines();
}

void PortGroupTopologyView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The labels carry a text colour set on their own palettes, which would stay that of the old
    // appearance. Setting it again sends the change event to the label and not to this view, so
    // this doesn't loop.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        placeSelectableLines();
}

// The labels form a pool that grows and is not shrunk. `used` counts those taken in this pass;
// they are filled in order, ports and uplinks row by row, so a label may show another record's
// address after the next call. The view is their parent and deletes them.
void PortGroupTopologyView::placeSelectableLines()
{
    std::size_t used = 0;
    const auto place = [&](const QRect& area, const std::vector<CardLine>& lines) {
        const auto rects = lineRects(area, lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& line = lines[i];
            if (!line.selectable) continue;
            if (used == selectableLines_.size()) {
                auto* label = new QLabel(this);
                label->setObjectName("TopologyAddress");
                // Shows the text as it is, even if it looks like markup.
                label->setTextFormat(Qt::PlainText);
                label->setTextInteractionFlags(Qt::TextSelectableByMouse);
                label->setCursor(Qt::IBeamCursor);
                selectableLines_.push_back(label);
            }
            QLabel* label = selectableLines_[used++];
            const QFont font = qtFont(line.style, currentTextScale(), line.weight, line.digits);
            label->setFont(font);
            // Measured with the same font the label uses. The tooltip carries the full text when
            // it was shortened and is emptied otherwise, since a reused label may still have an
            // old one.
            label->setText(QFontMetrics(font).elidedText(qtString(line.text), Qt::ElideRight, rects[i].width()));
            label->setToolTip(label->text() == qtString(line.text) ? QString() : qtString(line.text));
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, ui::namedColour(line.colour, this->palette()));
            label->setPalette(palette);
            label->setGeometry(rects[i]);
            // A child made after its parent was shown starts hidden, and a reused label may have
            // been hidden by an earlier pass.
            label->show();
        }
    };
    for (int i = 0; i < rowCount(); ++i) {
        const QRect row = rowRect(i);
        // The lists can differ in length, so each side is checked by itself; a row may have one
        // card only.
        if (i < static_cast<int>(ports_.size()))
            place(vmTextArea(QRect(row.x(), row.y(), kTopologyCardWidth, kTopologyRowHeight)),
                  vmCardLines(ports_[static_cast<std::size_t>(i)]));
        if (i < static_cast<int>(uplinks_.size())) {
            // Must give the same x as uplinkCard in paintEvent, or the addresses would lie outside
            // their card.
            const int uplinkX = row.x() + kTopologyCardWidth + 2 * kTopologyConnectorWidth + kTopologyBridgeWidth;
            place(uplinkTextArea(QRect(uplinkX, row.y(), kTopologyCardWidth, kTopologyRowHeight)),
                  uplinkLines(uplinks_[static_cast<std::size_t>(i)]));
        }
    }
    for (std::size_t i = used; i < selectableLines_.size(); ++i) selectableLines_[i]->hide();
}

QSize PortGroupTopologyView::sizeHint() const
{
    const int rows = rowCount();
    // One gap fewer than rows: three rows make 3 * 76 + 2 * 10 = 248.
    return QSize(kTopologyRowWidth, rows * kTopologyRowHeight + (rows - 1) * kTopologyRowGap);
}

QSize PortGroupTopologyView::minimumSizeHint() const { return sizeHint(); }

QRect PortGroupTopologyView::rowRect(int index) const
{
    // In a view narrower than a row the offset would be negative; at 0 the left edge stays visible
    // and the right is cut off.
    const int x = std::max(0, (width() - kTopologyRowWidth) / 2);
    return QRect(x, index * (kTopologyRowHeight + kTopologyRowGap), kTopologyRowWidth, kTopologyRowHeight);
}

void PortGroupTopologyView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = this->palette();
    const int rows = rowCount();
    const int height = rows * kTopologyRowHeight + (rows - 1) * kTopologyRowGap;
    const int boxX = rowRect(0).x() + kTopologyCardWidth + kTopologyConnectorWidth;
    const QColor secondary55 = withAlpha(named(ui::NamedColour::secondaryLabel, palette), 0.55);
    const QColor orange = named(ui::NamedColour::systemOrange, palette);
    const QColor orange78 = withAlpha(orange, 0.78);

    // 1. The box, 2. the backbone through every row and gap.
    painter.setPen(QPen(secondary55, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    // Inset by half the 1.5 pen, so the outline is not clipped at the view's top and bottom.
    painter.drawRoundedRect(QRectF(boxX + 0.75, 0.75, kTopologyBridgeWidth - 1.5, height - 1.5), 8, 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(orange);
    painter.drawRect(QRectF(boxX + kTopologyBridgeWidth / 2.0 - 2, 0, 4, height));

    // 3. The rows.
    for (int i = 0; i < rows; ++i) {
        const QRect row = rowRect(i);
        const TopologyVMPort* port = i < static_cast<int>(ports_.size()) ? &ports_[static_cast<std::size_t>(i)] : nullptr;
        const TopologyUplink* uplink =
            i < static_cast<int>(uplinks_.size()) ? &uplinks_[static_cast<std::size_t>(i)] : nullptr;
        const int midY = row.y() + kTopologyRowHeight / 2;
        const QRect vmCard(row.x(), row.y(), kTopologyCardWidth, kTopologyRowHeight);
        const int connectorLeft = vmCard.x() + kTopologyCardWidth;
        const int bridgeLeft = connectorLeft + kTopologyConnectorWidth;
        const int connectorRight = bridgeLeft + kTopologyBridgeWidth;
        const QRect uplinkCard(connectorRight + kTopologyConnectorWidth, row.y(), kTopologyCardWidth, kTopologyRowHeight);
        // The cards of the row before may have left a pen set, which would outline the connector
        // lines.
        painter.setPen(Qt::NoPen);
        if (port) {
            painter.setBrush(secondary55);
            painter.drawRect(QRectF(connectorLeft, midY - 0.5, kTopologyConnectorWidth, 1));
            // Ends at 9 + 37 = 46, and the uplink's line starts at 50. The 4 between them is the
            // width of the backbone.
            painter.drawRect(QRectF(bridgeLeft + 9, midY - 0.5, 37, 1));
            // Painted after the line, so the port covers the part of it that runs underneath.
            paintPort(painter, QRect(bridgeLeft + 5, midY - 8, kRJ45Width, 16), named(ui::NamedColour::systemGray, palette));
            paintVMCard(painter, vmCard, *port);
        }
        if (uplink) {
            // Set again because paintVMCard may have changed it.
            painter.setPen(Qt::NoPen);
            painter.setBrush(orange78);
            painter.drawRect(QRectF(connectorRight, midY - 0.5, kTopologyConnectorWidth, 1));
            painter.drawRect(QRectF(bridgeLeft + 50, midY - 0.5, 37, 1));
            paintPort(painter, QRect(bridgeLeft + 73, midY - 8, kRJ45Width, 16),
                      named(ui::NamedColour::systemGreen, palette));
            paintUplinkCard(painter, uplinkCard, *uplink);
        }
    }
}

void PortGroupTopologyView::paintPort(QPainter& painter, const QRect& frame, const QColor& colour) const
{
    // Takes just the position from `frame`; the size comes from the constants.
    const QRectF body(frame.x(), frame.y(), kRJ45Width, kRJ45Height);
    QLinearGradient gradient(body.topLeft(), body.bottomLeft());
    gradient.setColorAt(0, colour.lighter(115));
    gradient.setColorAt(1, colour.darker(110));
    painter.setPen(QPen(QColor(0, 0, 0, 51), 1));
    painter.setBrush(gradient);
    painter.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 166));
    // Four pins of 1 with three gaps of 2 make 10. A step of 3 puts them at 0, 3, 6 and 9, so the
    // last one ends at 10 and the group is centred.
    const double pinsWidth = 4 * 1 + 3 * 2;
    const double left = body.center().x() - pinsWidth / 2;
    for (int pin = 0; pin < 4; ++pin) painter.drawRect(QRectF(left + pin * 3, body.y() + 3, 1, 5));
}

void PortGroupTopologyView::paintVMCard(QPainter& painter, const QRect& card, const TopologyVMPort& port) const
{
    const QPalette& palette = this->palette();
    paintCardShell(painter, card, palette);
    const QRect content = card.adjusted(12, 9, -12, -9);
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusColour(port.color, palette));
    painter.drawEllipse(QRectF(content.x(), content.center().y() - 4, 8, 8));
    // right() is the last pixel inside the content, so starting 33 before it makes the 34-wide
    // icon end exactly there.
    const QRect icon(content.right() - 33, content.center().y() - 17, 34, 34);
    // A port with a VM's config gets the guest's image, or the symbol for its OS if there is no
    // image; a port without one gets the network symbol.
    if (port.config) {
        if (const auto image = guestIconImage(resolvedIconName(*port.config)))
            painter.drawImage(icon, *image);
        else
            drawSymbol(painter, icon, guestFallbackSymbol(port.config->os), 30, ui::NamedColour::secondaryLabel,
                       palette);
    } else {
        drawSymbol(painter, icon, "network", lineHeight(TextStyle::title3), ui::NamedColour::secondaryLabel, palette);
    }
    // In effect paints the title: the IP and MAC lines are selectable and are left to the labels.
    paintLines(painter, vmTextArea(card), vmCardLines(port), palette);
}

void PortGroupTopologyView::paintUplinkCard(QPainter& painter, const QRect& card, const TopologyUplink& uplink) const
{
    const QPalette& palette = this->palette();
    paintCardShell(painter, card, palette);
    // There is no dot or icon on this card, so the text has the full content width.
    paintLines(painter, uplinkTextArea(card), uplinkLines(uplink), palette);
}

}  // namespace corvane::app
