/*
 * Builds the main window's sidebar column from top to bottom: header, category switcher, dashboard
 * row, search row, the category's list (with the unreadable items below the VMs) and the service
 * status row. The library holds the state: the controls write to it, its observer reports changed
 * fields through the bridges, and SidebarView::update() reads the library again and refills the
 * widgets. Colours baked into pixmaps, label palettes and style sheets are made again when the
 * appearance changes. SplitWidthLimiter stands apart and holds a splitter's first pane within its
 * width limits. In the constructor, the widgets, actions and bridges must exist before the
 * observer is added and the first update() runs.
 */
#include "app/mainwindow/widgets/sidebar_view.h"

#include <algorithm>
#include <numeric>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/library/cloud_image_actions.h"
#include "app/library/vm_library.h"
#include "app/mainwindow/template_list_model.h"
#include "app/mainwindow/widgets/clone_sheet.h"
#include "app/mainwindow/widgets/sidebar_confirmations.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/template_list_view.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

// The length is passed along because a string_view need not end in a null byte. The bytes are read
// as UTF-8.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The result is a plain colour taken from the widget's palette at this moment. Whatever stores it
// (a pixmap, a style sheet) has to be made again when the palette changes; code that calls this
// while painting follows by itself.
QColor colourOf(ui::NamedColour colour, const QWidget* widget) { return ui::namedColour(colour, widget->palette()); }

// Draws the symbol at twice the asked size and marks the pixmap as having two pixels to the point,
// so it still takes up `size` points but stays sharp on a dense screen. A size of 15 gives a 30 by
// 30 pixel image shown 15 points wide.
QPixmap symbolPixmap(std::string_view symbol, int size, QColor tint)
{
    QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(symbol, QSize(size * 2, size * 2), tint));
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

// Adding a half before the cast rounds to the nearest whole point instead of cutting: 15 points at
// a text scale of 1.25 are 18.75, which gives 19.
int scaled(double points) { return static_cast<int>(points * currentTextScale() + 0.5); }

// The roles of the unreadable-items rows.
constexpr int kReasonRole = Qt::UserRole + 1;
// The row's position in shownIssues_, by which the context menu finds the issue again.
constexpr int kIssueIndexRole = Qt::UserRole + 2;

}  // namespace

// ---- The category switcher --------------------------------------------------

class CategorySwitcher : public QWidget {
public:
    CategorySwitcher(VMLibrary& library, QWidget* parent) : QWidget(parent), library_(library)
    {
        setObjectName("CategorySegmentedSwitcher");
        // 22 points for the segments plus 3 above and 3 below, the same 6 that segmentRect() takes
        // off the height.
        setFixedHeight(22 + 6);
        setMouseTracking(true);
    }

    // The one place that lays out the segments; painting, presses and tooltips all ask it, so they
    // agree on the edges. There are 3 points around the row and 4 between segments. The last
    // segment takes what the whole-number division leaves: with four segments in 220 points, inner
    // is 202 and each is 50, the left edges are 3, 57, 111 and 165, and the last one is 52 wide.
    QRect segmentRect(std::size_t index) const
    {
        const auto count = static_cast<int>(sidebarCategories().size());
        const int inner = width() - 6 - 4 * (count - 1);
        const int each = inner / count;
        const int x = 3 + static_cast<int>(index) * (each + 4);
        return QRect(x, 3, index + 1 == sidebarCategories().size() ? width() - 3 - x : each, height() - 6);
    }

protected:
    // Reads the category from the library on each paint instead of keeping a copy, so a repaint is
    // enough to follow a change made elsewhere.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto appearance = ui::appearanceOf(palette());
        QColor back = colourOf(ui::NamedColour::label, this);
        back.setAlphaF(static_cast<float>(switcherBackgroundOpacity(appearance)));
        painter.setPen(Qt::NoPen);
        painter.setBrush(back);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        const auto fill = selectedSegmentFill(appearance);
        const int symbol = scaled(15);
        for (std::size_t i = 0; i < sidebarCategories().size(); ++i) {
            const auto& info = sidebarCategories()[i];
            const bool selected = library_.sidebarCategory() == info.category;
            const QRect segment = segmentRect(i);
            if (selected) {
                QColor colour = colourOf(fill.colour, this);
                colour.setAlphaF(static_cast<float>(fill.opacity));
                painter.setBrush(colour);
                painter.drawRoundedRect(QRectF(segment), 6, 6);
            }
            const QColor tint =
                colourOf(selected ? ui::NamedColour::accent : ui::NamedColour::secondaryLabel, this);
            const QPixmap pixmap = symbolPixmap(info.symbol, symbol, tint);
            // QRect::center() rounds down for an even width or height, since its right and bottom
            // edges are the last points inside; the added 1 makes up for that. In a segment 50
            // wide starting at 3, center().x() is 27, so a 15 point symbol starts at 27 - 7 + 1 =
            // 21.
            painter.drawPixmap(segment.center().x() - symbol / 2 + 1, segment.center().y() - symbol / 2 + 1, pixmap);
        }
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        // Other buttons do nothing here, and neither does a left press in the gaps between
        // segments, which no segmentRect() contains.
        if (event->button() != Qt::LeftButton) return;
        for (std::size_t i = 0; i < sidebarCategories().size(); ++i)
            if (segmentRect(i).contains(event->position().toPoint())) {
                // Pressing the selected segment sets the same value again.
                library_.setSidebarCategory(sidebarCategories()[i].category);
                // Repaints at once; the other widgets follow when the library's observer reports
                // the category.
                update();
                return;
            }
    }

    // A single widget draws the whole row, so the tooltip has to be picked by position here. Over
    // a gap the old tip is hidden. True is returned in both cases, so QWidget does not handle the
    // event a second time.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            for (std::size_t i = 0; i < sidebarCategories().size(); ++i)
                if (segmentRect(i).contains(help->pos())) {
                    QToolTip::showText(help->globalPos(), qs(sidebarCategories()[i].title), this);
                    return true;
                }
            QToolTip::hideText();
            return true;
        }
        return QWidget::event(event);
    }

private:
    VMLibrary& library_;
};

// ---- The dashboard button's host row -------------------------------------------

