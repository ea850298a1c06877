/*
 * Shows the library, the service and the host on one scrolling page, and keeps it current while it
 * is visible. build() makes the widgets once; refresh() pulls values from the library and the
 * current State and hands them to those widgets. Refreshes come from library changes, gathered
 * into one per turn, and from two coroutines that run per showing: a one-time start-up check and a
 * repeating sampler. Showing the view replaces State and starts the coroutines, hiding it cancels
 * them, and a covered window pauses both the sampler and the redrawing.
 */
#include "app/dashboard/widgets/library_dashboard_view.h"

#include <cstdlib>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/dashboard/service_panel.h"
#include "app/dashboard/widgets/host_stat_card.h"
#include "app/library/task_center.h"
#include "app/library/vm_library.h"
#include "app/viewkit/widgets/button_look.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/tick.h"
#include "platform/hostinfo/host_statistics.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

using namespace std::chrono_literals;

// What one showing of the dashboard holds; the tasks keep it alive and find
// the view through a guarded pointer, so a view that went away meanwhile is
// left alone.
struct VMLibraryDashboardView::State {
    QPointer<VMLibraryDashboardView> view;
    // Not owned. After a wait, startUp tests view before it uses this pointer again.
    VMLibrary* library = nullptr;
    HostFacts facts;
    // Carries the CPU ticks that the next capture is given as its previous reading, so it has to
    // outlive a single round of the sampler.
    DashboardSampling sampling;
    // Empty until the probe in startUp has finished.
    std::optional<AutoStartReadiness> readiness;
    // The two handles serve for cancelling and also as the mark that a showing is under way, which
    // startTasks and startSampling test.
    dispatch::TaskHandle startUpTask;
    dispatch::TaskHandle samplingTask;
};

namespace {

QPushButton* dashboardButton(std::string_view title, std::string_view symbol, QWidget* parent, bool prominent = false)
{
    auto* button = new QPushButton(qtText(title), parent);
    // The title doubles as the object name, so changing a title also changes the name the button
    // is found by.
    button->setObjectName(qtText(title));
    button->setFont(qtFont(TextStyle::body, dashboardTextScale()));
    const QColor tint = ui::namedColour(ui::NamedColour::label, QApplication::palette());
    button->setIcon(QIcon(QPixmap::fromImage(ui::symbolImage(symbol, QSize(28, 28), tint))));
    // The application's style draws it and tints its symbol by its state.
    if (prominent) makeProminent(button);
    return button;
}

std::filesystem::path homeFolder()
{
    const char* home = std::getenv("HOME");
    // Without HOME the root folder stands in, as building a path from a null pointer is not
    // allowed.
    return home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

// Facts are read and the widgets built before the first refresh(), which needs both. The
// coroutines are not started here but at the first show event.
VMLibraryDashboardView::VMLibraryDashboardView(VMLibrary& library, DashboardHooks hooks, QWidget* parent)
    : QWidget(parent), library_(library), hooks_(std::move(hooks))
{
    setObjectName("VMLibraryDashboardView");
    state_ = std::make_shared<State>();
    state_->view = this;
    state_->library = &library_;
    state_->facts = readHostFacts();
    build();
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        switch (field) {
        case VMLibrary::Field::records:
            // The state refresh writes every VM's state each pass, mostly the same.
            if (!recordsChange_.advanced(library_)) return;
            break;
        case VMLibrary::Field::storageLocations:
        case VMLibrary::Field::defaultStorageLocationID:
        case VMLibrary::Field::networkSnapshot:
        case VMLibrary::Field::customNetworks:
        case VMLibrary::Field::serviceStatus:
        case VMLibrary::Field::serviceIsStarting:
        case VMLibrary::Field::activeOperations: break;
        // Other fields do not appear on this page, so they cause no refresh.
        default: return;
        }
        // Several changes in one turn make one refresh.
        if (refreshPending_) return;
        refreshPending_ = true;
        // The posted block may run after the view has been destroyed, so it holds a guarded
        // pointer instead of this.
        QPointer<VMLibraryDashboardView> view(this);
        dispatch::Queue::main().post([view] {
            if (!view) return;
            // Cleared before refreshing, so that a change reported during the refresh can post
            // another one.
            view->refreshPending_ = false;
            view->refresh();
        });
    });
    // Sheets on other windows are ignored.
    ui::observeSheets(this, [this](QWidget* window) {
        if (window == this->window()) coverChanged();
    });
    refresh();
}

