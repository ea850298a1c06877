/*
 * Supplies the small building blocks of the snapshot views: coloured labels and symbols, badges, a
 * segmented control, progress banners and elided text. Colours are baked into palettes and
 * pixmaps, so the helpers also record the named colour, symbol and tint as dynamic properties on
 * the widget. When the palette changes, a filter on the root widget schedules restyle(), which
 * walks the descendants and rebuilds their look from those properties. Code that changes a colour
 * or symbol therefore has to update the property too, or the next restyle brings the old one back.
 * The custom-painted widgets look up their colours on each paint instead.
 */
#include "app/snapshots/widgets/snapshot_view_parts.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

// Passes the length along, so the view needn't end in a null character. The bytes are read as
// UTF-8.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

void setTextColour(QLabel* label, ui::NamedColour colour)
{
    // Recorded so that restyle() can look the colour up again under a new palette.
    label->setProperty("namedColour", static_cast<int>(colour));
    setLabelColour(label, colour);
}

namespace {

QPixmap tintedSymbol(const QString& symbol, int size, ui::NamedColour tint, const QPalette& palette)
{
    const QColor colour = tint == ui::NamedColour::none ? QColor(Qt::white) : ui::namedColour(tint, palette);
    // Drawn at twice the size and marked with a ratio of 2, so it stays sharp on dense screens:
    // size 16 gives 32 by 32 pixels that take up 16 by 16 in the layout.
    QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(symbol.toStdString(), QSize(size * 2, size * 2), colour));
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

}  // namespace

QLabel* snapshotSymbol(std::string_view symbol, int size, ui::NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // restyle() takes the symbol's size from the label's width, so this fixed size must stay equal
    // to the symbol size.
    label->setFixedSize(size, size);
    label->setProperty("symbolName", qs(symbol));
    label->setProperty("symbolTint", static_cast<int>(tint));
    label->setPixmap(tintedSymbol(qs(symbol), size, tint, QApplication::palette()));
    return label;
}

void setSymbolIcon(QAbstractButton* button, std::string_view symbol, ui::NamedColour tint, int size)
{
    button->setProperty("symbolName", qs(symbol));
    button->setProperty("symbolTint", static_cast<int>(tint));
    // A button is wider than its icon, so unlike for a label the size has to be recorded for
    // restyle().
    button->setProperty("symbolSize", size);
    button->setIcon(QIcon(tintedSymbol(qs(symbol), size, tint, QApplication::palette())));
    button->setIconSize(QSize(size, size));
}

// Reaches descendants at every depth but not the root itself. Widgets without the properties keep
// the look they have.
void restyle(QWidget* root)
{
    for (QLabel* label : root->findChildren<QLabel*>()) {
        const QVariant colour = label->property("namedColour");
        if (colour.isValid()) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText,
                             ui::namedColour(static_cast<ui::NamedColour>(colour.toInt()), QApplication::palette()));
            // The change event this causes goes to the label and not up to the root, so the
            // follower on the root isn't set off again.
            label->setPalette(palette);
        }
        const QVariant symbol = label->property("symbolName");
        if (symbol.isValid())
            label->setPixmap(tintedSymbol(symbol.toString(), label->width(),
                                          static_cast<ui::NamedColour>(label->property("symbolTint").toInt()),
                                          QApplication::palette()));
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        // The red is an explicit palette entry and would otherwise stay at the shade of the old
        // appearance.
        if (button->property("destructive").toBool()) {
            QPalette red = button->palette();
            red.setColor(QPalette::ButtonText, ui::namedColour(ui::NamedColour::systemRed, QApplication::palette()));
            button->setPalette(red);
        }
        const QVariant symbol = button->property("symbolName");
        if (symbol.isValid())
            button->setIcon(QIcon(tintedSymbol(symbol.toString(), button->property("symbolSize").toInt(),
                                               static_cast<ui::NamedColour>(button->property("symbolTint").toInt()),
                                               QApplication::palette())));
    }
}

namespace {

class AppearanceFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        // One appearance change can deliver several palette events; while a restyle is pending the
        // others are dropped, so a burst costs one pass.
        if ((type == QEvent::ApplicationPaletteChange || type == QEvent::PaletteChange) && !pending_) {
            // After the palettes of the whole tree have settled.
            pending_ = true;
            // The cast relies on followAppearance(), which installs this filter on a QWidget. The
            // guarded pointer turns null if the root goes away before the timer fires.
            QPointer<QWidget> root = static_cast<QWidget*>(watched);
            QTimer::singleShot(0, this, [this, root] {
                // Cleared before restyling, so a palette change that arrives during the pass
                // schedules another one.
                pending_ = false;
                if (root) restyle(root);
            });
        }
        // The filter just watches; the widget still has to handle the event itself.
        return false;
    }

