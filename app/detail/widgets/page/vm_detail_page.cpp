/*
 * Shows the VM that the library's route points at: notices on top, a stack of three tab panes
 * below, and a row of items lent to the window's toolbar. Library changes reach refresh() through
 * a bridge; it either drops the record or hands it to showRecord(), which brings panes, notices
 * and toolbar up to date. Notices and toolbar each keep a text signature of what they show and are
 * built again when it differs. Buttons act on the record held at the press. Showing the page lends
 * the toolbar items and starts the start check and guest polling; hiding it withdraws the items
 * and cancels both tasks.
 */
#include "app/detail/widgets/page/vm_detail_page.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/detail/vm_row.h"
#include "app/detail/widgets/page/overview_view.h"
#include "app/detail/widgets/page/page_parts.h"
#include "app/detail/widgets/vm_row_painter.h"
#include "app/library/detail_route.h"
#include "app/library/task_center.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"
#include "platform/ui/spinner.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {

using namespace page_parts;
using ui::NamedColour;
using G = LifecycleControls::Group;

namespace {

PagePanelResponder& panelResponder()
{
    static PagePanelResponder responder;
    return responder;
}

// The view need not end in a zero byte, so the length goes along with the pointer.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Opens Qt's own file dialog for one file of those extensions.
void choosePath(QWidget* over, const std::vector<std::string>& extensions, std::function<void(std::string)> chosen)
{
    // With a responder set the answer comes at once, and `chosen` runs before this function
    // returns. An empty answer counts as a cancel: `chosen` is not called.
    if (panelResponder()) {
        if (auto path = panelResponder()(extensions)) chosen(*path);
        return;
    }
    // From here on the answer comes later: open() returns immediately and the dialog deletes
    // itself when closed. A cancelled dialog emits no fileSelected, so `chosen` then never runs.
    auto* panel = new QFileDialog(over);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFile);
    // Extensions "img" and "iso" become the single filter "*.img *.iso". With no extensions no
    // filter is set, and any file can be picked.
    QStringList patterns;
    for (const auto& extension : extensions) patterns << "*." + QString::fromStdString(extension);
    if (!patterns.isEmpty()) panel->setNameFilter(patterns.join(' '));
    QObject::connect(panel, &QFileDialog::fileSelected, panel,
                     [chosen = std::move(chosen)](const QString& file) { chosen(file.toStdString()); });
    panel->open();
}

// Fills a tab whose hook was not given, so the stack still has a pane for every tab.
QWidget* emptyPane(const char* name, QWidget* parent)
{
    auto* pane = new QWidget(parent);
    pane->setObjectName(name);
    return pane;
}

// A small divider between the lifecycle controls and Reveal.
QFrame* toolbarDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(20);
    return line;
}

// Joins what the toolbar's widgets are built from into one text; rebuildToolbar() leaves the
// widgets alone while it stays equal. A running "Dev" with an uptime, auto start, a visible tab of
// value 1 among 3 tabs and an enabled "Stop" gives "Dev|Running|u|||a|13|Stop1". A new header item
// that can change must be added here, or the toolbar keeps showing its old state.
std::string headerSignature(const DetailHeader& header, const LifecycleControls& controls, const TabPickerContent& tabs,
                            VMDetailTab visible, bool autoStart)
{
    // Not the uptime's text, which changes every few seconds in the first
    // minute and every minute after: its label takes it in place.
    std::string signature = header.name + "|" + header.stateText + "|" + (header.uptime ? "u" : "") + "|" +
                            header.updateNote.value_or("") + "|" + header.iconName.value_or("") + "|" +
                            (header.templateMark ? "t" : "") + (autoStart ? "a" : "") + "|" +
                            std::to_string(static_cast<int>(visible)) + std::to_string(tabs.tabs.size());
    // The digit makes a button that turns enabled or disabled count as a change, although its
    // title stays the same.
    for (const auto& button : controls.buttons)
        signature += "|" + button.title + (button.enabled ? "1" : "0");
    return signature + controls.progressText;
}

// The toolbar sets its own palette on what it holds: the colours of the
// header's texts go with the labels themselves.
QLabel* toolbarLabel(std::string_view text, TextStyle style, NamedColour colour, QWidget* parent,
                     std::optional<FontWeight> weight = std::nullopt)
{
    auto* label = pageLabel(text, style, colour, parent, weight);
    // The colour is resolved once, from the palette of this moment, and written with its alpha. It
    // does not follow a later change of appearance by itself; the appearance in the toolbar's
    // signature brings a new label.
    label->setStyleSheet("color: " + ui::namedColour(colour, QApplication::palette()).name(QColor::HexArgb) + ";");
    return label;
}

// The toolbar's host tells the page when the toolbar gives it another width.
class ToolbarHost final : public QWidget {
public:
    explicit ToolbarHost(QWidget* parent) : QWidget(parent) {}
    // May be left empty. It runs after the base class has handled the resize, so width() already
    // gives the new value.
    std::function<void()> resized;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (resized) resized();
    }
};

// A one-line label that asks for its whole text but can be narrowed: then it
// draws the text cut with "…" and keeps it whole in its tooltip.
class ElidingLabel final : public QLabel {
public:
    using QLabel::QLabel;

