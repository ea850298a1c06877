/*
 * Builds the window for browsing recorded tasks and keeps it in step with a shared
 * TaskHistoryModel. A control writes to the model, and startReload then spawns the model's reload
 * on the main queue; the model's observer runs refresh, which copies model state back into the
 * widgets. The refreshing_ flag keeps that copying from being mistaken for user input. The library
 * supplies the default fetch, cancels and purges tasks, and holds a pending focus request that is
 * consumed on the first show or, after that, when it is announced.
 */
#include "app/tasks/widgets/task_history_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/ui/file_panel.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

using ui::NamedColour;

namespace {

// The day is taken in local time, matching the local noon that fromQDate builds.
QDate qDate(Date date)
{
    return QDateTime::fromMSecsSinceEpoch(date.millisecondsSince1970()).date();
}

// Noon of the chosen day: the start of its day is taken when the fetch asks.
Date fromQDate(const QDate& day)
{
    // Noon lies well away from both midnights, so passing the result back through qDate gives the
    // same day.
    return Date::fromMillisecondsSince1970(QDateTime(day, QTime(12, 0)).toMSecsSinceEpoch());
}

// Stands in when the hooks bring no save panel. The message becomes the panel's title, and done
// receives the chosen path or an empty optional.
void defaultSavePanel(QWidget* window, const std::string& proposedName, const std::string& message,
                      std::function<void(std::optional<std::filesystem::path>)> done)
{
    ui::SavePanelRequest request;
    request.title = message;
    request.proposedName = proposedName;
    request.nameFilter = "Comma-separated text (*.csv)";
    request.objectName = "TaskHistoryExportPanel";
    (void)ui::openSavePanel(window, request, std::move(done));
}

}  // namespace

TaskHistoryWindow::TaskHistoryWindow(VMLibrary& library, TaskHistoryWindowHooks hooks, QWidget* parent)
    : SceneWidget(parent),
      library_(library),
      hooks_(std::move(hooks)),
      model_(std::make_shared<TaskHistoryModel>(
          hooks_.fetch ? hooks_.fetch
                       : TaskHistoryModel::Fetch([&library](HistoryQuery query) -> asio::awaitable<HistoryPage> {
                             // The default fetch captures the library and not the window, because
                             // a running reload holds the model and can outlive the window. The
                             // parts of the result are moved into the page.
                             auto result = co_await library.activityHistory(query.query, query.since, query.until,
                                                                            query.kinds, query.states, query.limit);
                             co_return HistoryPage{std::move(result.tasks), result.hasMore, std::move(result.error)};
                         }),
          hooks_.now ? hooks_.now : std::function<Date()>(&Date::now)))
{
    // Filled in once here, so exportCSV can call the hook without testing it.
    if (!hooks_.savePanel) hooks_.savePanel = &defaultSavePanel;
    setObjectName("activity-history");
    setWindowTitle("Task History");
    setMinimumSize(900, 480);
    resize(1000, 560);
    // The widgets must exist before the model observer is added, since refresh uses their pointers
    // unchecked.
    build();
    modelObserver_ = model_->observers().add([this](TaskHistoryModel::Change) { refresh(); });
    libraryObserver_ = library_.observers().add([this](VMLibrary::Field field) {
        // Before the first show a request is left in the library for showEvent to pick up, so the
        // first load already takes it into account.
        if (field != VMLibrary::Field::pendingTaskHistorySelection || !appeared_) return;
        // Taking a request clears it, which changes this same field; the test for a value ends the
        // cycle if that change is announced too.
        if (library_.pendingTaskHistorySelection()) takeFocusRequest(true);
    });
    refresh();
}

// The model is shared with reloads that may still be running, so it can outlive the window.
// Without the removal its next change would call refresh on a destroyed object, and the library
// would keep a dangling callback as well.
TaskHistoryWindow::~TaskHistoryWindow()
{
    library_.observers().remove(libraryObserver_);
    model_->observers().remove(modelObserver_);
}