// The observer captures this, so it must be removed before the view is gone.
VMLibraryDashboardView::~VMLibraryDashboardView()
{
    stopTasks();
    library_.observers().remove(observer_);
}

// Both accessors return references into the current State. The next showing replaces that State,
// so a caller should not keep them across one.
const DashboardSampling& VMLibraryDashboardView::sampling() const { return state_->sampling; }
const std::optional<AutoStartReadiness>& VMLibraryDashboardView::readiness() const { return state_->readiness; }

// Writes into the current State, which the next showing discards: call it after the view is shown.
// A running sampler can still overwrite the values with its next capture.
void VMLibraryDashboardView::setSamplingForTesting(DashboardSampling sampling, HostFacts facts)
{
    state_->sampling = std::move(sampling);
    state_->facts = std::move(facts);
    refresh();
}

// The same limits hold here: a new showing drops the value, and a probe that finishes later
// replaces it.
void VMLibraryDashboardView::setReadinessForTesting(std::optional<AutoStartReadiness> readiness)
{
    state_->readiness = std::move(readiness);
    refresh();
}

// Lays out the page once, from the host card at the top to the auto-start panel at the bottom.
// Widgets whose content changes are kept in members for refresh(). Just the service buttons and
// the readiness hints are made anew later.
void VMLibraryDashboardView::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Narrower than its content, the page scrolls sideways rather than squeeze its cards.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    page->setObjectName("DashboardPage");
    page->setAutoFillBackground(true);
    QPalette background = page->palette();
    // The automatic background fill paints with the palette's Window colour, so that is the role
    // to change.
    background.setColor(QPalette::Window, ui::namedColour(ui::NamedColour::windowBackground, QApplication::palette()));
    page->setPalette(background);
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    const double scale = dashboardTextScale();

    // The host card.
    auto* host = new QHBoxLayout;
    host->setSpacing(14);
    const int iconSize = static_cast<int>(40 * scale);
    host->addWidget(dashboardSymbol("macmini.fill", iconSize, ui::NamedColour::secondaryLabel, page), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    computerName_ = dashboardLabel(hostComputerName(hostinfo::computerName()), TextStyle::largeTitle,
                                   ui::NamedColour::label, page, FontWeight::semibold);
    computerName_->setObjectName("ComputerName");
    names->addWidget(computerName_);
    subtitle_ = dashboardLabel({}, TextStyle::callout, ui::NamedColour::secondaryLabel, page, std::nullopt, true);
    subtitle_->setObjectName("HostSubtitle");
    subtitle_->setWordWrap(true);
    // Selectable, it lays its lines out as a text document, whose line is a
    // pixel lower than the font's (its rounding): the room below keeps a
    // single line's descenders whole.
    subtitle_->setContentsMargins(0, 0, 0, 1);
    names->addWidget(subtitle_);
    host->addLayout(names, 1);
    auto* trailing = new QVBoxLayout;
    trailing->setSpacing(6);
    auto* newVM = dashboardButton("New VM\u2026", "plus", page, true);
    // The button just sets a flag in the library; the sheet is not created here.
    QObject::connect(newVM, &QPushButton::clicked, this, [this] { library_.setPresentCreateSheet(true); });
    trailing->addWidget(newVM, 0, Qt::AlignRight);
    countLine_ = dashboardLabel({}, TextStyle::caption, ui::NamedColour::secondaryLabel, page);
    countLine_->setObjectName("VMCountLine");
    trailing->addWidget(countLine_, 0, Qt::AlignRight);
    host->addLayout(trailing);
    column->addLayout(host);

    // The two columns.
    auto* columns = new QHBoxLayout;
    columns->setSpacing(12);
    auto* left = new QVBoxLayout;
    left->setSpacing(12);
    auto* service = new DashboardPanel("Control Service", "server.rack", page);
    service->setObjectName("ControlServicePanel");
    serviceGrid_ = new MetricGrid(service);
    service->content()->addWidget(serviceGrid_);
    serviceError_ = dashboardLabel({}, TextStyle::caption, ui::NamedColour::systemRed, service, std::nullopt, true);
    serviceError_->setObjectName("ServiceError");
    serviceError_->setWordWrap(true);
    service->content()->addWidget(serviceError_);
    approvalNotice_ = new QWidget(service);
    {
        auto* row = new QHBoxLayout(approvalNotice_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(dashboardSymbol("exclamationmark.circle", static_cast<int>(12 * scale), ui::NamedColour::systemOrange,
                                       approvalNotice_));
        row->addWidget(dashboardLabel(kApprovalNotice, TextStyle::caption, ui::NamedColour::systemOrange, approvalNotice_));
        auto* open = new QPushButton("Open Login Items", approvalNotice_);
        open->setObjectName("Open Login Items");
        open->setFont(qtFont(TextStyle::caption, scale));
        QObject::connect(open, &QPushButton::clicked, this, [this] {
            // An unset hook leaves the button without effect; calling an empty function would
            // throw. The other hooks are tested the same way.
            if (hooks_.openLoginItems) hooks_.openLoginItems();
        });
        row->addWidget(open);
        row->addStretch(1);
    }
    service->content()->addWidget(approvalNotice_);
    // This container and its row stay for good, while rebuildServiceButtons replaces the buttons
    // in them.
    serviceButtons_ = new QWidget(service);
    serviceButtonRow_ = new QHBoxLayout(serviceButtons_);
    serviceButtonRow_->setContentsMargins(0, 0, 0, 0);
    serviceButtonRow_->setSpacing(8);
    service->content()->addWidget(serviceButtons_);
    left->addWidget(service);

    auto* allocation = new DashboardPanel("Resource Allocation", "chart.bar.xaxis", page);
    allocation->setObjectName("ResourceAllocationPanel");
    // The numbers of bars, tiles and stat cards are fixed here. refresh() fills as many as there
    // are both widgets and values, so an additional value needs a higher count here to be seen.
    for (int i = 0; i < 3; ++i) {
        bars_.push_back(new CapacityBar(allocation));
        allocation->content()->addWidget(bars_.back());
    }
    left->addWidget(allocation);

    auto* tileGrid = new QGridLayout;
    tileGrid->setHorizontalSpacing(12);
    tileGrid->setVerticalSpacing(12);
    for (int i = 0; i < 6; ++i) {
        tiles_.push_back(new SummaryTile(page));
        // Three tiles to a row: tile 4 lands in row 1, column 1, counted from zero.
        tileGrid->addWidget(tiles_.back(), i / 3, i % 3);
    }
    left->addLayout(tileGrid);
    left->addStretch(1);
    columns->addLayout(left, 1);

    auto* rightColumn = new QWidget(page);
    // The right column keeps this width, and the left one, added with a stretch of 1, takes up the
    // rest.
    rightColumn->setFixedWidth(380);
    auto* right = new QVBoxLayout(rightColumn);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(12);
    for (int i = 0; i < 4; ++i) {
        statCards_.push_back(new HostStatCard(rightColumn));
        right->addWidget(statCards_.back());
    }
    right->addStretch(1);
    columns->addWidget(rightColumn, 0, Qt::AlignTop);
    column->addLayout(columns);

    // Stays hidden while no VM starts automatically; refresh() decides that each time.
    autoStartPanel_ = new DashboardPanel("Unattended Auto-Start", "power", page);
    autoStartPanel_->setObjectName("AutoStartPanel");
    readinessGrid_ = new MetricGrid(autoStartPanel_);
    autoStartPanel_->content()->addWidget(readinessGrid_);
    column->addWidget(autoStartPanel_);
    column->addStretch(1);
}

// Empties the button row and fills it again. Enable comes first and Remove last when they are
// offered, with Refresh, Restart and Logs between them in every case.
void VMLibraryDashboardView::rebuildServiceButtons(bool enable, bool remove)
{
    // Skipping an unchanged pair matters because refresh() runs often: replacing a button between
    // press and release would lose the click. On the first call shownButtons_ is empty, so the row
    // is built even for false and false.
    if (shownButtons_ && *shownButtons_ == std::pair(enable, remove)) return;
    shownButtons_ = std::pair(enable, remove);
    // takeAt hands over the layout item but not the widget in it, so each is deleted by itself.
    // The trailing stretch has no widget, and deleting null does nothing.
    while (QLayoutItem* item = serviceButtonRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (enable) {
        auto* button = dashboardButton("Enable Background Service", "checkmark.circle", serviceButtons_, true);
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (hooks_.installLaunchAgent) hooks_.installLaunchAgent();
        });
        serviceButtonRow_->addWidget(button);
    }
    auto* refreshButton = dashboardButton("Refresh", "arrow.clockwise", serviceButtons_);
    QObject::connect(refreshButton, &QPushButton::clicked, this, [this] {
        // The click does not redraw anything itself; the panel follows when the library reports a
        // changed serviceStatus to the observer.
        dispatch::spawn(dispatch::Queue::main(), library_.refreshServiceStatus(kDashboardStatusTimeout));
    });
    serviceButtonRow_->addWidget(refreshButton);
    auto* restart = dashboardButton("Restart", "restart", serviceButtons_);
    QObject::connect(restart, &QPushButton::clicked, this, [this] {
        if (hooks_.restartControlPlane) hooks_.restartControlPlane();
    });
    serviceButtonRow_->addWidget(restart);
    auto* logs = dashboardButton("Logs", "doc.text.magnifyingglass", serviceButtons_);
    QObject::connect(logs, &QPushButton::clicked, this, [this] {
        if (hooks_.revealServiceLog) hooks_.revealServiceLog();
    });
    serviceButtonRow_->addWidget(logs);
    if (remove) {
        auto* button = dashboardButton(kRemoveAgentTitle, "xmark.circle", serviceButtons_);
        QObject::connect(button, &QPushButton::clicked, this, [this] { pressRemoveAgent(); });
        serviceButtonRow_->addWidget(button);
    }
    serviceButtonRow_->addStretch(1);
}