    // Lowers the minimum alone, to about the width of "M…" or to the whole text if that is
    // shorter. sizeHint() still reports the full text, and so fitToolbar() measures the name uncut
    // before it decides that the room is too small.
    QSize minimumSizeHint() const override
    {
        QSize size = QLabel::minimumSizeHint();
        size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QStringLiteral("M\u2026"))));
        return size;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // The tooltip follows the width: it holds the text while that is cut and is emptied once
        // the text fits again.
        setToolTip(elided() == text() ? QString() : text());
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Draws in place of QLabel, which would clip a long text at the edge without the "…".
        style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(),
                              elided(), foregroundRole());
    }

private:
    // Worked out afresh from the present width for painting and tooltip alike, so the two agree on
    // whether the text is cut.
    QString elided() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }
};


// The orange card of a notice over the page: its warning symbol and title,
// with the column that takes the notice's lines, already in its row.
struct OrangeBanner {
    TintedCard* card;
    QHBoxLayout* row;
    QVBoxLayout* texts;
};

// Builds the card but does not place it: the caller adds its lines to `texts`, a button to `row`
// if it needs one, and then inserts the card into the page's column. The texts have stretch 1,
// which keeps such a button at the right edge.
OrangeBanner orangeBanner(QWidget* parent, const char* objectName, std::string_view title)
{
    auto* card = new TintedCard(NamedColour::systemOrange, 0.1, 0, parent);
    card->setObjectName(objectName);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(pageSymbol("exclamationmark.triangle.fill", 18, NamedColour::systemOrange, card), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(pageLabel(title, TextStyle::callout, NamedColour::label, card, FontWeight::semibold));
    row->addLayout(texts, 1);
    return {card, row, texts};
}

}  // namespace

// Replaces the responder for all pages, since they share the one static. An empty one brings the
// file dialog back.
void setPagePanelResponder(PagePanelResponder responder) { panelResponder() = std::move(responder); }

// Sets up the empty frame, then the bridges, then the observers that use them, and fills the page
// with a first refresh(). That refresh needs the stack and the toolbar's layout, so it comes last.
VMDetailPage::VMDetailPage(VMLibrary& library, VMPageHooks hooks, OpenWindowAction openWindow, QWidget* parent)
    : QWidget(parent), library_(library), hooks_(std::move(hooks)), openWindow_(std::move(openWindow))
{
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // The stack takes all the height that is left over; notices are inserted above it in the same
    // column.
    tabs_ = new QStackedWidget(this);
    column_->addWidget(tabs_, 1);

    auto* host = new ToolbarHost(this);
    // Each new width chooses the toolbar's fit again. This may fire before any items exist, which
    // fitToolbar() checks for.
    host->resized = [this] { fitToolbar(); };
    host_ = host;
    host_->setObjectName("VMDetailToolbar");
    // A narrow window clips the page's items instead of growing for them.
    host_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    hostLayout_ = new QHBoxLayout(host_);
    hostLayout_->setContentsMargins(8, 2, 8, 2);
    hostLayout_->setSpacing(8);
    // Until attachToolbar() hands it over, the host is a plain child of the page and would
    // otherwise be drawn on top of it.
    host_->hide();

    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    // Any field of the library can alter what the page shows, so the field is not looked at.
    observer_ = library_.observers().add([this](VMLibrary::Field) { bridge_->changed(); });
    // A change in the tasks redraws the notices alone; panes and toolbar are left as they are.
    taskBridge_ = std::make_unique<RefreshBridge>(this, [this] {
        if (record_) rebuildNotices();
    });
    taskObserver_ = library_.taskCenter().observers().add([this](TaskCenter::Field field) {
        if (field == TaskCenter::Field::tasks) taskBridge_->changed();
    });
    refresh();
}

// The observers go first, since they call into the bridges and the page through `this`. The
// running tasks are cancelled next.
VMDetailPage::~VMDetailPage()
{
    *alive_ = false;
    library_.observers().remove(observer_);
    library_.taskCenter().observers().remove(taskObserver_);
    stopTasks();
    // The items leave the toolbar with the page (the toolbar may be gone first).
    if (hostAction_ && toolbar_) {
        // The action owns the host put into the toolbar, so deleting it takes the buttons along,
        // whose handlers hold this page's address. If the toolbar went first, it took the action
        // with it and there is nothing to do.
        toolbar_->removeAction(hostAction_);
        delete hostAction_.data();
    }
}

// Gives null for a tab whose pane has not been built yet; showRecord() then leaves the stack as it
// is.
QWidget* VMDetailPage::tabPane(VMDetailTab tab) const
{
    switch (tab) {
    case VMDetailTab::overview: return overview_;
    case VMDetailTab::snapshots: return snapshotsPane_;
    case VMDetailTab::settings: return settingsPane_;
    }
    return nullptr;
}

// The one way from the library's state to the page: works out the route again on each call and
// keeps nothing from the last one. It can be called as often as wanted, because the steps below
// compare before they build.
void VMDetailPage::refresh()
{
    const auto route = routeDetail(library_);
    if (route.kind != DetailKind::vmDetail || !route.record) {
        // Forgetting the record also means that the same VM counts as another one when it returns,
        // and gets new panes.
        record_.reset();
        stopTasks();
        rebuildToolbar();
        return;
    }
    showRecord(*route.record);
}