// Creates the widgets and connects their signals; current values are mostly left to refresh, which
// the constructor calls afterwards. Handlers that refresh can trigger return early while
// refreshing_ is set.
void TaskHistoryWindow::build()
{
    const double scale = sceneTextScale();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* filters = new QWidget(this);
    auto* filterLayout = new QVBoxLayout(filters);
    filterLayout->setContentsMargins(12, 8, 12, 8);
    filterLayout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* segments = new QWidget(filters);
    auto* segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    ranges_ = new QButtonGroup(this);
    ranges_->setExclusive(true);
    // Button ids are positions in kHistoryDateRanges. The click handler indexes the array with the
    // id and refresh looks buttons up by position, so both depend on this numbering starting at 0
    // without gaps.
    int index = 0;
    for (const auto range : kHistoryDateRanges) {
        auto* button = new QPushButton(qs(label(range)), segments);
        button->setCheckable(true);
        button->setObjectName(qs(rawValue(range)));
        ranges_->addButton(button, index++);
        segmentLayout->addWidget(button);
    }
    QObject::connect(ranges_, &QButtonGroup::idClicked, this, [this](int id) {
        if (refreshing_) return;
        // The setter's result decides whether a reload follows; the other filter handlers use the
        // same pattern.
        if (model_->setRange(kHistoryDateRanges[id])) startReload();
    });
    row->addWidget(segments);
    states_ = new QComboBox(filters);
    for (const auto filter : kHistoryStateFilters) states_->addItem(qs(label(filter)));
    // Connected after the items are added, because the first addItem moves the current index from
    // -1 to 0 and would otherwise arrive here as a choice. The id < 0 test covers a box with no
    // current item, which would index before the array.
    QObject::connect(states_, &QComboBox::currentIndexChanged, this, [this](int id) {
        if (refreshing_ || id < 0) return;
        if (model_->setStateFilter(kHistoryStateFilters[id])) startReload();
    });
    row->addWidget(states_);
    includeEvents_ = new QCheckBox("Include events", filters);
    includeEvents_->setToolTip("Show instantaneous actions (power, settings, template) alongside long-running tasks");
    QObject::connect(includeEvents_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        if (model_->setIncludeEvents(on)) startReload();
    });
    row->addWidget(includeEvents_);
    row->addStretch(1);

    auto* searchBox = new QFrame(filters);
    searchBox->setObjectName("SearchBox");
    searchBox->setAutoFillBackground(true);
    QPalette boxPalette = searchBox->palette();
    boxPalette.setColor(QPalette::Window, ui::namedColour(NamedColour::controlBackground, QApplication::palette()));
    searchBox->setPalette(boxPalette);
    searchBox->setStyleSheet("#SearchBox { border-radius: 6px; }");
    auto* searchLayout = new QHBoxLayout(searchBox);
    searchLayout->setContentsMargins(6, 3, 6, 3);
    searchLayout->setSpacing(4);
    // The symbol size follows the text scale and is rounded to whole pixels: at 1.25 it is 15, at
    // 1.3 it goes from 15.6 to 16.
    const int symbol = static_cast<int>(std::lround(12 * scale));
    auto* glass = new QLabel(searchBox);
    glass->setPixmap(symbolPixmap("magnifyingglass", symbol, NamedColour::secondaryLabel));
    searchLayout->addWidget(glass);
    search_ = new QLineEdit(searchBox);
    search_->setFrame(false);
    search_->setFixedWidth(220);
    search_->setPlaceholderText("Search title, VM, or error");
    // The field sits on the box's background, in the box's text colours.
    search_->setStyleSheet("QLineEdit { background: transparent; }");
    QPalette fieldPalette = search_->palette();
    fieldPalette.setColor(QPalette::Text, ui::namedColour(NamedColour::label, QApplication::palette()));
    fieldPalette.setColor(QPalette::PlaceholderText,
                          ui::namedColour(NamedColour::secondaryLabel, QApplication::palette()));
    search_->setPalette(fieldPalette);
    // textEdited is emitted for the user's edits but not for setText, so refresh can write the
    // field without echoing back into the model. This handler starts no reload itself; Return
    // does.
    QObject::connect(search_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_->setSearchText(text.toStdString()); });
    QObject::connect(search_, &QLineEdit::returnPressed, this, [this] { startReload(); });
    searchLayout->addWidget(search_);
    clearSearch_ = new QToolButton(searchBox);
    clearSearch_->setAutoRaise(true);
    clearSearch_->setIcon(QIcon(symbolPixmap("xmark.circle.fill", symbol, NamedColour::secondaryLabel)));
    clearSearch_->setToolTip("Clear Search");
    QObject::connect(clearSearch_, &QToolButton::clicked, this, [this] {
        // The model is cleared first and the field is left alone here: refresh empties it when it
        // sees that the two texts differ.
        model_->clearSearch();
        startReload();
    });
    searchLayout->addWidget(clearSearch_);
    row->addWidget(searchBox);
    refreshButton_ = new QToolButton(filters);
    refreshButton_->setIcon(QIcon(symbolPixmap("arrow.clockwise", 14, NamedColour::label)));
    refreshButton_->setToolTip("Refresh");
    QObject::connect(refreshButton_, &QToolButton::clicked, this, [this] { startReload(); });
    row->addWidget(refreshButton_);
    filterLayout->addLayout(row);

    customRow_ = new QWidget(filters);
    auto* customLayout = new QHBoxLayout(customRow_);
    customLayout->setContentsMargins(0, 0, 0, 0);
    customLayout->setSpacing(10);
    const QFont caption = qtFont(TextStyle::caption, scale);
    // Adds a caption and a date editor to the custom row. The starting date goes in through the
    // constructor, before dateChanged is connected, so building the row starts no reload.
    auto makeDate = [&](const char* title, Date value) {
        auto* name = new QLabel(title, customRow_);
        name->setFont(caption);
        customLayout->addWidget(name);
        auto* edit = new QDateEdit(qDate(value), customRow_);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat("MMM d, yyyy");
        edit->setFont(caption);
        customLayout->addWidget(edit);
        return edit;
    };
    since_ = makeDate("From", model_->customSince());
    until_ = makeDate("To", model_->customUntil());
    QObject::connect(since_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!refreshing_ && model_->setCustomSince(fromQDate(day))) startReload();
    });
    QObject::connect(until_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!refreshing_ && model_->setCustomUntil(fromQDate(day))) startReload();
    });
    customLayout->addStretch(1);
    filterLayout->addWidget(customRow_);
    layout->addWidget(filters);
    layout->addWidget(hairline(QFrame::HLine, this));

    content_ = new QStackedWidget(this);
    loadingPanel_ = new QWidget(content_);
    auto* loadingLayout = new QVBoxLayout(loadingPanel_);
    loadingLayout->addStretch(1);
    auto* bar = new QProgressBar(loadingPanel_);
    // Equal limits of 0 turn the bar into a busy indicator with no measurable progress; the
    // footer's small bar does the same.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    loadingLayout->addWidget(bar, 0, Qt::AlignHCenter);
    auto* loadingText = textLabel("Loading task history\xE2\x80\xA6", TextStyle::body, NamedColour::secondaryLabel,
                                  loadingPanel_);
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    content_->addWidget(loadingPanel_);
    errorPanel_ = unavailablePanel("Couldn't Load Task History", "exclamationmark.triangle", "", content_);
    // Looked up by object name, and null if the panel has no such label, which is why refresh
    // tests it before use.
    errorText_ = errorPanel_->findChild<QLabel*>("UnavailableDescription");
    content_->addWidget(errorPanel_);
    emptyPanel_ = unavailablePanel("No Tasks", "clock.arrow.circlepath",
                                   "Nothing matches these filters. Widen the date range, or clear the search.", content_);
    content_->addWidget(emptyPanel_);
    TaskTableActions actions;
    // Cancelling is asynchronous, so it is spawned on the main queue and the click returns without
    // waiting for it.
    actions.onCancel = [this](const UUID& id) { dispatch::spawn(dispatch::Queue::main(), library_.cancelOperation(id)); };
    actions.onSelectVM = [this](const UUID& id) { revealVM(id); };
    table_ = new TaskTableView({}, true, std::move(actions), std::nullopt, content_);
    content_->addWidget(table_);
    layout->addWidget(content_, 1);
    layout->addWidget(hairline(QFrame::HLine, this));

    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 6, 12, 6);
    footerLayout->setSpacing(12);
    count_ = textLabel("0 tasks", TextStyle::caption, NamedColour::secondaryLabel, footer);
    footerLayout->addWidget(count_);
    loadMore_ = new QPushButton("Load More", footer);
    loadMore_->setFont(caption);
    QObject::connect(loadMore_, &QPushButton::clicked, this, [this] {
        // The model is told first, so the reload that follows works from the extended request.
        model_->loadMore();
        startReload();
    });
    footerLayout->addWidget(loadMore_);
    auto* small = new QProgressBar(footer);
    small->setRange(0, 0);
    small->setTextVisible(false);
    small->setFixedSize(60, 10);
    footerSpinner_ = small;
    footerLayout->addWidget(small);
    footerLayout->addStretch(1);
    export_ = new QPushButton("Export\xE2\x80\xA6", footer);
    export_->setFont(caption);
    QObject::connect(export_, &QPushButton::clicked, this, [this] { exportCSV(); });
    footerLayout->addWidget(export_);
    purge_ = new QPushButton("Purge History\xE2\x80\xA6", footer);
    purge_->setFont(caption);
    setForeground(purge_, NamedColour::systemRed);
    QObject::connect(purge_, &QPushButton::clicked, this, [this] { confirmPurge(); });
    footerLayout->addWidget(purge_);
    layout->addWidget(footer);
}