void VMLibraryDashboardView::pressRemoveAgent()
{
    // The message counts the tasks running when it is put together.
    const auto alert = removalConfirmation(library_.taskCenter().activeTasks().size());
    // The sheet's answer can come after the view is gone, hence the guarded pointer.
    QPointer<VMLibraryDashboardView> view(this);
    ui::beginSheet(alert, window(), [view](ui::ModalResponse response) {
        // The first button is Remove Agent, the first title in removalConfirmation. Any other
        // answer leaves the agent in place.
        if (!view || response != ui::kAlertFirstButtonReturn) return;
        if (view->hooks_.uninstallLaunchAgent) view->hooks_.uninstallLaunchAgent();
    });
}

void VMLibraryDashboardView::refreshServicePanel()
{
    const auto content =
        servicePanelContent(library_.serviceStatus(), library_.serviceIsStarting(), storageRootPath(library_));
    // The grid widget takes rows as lists, so each left and right pair becomes a list of two.
    std::vector<std::vector<MetricLineContent>> rows;
    for (const auto& [leftLine, rightLine] : content.grid) rows.push_back({leftLine, rightLine});
    serviceGrid_->setRows(rows);
    // Without an error the label is both emptied and hidden, so no old text remains in it.
    serviceError_->setText(qtText(content.errorLine.value_or("")));
    serviceError_->setVisible(content.errorLine.has_value());
    approvalNotice_->setVisible(content.showsApprovalNotice);
    rebuildServiceButtons(content.showsEnable, content.showsRemove);
}