class HostRowButton : public QAbstractButton {
public:
    // A button made of child widgets. The children let the mouse through, so a press on the name
    // or the symbol lands on the button itself; without that the labels would be the ones under
    // the mouse.
    HostRowButton(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName("HostRow");
        setToolTip(qs(kDashboardButtonHelp));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 5, 8, 5);
        layout->setSpacing(8);
        symbol_ = new QLabel(this);
        const int size = scaled(18);
        symbol_->setFixedSize(size, size);
        symbol_->setPixmap(symbolPixmap(kHostRowSymbol, size, colourOf(ui::NamedColour::label, this)));
        // The pixmap set above is for the present text size; this call is given the unscaled 18
        // points, together with the same symbol and colour.
        followTextSize(symbol_, kHostRowSymbol, 18, ui::NamedColour::label, SymbolFit{});
        layout->addWidget(symbol_);
        name_ = styledLabel(hostDisplayName(), TextStyle::title3, ui::NamedColour::label, this, false,
                            FontWeight::semibold);
        layout->addWidget(name_, 1);
        spinner_ = new ui::SpinnerWidget(16, this);
        layout->addWidget(spinner_);
        for (QWidget* child : {static_cast<QWidget*>(symbol_), static_cast<QWidget*>(name_),
                               static_cast<QWidget*>(spinner_)})
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    // Hides QWidget::show() for this class, so a HostRowButton pointer offers just this form. It
    // sets what the row displays and does not change whether the row is visible.
    void show(bool dashboardShown, bool refreshing)
    {
        dashboardShown_ = dashboardShown;
        spinner_->setVisible(refreshing);
        update();
    }
    bool looksSelected() const { return dashboardShown_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The children paint themselves, so without the selection fill there is nothing to draw
        // here.
        if (!dashboardShown_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = colourOf(ui::NamedColour::accent, this);
        fill.setAlphaF(0.2f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

private:
    QLabel* symbol_ = nullptr;
    QLabel* name_ = nullptr;
    ui::SpinnerWidget* spinner_ = nullptr;
    bool dashboardShown_ = false;
};

// ---- The service status row ---------------------------------------------------------

class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }
    void setColour(ui::NamedColour colour)
    {
        // The refresh hands the same colour every 5 s: nothing to draw.
        if (colour == colour_) return;
        colour_ = colour;
        update();
    }
    ui::NamedColour colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colourOf(colour_, this));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    // What the dot shows until the first setColour(). If that first call hands the same colour,
    // its early return is harmless, because the first paint uses this value anyway.
    ui::NamedColour colour_ = ui::NamedColour::systemRed;
};

// Shows what it is handed and keeps no copy of the row: a coloured dot and title on the left, the
// runners' text on the right, and the help as the tooltip of the whole row.
class ServiceStatusRowWidget : public QWidget {
public:
    explicit ServiceStatusRowWidget(QWidget* parent) : QWidget(parent)
    {
        setObjectName("ServiceStatusRow");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 6, 12, 6);
        layout->setSpacing(6);
        dot_ = new StatusDot(this);
        layout->addWidget(dot_);
        title_ = styledLabel("", TextStyle::caption2, ui::NamedColour::secondaryLabel, this);
        layout->addWidget(title_);
        layout->addStretch(1);
        runners_ = styledLabel("", TextStyle::caption2, ui::NamedColour::tertiaryLabel, this);
        layout->addWidget(runners_);
    }

    void show(const ServiceStatusRow& row)
    {
        dot_->setColour(row.dot);
        title_->setText(QString::fromStdString(row.title));
        // Without a runners value the label is hidden and its text emptied as well, so no old
        // count is left behind in it.
        runners_->setVisible(row.runners.has_value());
        runners_->setText(QString::fromStdString(row.runners.value_or("")));
        setToolTip(QString::fromStdString(row.help));
    }

    // The labels' colours again, from the palette the row inherits now.
    void recolour()
    {
        for (const auto& [label, colour] : {std::pair{title_, ui::NamedColour::secondaryLabel},
                                            std::pair{runners_, ui::NamedColour::tertiaryLabel}}) {
            // A default palette drops the label's own colours, so that it inherits the row's
            // palette again before its named colour is applied. Without this step the colours set
            // under the earlier appearance would stay on the label.
            label->setPalette(QPalette());
            setLabelColour(label, colour);
        }
    }

private:
    StatusDot* dot_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* runners_ = nullptr;
};

// ---- The unreadable-items rows -----------------------------------------------------------