// Copies the model's state into the widgets. It runs once at the end of construction and again on
// model changes, and it can be repeated freely because it starts no load.
void TaskHistoryWindow::refresh()
{
    // Setting the combo box or the check box in code emits the same signals as a user's change.
    // Without the flag those handlers would call the model's setters from inside its own
    // notification.
    refreshing_ = true;
    const auto range = model_->range();
    // Checking one button unchecks the others, as the group is exclusive. The group's idClicked
    // signal is not emitted for this.
    for (std::size_t i = 0; i < std::size(kHistoryDateRanges); ++i)
        if (kHistoryDateRanges[i] == range) ranges_->button(static_cast<int>(i))->setChecked(true);
    for (std::size_t i = 0; i < std::size(kHistoryStateFilters); ++i)
        if (kHistoryStateFilters[i] == model_->stateFilter()) states_->setCurrentIndex(static_cast<int>(i));
    includeEvents_->setChecked(model_->includeEvents());
    // The text is written only when it differs, because setText moves the cursor to the end and
    // would disturb someone typing in the middle of the field.
    if (search_->text().toStdString() != model_->searchText()) search_->setText(qs(model_->searchText()));
    clearSearch_->setVisible(model_->showsClearSearch());
    refreshButton_->setEnabled(model_->refreshEnabled());
    customRow_->setVisible(model_->showsCustomRange());
    switch (model_->content()) {
    case TaskHistoryModel::Content::loading: content_->setCurrentWidget(loadingPanel_); break;
    case TaskHistoryModel::Content::error:
        // Dereferencing the load error relies on the model reporting error content only while it
        // holds one.
        if (errorText_) errorText_->setText(qs(*model_->loadError()));
        content_->setCurrentWidget(errorPanel_);
        break;
    case TaskHistoryModel::Content::empty: content_->setCurrentWidget(emptyPanel_); break;
    case TaskHistoryModel::Content::table: content_->setCurrentWidget(table_); break;
    }
    // An unchanged list is not set again, so a refresh caused by something else, such as the
    // loading flag, leaves the table alone. The focused task is handed over before the rows, so it
    // is in place when they arrive.
    if (table_->tasks() != model_->tasks()) {
        table_->setInitialSelection(model_->focusedTaskID());
        table_->setTasks(model_->tasks());
    }
    count_->setText(qs(model_->footerCountText()));
    loadMore_->setVisible(model_->hasMore());
    footerSpinner_->setVisible(model_->isLoading());
    export_->setEnabled(model_->exportEnabled());
    refreshing_ = false;
}