// Reads everything again and passes it on, so it can be called at any time and as often as needed.
// It starts no task and changes neither the library nor the sampled values.
void VMLibraryDashboardView::refresh()
{
    // While covered, the request is only noted. However many arrive, coverChanged makes up for
    // them with a single refresh.
    if (covered_) {
        refreshWanted_ = true;
        return;
    }
    refreshWanted_ = false;
    const auto& facts = state_->facts;
    const auto& sampling = state_->sampling;
    subtitle_->setText(qtText(hostSubtitle(facts, sampling.sample)));
    countLine_->setText(qtText(vmCountLine(libraryVMs(library_).size(), runningVMs(library_).size())));
    refreshServicePanel();

    const auto running = runningVMs(library_);
    const auto bars = allocationBars(allocationSums(library_.records(), running), facts, sampling.sample);
    // The shorter of the two lists sets the end, so a difference in count never reads past either.
    for (std::size_t i = 0; i < bars_.size() && i < bars.size(); ++i) bars_[i]->setContent(bars[i]);
    const auto tiles = summaryTiles(library_);
    for (std::size_t i = 0; i < tiles_.size() && i < tiles.size(); ++i) tiles_[i]->setContent(tiles[i]);
    const auto cards = hostStatCards(facts, sampling);
    for (std::size_t i = 0; i < statCards_.size() && i < cards.size(); ++i) statCards_[i]->setContent(cards[i]);

    const auto autoStart = autoStartVMs(library_);
    autoStartPanel_->setVisible(!autoStart.empty());
    // With the panel hidden there is nothing below to fill in.
    if (autoStart.empty()) return;
    const auto panel =
        readinessPanelContent(autoStart, library_.serviceStatus().launchAgentInstalled, state_->readiness);
    readinessGrid_->setRows(panel.grid);
    if (panel.hints == shownHints_) return;
    shownHints_ = panel.hints;
    // Deleting the widget also takes it out of the panel's layout. The pointer is cleared at once
    // because the function may return before a new widget is made.
    delete hints_;
    hints_ = nullptr;
    if (!panel.hints) return;
    hints_ = new QWidget(autoStartPanel_);
    hints_->setObjectName("ReadinessHints");
    auto* lines = new QVBoxLayout(hints_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    for (const auto& hint : *panel.hints) {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        if (hint.warningSymbol)
            row->addWidget(dashboardSymbol("exclamationmark.triangle.fill", static_cast<int>(11 * dashboardTextScale()),
                                           ui::NamedColour::systemOrange, hints_));
        // The command between backquotes is shown as code, without them.
        QString text = qtText(hint.text).toHtmlEscaped();
        // The text was escaped first, so characters such as < in a hint show as themselves and the
        // code tags added below are the only markup. Escaping leaves backquotes alone. In "Run `x`
        // now" open is 4 and close is 6: the parts are "Run ", "x" and " now".
        const int open = text.indexOf('`');
        const int close = open < 0 ? -1 : text.indexOf('`', open + 1);
        QLabel* label = nullptr;
        // Without backquotes both positions are -1, and with a single one close is -1, so either
        // case goes to the plain branch. That branch passes the unescaped hint.text.
        if (close > open) {
            text = text.left(open) + "<code>" + text.mid(open + 1, close - open - 1) + "</code>" + text.mid(close + 1);
            label = dashboardLabel({}, TextStyle::caption, ui::NamedColour::systemOrange, hints_, std::nullopt, true);
            label->setTextFormat(Qt::RichText);
            label->setText(text);
        } else {
            label = dashboardLabel(hint.text, TextStyle::caption, ui::NamedColour::systemOrange, hints_, std::nullopt, true);
        }
        label->setWordWrap(true);
        row->addWidget(label, 1);
        lines->addLayout(row);
    }
    autoStartPanel_->content()->addWidget(hints_);
}

void VMLibraryDashboardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startTasks();
}