namespace {

// Paints two kinds of rows, told apart by depth: the group's title at the top level, and below it
// the issues, each with a name and a reason of up to three lines. paint() and sizeHint() have to
// agree on fonts, margins and line breaks; change one and the other must follow, or rows overlap
// or leave gaps.
class LoadIssueDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!index.parent().isValid()) {
            // The group's title: the symbol and the count in orange.
            const QColor orange = ui::namedColour(ui::NamedColour::systemOrange, option.palette);
            const int size = scaled(14);
            const QRect area = option.rect;
            painter->drawPixmap(area.left(), area.center().y() - size / 2,
                                symbolPixmap(kLoadIssuesSymbol, size, orange));
            painter->save();
            painter->setFont(qtFont(TextStyle::callout, currentTextScale(), FontWeight::medium));
            painter->setPen(orange);
            painter->drawText(area.adjusted(size + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                              index.data(Qt::DisplayRole).toString());
            painter->restore();
            return;
        }
        painter->save();
        // The 3 points above and below and the 4 on the right are the ones sizeHint() counts in,
        // so the reason breaks at the same width that its height was worked out for.
        const QRect area = option.rect.adjusted(0, 3, -4, -3);
        const QFont nameFont = qtFont(TextStyle::callout, currentTextScale(), FontWeight::medium);
        const QFont reasonFont = qtFont(TextStyle::caption, currentTextScale());
        painter->setFont(nameFont);
        painter->setPen(ui::namedColour(ui::NamedColour::label, option.palette));
        const QFontMetrics nameMetrics(nameFont);
        const QString name =
            nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
        painter->drawText(QRect(area.left(), area.top(), area.width(), nameMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, name);
        painter->setFont(reasonFont);
        painter->setPen(ui::namedColour(ui::NamedColour::secondaryLabel, option.palette));
        // Starts 2 points below the name's line, the same gap that sizeHint() adds.
        const QRect reasonArea(area.left(), area.top() + nameMetrics.height() + 2, area.width(),
                               reasonHeight(index, area.width()));
        // elidedReason() has already put in the line breaks, so what is drawn has as many lines as
        // reasonHeight() counted.
        painter->drawText(reasonArea, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                          elidedReason(index.data(kReasonRole).toString(), reasonFont, area.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!index.parent().isValid())
            return {option.rect.width(), QFontMetrics(qtFont(TextStyle::callout, currentTextScale())).height() + 10};
        // The floor keeps the line breaking from working with a tiny or negative width when the
        // option carries a narrow or empty rectangle: 60 points would leave 56, and 80 is used
        // instead.
        const int width = std::max(80, option.rect.width() - 4);
        const QFontMetrics nameMetrics(qtFont(TextStyle::callout, currentTextScale(), FontWeight::medium));
        // From top to bottom: margin, name, gap, reason, margin. With a name 16 high and two
        // reason lines of 13 that is 3 + 16 + 2 + 26 + 3 = 50.
        return {width, 3 + nameMetrics.height() + 2 + reasonHeight(index, width) + 3};
    }

    // The reason's lines, at most three, the last one cut.
    static QString elidedReason(const QString& reason, const QFont& font, int width)
    {
        // Fills the lines greedily: each line starts as the whole remaining text and is shortened
        // until it fits, then the rest goes round again. An empty reason gives an empty string.
        const QFontMetrics metrics(font);
        QStringList lines;
        QString rest = reason;
        while (!rest.isEmpty() && lines.size() < 3) {
            int fits = rest.size();
            while (fits > 1 && metrics.horizontalAdvance(rest.left(fits)) > width) {
                // Steps back to the space before the present end, so lines break between words. If
                // "aaa bbb ccc" is too wide but "aaa bbb" fits, the space at 7 ends the line and
                // "ccc" is left for the next. With no space to go back to, as in a long path, one
                // character is dropped at a time. At least one character stays, which keeps the
                // outer loop moving forward.
                const int space = rest.lastIndexOf(' ', fits - 1);
                fits = space > 0 ? space : fits - 1;
            }
            // Two lines are already there, so this is the third and text would be left over. The
            // whole remainder is handed to elidedText(), which cuts it to the width with an
            // ellipsis; a third line that takes in the rest goes the normal way below.
            if (lines.size() == 2 && fits < rest.size()) {
                lines << metrics.elidedText(rest, Qt::ElideRight, width);
                rest.clear();
                break;
            }
            lines << rest.left(fits).trimmed();
            rest = rest.mid(fits).trimmed();
        }
        return lines.join('\n');
    }

private:
    static int reasonHeight(const QModelIndex& index, int width)
    {
        const QFont font = qtFont(TextStyle::caption, currentTextScale());
        const auto text = elidedReason(index.data(kReasonRole).toString(), font, width);
        // The breaks are counted, so two of them mean three lines. An empty reason has none and
        // still gets the height of one line.
        const auto lines = std::max<qsizetype>(1, text.count('\n') + 1);
        return static_cast<int>(lines) * QFontMetrics(font).lineSpacing();
    }
};

}  // namespace

// ---- The width clamp ---------------------------------------------------------------------

SplitWidthLimiter::SplitWidthLimiter(QSplitter* splitter, SplitWidthLimits limits, double idealWidth)
    : QObject(splitter), splitter_(splitter), limits_(limits), idealWidth_(idealWidth)
{
    // The filter sees the splitter's own resizing, showing and layout changes; the signal
    // connected next covers the user dragging the divider. The splitter is this object's parent,
    // so the limiter lives no longer than it does.
    splitter_->installEventFilter(this);
    QObject::connect(splitter_, &QSplitter::splitterMoved, this, [this](int, int) { clampDivider(); });
}

bool SplitWidthLimiter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == splitter_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                                 event->type() == QEvent::LayoutRequest)) {
        // Waits for a splitter that is visible, has both panes and has a real width, since sizes
        // handed out earlier would be shared out over the wrong width. It happens once; after that
        // the user's own divider position stands, within the limits.
        if (!idealApplied_ && splitter_->count() >= 2 && splitter_->isVisible() && splitter_->width() > 0) {
            // The column opens at its ideal width; the detail takes the rest.
            idealApplied_ = true;
            const int ideal = static_cast<int>(idealWidth_);
            // With a splitter 1000 wide, a handle of 1 and an ideal of 260, the detail gets 739.
            // In a splitter narrower than the ideal the detail gets 0 rather than a negative size.
            splitter_->setSizes({ideal, std::max(0, splitter_->width() - splitter_->handleWidth() - ideal)});
        }
        // Runs for these events even when the ideal width was applied before, because the upper
        // bound depends on the splitter's present width.
        applyLimits();
    }
    // The events are only watched. Returning true would keep the splitter from handling its own
    // resize.
    return false;
}

// Puts the limits on the pane itself, so the splitter respects them while dragging, then corrects
// a divider that already lies outside them. Changing a limit can ask for a new layout, which comes
// back through the filter; Qt ignores a minimum or maximum that is already set, so this settles
// while the width stays the same.
void SplitWidthLimiter::applyLimits()
{
    if (splitter_->count() < 2) return;
    QWidget* pane = splitter_->widget(0);
    const double upper = sidebarUpperBound(limits_, splitter_->width(), splitter_->handleWidth());
    pane->setMinimumWidth(static_cast<int>(limits_.minWidth));
    pane->setMaximumWidth(static_cast<int>(upper));
    clampDivider();
}