// Qt sends this event again whenever the window is shown after being hidden. appeared_ limits the
// initial load to the first time and also lets the library observer start acting on focus
// requests.
void TaskHistoryWindow::showEvent(QShowEvent* event)
{
    SceneWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    // The first load of the window, after a focus request it was opened for.
    takeFocusRequest(false);
    // The focus request above was taken without a reload of its own, so the first show starts one
    // load and not two.
    startReload();
}

// Moves a pending request from the library into the model and clears it, so it is applied once.
// With no request it does nothing, not even the reload. Callers pass false when they start a
// reload themselves.
void TaskHistoryWindow::takeFocusRequest(bool startReloading)
{
    const auto pending = library_.pendingTaskHistorySelection();
    if (!pending) return;
    model_->applyFocus(*pending);
    library_.setPendingTaskHistorySelection(std::nullopt);
    if (startReloading) startReload();
}

void TaskHistoryWindow::startReload()
{
    // The model is a coroutine parameter and not a capture: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda once spawn returns.
    // The shared pointer keeps the model alive until the reload ends, even if the window closes
    // first.
    dispatch::spawn(dispatch::Queue::main(), [](std::shared_ptr<TaskHistoryModel> model) -> asio::awaitable<void> {
        co_await model->reload();
    }(model_));
}