// Hiding ends the showing: both tasks are cancelled, and the next show event begins with a new
// State.
void VMLibraryDashboardView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopTasks();
}

void VMLibraryDashboardView::startTasks()
{
    // A further show event with no hide between finds a handle set and leaves the current showing
    // as it is.
    if (state_->startUpTask || state_->samplingTask) return;
    // A new showing starts afresh: facts read again, no sample, no readiness.
    auto fresh = std::make_shared<State>();
    // A new State rather than a cleared one: a cancelled task of the last showing may still hold
    // the old State, and anything it writes there cannot reach this showing.
    fresh->view = this;
    fresh->library = &library_;
    fresh->facts = readHostFacts();
    state_ = fresh;
    shownHints_.reset();
    // Read before refresh() and startSampling(), since both hold back while covered_ is set.
    covered_ = ui::windowCovered(window());
    refresh();
    // The start-up check runs even under a sheet; its result is stored and shown once the cover
    // goes.
    state_->startUpTask = dispatch::spawn(dispatch::Queue::main(), startUp(state_));
    startSampling();
}

void VMLibraryDashboardView::startSampling()
{
    // At most one sampler is held at a time, and none while covered. Both startTasks and
    // coverChanged rely on these tests instead of making their own.
    if (state_->samplingTask || covered_) return;
    state_->samplingTask = dispatch::spawn(dispatch::Queue::main(), sample(state_));
}

// False as soon as the handle is cleared, even if the cancelled coroutine has yet to reach its
// end.
bool VMLibraryDashboardView::isSampling() const { return static_cast<bool>(state_->samplingTask); }