void SplitWidthLimiter::clampDivider()
{
    // The flag keeps the setSizes() below from starting another clamp while this one is still
    // running.
    if (isClamping_ || splitter_->count() < 2) return;
    QWidget* pane = splitter_->widget(0);
    auto sizes = splitter_->sizes();
    // isHidden() is the pane's own flag, so a pane that was put away counts as collapsed, while
    // one in a window not yet shown does not.
    const bool collapsed = pane->isHidden();
    const auto target = clampedSidebarWidth(limits_, splitter_->width(), splitter_->handleWidth(),
                                            sizes.value(0), collapsed);
    // No target means that the present width can stay.
    if (!target) return;
    isClamping_ = true;
    int total = 0;
    for (int size : sizes) total += size;
    const int first = static_cast<int>(*target + 0.5);
    sizes[0] = first;
    // The second pane absorbs the change, so the total and the panes after it keep their sizes.
    // From 150, 750 and 100 with a target of 200, the second gets 1000 - 200 - 100 = 700. If
    // nothing is left for it, it gets 0.
    sizes[1] = std::max(0, total - first - static_cast<int>(std::accumulate(sizes.begin() + 2, sizes.end(), 0)));
    splitter_->setSizes(sizes);
    isClamping_ = false;
}

// ---- The sidebar -----------------------------------------------------------------------------