// Takes over a record, either a newer state of the VM shown or a different VM. Only a different VM
// gets new panes; for the same one the overview is handed the record, and the two hook panes, made
// from the library and the id, are left alone.
void VMDetailPage::showRecord(const LibraryRecord& record)
{
    // Compared before record_ is overwritten; afterwards the ids would be equal every time.
    const bool another = !record_ || record_->id() != record.id();
    record_ = record;
    if (another) {
        // A restore image picked for the VM shown before must not be carried over to this one.
        pendingInstallImage_.reset();
        rebuildPanes();
    } else if (overview_) {
        overview_->setRecord(record);
    }
    rebuildNotices();
    rebuildToolbar();
    // The tab is worked out from the record as well as the library's choice, and rebuildToolbar()
    // asks the same function, so the checked segment and the visible pane match.
    const VMDetailTab visible = visibleTab(record, library_.vmDetailTab());
    if (QWidget* pane = tabPane(visible)) {
        tabs_->setCurrentWidget(pane);
        // A tab that scrolls its own content with a footer under it (the
        // settings editor) makes the page one the window fits to its height.
        const bool fits = pane->property(kFitsVisibleHeight).toBool();
        // Written on a real change only, since setting a dynamic property sends an event to the
        // page each time. A pane without the property reads as false.
        if (property(kFitsVisibleHeight).toBool() != fits) setProperty(kFitsVisibleHeight, fits);
    }
    // A hidden page must neither rename the window nor start tasks. showEvent() calls refresh()
    // with the flag set and so catches up.
    if (onScreen_) {
        window()->setWindowTitle(QString::fromStdString(record.config.name));
        restartTasks();
    }
}

// Needs record_ to be set. Leaves all three pane pointers pointing at new widgets; which one is
// visible is settled afterwards in showRecord().
void VMDetailPage::rebuildPanes()
{
    // The panes of the VM shown before go with it.
    for (QWidget* pane : {static_cast<QWidget*>(overview_), snapshotsPane_, settingsPane_}) {
        if (!pane) continue;
        tabs_->removeWidget(pane);
        // Deleted later, from the event loop, because a handler of a widget inside the pane may be
        // what led here.
        pane->deleteLater();
    }
    const std::string id = record_->id().string();
    VMOverviewView::Hooks overviewHooks;
    overviewHooks.openWindow = openWindow_;
    overviewHooks.newSnapshotSheet = hooks_.newSnapshotSheet;
    // Held weakly, so that the hook can tell when the page has gone and does not use `this` after
    // that.
    std::weak_ptr<bool> alive = alive_;
    overviewHooks.chooseDiskImage = [this, alive](std::function<void(std::string)> chosen) {
        if (alive.expired()) return;
        choosePath(window(), diskImageExtensions(), std::move(chosen));
    };
    overview_ = new VMOverviewView(library_, *record_, std::move(overviewHooks), tabs_);
    snapshotsPane_ = hooks_.snapshotBrowser ? hooks_.snapshotBrowser(library_, id, tabs_)
                                            : emptyPane("SnapshotBrowserView", tabs_);
    settingsPane_ = hooks_.settingsEditor ? hooks_.settingsEditor(library_, id, tabs_)
                                          : emptyPane("VMSettingsView", tabs_);
    // A pane from a hook keeps the name it brings; one without a name gets the same name as the
    // placeholder.
    if (snapshotsPane_->objectName().isEmpty()) snapshotsPane_->setObjectName("SnapshotBrowserView");
    if (settingsPane_->objectName().isEmpty()) settingsPane_->setObjectName("VMSettingsView");
    // The first widget put into an empty stack becomes its current one, so the overview stands
    // there until showRecord() picks the visible tab.
    tabs_->addWidget(overview_);
    tabs_->addWidget(snapshotsPane_);
    tabs_->addWidget(settingsPane_);
}