void TaskHistoryWindow::exportCSV()
{
    if (!model_->exportEnabled()) return;
    // The text is made before the panel opens, so the file holds the tasks listed at the click
    // even if a reload changes the table while the user picks a name.
    const std::string text = model_->csv();
    hooks_.savePanel(this, model_->exportFileName(), "Export the tasks currently shown.",
                     [self = QPointer<TaskHistoryWindow>(this), text](std::optional<std::filesystem::path> file) {
                         // No path means there is nothing to write, so the export ends silently.
                         if (!file) return;
                         try {
                             // A failed write is reported as an exception, which is turned into an
                             // alert below so that it does not escape into the panel's callback.
                             platform::writeFileAtomically(*file, text);
                         } catch (const std::exception& error) {
                             ui::Alert alert;
                             alert.messageText = "Couldn't Export";
                             alert.informativeText = error.what();
                             alert.buttonTitles = {"OK"};
                             ui::beginSheet(alert, self, [](ui::ModalResponse) {});
                         }
                     });
}

// Asks before deleting. The two button indexes refer to positions in buttonTitles, so reordering
// the titles means changing both, as well as the response compared in the callback.
void TaskHistoryWindow::confirmPurge()
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::critical;
    alert.messageText = "Delete all task history?";
    alert.informativeText = "Every recorded task is permanently removed from this Mac. Tasks currently running are "
                            "unaffected. This cannot be undone.";
    alert.buttonTitles = {"Delete All", "Cancel"};
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    ui::beginSheet(alert, this, [self = QPointer<TaskHistoryWindow>(this)](ui::ModalResponse response) {
        // Any answer but button 0, "Delete All", ends here. The guarded pointer becomes null if
        // the window is destroyed while the sheet is open, so it is tested before its members are
        // read.
        if (response != ui::responseForButton(0) || !self) return;
        dispatch::spawn(dispatch::Queue::main(),
                        [](VMLibrary& library, std::shared_ptr<TaskHistoryModel> model) -> asio::awaitable<void> {
                            // The list is fetched again only after the purge reports success;
                            // otherwise the shown tasks stay as they are. Library and model are
                            // passed as parameters, so the coroutine does not need the window.
                            if (co_await library.purgeTaskHistory()) co_await model->reload();
                        }(self->library_, self->model_));
    });
}

// Selects the machine in the library's sidebar and gets this window out of the way. An id without
// a record is ignored and the window stays open.
void TaskHistoryWindow::revealVM(const UUID& vmID)
{
    const auto record = library_.record(vmID);
    if (!record) return;
    // Templates have their own category and selection, so the category and the selected id must be
    // set as a matching pair.
    if (record->config.isTemplate) {
        library_.setSidebarCategory(SidebarCategory::templates);
        library_.setSelectedTemplateID(vmID);
    } else {
        library_.setSidebarCategory(SidebarCategory::vms);
        library_.setSelectedVMID(vmID);
    }
    // The window is hidden and not destroyed, so its filters and loaded tasks are still there when
    // it is shown again, and showEvent does not repeat the first load.
    hide();
}

std::unique_ptr<SceneWindow> makeTaskHistoryWindow(VMLibrary& library, TaskHistoryWindowHooks hooks)
{
    return makeSceneWindow(new TaskHistoryWindow(library, std::move(hooks)));
}

}  // namespace corvane::app