SidebarView::SidebarView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent)
    : QWidget(parent), library_(library), hooks_(hooks), appearance_(this, [this] { applyAppearanceColours(); })
{
    // Creates the parts in the order they stand in the column, since the vertical layout stacks
    // them as they are added. The lists get the stretch, so spare height goes to them.
    setObjectName("SidebarView");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // 1. The header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 0, 8, 0);
    headerRow->setSpacing(8);
    headerRow->addWidget(applicationIconLabel(kSidebarIconSize, header));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    title_ = styledLabel(kSidebarTitle, TextStyle::title, ui::NamedColour::label, header, false, FontWeight::semibold);
    title_->setObjectName("SidebarTitle");
    // The first fit comes before the event filter is installed, so the font set here does not
    // return as a change of text size.
    fitTitle();
    // A new text size scales the title's font: it steps down again to fit.
    title_->installEventFilter(this);
    titles->addWidget(title_);
    // The callback tells makerLogo() whether Qt can read a file as SVG. Without a usable logo the
    // whole credit line is left out, which is why tintSymbols() checks for the mark's label before
    // using it.
    const auto& logo = makerLogo([](const std::filesystem::path& file) {
        return QSvgRenderer(QString::fromStdString(file.string())).isValid();
    });
    if (logo) {
        credit_ = new QWidget(header);
        credit_->setObjectName("SidebarCredit");
        auto* creditRow = new QHBoxLayout(credit_);
        creditRow->setContentsMargins(0, 0, 0, 0);
        creditRow->setSpacing(4);
        creditRow->addWidget(styledLabel(kSidebarCreditBy, TextStyle::caption, ui::NamedColour::secondaryLabel, credit_));
        QSvgRenderer renderer(QString::fromStdString(logo->string()));
        const QSizeF natural = renderer.defaultSize();
        const double height = kMakerLogoHeight;
        // Keeps the drawing's proportions at the fixed height: a natural size of 300 by 100 at a
        // height of 12 gives a width of 36. A drawing that reports no height is given a square
        // instead of a division by zero.
        const double width = natural.height() > 0 ? natural.width() * height / natural.height() : height;
        QImage image(QSize(static_cast<int>(width * 2 + 0.5), static_cast<int>(height * 2)), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        // Kept as rendered, with no tint, because tintSymbols() colours a fresh copy from it for
        // each appearance. The label stays without a picture until that call near the end of this
        // constructor.
        makerMark_ = image;
        makerMarkLabel_ = new QLabel(credit_);
        makerMarkLabel_->setObjectName("SidebarMakerMark");
        creditRow->addWidget(makerMarkLabel_);
        creditRow->addStretch(1);
        titles->addWidget(credit_);
    }
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    stack->addWidget(header);

    // 2. The category switcher.
    auto* switcherBox = new QWidget(this);
    auto* switcherPad = new QVBoxLayout(switcherBox);
    switcherPad->setContentsMargins(10, 10, 10, 6);
    switcher_ = new CategorySwitcher(library_, switcherBox);
    switcherPad->addWidget(switcher_);
    stack->addWidget(switcherBox);

    // 3. The dashboard button, VMs only.
    dashboardRow_ = new QWidget(this);
    auto* dashboardPad = new QVBoxLayout(dashboardRow_);
    dashboardPad->setContentsMargins(10, 0, 10, 6);
    hostRow_ = new HostRowButton(dashboardRow_);
    // The dashboard has no flag of its own: it is what shows while no VM is selected. Clearing the
    // selection is therefore the whole action, and update() derives the row's highlight from the
    // same value.
    QObject::connect(hostRow_, &QAbstractButton::clicked, this, [this] { library_.setSelectedVMID(std::nullopt); });
    dashboardPad->addWidget(hostRow_);
    stack->addWidget(dashboardRow_);

    // 4. The search row.
    auto* searchRow = new QWidget(this);
    auto* searchPad = new QHBoxLayout(searchRow);
    searchPad->setContentsMargins(10, 0, 10, 6);
    searchPad->setSpacing(8);
    auto* field = new QFrame(searchRow);
    field->setObjectName("SearchField");
    auto* fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(8, 5, 8, 5);
    fieldRow->setSpacing(6);
    searchSymbol_ = symbolLabel("magnifyingglass", scaled(13), ui::NamedColour::secondaryLabel, field);
    fieldRow->addWidget(searchSymbol_);
    searchField_ = new QLineEdit(field);
    searchField_->setFrame(false);
    searchField_->setFont(qtFont(TextStyle::body, currentTextScale()));
    searchField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    searchField_->setStyleSheet("QLineEdit { background: transparent; }");
    QObject::connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text); });
    fieldRow->addWidget(searchField_, 1);
    clearButton_ = new QToolButton(field);
    clearButton_->setAutoRaise(true);
    clearButton_->setIcon(QIcon(symbolPixmap("xmark.circle.fill", scaled(13),
                                             colourOf(ui::NamedColour::secondaryLabel, field))));
    clearButton_->setToolTip(qs(kClearSearchHelp));
    clearButton_->setCursor(Qt::ArrowCursor);
    QObject::connect(clearButton_, &QToolButton::clicked, this, [this] { setSearchText(""); });
    fieldRow->addWidget(clearButton_);
    searchPad->addWidget(field, 1);
    newItemButton_ = new QPushButton(searchRow);
    newItemButton_->setObjectName("NewItemControl");
    newItemButton_->setIcon(ui::symbolIcon("plus"));
    // The control is looked up when clicked, not when connected, because the category decides
    // whether the button acts directly, opens a menu or does nothing.
    QObject::connect(newItemButton_, &QPushButton::clicked, this, [this] {
        const auto control = newItemControl(library_.sidebarCategory());
        if (!control) return;
        if (!control->isMenu) {
            runNewItem(control->action);
            return;
        }
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const auto& entry : control->menu) {
            QAction* action = menu->addAction(ui::symbolIcon(entry.symbol), qs(entry.title));
            // The action value is copied into the lambda. popup() returns at once, so by the time
            // an entry is chosen this handler, its control and the loop's entry are gone.
            QObject::connect(action, &QAction::triggered, this, [this, what = entry.action] { runNewItem(what); });
        }
        menu->popup(newItemButton_->mapToGlobal(QPoint(0, newItemButton_->height())));
    });
    searchPad->addWidget(newItemButton_);
    stack->addWidget(searchRow);

    // 5. The category's list.
    lists_ = new QStackedWidget(this);
    auto* vmPage = new QWidget(lists_);
    vmPage->setObjectName("VMListPage");
    auto* vmColumn = new QVBoxLayout(vmPage);
    vmColumn->setContentsMargins(0, 0, 0, 0);
    vmColumn->setSpacing(0);
    vmList_ = makeVMListView(library_, hooks_, vmPage);
    vmColumn->addWidget(vmList_, 1);
    // Creates issuesView_, so it has to come before the view is added to the column on the next
    // line. The VM list above takes the stretch; the issues keep the fixed height that
    // fitLoadIssues() sets.
    buildLoadIssues(vmPage);
    vmColumn->addWidget(issuesView_);
    lists_->addWidget(vmPage);
    templateList_ = makeTemplateListView(library_, hooks_, lists_);
    // The templates list's sheets and questions are the VM list's: one clone
    // sheet and one set of confirmation texts.
    TemplateListActions templateActions;
    templateActions.beginCloneFromTemplate = [this](const LibraryRecord& record) {
        // A fresh state for each request: beginCloneFromTemplate() gets it first, and then the
        // same object goes to the sheet.
        VMListSheetState state;
        beginCloneFromTemplate(library_, state, record);
        presentCloneSheet(library_, state, window());
    };
    templateActions.confirmTrash = [this](const LibraryRecord& record) {
        presentTrashConfirmation(library_, window(), record, [] {});
    };
    templateActions.confirmInstallerTrash = [this](const MacOSInstallerFilePayload& installer) {
        presentInstallerTrashConfirmation(library_, window(), installer, [] {});
    };
    setTemplateListActions(templateList_, std::move(templateActions));
    lists_->addWidget(templateList_);
    storageList_ = makeStorageListView(library_, hooks_, lists_);
    lists_->addWidget(storageList_);
    // The networks section comes from the networks views' own folder.
    if (hooks_.networks.sidebarSection) networkList_ = hooks_.networks.sidebarSection(library_, lists_);
    else networkList_ = new QWidget(lists_);
    networkList_->setObjectName("NetworksSidebarSection");
    lists_->addWidget(networkList_);
    // Gives the four lists the property from the start, with the empty text that setSearchText()
    // compares against.
    for (QWidget* list : {vmList_, templateList_, storageList_, networkList_})
        list->setProperty(kSearchTextProperty, QString());
    stack->addWidget(lists_, 1);

    // 6. A divider and 7. the service status row.
    auto* divider = new QFrame(this);
    divider->setObjectName("SidebarDivider");
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    stack->addWidget(divider);
    serviceRow_ = new ServiceStatusRowWidget(this);
    stack->addWidget(serviceRow_);

    refreshAction_ = new QAction(ui::symbolIcon(kRefreshButton.symbol), qs(kRefreshButton.label), this);
    refreshAction_->setToolTip(qs(kRefreshButton.help));
    QObject::connect(refreshAction_, &QAction::triggered, this, [this] { refresh(); });
    toggleAction_ = new QAction(ui::symbolIcon(kToggleSidebarButton.symbol), qs(kToggleSidebarButton.label), this);
    toggleAction_->setToolTip(qs(kToggleSidebarButton.help));
    QObject::connect(toggleAction_, &QAction::triggered, this, [this] { toggleSidebar(); });
    // Has to come after both actions are created, because it sets their icons.
    tintSymbols();

    // The two bridges must exist before the observer is added, since its callback uses them
    // without a check. This one leads to a full update(); the other touches just the status row.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { update(); });
    // A record's state bounds the runner count; only the status row follows it.
    recordsBridge_ = std::make_unique<RefreshBridge>(this, [this] {
        // advanced() filters the notices, so the row is not rebuilt for a records change that it
        // does not report.
        if (recordsChange_.advanced(library_)) serviceRow_->show(serviceStatusRow(library_));
    });
    // Sorts the library's fields by how much has to be redone. A field that is not named here
    // changes nothing in the sidebar, so a new value read in update() also needs its case in this
    // switch.
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        using F = VMLibrary::Field;
        switch (field) {
        case F::sidebarCategory: case F::selectedVMID: case F::isRefreshingLibrary: case F::loadIssues:
        case F::serviceStatus: case F::serviceIsStarting:
            bridge_->changed();
            break;
        case F::records: recordsBridge_->changed(); break;
        default: break;
        }
    });
    // The observer reports later changes only, so the first state has to be read here.
    update();
}

SidebarView::~SidebarView()
{
    // The callback captures this view and must be gone before the view is. The library is held by
    // reference and has to outlive the sidebar for this call to work.
    library_.observers().remove(observer_);
}

void SidebarView::addToolbarItems(QToolBar* toolbar)
{
    toolbar->addAction(toggleAction_);
    toolbar->addAction(refreshAction_);
}

// isHidden() is the view's own flag and not whether it can be seen at present, so the toggle also
// turns the right way while the window itself is not on screen.
void SidebarView::toggleSidebar()
{
    // The splitter gives the detail the room; showing again restores the column.
    setVisible(isHidden());
}