// Collects the text of every notice that applies, compares it with the last one, and on a
// difference removes the old notices and builds them all again. The appearance is part of the
// text, so a switch between light and dark redraws them too.
void VMDetailPage::rebuildNotices()
{
    // Drawn anew only when what they say changes (the library notifies often).
    std::string signature = std::to_string(static_cast<int>(ui::appearanceOf(QApplication::palette())));
    if (record_) {
        if (const auto banner = startIssuesBanner(library_, *record_)) {
            signature += "|" + banner->title;
            // The separator marks where each issue begins: the issues "ab" and "c" must not read
            // the same as "a" and "bc".
            for (const auto& issue : banner->issues) signature += "\x1f" + issue;
        }
        // The two flags decide which buttons the notice carries, so they count as content next to
        // the texts. The notice is asked for with the current time, so its answer may differ
        // between calls on the same record.
        if (const auto notice = savedStateNotice(*record_, Date::now()))
            signature += "|" + notice->title + notice->reason + notice->savedLine + (notice->showsTryAgain ? "t" : "") +
                         (notice->showsStartFromDisk ? "s" : "");
        if (const auto stop = stopIgnoredNotice(library_, *record_)) signature += "|stop" + stop->title + stop->message;
        if (const auto boot = bootRefusedNotice(*record_)) signature += "|boot" + boot->title + boot->message;
    }
    if (signature == noticesSignature_) return;
    noticesSignature_ = signature;
    // The pointers are cleared here because banner_ is tested further down to place the next
    // notice. Hiding at once keeps the old notice from being seen beside the new one until the
    // event loop deletes it.
    for (QWidget** old : {&banner_, &notice_, &stopNotice_, &bootNotice_}) {
        if (!*old) continue;
        column_->removeWidget(*old);
        (*old)->hide();
        (*old)->deleteLater();
        *old = nullptr;
    }
    if (!record_) return;
    if (const auto content = startIssuesBanner(library_, *record_)) {
        auto [banner, row, texts] = orangeBanner(this, "StartIssuesBanner", content->title);
        for (const auto& issue : content->issues)
            texts->addWidget(pageLabel(issue, TextStyle::caption, NamedColour::secondaryLabel, banner, std::nullopt,
                                       false, true));
        // Index 0 is the top of the column; the stack of tabs moves down by one.
        column_->insertWidget(0, banner);
        banner_ = banner;
    }
    if (const auto content = savedStateNotice(*record_, Date::now())) {
        // This notice is a rounded card set in from the edges: a widget cannot have margins around
        // its own painting, so an outer one holds them. The other notices have radius 0 and run
        // from edge to edge.
        auto* outer = new QWidget(this);
        outer->setObjectName("SavedStateNotice");
        auto* margins = new QVBoxLayout(outer);
        margins->setContentsMargins(16, 8, 16, 0);
        auto* notice = new TintedCard(NamedColour::systemOrange, 0.12, 8, outer);
        auto* row = new QHBoxLayout(notice);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(10);
        auto* symbol = pageSymbol("exclamationmark.triangle.fill", 16, NamedColour::systemOrange, notice);
        symbol->setContentsMargins(0, 2, 0, 0);
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(pageLabel(content->title, TextStyle::callout, NamedColour::label, notice, FontWeight::semibold));
        texts->addWidget(pageLabel(content->reason, TextStyle::callout, NamedColour::secondaryLabel, notice,
                                   std::nullopt, false, true));
        texts->addWidget(pageLabel(content->savedLine, TextStyle::caption, NamedColour::tertiaryLabel, notice));
        row->addLayout(texts, 1);
        if (content->showsTryAgain) {
            auto* again = new QPushButton(qs(kTryAgainTitle), notice);
            again->setObjectName("TryAgain");
            // The notice is the connection's context, so the connection ends when the notice is
            // deleted. The id is read at the press, not when the button was made.
            QObject::connect(again, &QPushButton::clicked, notice, [this] {
                if (record_) spawnMain(library_.resume(record_->id()));
            });
            row->addWidget(again, 0, Qt::AlignTop);
        }
        if (content->showsStartFromDisk) {
            auto* fromDisk = new QPushButton(qs(kStartFromDiskButton), notice);
            fromDisk->setObjectName("StartFromDisk");
            fromDisk->setToolTip(qs(kStartFromDiskHelp));
            QObject::connect(fromDisk, &QPushButton::clicked, notice, [this] { confirmStartFromDisk(); });
            row->addWidget(fromDisk, 0, Qt::AlignTop);
        }
        margins->addWidget(notice);
        // Under the start issues if they are shown, else at the top.
        column_->insertWidget(banner_ ? 1 : 0, outer);
        notice_ = outer;
    }
    if (const auto content = stopIgnoredNotice(library_, *record_)) {
        auto [notice, row, texts] = orangeBanner(this, "StopIgnoredNotice", content->title);
        texts->addWidget(pageLabel(content->message, TextStyle::caption, NamedColour::secondaryLabel, notice,
                                   std::nullopt, false, true));
        auto* force = new QPushButton(qs(kForcePowerOffTitle), notice);
        force->setObjectName("ForcePowerOff");
        // Through the page's own Power Off, with its confirmation.
        QObject::connect(force, &QPushButton::clicked, notice, [this] {
            if (record_) performLifecycleAction(library_, *record_, LifecycleAction::powerOff);
        });
        row->addWidget(force, 0, Qt::AlignTop);
        // Goes above whatever the two blocks before it have inserted.
        column_->insertWidget(0, notice);
        stopNotice_ = notice;
    }
    if (const auto content = bootRefusedNotice(*record_)) {
        auto [notice, row, texts] = orangeBanner(this, "BootRefusedNotice", content->title);
        auto* message = pageLabel(content->message, TextStyle::caption, NamedColour::secondaryLabel, notice,
                                  std::nullopt, false, true);
        message->setObjectName("BootRefusedMessage");
        texts->addWidget(message);
        // Also inserted at the top, after the others. With all four present the column reads, from
        // above: boot refused, stop ignored, start issues, saved state, tabs.
        column_->insertWidget(0, notice);
        bootNotice_ = notice;
    }
}

