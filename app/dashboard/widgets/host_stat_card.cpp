/*
 * Draws one host figure as a card whose widgets are made once and then refilled by setContent. The
 * card remembers the last content and returns early when the same comes again, which keeps
 * frequent refreshes cheap. Its gauge does the same one level down, with its own remembered look,
 * and asks for a repaint of just the strip that changed when only the fraction moved.
 */
#include "app/dashboard/widgets/host_stat_card.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/library/resource_sampler.h"
#include "app/viewkit/widgets/live_drawing_views.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

// The linear gauge: a capsule of the fraction, tinted, over a faint track.
class HostStatCard::Gauge : public QWidget {
public:
    explicit Gauge(QWidget* parent) : QWidget(parent) { setFixedHeight(4); }
    void setLook(const GaugeLook& look)
    {
        // An equal look schedules no painting.
        if (look == look_) return;
        // The new look is stored before any update is asked for, because paintEvent draws from
        // look_; the old one is kept to work out what moved.
        const GaugeLook before = std::exchange(look_, look);
        // Tint and opacity affect the whole bar, so a partial repaint would leave two looks side
        // by side.
        if (look.tint != before.tint || look.opacity != before.opacity) {
            update();
            return;
        }
        // Only the fill's end moved: what lies between its two places,
        // with the rounded end and its antialiased edge, is drawn again.
        const double from = std::min(before.value, look.value) * width();
        // At a width of 200, a move from 0.25 to 0.5 gives from 50 and to 100. The height of 4
        // makes reach 3, so the strip runs from 47 to 103.
        const double to = std::max(before.value, look.value) * width();
        if (to - from < 0.01) return;
        const int reach = height() / 2 + 1;
        const int left = static_cast<int>(std::floor(from)) - reach;
        const int right = static_cast<int>(std::ceil(to)) + reach;
        // The reach can pass either end of the bar, so the strip is cut to the widget.
        update(QRect(left, 0, right - left, height()).intersected(rect()));
    }

protected:
    // Paints the track and then the fill over it. It always draws both in full; a partial update
    // merely clips what reaches the screen.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(look_.opacity);
        painter.setPen(Qt::NoPen);
        const double radius = height() / 2.0;
        painter.setBrush(ui::namedColour(ui::NamedColour::quaternaryLabel, QApplication::palette()));
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
        // At zero only the track is drawn.
        if (look_.value <= 0) return;
        painter.setBrush(ui::namedColour(look_.tint, QApplication::palette()));
        painter.drawRoundedRect(QRectF(0, 0, width() * look_.value, height()), radius, radius);
    }

private:
    GaugeLook look_;
};

// Builds the widgets without content. The title stays empty until the first setContent, which uses
// that as its sign that nothing has been shown yet.
HostStatCard::HostStatCard(QWidget* parent) : DashboardCard(10, parent)
{
    setObjectName("HostStatCard");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    symbol_ = new QLabel(this);
    header->addWidget(symbol_);
    title_ = dashboardLabel({}, TextStyle::subheadline, ui::NamedColour::secondaryLabel, this, FontWeight::semibold);
    header->addWidget(title_);
    header->addStretch(1);
    caption_ = dashboardLabel({}, TextStyle::caption, ui::NamedColour::secondaryLabel, this);
    caption_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(caption_);
    column->addLayout(header);
    value_ = new QLabel(this);
    value_->setTextFormat(Qt::PlainText);
    value_->setObjectName("StatValue");
    value_->setFont(qtFont(TextStyle::title3, dashboardTextScale(), FontWeight::semibold, true));
    // As wide as its text, so that a new figure redraws the figure alone.
    column->addWidget(value_, 0, Qt::AlignLeft);
    sparkline_ = new SparklineView(this);
    sparkline_->setObjectName("StatSparkline");
    column->addWidget(sparkline_);
    gauge_ = new Gauge(this);
    gauge_->setObjectName("StatGauge");
    column->addWidget(gauge_);
}

void HostStatCard::setContent(const HostStatCardContent& content)
{
    // The title test lets the first call through even when its content equals the default
    // content_.
    if (content == content_ && !title_->text().isEmpty()) return;
    // This compares with the old content_ and the old title, so it has to come before both are
    // replaced below.
    if (content.symbol != content_.symbol || title_->text().isEmpty()) {
        const int size = static_cast<int>(12 * dashboardTextScale());
        symbol_->setFixedSize(size, size);
        QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(
            content.symbol, QSize(size * 2, size * 2), ui::namedColour(ui::NamedColour::secondaryLabel, QApplication::palette())));
        // The image is drawn at twice the size and marked as such: at a text scale of 1, 24 by 24
        // pixels fill a 12 by 12 label and stay sharp on dense displays.
        pixmap.setDevicePixelRatio(2.0);
        symbol_->setPixmap(pixmap);
        // A new text size draws it again at its size.
        followTextSize(symbol_, content.symbol, 12, ui::NamedColour::secondaryLabel, SymbolFit{true, true, true});
    }
    content_ = content;
    title_->setText(qtText(content.title));
    setFigureText(caption_, qtText(content.caption));
    const auto value = statValueLook(content);
    setFigureText(value_, qtText(value.text));
    tintLabel(value_, value.colour);
    sparkline_->setVisible(showsSparkline(content));
    sparkline_->setValues(content.history, static_cast<int>(kHistoryLength));
    gauge_->setLook(statGaugeLook(content.fraction));
}

}  // namespace corvane::app