// Starts the task on the main queue and does not wait for it. The spinner and the refresh action
// follow through the library's fields and update().
void SidebarView::refresh() { dispatch::spawn(dispatch::Queue::main(), refreshSidebar(library_)); }

void SidebarView::setSearchText(const QString& text)
{
    searchText_ = text;
    // Typing and the clear button both end up here. Setting the field sends textChanged, which
    // calls this method once more with the same text; the comparison stops it there. So clearing
    // "abc" runs a nested call that finds the field already empty, and then the outer one
    // finishes.
    if (searchField_->text() != text) searchField_->setText(text);
    clearButton_->setVisible(showsClearSearch(text.toStdString()));
    for (QWidget* list : {vmList_, templateList_, storageList_, networkList_})
        if (list->property(kSearchTextProperty).toString() != text) list->setProperty(kSearchTextProperty, text);
    // The VM list filters through its own call.
    setVMListSearchText(vmList_, text.toStdString());
}

QWidget* SidebarView::listFor(SidebarCategory category) const
{
    switch (category) {
    case SidebarCategory::vms: return vmList_;
    case SidebarCategory::templates: return templateList_;
    case SidebarCategory::storage: return storageList_;
    case SidebarCategory::networks: return networkList_;
    }
    // Reached only by a value outside the four categories; the VM list then stands in, so the
    // result has the same form as in the other cases.
    return vmList_;
}

QWidget* SidebarView::shownList() const { return listFor(library_.sidebarCategory()); }
// Null while the row is put away, which update() does for the categories other than VMs. It goes
// by the row's own flag, so the answer is the same before the window is shown.
QWidget* SidebarView::dashboardButton() const { return dashboardRow_->isHidden() ? nullptr : hostRow_; }
QWidget* SidebarView::switcher() const { return switcher_; }
QWidget* SidebarView::serviceRow() const { return serviceRow_; }

// Sets the widgets from the library's present state and keeps no record of what changed, so it can
// be called at any time after construction and as often as needed. It hides QWidget::update(),
// which is not virtual: a call through a QWidget pointer just repaints.
void SidebarView::update()
{
    const SidebarCategory category = library_.sidebarCategory();
    switcher_->update();
    dashboardRow_->setVisible(category == SidebarCategory::vms);
    // No selected VM means that the dashboard is showing, so its row gets the highlight.
    hostRow_->show(!library_.selectedVMID().has_value(), library_.isRefreshingLibrary());
    searchField_->setPlaceholderText(qs(sidebarCategoryInfo(category).searchPlaceholder));
    clearButton_->setVisible(showsClearSearch(searchText_.toStdString()));
    const auto control = newItemControl(category);
    newItemButton_->setVisible(control.has_value());
    if (control) newItemButton_->setToolTip(qs(control->help));
    // The category's number is used as the page number, so the pages must be added in the
    // constructor in the order of the enum's values. A new category needs its page at the matching
    // place, and a case in listFor().
    lists_->setCurrentIndex(static_cast<int>(category));
    updateLoadIssues();
    serviceRow_->show(serviceStatusRow(library_));
    refreshAction_->setEnabled(refreshEnabled(library_));
    // The style sheet holds a finished colour, with its alpha, rather than a reference to the
    // palette, so it has to be written again after an appearance change.
    if (auto* divider = findChild<QFrame*>("SidebarDivider"))
        divider->setStyleSheet(QString("QFrame#SidebarDivider { background: %1; }")
                                   .arg(colourOf(ui::NamedColour::separator, this).name(QColor::HexArgb)));
    if (auto* field = findChild<QFrame*>("SearchField")) {
        const QString look = QString("QFrame#SearchField { background: %1; border-radius: 6px; }")
                                 .arg(colourOf(ui::NamedColour::controlBackground, this).name(QColor::HexArgb));
        // Set only when the text differs, because a new style sheet polishes the frame and the
        // field inside it again, and update() runs often.
        if (field->styleSheet() != look) field->setStyleSheet(look);
    }
    // After the frame's style sheet: a new one polishes the field inside it
    // again, which gives it back the palette it had when first polished (the
    // placeholder of the appearance it started in, unseen in the other).
    QPalette fieldPalette = searchField_->palette();
    fieldPalette.setColor(QPalette::PlaceholderText, colourOf(ui::NamedColour::secondaryLabel, this));
    if (fieldPalette != searchField_->palette()) searchField_->setPalette(fieldPalette);
    // The base class's repaint, which the method of the same name in this class would otherwise
    // hide. Without the qualifier this would call itself without end.
    QWidget::update();
}

void SidebarView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Passes the event on to the appearance helper, which was given applyAppearanceColours() as
    // its callback in the constructor.
    appearance_.changed(event);
}

void SidebarView::fitTitle()
{
    // The column's ideal width leaves the title 172 points beside the icon;
    // the pinned fonts run wider than the platform's, so the title steps
    // down until it fits rather than being cut. It starts from its style's
    // size at the present text size, so that each text size gives the title
    // it gives at a first start.
    QFont font = qtFont(TextStyle::title, currentTextScale(), FontWeight::semibold);
    // The ideal width less the header's margins of 8 on both sides, the icon and the 8 points
    // between icon and title.
    const double room = kSidebarIdealWidth - 16 - kSidebarIconSize - 8;
    // Qt reports a point size of -1 for a font whose size was set in pixels, so the sign tells
    // which of the two units to step in.
    const bool pixels = font.pointSizeF() <= 0;
    double size = pixels ? font.pixelSize() : font.pointSizeF();
    // Steps down until the text fits or the size reaches 12, where a title that is still too wide
    // is left as it is. A title 198 points wide at 22 pixels, so 9 points for each pixel of size,
    // goes down to 19 and is then 171 wide, within a room of 172.
    while (size > 12 && QFontMetricsF(font).horizontalAdvance(title_->text()) > room) {
        // Pixel sizes are whole numbers, so they go down by 1; point sizes can go by halves.
        size -= pixels ? 1 : 0.5;
        if (pixels) font.setPixelSize(static_cast<int>(size));
        else font.setPointSizeF(size);
    }
    // A font that matches is still set if the label merely inherited it, because an inherited font
    // would change along with the parent's. Otherwise the call is skipped, which saves a needless
    // FontChange.
    if (font != title_->font() || !title_->testAttribute(Qt::WA_SetFont)) title_->setFont(font);
}