// A sheet on the window (the setup sheet at the first start) or the
// connecting overlay hides the cards behind it: the sampler stops, so that its capture, its
// redrawing and what goes to the display every 2 s stop too, and starts
// again with a fresh capture once nothing covers them.
void VMLibraryDashboardView::coverChanged()
{
    const bool covered = ui::windowCovered(window());
    // A second sheet over the first changes nothing, so the sampler is not stopped or started
    // twice.
    if (covered == covered_) return;
    covered_ = covered;
    // When hidden, recording covered_ is enough: no sampler runs, and startTasks reads the cover
    // again at the next showing.
    if (!isVisible()) return;
    if (covered) {
        // Cancelling only asks the coroutine to end. Emptying the handle is what lets
        // startSampling spawn a new one later.
        if (state_->samplingTask) state_->samplingTask.cancel();
        state_->samplingTask = {};
        return;
    }
    // Catches up on skipped changes straight away rather than leaving old figures until the first
    // capture is done.
    if (refreshWanted_) refresh();
    startSampling();
}

// Called on hiding and from the destructor. It may run twice in a row, because empty handles are
// skipped.
void VMLibraryDashboardView::stopTasks()
{
    // The tasks end at their next turn; a showing after this starts anew.
    if (state_->startUpTask) state_->startUpTask.cancel();
    if (state_->samplingTask) state_->samplingTask.cancel();
    // Must be emptied as well as cancelled, or startTasks would take the old showing for a running
    // one and return.
    state_->startUpTask = {};
    state_->samplingTask = {};
}

// Runs once per showing: service status, then the network snapshot if none is there, then the
// readiness probe. After each wait it checks that the view still exists before going on.
asio::awaitable<void> VMLibraryDashboardView::startUp(std::shared_ptr<State> state)
{
    co_await state->library->refreshServiceStatus(kDashboardStatusTimeout);
    if (!state->view) co_return;
    // The Networks tile counts from the host's interfaces.
    if (state->library->networkSnapshot().interfaces.empty()) {
        co_await state->library->refreshNetworkSnapshot();
        if (!state->view) co_return;
    }
    // The probe is awaited through runBlocking so that its blocking work does not run inside this
    // coroutine's turn.
    auto readiness = co_await dispatch::runBlocking([] { return AutoStartReadiness::probe(); });
    if (!state->view || dispatch::isCancelled()) co_return;
    // Stored before the refresh, which builds the readiness rows from it.
    state->readiness = std::move(readiness);
    // Refreshes only if this State is still the view's own, so a leftover task does not redraw a
    // later showing.
    if (state->view->state_ == state) state->view->refresh();
}

// Captures, stores, refreshes and sleeps until cancelled. The first capture comes before any
// sleep, so figures appear without waiting a full interval.
asio::awaitable<void> VMLibraryDashboardView::sample(std::shared_ptr<State> state)
{
    // Worked out once per run: a changed default storage location is sampled from the next start
    // of the sampler on.
    const auto volume = samplingVolumePath(*state->library, homeFolder());
    while (!dispatch::isCancelled()) {
        // Named, not a temporary of the co_await: GCC 12 destroyed such a
        // lambda's captured path twice when the loop came round again.
        auto work = [previous = state->sampling.cpuTicks, volume] { return HostResourceSample::capture(previous, volume); };
        // The work holds its own copies of the ticks and the path, so it touches neither State nor
        // the library while it runs.
        const auto capture = co_await dispatch::runBlocking(std::move(work));
        // A capture that finishes after a cancel is dropped, so a hidden or covered page is not
        // refreshed by it.
        if (!state->view || dispatch::isCancelled()) co_return;
        state->sampling.apply(capture, state->facts);
        if (state->view->state_ == state) state->view->refresh();
        try {
            // On the shared tick: the service refresh every 5 s and a
            // spinner's steps fall there too, and wake the program with it.
            co_await dispatch::sleepOnTick(std::chrono::duration_cast<dispatch::Duration>(
                std::chrono::duration<double>(kDashboardSampleInterval)));
        } catch (const std::system_error& error) {
            // Cancelling during the sleep arrives as an exception. That is the normal way out and
            // ends the loop quietly, while other errors are passed on.
            if (dispatch::isCancellation(error)) co_return;
            throw;
        }
    }
}

}  // namespace corvane::app