// Builds the toolbar's items from left to right: icon and titles, a stretch, progress or warning,
// lifecycle buttons, divider and Reveal, the overflow button, the tab picker. While the signature
// is unchanged it touches the uptime's text at most. A full build ends in fitToolbar().
void VMDetailPage::rebuildToolbar()
{
    if (!record_) {
        // An empty signature matches no header, so the next record gets its items built even if it
        // is the same VM in the same state.
        toolbarSignature_.clear();
        forgetToolbarItems();
        // takeAt() hands over the layout item but not its widget, so each is deleted separately. A
        // stretch has no widget.
        while (QLayoutItem* item = hostLayout_->takeAt(0)) {
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        return;
    }
    const auto header = detailHeader(*record_, Date::now(), CorvaneProtocolCoder::currentBuild());
    const auto controls = lifecycleControls(*record_);
    const auto picker = tabPicker(*record_);
    const VMDetailTab visible = visibleTab(*record_, library_.vmDetailTab());
    // The appearance belongs in here because colours and symbols are fixed when the items are
    // made.
    const std::string signature = headerSignature(header, controls, picker, visible, header.showsAutoStartBadge) +
                                  std::to_string(static_cast<int>(ui::appearanceOf(QApplication::palette())));
    if (signature == toolbarSignature_) {
        // The label exists if the signature was built with an uptime, and the "u" in it makes an
        // uptime that appears or ends a full rebuild. What is left for this branch is a changed
        // text.
        if (uptime_ && header.uptime && uptime_->text() != qs(*header.uptime)) {
            uptime_->setText(qs(*header.uptime));
            // A longer text that no longer fits the way the items stand.
            if (hostLayout_->sizeHint().width() > host_->width()) fitToolbar();
        }
        return;
    }
    toolbarSignature_ = signature;
    // Done before the widgets are given up for deletion, so that no member points at a dying
    // button while the new ones are made.
    forgetToolbarItems();
    while (QLayoutItem* item = hostLayout_->takeAt(0)) {
        if (item->widget()) {
            // Deletion waits for the event loop; without hiding, old and new items would show
            // together until then. It has to wait, since a click on one of these very buttons may
            // have led here.
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }

    // The header: icon, name with its badge, the state line.
    auto* icon = new QLabel(host_);
    icon->setObjectName("HeaderIcon");
    // The picture comes at twice its size in points, for the pixel ratio of 2.
    QPixmap picture = QPixmap::fromImage(guestIconPicture(resolvedIconName(record_->config), guestFallbackSymbol(record_->config.os),
                                                          36, QApplication::palette()));
    // So 72 pixels cover 36 points, the size of the label; at a ratio of 1 the icon would show a
    // part of the picture.
    picture.setDevicePixelRatio(2.0);
    icon->setPixmap(picture);
    icon->setFixedSize(36, 36);
    hostLayout_->addWidget(icon);
    auto* titles = new QWidget(host_);
    auto* titleStack = new QVBoxLayout(titles);
    titleStack->setContentsMargins(0, 0, 0, 0);
    titleStack->setSpacing(0);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    // The name gives way first when the toolbar is narrow: cut with "…",
    // whole in its tooltip.
    auto* name = new ElidingLabel(titles);
    // The label's size is measured from the characters as typed, which is also how paintEvent()
    // draws them. A name with angle brackets in it is not taken for markup.
    name->setTextFormat(Qt::PlainText);
    name->setText(qs(header.name));
    name->setFont(qtFont(TextStyle::title2, dashboardTextScale(), FontWeight::semibold));
    name->setStyleSheet("color: " + ui::namedColour(NamedColour::label, QApplication::palette()).name(QColor::HexArgb) +
                        ";");
    name->setObjectName("HeaderName");
    nameLine->addWidget(name);
    if (header.showsAutoStartBadge) nameLine->addWidget(makeAutoStartBadge(dashboardTextScale(), titles));
    // The stretch takes the spare width, so the badge stays next to the name instead of drifting
    // to the right.
    nameLine->addStretch(1);
    titleStack->addLayout(nameLine);
    auto* stateLine = new QHBoxLayout;
    stateLine->setSpacing(4);
    auto* state = toolbarLabel(header.stateText, TextStyle::caption2, vmStateColour(record_->state), titles,
                            FontWeight::medium);
    state->setObjectName("HeaderState");
    stateLine->addWidget(state);
    if (header.templateMark)
        stateLine->addWidget(toolbarLabel(kTemplateMark, TextStyle::caption2, NamedColour::secondaryLabel, titles,
                                       FontWeight::medium));
    if (header.uptime) {
        // Kept in a member so that later calls can change the text in place.
        uptime_ = toolbarLabel(*header.uptime, TextStyle::caption2, NamedColour::secondaryLabel, titles,
                               FontWeight::medium);
        uptime_->setObjectName("HeaderUptime");
        stateLine->addWidget(uptime_);
    }
    if (header.updateNote) {
        auto* note = toolbarLabel(*header.updateNote, TextStyle::caption2, NamedColour::systemOrange, titles,
                               FontWeight::medium);
        note->setObjectName("UpdateNote");
        // Read on the strength of updateNote alone: whoever fills the header must set the two
        // together.
        note->setToolTip(QString::fromStdString(*header.updateHelp));
        stateLine->addWidget(note);
    }
    stateLine->addStretch(1);
    titleStack->addLayout(stateLine);
    hostLayout_->addWidget(titles);
    // Pushes everything that follows to the right end of the toolbar.
    hostLayout_->addStretch(1);

    // The lifecycle controls, the divider and Reveal.
    if (controls.group == G::progress) {
        auto* spinner = new ui::SpinnerWidget(14, host_);
        hostLayout_->addWidget(spinner);
        hostLayout_->addWidget(toolbarLabel(controls.progressText, TextStyle::subheadline, NamedColour::secondaryLabel,
                                         host_));
    }
    if (controls.group == G::notResponding) {
        auto* notice = new QWidget(host_);
        notice->setObjectName("NotResponding");
        notice->setToolTip(qs(kNotRespondingHelp));
        auto* line = new QHBoxLayout(notice);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        line->addWidget(pageSymbol("exclamationmark.triangle.fill", 13, NamedColour::systemRed, notice));
        line->addWidget(toolbarLabel(kNotRespondingTitle, TextStyle::subheadline, NamedColour::systemRed, notice));
        hostLayout_->addWidget(notice);
    }
    lifecycleButtons_.clear();
    for (const auto& control : controls.buttons) {
        auto* button = new QToolButton(host_);
        button->setObjectName("Lifecycle");
        button->setAccessibleName(QString::fromStdString(control.title));
        // Remembered so that applyToolbarFit() can switch between titles and symbols without a
        // rebuild.
        lifecycleButtons_.push_back(button);
        button->setText(QString::fromStdString(control.title));
        button->setIcon(buttonSymbol(control.symbol));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setEnabled(control.enabled);
        if (control.help) button->setToolTip(QString::fromStdString(*control.help));
        // Copied out of the loop variable, which refers to a list that is gone by the time the
        // button is pressed.
        const auto action = control.action;
        QObject::connect(button, &QToolButton::clicked, host_, [this, action] { press(action); });
        hostLayout_->addWidget(button);
    }
    // Kept for applyToolbarFit(), which hides the divider together with the buttons it separates.
    divider_ = toolbarDivider(host_);
    hostLayout_->addWidget(divider_);
    auto* reveal = new QToolButton(host_);
    reveal_ = reveal;
    reveal->setObjectName("Reveal");
    reveal->setText(qs(kRevealTitle));
    reveal->setIcon(buttonSymbol("finder"));
    reveal->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    reveal->setToolTip(qs(kRevealHelp));
    QObject::connect(reveal, &QToolButton::clicked, host_, [this] {
        if (record_) library_.revealInFinder(record_->id());
    });
    hostLayout_->addWidget(reveal);

    // Where the buttons go when even their symbols alone don't fit: one
    // button whose menu holds them all.
    overflow_ = new QToolButton(host_);
    overflow_->setObjectName("ToolbarOverflow");
    overflow_->setIcon(buttonSymbol("chevron.down"));
    overflow_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    overflow_->setPopupMode(QToolButton::InstantPopup);
    overflow_->setToolTip(QStringLiteral("More"));
    overflow_->setAccessibleName(QStringLiteral("More"));
    // setMenu() does not take ownership, so the menu is given the button as its parent and goes
    // with it.
    auto* menu = new QMenu(overflow_);
    // Mirrors the buttons with the same titles, enabled states and handlers. Both lists come from
    // the same controls, so a press does the same in either place.
    for (const auto& control : controls.buttons) {
        QAction* item = menu->addAction(buttonSymbol(control.symbol), QString::fromStdString(control.title));
        item->setObjectName("Lifecycle");
        item->setEnabled(control.enabled);
        if (control.help) item->setToolTip(QString::fromStdString(*control.help));
        const auto action = control.action;
        QObject::connect(item, &QAction::triggered, host_, [this, action] { press(action); });
    }
    // With no lifecycle entries a separator would stand at the top of the menu with nothing above
    // it.
    if (!controls.buttons.empty()) menu->addSeparator();
    QAction* revealItem = menu->addAction(buttonSymbol("finder"), qs(kRevealTitle));
    revealItem->setObjectName("Reveal");
    revealItem->setToolTip(qs(kRevealHelp));
    QObject::connect(revealItem, &QAction::triggered, host_, [this] {
        if (record_) library_.revealInFinder(record_->id());
    });
    overflow_->setMenu(menu);
    // Starts hidden; applyToolbarFit() shows it if neither titles nor symbols fit.
    overflow_->hide();
    hostLayout_->addWidget(overflow_);

    // The tab picker: segments of checkable buttons.
    auto* picker_ = new QWidget(host_);
    picker_->setObjectName("TabPicker");
    picker_->setAccessibleName("View");
    // This width counts in the layout's size hint, so fitToolbar() reserves it before it grants
    // the buttons their titles.
    picker_->setMinimumWidth(picker.minimumWidth);
    auto* segments = new QHBoxLayout(picker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // The chosen segment in the accent colour, the others plain.
    const auto accent = ui::namedColour(NamedColour::accent, QApplication::palette()).name();
    picker_->setStyleSheet("QPushButton#TabSegment:checked { background: " + accent +
                           "; color: white; border: 1px solid " + accent + "; border-radius: 4px; padding: 3px 10px; }");
    auto* group = new QButtonGroup(picker_);
    group->setExclusive(true);
    for (const auto tab : picker.tabs) {
        auto* segment = new QPushButton(qs(detailTabTitle(tab)), picker_);
        segment->setObjectName("TabSegment");
        segment->setCheckable(true);
        segment->setChecked(tab == visible);
        // Expanding segments share out the width the picker gets beyond their own needs.
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(segment);
        // Connected to clicked, which setChecked() above does not emit, so building the picker
        // chooses no tab. The handler passes the choice to the library and switches nothing
        // itself; the pane changes when showRecord() reads the library's tab.
        QObject::connect(segment, &QPushButton::clicked, picker_, [this, tab] { chooseDetailTab(library_, tab); });
        segments->addWidget(segment);
    }
    hostLayout_->addWidget(picker_);
    fitToolbar();
}

// These members are plain pointers into the toolbar's items and would dangle once those are
// deleted. A null overflow_ also tells fitToolbar() that there is nothing to arrange.
void VMDetailPage::forgetToolbarItems()
{
    uptime_ = nullptr;
    lifecycleButtons_.clear();
    reveal_ = nullptr;
    divider_ = nullptr;
    overflow_ = nullptr;
}

// Puts the items into one of three arrangements: buttons with titles, buttons as symbols, or the
// menu button in place of buttons, divider and Reveal. Each call sets every affected item, so it
// can go from any arrangement to any other.
void VMDetailPage::applyToolbarFit(ToolbarFit fit)
{
    const bool overflowing = fit == ToolbarFit::overflow;
    const auto style = fit == ToolbarFit::whole ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
    std::vector<QToolButton*> buttons = lifecycleButtons_;
    if (reveal_) buttons.push_back(reveal_);
    for (QToolButton* button : buttons) {
        button->setToolButtonStyle(style);
        button->setVisible(!overflowing);
        // A button shown as its symbol alone names itself in its tooltip.
        if (button->property("ownToolTip").isNull()) button->setProperty("ownToolTip", button->toolTip());
        const QString own = button->property("ownToolTip").toString();
        // A symbol-only "Stop" without help of its own shows "Stop" as its tooltip, while a button
        // with help keeps that text in every arrangement.
        button->setToolTip(style == Qt::ToolButtonIconOnly && own.isEmpty() ? button->text() : own);
    }
    if (divider_) divider_->setVisible(!overflowing);
    if (overflow_) overflow_->setVisible(overflowing);
    // Drops the layout's cached sizes, because fitToolbar() asks for the size hint right after
    // this call, before the event loop would bring them up to date.
    hostLayout_->invalidate();
}

// Tries the arrangements from widest to narrowest and stops at the first that fits. It starts
// again from the widest on each call, so titles come back when the window grows.
void VMDetailPage::fitToolbar()
{
    if (!record_ || !overflow_ || host_->width() <= 0) return;
    // The first way that shows every item whole: the buttons with their
    // titles, then with their symbols alone, then gathered in one menu,
    // where the name is cut to the room left. Nothing leaves the toolbar.
    const int room = host_->width();
    // With room for 700, a hint of 900 with titles and 620 with symbols, the second pass fits and
    // the loop ends there. At a room of 600 neither does and the menu takes over.
    for (const auto fit : {ToolbarFit::whole, ToolbarFit::symbols}) {
        applyToolbarFit(fit);
        if (hostLayout_->sizeHint().width() <= room) return;
    }
    // Not measured, as there is nothing narrower to try: the layout shrinks the name instead, down
    // to its small minimum.
    applyToolbarFit(ToolbarFit::overflow);
}

// Carries out a lifecycle button or menu entry on the current record. What the action cannot
// finish without the user comes back as a follow-up; here that is the choice of a restore image.
void VMDetailPage::press(LifecycleAction action)
{
    if (!record_) return;
    switch (performLifecycleAction(library_, *record_, action)) {
    case LifecycleFollowUp::none: break;
    case LifecycleFollowUp::pickRestoreImage: pickRestoreImage(); break;
    }
}

void VMDetailPage::pickRestoreImage()
{
    // The dialog's answer can arrive long after this method has returned, when the page may be
    // gone.
    std::weak_ptr<bool> alive = alive_;
    choosePath(window(), {std::string(kRestoreImageExtension)}, [this, alive](std::string path) {
        if (alive.expired()) return;
        // Stored first, because confirmEraseAndInstall() takes the image from the member.
        pendingInstallImage_ = std::move(path);
        confirmEraseAndInstall();
    });
}

// Asks before the disk is erased and offers a snapshot first as a third way. Does nothing unless
// both a record and a picked image are there.
void VMDetailPage::confirmEraseAndInstall()
{
    if (!record_ || !pendingInstallImage_) return;
    const std::filesystem::path image = *pendingInstallImage_;
    ui::Alert alert;
    alert.messageText = eraseInstallTitle(record_->config.name);
    // The message names the file without its folders: "/a/b/system.img" is shown as "system.img".
    alert.informativeText = eraseInstallMessage(image.filename().string());
    alert.buttonTitles = {std::string(kSnapshotThenEraseTitle), std::string(kEraseAndInstallTitle), "Cancel"};
    // These are positions in buttonTitles, counted from 0: erasing straight away is 1 and Cancel
    // is 2. They must move along if the titles are reordered, and so must the responses tested
    // below.
    alert.destructiveButton = 1;
    alert.cancelButton = 2;
    // Id, image and library are taken as separate values, so the answer is about the VM named in
    // the alert even if the page has since moved on to another, and the tasks do not need the
    // page.
    const UUID id = record_->id();
    std::weak_ptr<bool> alive = alive_;
    VMLibrary* library = &library_;
    ui::beginSheet(alert, window(), [this, alive, library, id, image](ui::ModalResponse response) {
        // The tasks hold the id and the image taken at the press.
        if (response == ui::kAlertFirstButtonReturn) spawnMain(snapshotThenInstall(*library, id, image));
        else if (response == ui::kAlertSecondButtonReturn) spawnMain(eraseAndInstall(*library, id, image));
        // The image is dropped after any answer, Cancel included, so each install starts with a
        // new choice. This is the one access to the page here, hence the check.
        if (!alive.expired()) pendingInstallImage_.reset();
    });
}

// Reached from the saved state notice's button. Nothing starts unless the first button, at
// position 0, is the answer.
void VMDetailPage::confirmStartFromDisk()
{
    if (!record_) return;
    ui::Alert alert;
    alert.messageText = startFromDiskTitle(record_->config.name);
    alert.informativeText = std::string(kStartFromDiskMessage);
    alert.buttonTitles = {std::string(kStartFromDiskConfirm), "Cancel"};
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    const UUID id = record_->id();
    VMLibrary* library = &library_;
    // Uses the library and the id but no member of the page, so unlike the install's answer it
    // needs no check that the page is still there.
    ui::beginSheet(alert, window(), [library, id](ui::ModalResponse response) {
        if (response == ui::kAlertFirstButtonReturn) spawnMain(startFromDisk(*library, id));
    });
}


// The order matters: the flag comes before refresh(), which otherwise would skip the window's
// title and the tasks, and the old title is saved before refresh() replaces it.
void VMDetailPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    onScreen_ = true;
    if (!titleBefore_) titleBefore_ = window()->windowTitle();
    attachToolbar();
    refresh();
}

// Undoes showEvent(): tasks stopped, toolbar items withdrawn, title put back.
void VMDetailPage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    onScreen_ = false;
    stopTasks();
    detachToolbar();
    // The window's own title again once another pane shows.
    if (titleBefore_ && window() != this) window()->setWindowTitle(*titleBefore_);
    titleBefore_.reset();
}

// Moves the host into the window's toolbar the first time and just shows it after that. A window
// without that toolbar leaves hostAction_ null, and the next showing looks again.
void VMDetailPage::attachToolbar()
{
    if (!hostAction_) {
        toolbar_ = window()->findChild<QToolBar*>("SidebarToolbar");
        if (!toolbar_) return;
        // The toolbar holds the items from now on; the page shows and hides them.
        hostAction_ = toolbar_->addWidget(host_);
    }
    // In a toolbar an item is shown and hidden through its action; calling show() on the widget
    // itself would not do it.
    hostAction_->setVisible(true);
}

// Hides the items but leaves them in the toolbar, so the next showing finds them in the same
// place.
void VMDetailPage::detachToolbar()
{
    if (hostAction_ && toolbar_) hostAction_->setVisible(false);
}

bool VMDetailPage::toolbarItemsShown() const
{
    return hostAction_ && toolbar_ && hostAction_->isVisible();
}

// Starts the start check and the guest polling for the current record, each under a key worked out
// from it. A task whose key is unchanged keeps running, so the library's frequent notices don't
// restart it; a changed key cancels the old task before the new one starts.
void VMDetailPage::restartTasks()
{
    if (!record_) return;
    const auto checkKey = startCheckKey(*record_);
    if (checkKey != startCheckKey_) {
        startCheck_.cancel();
        startCheckKey_ = checkKey;
        startCheck_ = dispatch::spawn(dispatch::Queue::main(),
                                      runStartCheck(library_, record_->id(), VMLibrary::isLiveRunState(record_->state)));
    }
    const auto pollKey = guestInfoPollKey(*record_);
    if (pollKey != pollKey_) {
        polling_.cancel();
        pollKey_ = pollKey;
        polling_ = dispatch::spawn(dispatch::Queue::main(), pollGuestInfo(library_, record_->id(), record_->state));
    }
}

// Clearing the keys along with the tasks lets the next restartTasks() start them again for the
// very same record; with the old keys left in place it would take them for still running.
void VMDetailPage::stopTasks()
{
    startCheck_.cancel();
    polling_.cancel();
    startCheckKey_.clear();
    pollKey_.clear();
}

// The caller gets a plain widget; with a parent given, that parent deletes the page.
QWidget* makeVMDetailPage(VMLibrary& library, VMPageHooks hooks, OpenWindowAction openWindow, QWidget* parent)
{
    return new VMDetailPage(library, std::move(hooks), std::move(openWindow), parent);
}

}  // namespace corvane::app