bool SidebarView::eventFilter(QObject* watched, QEvent* event)
{
    // setFont() in fitTitle() sends a FontChange to the title before it returns, and that comes
    // straight back here. Without the flag the fitting would call itself again from inside.
    if (watched == title_ && event->type() == QEvent::FontChange && !fittingTitle_) {
        fittingTitle_ = true;
        fitTitle();
        fittingTitle_ = false;
    }
    return QWidget::eventFilter(watched, event);
}

// Makes the pictures that carry the label colour in their pixels: the maker's mark and the two
// toolbar icons. They cannot follow the palette by themselves, so this runs at the end of
// construction and again on a change of appearance.
void SidebarView::tintSymbols()
{
    const QColor label = colourOf(ui::NamedColour::label, this);
    if (makerMarkLabel_ && !makerMark_.isNull()) {
        // A converted copy, so makerMark_ stays as it was rendered and can be tinted again.
        QImage tinted = makerMark_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&tinted);
        // SourceIn takes the colour from the fill and the coverage from what is already in the
        // image, so the mark keeps its shape and soft edges while its own colours are replaced.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tinted.rect(), label);
        // The painter has to let go of the image before the pixmap is made from it.
        painter.end();
        QPixmap pixmap = QPixmap::fromImage(tinted);
        pixmap.setDevicePixelRatio(2.0);
        makerMarkLabel_->setPixmap(pixmap);
    }
    // The toolbar draws its symbols 16 points square, at twice that on a
    // dense screen.
    const auto tintedIcon = [&](std::string_view symbol) {
        QIcon icon;
        for (const int side : {16, 32})
            icon.addPixmap(QPixmap::fromImage(ui::symbolImage(symbol, QSize(side, side), label)));
        return icon;
    };
    toggleAction_->setIcon(tintedIcon(kToggleSidebarButton.symbol));
    refreshAction_->setIcon(tintedIcon(kRefreshButton.symbol));
}

// Renews the colours that were worked out earlier and stored. The switcher, the host row's fill
// and the status dot look up theirs while painting and need just the repaint.
void SidebarView::applyAppearanceColours()
{
    appearance_.noteColoursSet();
    serviceRow_->recolour();
    tintSymbols();
    const int symbol = scaled(13);
    QPixmap magnifier = QPixmap::fromImage(ui::symbolImage(
        "magnifyingglass", QSize(symbol * 2, symbol * 2), colourOf(ui::NamedColour::secondaryLabel, this)));
    magnifier.setDevicePixelRatio(2.0);
    searchSymbol_->setPixmap(magnifier);
    clearButton_->setIcon(
        QIcon(symbolPixmap("xmark.circle.fill", symbol, colourOf(ui::NamedColour::secondaryLabel, this))));
    // The search field's fill, its placeholder and the divider.
    update();
}

// The one place where the plus button and its menu entries turn into actions. Two of the cases
// only change the library, one opens the file chooser, and the last goes through the flag below.
void SidebarView::runNewItem(NewItemAction action)
{
    switch (action) {
    case NewItemAction::presentCreateSheet: library_.setPresentCreateSheet(true); break;
    case NewItemAction::chooseImageFiles: chooseImageFiles(); break;
    case NewItemAction::createCustomNetwork: library_.createCustomNetwork(); break;
    case NewItemAction::showCreateVLAN: setShowCreateVLAN(true); break;
    }
}

void SidebarView::setShowCreateVLAN(bool value)
{
    // Asking for the state it already has does nothing, so a second request while the sheet is
    // open does not open another.
    if (value == showCreateVLAN_) return;
    showCreateVLAN_ = value;
    if (!value) {
        // Closing it comes back here through its finished signal, with the
        // flag already down.
        if (createVLANSheet_) createVLANSheet_->close();
        return;
    }
    if (!hooks_.networks.presentCreateVLAN) return;
    createVLANSheet_ = hooks_.networks.presentCreateVLAN(library_, window());
    // The hook may open no sheet. The flag goes down again so that the next request is not turned
    // away by the comparison at the top.
    if (!createVLANSheet_) {
        showCreateVLAN_ = false;
        return;
    }
    // However the sheet goes (Cancel, Create, Escape, its window closed),
    // the flag follows it.
    // (Compared by address: when it is destroyed it is no dialog any more.)
    openVLANSheet_ = createVLANSheet_.data();
    // Both finished and destroyed lead here, so it has to bear being called twice: the first call
    // clears the address, and the second no longer matches and returns. The comparison also keeps
    // a late signal from an earlier sheet from resetting the flag of a newer one.
    const auto closed = [this, sheet = openVLANSheet_] {
        if (openVLANSheet_ != sheet) return;
        openVLANSheet_ = nullptr;
        createVLANSheet_.clear();
        showCreateVLAN_ = false;
    };
    // Passing this view as the context ends both connections when the view is destroyed, so a
    // sheet that outlives it does not call into it.
    QObject::connect(createVLANSheet_, &QDialog::finished, this, closed);
    QObject::connect(createVLANSheet_, &QObject::destroyed, this, closed);
}

void SidebarView::chooseImageFiles()
{
    auto* panel = new QFileDialog(window(), qs(kImageChooserMessage));
    panel->setObjectName("ImageFileChooser");
    // The panel is created anew for each request and deletes itself on closing; open() below
    // returns at once, so this method cannot own it.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setNameFilter("Images and installers (*.ipsw *.img *.qcow2 *.raw *.xz)");
    // Sent when a choice is accepted, so cancelling the panel starts no import.
    QObject::connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
        // The templates list's import, one file after the other.
        std::vector<std::filesystem::path> paths;
        for (const auto& file : files) paths.emplace_back(file.toStdString());
        if (paths.empty()) return;
        dispatch::spawn(dispatch::Queue::main(), importImageFiles(library_, std::move(paths)));
    });
    panel->open();
}