private:
    bool pending_ = false;
};

}  // namespace

void followAppearance(QWidget* root)
{
    // The root owns the follower, so both end together. Each call adds another follower, so call
    // this once per root.
    auto* follower = new AppearanceFollower(root);
    follower->setObjectName("AppearanceFollower");
    root->installEventFilter(follower);
}

QLabel* snapshotText(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                     std::optional<FontWeight> weight, bool wraps, bool digits)
{
    auto* label = styledLabel(text, style, colour, parent, wraps, weight);
    // restyle() hands the recorded value straight to the colour lookup, so "none" is recorded as
    // the ordinary label colour.
    label->setProperty("namedColour", static_cast<int>(colour == ui::NamedColour::none ? ui::NamedColour::label : colour));
    if (digits) label->setFont(qtFont(style, currentTextScale(), weight, true));
    return label;
}

QColor tinted(ui::NamedColour colour, double opacity, const QPalette& palette)
{
    QColor value = ui::namedColour(colour, palette);
    // Scales the colour's own alpha instead of replacing it, since some named colours may already
    // be translucent: alpha 0.5 at opacity 0.12 gives 0.06.
    value.setAlphaF(value.alphaF() * opacity);
    return value;
}

// ---- CapsuleBadge --------------------------------------------------------------

CapsuleBadge::CapsuleBadge(const SnapshotBadge& badge, TextStyle style, FontWeight weight, QWidget* parent)
    : QWidget(parent), badge_(badge), font_(qtFont(style, currentTextScale(), weight))
{
    setObjectName("CapsuleBadge");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleBadge::setBadge(const SnapshotBadge& badge)
{
    badge_ = badge;
    // The new text can change the width, so the layout has to ask for the size hint again; a
    // repaint alone would keep the old size.
    updateGeometry();
    update();
}

QSize CapsuleBadge::sizeHint() const
{
    const QFontMetrics metrics(font_);
    const int icon = metrics.height();
    // The icon is counted at the full text height here but painted 2 smaller, which leaves the
    // text a little slack. With a text height of 14 and a text width of 50 the badge is 80 by 18;
    // the painted icon is 12, the text starts at 22 and has 58 to itself.
    return {6 + icon + 4 + metrics.horizontalAdvance(qs(badge_.text)) + 6, metrics.height() + 4};
}

void CapsuleBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(badge_.fill, badge_.opacity, palette()));
    // A radius of half the height makes the ends full semicircles.
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    const QFontMetrics metrics(font_);
    const int icon = metrics.height() - 2;
    const QColor text = ui::namedColour(ui::NamedColour::label, palette());
    const QImage image = ui::symbolImage(badge_.symbol, QSize(icon * 2, icon * 2), text);
    painter.drawImage(QRectF(6, (height() - icon) / 2.0, icon, icon), image);
    painter.setFont(font_);
    painter.setPen(text);
    painter.drawText(QRect(6 + icon + 4, 0, width() - icon - 10, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     qs(badge_.text));
}

// ---- SegmentedControl ----------------------------------------------------------------

SegmentedControl::SegmentedControl(const std::vector<Segment>& segments, int selected, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this))
{
    setObjectName("SegmentedControl");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    for (std::size_t index = 0; index < segments.size(); ++index) {
        auto* button = new QToolButton(this);
        button->setObjectName(qs(segments[index].title));
        button->setText(qs(segments[index].title));
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setFont(qtFont(TextStyle::callout, currentTextScale()));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (!segments[index].symbol.empty()) {
            setSymbolIcon(button, segments[index].symbol, ui::NamedColour::label, 14);
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        }
        // The position in the vector serves as the button's ID, so checkedId() and idClicked speak
        // in segment indexes.
        group_->addButton(button, static_cast<int>(index));
        row->addWidget(button);
        buttons_.push_back(button);
    }
    setSelected(selected);
    // idClicked comes from clicks and not from setChecked(), so setSelected() never calls back and
    // a caller can sync the control without a loop. The callback is optional.
    QObject::connect(group_, &QButtonGroup::idClicked, this, [this](int index) {
        if (changed) changed(index);
    });
}

// Gives -1 when no segment is checked, as after construction with an index out of range.
int SegmentedControl::selected() const { return group_->checkedId(); }