// ---- The unreadable-items group ------------------------------------------------------------

void SidebarView::buildLoadIssues(QWidget* parent)
{
    issuesView_ = new QTreeView(parent);
    issuesView_->setObjectName("LoadIssues");
    issuesModel_ = new QStandardItemModel(issuesView_);
    issuesView_->setModel(issuesModel_);
    issuesView_->setHeaderHidden(true);
    issuesView_->setSelectionMode(QAbstractItemView::NoSelection);
    issuesView_->setDragDropMode(QAbstractItemView::NoDragDrop);
    issuesView_->setFocusPolicy(Qt::NoFocus);
    issuesView_->setFrameShape(QFrame::NoFrame);
    // Rows differ in height: the group's title is one line, and an issue's reason takes one to
    // three.
    issuesView_->setUniformRowHeights(false);
    issuesView_->setWordWrap(true);
    issuesView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A view does not take ownership of its delegate, so the view is also made its parent.
    issuesView_->setItemDelegate(new LoadIssueDelegate(issuesView_));
    issuesView_->setContextMenuPolicy(Qt::CustomContextMenu);
    issuesView_->viewport()->setAutoFillBackground(false);
    QObject::connect(issuesView_, &QWidget::customContextMenuRequested, this,
                     [this](const QPoint& position) { showLoadIssueMenu(position); });
    // Opening or closing the group changes how many rows show, and the view's height is fixed, so
    // it has to be worked out again both times.
    QObject::connect(issuesView_, &QTreeView::expanded, this, [this] { fitLoadIssues(); });
    QObject::connect(issuesView_, &QTreeView::collapsed, this, [this] { fitLoadIssues(); });
    // Has to start hidden: with no issues at first, updateLoadIssues() finds nothing changed and
    // returns before it would hide the view.
    issuesView_->hide();
}

void SidebarView::fitLoadIssues()
{
    // As tall as its shown rows, up to a part of the column; the rest scrolls.
    int height = 0;
    // indexBelow() goes to the next row that is showing, so the children of a closed group are not
    // counted.
    for (QModelIndex index = issuesModel_->index(0, 0); index.isValid(); index = issuesView_->indexBelow(index))
        height += issuesView_->sizeHintForIndex(index).height();
    // A title of 26 and two issues of 50 each give 126 + 4 = 130. Six such issues would give 330
    // and are held at 260, and the view scrolls.
    issuesView_->setFixedHeight(std::min(height + 4, 260));
}

void SidebarView::updateLoadIssues()
{
    const auto& issues = library_.loadIssues();
    // update() comes by often for other reasons. An unchanged list is left alone, which also
    // leaves the scroll position and the open group as they are.
    if (issues == shownIssues_) return;
    // Read before clear(), which removes the group and with it the expanded state. A list that was
    // empty counts as closed, so issues that come back after none start out collapsed.
    const bool wasExpanded = issuesModel_->rowCount() > 0 && issuesView_->isExpanded(issuesModel_->index(0, 0));
    // Kept in step with the rows: the index stored in each row below points into this list.
    shownIssues_ = issues;
    issuesModel_->clear();
    if (issues.empty()) {
        issuesView_->hide();
        return;
    }
    auto* group = new QStandardItem(QString::fromStdString(loadIssuesSummary(issues.size())));
    // Enabled and nothing more, so the rows can be neither selected, edited nor dragged.
    group->setFlags(Qt::ItemIsEnabled);
    for (std::size_t i = 0; i < issues.size(); ++i) {
        auto* row = new QStandardItem(QString::fromStdString(loadIssueName(issues[i])));
        row->setFlags(Qt::ItemIsEnabled);
        row->setData(QString::fromStdString(issues[i].reason), kReasonRole);
        row->setData(static_cast<qulonglong>(i), kIssueIndexRole);
        row->setToolTip(QString::fromStdString(loadIssueHelp(issues[i])));
        group->appendRow(row);
    }
    issuesModel_->appendRow(group);
    issuesView_->show();
    // A new group has to be in the model before it can be opened, so this follows appendRow().
    if (wasExpanded) issuesView_->expand(issuesModel_->index(0, 0));
    else issuesView_->collapse(issuesModel_->index(0, 0));
    // Called directly, because collapsing a group that is already closed sends no signal and the
    // height would otherwise keep its old value.
    fitLoadIssues();
}

void SidebarView::showLoadIssueMenu(const QPoint& position)
{
    // For a scrolling view the position arrives in the viewport's coordinates, which is what
    // indexAt() expects and why the menu is placed through the viewport below.
    const QModelIndex index = issuesView_->indexAt(position);
    // Empty space and the group's title have no menu; just the issue rows do.
    if (!index.isValid() || !index.parent().isValid()) return;
    const auto which = index.data(kIssueIndexRole).toULongLong();
    // Guards the access below against an index that the present list does not reach.
    if (which >= shownIssues_.size()) return;
    // A copy, because the menu does not block: shownIssues_ can be replaced while it is open.
    const LibraryLoadIssuePayload issue = shownIssues_[which];
    auto* menu = new QMenu(this);
    menu->setObjectName("LoadIssueMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& entry : loadIssueMenu(issue)) {
        QAction* action = menu->addAction(qs(entry.title));
        // Action and path are held by the lambda itself, since both the entry and the issue are
        // gone when the user picks something.
        QObject::connect(action, &QAction::triggered, this, [what = entry.action, path = issue.bundlePath] {
            switch (what) {
            case LoadIssueAction::openPrivacySettings: ui::openInWorkspace(kPrivacySettingsURL); break;
            case LoadIssueAction::reveal: ui::revealInFileViewer(path); break;
            case LoadIssueAction::copyPath:
                // The path goes to the platform pasteboard, emptied first, and then to Qt's
                // clipboard as well, if there is one.
                pasteboard::Pasteboard::general().clearContents();
                pasteboard::Pasteboard::general().setString(path);
                if (auto* clipboard = QApplication::clipboard()) clipboard->setText(QString::fromStdString(path));
                break;
            }
        });
    }
    menu->popup(issuesView_->viewport()->mapToGlobal(position));
}

}  // namespace corvane::app