void SegmentedControl::setSelected(int index)
{
    // An index out of range is ignored and the current choice stays. The exclusive group unchecks
    // the previous segment.
    if (index >= 0 && index < static_cast<int>(buttons_.size())) buttons_[static_cast<std::size_t>(index)]->setChecked(true);
}

// Throws std::out_of_range for a bad index; a negative one becomes a huge unsigned value and is
// caught the same way.
QToolButton* SegmentedControl::segment(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }

// ---- Banners ------------------------------------------------------------------------

namespace {

// The common frame: a rounded rectangle of the faintest foreground tint.
void paintBannerFrame(QWidget* widget)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(ui::NamedColour::quaternaryLabel, 0.7, widget->palette()));
    painter.drawRoundedRect(QRectF(widget->rect()), 8, 8);
}

QHBoxLayout* bannerRow(QWidget* banner)
{
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);
    return row;
}

}  // namespace

SnapshotOperationBannerView::SnapshotOperationBannerView(std::shared_ptr<VMOperationProgress> operation,
                                                         QWidget* parent)
    : QWidget(parent), operation_(std::move(operation))
{
    setObjectName("SnapshotOperationBanner");
    auto* row = bannerRow(this);
    // Spinner, bar and symbol share this box and refresh() shows the one that fits the state. It
    // also lets refresh() restyle the symbol without touching the texts.
    indicator_ = new QWidget(this);
    auto* stack = new QHBoxLayout(indicator_);
    stack->setContentsMargins(0, 0, 0, 0);
    spinner_ = new ui::SpinnerWidget(16, indicator_);
    bar_ = new QProgressBar(indicator_);
    bar_->setObjectName("BannerProgress");
    bar_->setFixedWidth(96);
    // Whole steps of a thousandth, as the bar takes integers: a fraction of 0.25 is shown as 250.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    symbol_ = snapshotSymbol("checkmark.circle.fill", 18, ui::NamedColour::systemGreen, indicator_);
    stack->addWidget(spinner_);
    stack->addWidget(bar_);
    stack->addWidget(symbol_);
    row->addWidget(indicator_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = snapshotText("", TextStyle::callout, ui::NamedColour::label, this, FontWeight::semibold);
    title_->setObjectName("BannerTitle");
    detail_ = snapshotText("", TextStyle::caption, ui::NamedColour::secondaryLabel, this);
    detail_->setObjectName("BannerDetail");
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    percent_ = snapshotText("", TextStyle::caption, ui::NamedColour::secondaryLabel, this, std::nullopt, false, true);
    percent_->setObjectName("BannerPercent");
    row->addWidget(percent_, 0, Qt::AlignVCenter);
    // The bridge has to exist before the observer is added, because the observer's callback uses
    // it.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    if (operation_) observer_ = operation_->observers().add([this](VMOperationProgress::Field) { bridge_->changed(); });
    refresh();
}

SnapshotOperationBannerView::~SnapshotOperationBannerView()
{
    // The observer captures this banner, and the shared operation may live on, so it must be
    // removed before the banner is gone.
    if (operation_) operation_->observers().remove(observer_);
}

void SnapshotOperationBannerView::refresh()
{
    using I = SnapshotOperationBannerModel::Indicator;
    shown_ = snapshotOperationBanner(*operation_);
    spinner_->setVisible(shown_.indicator == I::spinner);
    bar_->setVisible(shown_.indicator == I::bar);
    bar_->setValue(static_cast<int>(shown_.fraction * 1000));
    // One label serves both end states; its symbol and tint are swapped below.
    symbol_->setVisible(shown_.indicator == I::check || shown_.indicator == I::warning);
    if (shown_.indicator == I::check || shown_.indicator == I::warning) {
        const bool failed = shown_.indicator == I::warning;
        symbol_->setProperty("symbolName", failed ? "exclamationmark.triangle.fill" : "checkmark.circle.fill");
        symbol_->setProperty("symbolTint",
                             static_cast<int>(failed ? ui::NamedColour::systemRed : ui::NamedColour::systemGreen));
        // Setting the properties changes nothing on screen; this pass redraws the symbol from
        // them.
        restyle(indicator_);
    }
    title_->setText(qs(shown_.title));
    setTextColour(detail_, shown_.secondLineIsError ? ui::NamedColour::systemRed : ui::NamedColour::secondaryLabel);
    // The full text goes in first, because the elide helper takes what it shows from this
    // property.
    detail_->setProperty("fullText", qs(shown_.secondLine));
    elideLabelToWidth(detail_);
    percent_->setVisible(shown_.percentText.has_value());
    percent_->setText(qs(shown_.percentText.value_or("")));
}

void SnapshotOperationBannerView::paintEvent(QPaintEvent*) { paintBannerFrame(this); }

SnapshotLocalActivityBannerView::SnapshotLocalActivityBannerView(const std::string& title, const std::string& detail,
                                                                 QWidget* parent)
    : QWidget(parent)
{
    // Title and detail are fixed at construction: this banner observes nothing and has no refresh.
    setObjectName("SnapshotLocalActivityBanner");
    auto* row = bannerRow(this);
    row->addWidget(new ui::SpinnerWidget(16, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = snapshotText(title, TextStyle::callout, ui::NamedColour::label, this, FontWeight::semibold);
    heading->setObjectName("BannerTitle");
    auto* line = snapshotText(detail, TextStyle::caption, ui::NamedColour::secondaryLabel, this);
    line->setObjectName("BannerDetail");
    // Has to be set before the elide call below, which reads it.
    line->setProperty("fullText", qs(detail));
    elideLabelToWidth(line);
    texts->addWidget(heading);
    texts->addWidget(line);
    row->addLayout(texts, 1);
}

void SnapshotLocalActivityBannerView::paintEvent(QPaintEvent*) { paintBannerFrame(this); }

// ---- Panels and buttons -----------------------------------------------------------

QWidget* unavailableContent(std::string_view title, std::string_view symbol, std::string_view description,
                            QWidget* parent, std::optional<std::string> buttonTitle, QPushButton** button)
{
    QWidget* panel = unavailablePanel(title, symbol, description, parent);
    panel->setObjectName(qs(title));
    // Its colours follow the appearance like the views' own.
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        // The panel is built elsewhere without these properties, so its labels are told apart
        // here: the description by its object name, the symbol by having a pixmap.
        if (label->objectName() == "UnavailableDescription")
            label->setProperty("namedColour", static_cast<int>(ui::NamedColour::secondaryLabel));
        else if (!label->pixmap().isNull()) {
            label->setProperty("symbolName", qs(symbol));
            label->setProperty("symbolTint", static_cast<int>(ui::NamedColour::secondaryLabel));
        }
    }
    if (buttonTitle) {
        auto* push = new QPushButton(qs(*buttonTitle), panel);
        push->setObjectName(qs(*buttonTitle));
        makeProminent(push);
        // Relies on the panel using a vertical box layout whose last item is a stretch.
        auto* layout = static_cast<QVBoxLayout*>(panel->layout());
        // Before the closing stretch, under the description.
        layout->insertWidget(layout->count() - 1, push, 0, Qt::AlignHCenter);
        // Written only when a button is made; without a title the caller's pointer stays as it
        // was, so set it to null beforehand.
        if (button) *button = push;
    }
    return panel;
}

void makeDestructive(QPushButton* button)
{
    QPalette red = button->palette();
    red.setColor(QPalette::ButtonText, ui::namedColour(ui::NamedColour::systemRed, QApplication::palette()));
    button->setPalette(red);
    // Marks the button so that restyle() sets the red again after a palette change.
    button->setProperty("destructive", true);
}

namespace {

// Cuts a label's "fullText" to its width whenever the width changes.
class ElideFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            auto* label = static_cast<QLabel*>(watched);
            const QString full = label->property("fullText").toString();
            // Cut from the full text and not from the text on show, so a label that grows wider
            // gets its words back.
            const QString cut = label->fontMetrics().elidedText(full, Qt::ElideRight, label->width());
            // Skips equal text, since setting it would ask for a new layout on each resize.
            if (cut != label->text()) label->setText(cut);
        }
        return false;
    }
};

}  // namespace

void elideLabelToWidth(QLabel* label)
{
    label->setText(label->property("fullText").toString());
    label->setMinimumWidth(0);
    // With the Ignored policy the text's natural width no longer holds the label open, so the
    // layout can make it narrower than its text.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Callers such as the operation banner come here on each refresh, so the named child shows
    // that the filter is already in place and keeps it to one per label.
    if (!label->findChild<QObject*>("ElideFilter", Qt::FindDirectChildrenOnly)) {
        auto* filter = new ElideFilter(label);
        filter->setObjectName("ElideFilter");
        label->installEventFilter(filter);
    }
    // A label that already has its width may get no resize event after a text change, so the cut
    // is made at once.
    if (label->width() > 0) {
        const QString full = label->property("fullText").toString();
        label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, label->width()));
    }
}

}  // namespace corvane::app
