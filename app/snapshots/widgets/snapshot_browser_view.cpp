// A VM's snapshots tab: the frame's state (selection, the pending dialogs,
// the search and filter, the deletion it runs), rebuilt from the library on
// every change it reads; the timeline is an item model, the detail pane and
// the banner are rebuilt with the state.
#include "app/snapshots/widgets/snapshot_browser_view.h"

#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/snapshots/widgets/snapshot_sheets.h"
#include "app/snapshots/widgets/snapshot_timeline.h"
#include "app/snapshots/widgets/snapshot_view_parts.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {

// The static lives inside the function, so it is built at first use, and the returned reference
// lets the setter at the end of the file replace it. While it is empty, exporting asks with a
// dialog.
SnapshotFolderResponder& folderResponder()
{
    static SnapshotFolderResponder responder;
    return responder;
}

QString str(const std::string& text) { return QString::fromStdString(text); }

QFrame* divider(QWidget* parent, bool vertical = false)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    // A plain frame line is drawn in the WindowText colour, so that role is overridden. The colour
    // is worked out once from the parent's palette as it is at this moment.
    palette.setColor(QPalette::WindowText, ui::namedColour(ui::NamedColour::separator, parent->palette()));
    line->setPalette(palette);
    return line;
}

// The title doubles as the object name, so changing a button's wording also changes the name it is
// looked up by. A prominent button gets no named icon colour.
QPushButton* labelledButton(const std::string& title, const std::string& symbol, QWidget* parent, bool prominent)
{
    auto* button = new QPushButton(str(title), parent);
    button->setObjectName(str(title));
    button->setFont(qtFont(TextStyle::body, currentTextScale()));
    setSymbolIcon(button, symbol, prominent ? ui::NamedColour::none : ui::NamedColour::label, 14);
    if (prominent) makeProminent(button);
    return button;
}

// The screenshot at the pane's width, rounded and outlined.
QPixmap roundedScreenshot(const QImage& image, int width, const QPalette& palette)
{
    // The height bound of 10000 is there only to let the width decide: a 1600×900 image at width
    // 320 becomes 320×180. The caller has already ruled out a null image.
    const QSize size = image.size().scaled(width, 10000, Qt::KeepAspectRatio);
    // Twice the pixels with a device pixel ratio of 2: the 320×180 example is stored as 640×360
    // but still painted in 320×180 coordinates, which keeps it sharp on dense screens.
    QPixmap picture(size * 2);
    picture.setDevicePixelRatio(2.0);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(0, 0, size.width(), size.height());
    QPainterPath clip;
    clip.addRoundedRect(area, 8, 8);
    painter.setClipPath(clip);
    painter.drawImage(area, image);
    // The outline is drawn without the clip, which would cut into its antialiased edge. Moving it
    // in by half a unit keeps the one-unit pen wholly inside the picture.
    painter.setClipping(false);
    painter.setPen(QPen(ui::namedColour(ui::NamedColour::separator, palette), 1));
    painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    return picture;
}

// The tab itself. Input handlers only change the state fields and call refresh(), which derives
// the widgets from that state and the library's record; nothing is patched in place. Callbacks
// that can outlive the view hold a weak_ptr to alive_ or a QPointer. All work is spawned on the
// main queue, so the state needs no lock.
class SnapshotBrowserView : public QWidget {
public:
    SnapshotBrowserView(VMLibrary& library, std::optional<UUID> vmID, QWidget* parent)
        : QWidget(parent), library_(library), vmID_(vmID)
    {
        setObjectName("SnapshotBrowserView");
        followAppearance(this);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        pages_ = new QStackedWidget(this);
        outer->addWidget(pages_);
        // Page 0, shown while the library has no record for the id; the next line adds the real
        // content as page 1. refresh() switches by these numbers.
        pages_->addWidget(unavailableContent("VM no longer exists", "questionmark.folder", "", pages_));
        pages_->addWidget(buildContent());
        // Behind another tab of the page the browser waits: the state refresh
        // notifies the records every 5 s, and each refresh here reads every
        // snapshot's picture from the disk again.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); }, HiddenRefresh::whenShown);
        // These are the library fields refresh() reads. The bridge has to exist before this
        // observer, which uses it, and before the first refresh(), which can install the observer
        // on an operation.
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            if (field == F::records || field == F::activeOperations || field == F::isRefreshingLibrary)
                bridge_->changed();
        });
        // Called directly and not through the bridge, so the widgets have their texts and pages
        // before the view is first shown.
        refresh();
    }

    // The library and the watched operation may live on, and their observers capture `this`, so
    // both are removed here. The load is cancelled because nobody is left to show it; a running
    // deletion or clone is not touched.
    ~SnapshotBrowserView() override
    {
        *alive_ = false;
        loadTask_.cancel();
        if (watchedOperation_) watchedOperation_->observers().remove(operationObserver_);
        library_.observers().remove(observer_);
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // The list afresh whenever the tab comes on screen.
        loadTask_.cancel();
        // The handle is kept so that hiding the tab, showing it again or destroying the view can
        // cancel this load. Cancelling first means quick tab changes do not pile up loads.
        if (vmID_) loadTask_ = dispatch::spawn(dispatch::Queue::main(), library_.refreshSnapshots(*vmID_));
    }
    void hideEvent(QHideEvent* event) override
    {
        loadTask_.cancel();
        QWidget::hideEvent(event);
    }

private:
    // Builds the widgets once; later refreshes fill them, except for the banner and the detail
    // pane, whose content is replaced. The texts start empty because refresh() sets them. The
    // order in which pages join the stacked widgets matters, since refresh() selects them by
    // index.
    QWidget* buildContent()
    {
        auto* content = new QWidget(pages_);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        auto* headerBlock = new QVBoxLayout;
        headerBlock->setContentsMargins(16, 16, 16, 16);
        headerBlock->setSpacing(12);
        auto* header = new QHBoxLayout;
        header->setSpacing(12);
        header->addWidget(snapshotSymbol("camera.aperture", lineHeight(TextStyle::title2), ui::NamedColour::secondaryLabel,
                                      content),
                          0, Qt::AlignVCenter);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(2);
        title_ = snapshotText("", TextStyle::title3, ui::NamedColour::label, content, FontWeight::semibold);
        title_->setObjectName("BrowserTitle");
        subtitle_ = snapshotText("", TextStyle::caption, ui::NamedColour::secondaryLabel, content);
        subtitle_->setObjectName("BrowserSubtitle");
        titles->addWidget(title_);
        titles->addWidget(subtitle_);
        header->addLayout(titles, 1);
        refresh_ = labelledButton("Refresh", "arrow.clockwise", content, false);
        refresh_->setToolTip(QStringLiteral("Refresh snapshots"));
        newSnapshot_ = labelledButton("New Snapshot", "plus.circle.fill", content, true);
        header->addWidget(refresh_, 0, Qt::AlignVCenter);
        header->addWidget(newSnapshot_, 0, Qt::AlignVCenter);
        headerBlock->addLayout(header);

        auto* bar = new QHBoxLayout;
        bar->setSpacing(10);
        search_ = new QLineEdit(content);
        search_->setObjectName("SearchSnapshots");
        search_->setPlaceholderText(QStringLiteral("Search snapshots"));
        search_->setMaximumWidth(280);
        search_->setMinimumWidth(200);
        bar->addWidget(search_);
        std::vector<SegmentedControl::Segment> segments;
        for (const auto& segment : kSnapshotFilterSegments)
            segments.push_back({std::string(segment.title), std::string(segment.symbol)});
        // The segments follow kSnapshotFilterSegments, so the index reported by `changed` can be
        // looked up in the same table.
        filter_ = new SegmentedControl(segments, 0, content);
        filter_->setObjectName("Filter");
        filter_->setFixedWidth(300);
        bar->addWidget(filter_);
        bar->addStretch(1);
        headerBlock->addLayout(bar);
        column->addLayout(headerBlock);

        bannerArea_ = new QWidget(content);
        bannerArea_->setObjectName("BannerArea");
        bannerLayout_ = new QVBoxLayout(bannerArea_);
        bannerLayout_->setContentsMargins(16, 0, 16, 12);
        column->addWidget(bannerArea_);
        column->addWidget(divider(content));

        auto* panes = new QHBoxLayout;
        panes->setSpacing(0);
        // Pages in order: 0 the timeline, 1 no snapshots at all, 2 none that match the search or
        // filter.
        listPages_ = new QStackedWidget(content);
        timeline_ = new SnapshotTimelineList(listPages_);
        listPages_->addWidget(timeline_);
        QPushButton* take = nullptr;
        // The description is left empty here because it depends on the VM's state; refresh()
        // writes it. The button comes back through `take` and is kept so that it can be locked
        // together with New Snapshot.
        noSnapshots_ = unavailableContent("No Snapshots", "camera.aperture", "", listPages_, "Take Snapshot", &take);
        takeFromEmpty_ = take;
        listPages_->addWidget(noSnapshots_);
        listPages_->addWidget(unavailableContent("No Matching Snapshots", "line.3.horizontal.decrease.circle",
                                                 "Change the search or filter to see more snapshots.", listPages_));
        panes->addWidget(listPages_, 1);
        panes->addWidget(divider(content, true));
        // Page 0 is the placeholder, page 1 the scroll area that receives a new pane at each
        // refresh with a selection.
        detail_ = new QStackedWidget(content);
        detail_->setObjectName("SnapshotDetailPane");
        detail_->setFixedWidth(kSnapshotDetailPaneWidth);
        auto* placeholder = snapshotText("Select a snapshot", TextStyle::body, ui::NamedColour::secondaryLabel, detail_);
        placeholder->setObjectName("SelectASnapshot");
        placeholder->setAlignment(Qt::AlignCenter);
        detail_->addWidget(placeholder);
        detailScroll_ = new QScrollArea(detail_);
        detailScroll_->setFrameShape(QFrame::NoFrame);
        detailScroll_->setWidgetResizable(true);
        detailScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        detail_->addWidget(detailScroll_);
        panes->addWidget(detail_);
        column->addLayout(panes, 1);

        QObject::connect(refresh_, &QPushButton::clicked, this, [this] {
            // The handle is not kept, so unlike the load started by showEvent, this one is not
            // cancelled when the tab is hidden.
            if (vmID_) dispatch::spawn(dispatch::Queue::main(), library_.refreshSnapshots(*vmID_));
        });
        QObject::connect(newSnapshot_, &QPushButton::clicked, this, [this] { presentNewSnapshotSheet(); });
        QObject::connect(take, &QPushButton::clicked, this, [this] { presentNewSnapshotSheet(); });
        QObject::connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
        filter_->changed = [this](int index) {
            filterValue_ = kSnapshotFilterSegments[static_cast<std::size_t>(index)].filter;
            refresh();
        };
        QObject::connect(timeline_, &QListView::clicked, this, [this](const QModelIndex& index) {
            // `items` refers into the model, and refresh() replaces the model's items. The id is
            // therefore copied out first, and nothing may read `items` after that call.
            const auto& items = timeline_->timeline()->items();
            if (index.row() < 0 || index.row() >= static_cast<int>(items.size())) return;
            selectedSnapshotID_ = items[static_cast<std::size_t>(index.row())].snapshot.id;
            refresh();
        });
        return content;
    }

    // Looked up in the library each time and not stored, so it can't go stale; null when this VM
    // has no snapshot operation or the view has no id.
    std::shared_ptr<VMOperationProgress> activeOperation() const
    {
        return vmID_ ? activeSnapshotOperation(library_.activeOperations(), *vmID_) : nullptr;
    }

    // Three things can lock the actions: a deletion this view is running, an operation the library
    // reports, and the VM's state. The local shared_ptr keeps the operation alive while its raw
    // pointer is in use.
    bool actionsDisabled(const LibraryRecord& record) const
    {
        const auto active = activeOperation();
        return snapshotActionsDisabled(deletingSnapshotName_.has_value(), active.get(), record.state);
    }

    // Brings everything on screen in line with the state. It may be called at any time and as
    // often as needed: it starts no work and changes no selection. A missing record ends it right
    // after the page switch, so the code below can rely on both the record and vmID_.
    void refresh()
    {
        const auto record = vmID_ ? library_.record(*vmID_) : std::nullopt;
        pages_->setCurrentIndex(record ? 1 : 0);
        if (!record) return;
        // Worked out once and handed on, so the header buttons and the detail pane never disagree
        // within one refresh.
        const bool locked = actionsDisabled(*record);
        title_->setText(str(snapshotBrowserTitle(record->config.name)));
        subtitle_->setText(str(snapshotBrowserSubtitle(record->snapshots.size(), record->state)));
        refresh_->setEnabled(!library_.isRefreshingLibrary());
        newSnapshot_->setEnabled(!locked);
        takeFromEmpty_->setEnabled(!locked);
        refreshBanner();

        const auto visible = filteredSnapshots(record->snapshots, filterValue_, search_->text().toStdString());
        // Both counts are needed to tell an empty VM from a search without hits: 0 of 0 is the
        // first, 0 of 5 the second.
        const auto content = snapshotListContent(record->snapshots.size(), visible.size());
        listPages_->setCurrentIndex(content == SnapshotListContent::timeline          ? 0
                                    : content == SnapshotListContent::noSnapshots ? 1
                                                                                  : 2);
        // Found by its object name because unavailableContent returns the page and not its label.
        if (auto* description = noSnapshots_->findChild<QLabel*>("UnavailableDescription"))
            description->setText(str(noSnapshotsDescription(record->state)));
        std::vector<SnapshotTimelineItem> items;
        for (std::size_t i = 0; i < visible.size(); ++i) {
            const auto& snapshot = visible[i];
            // The two flags mark the ends of the filtered list, not of all snapshots. With a
            // single hit both are true.
            items.push_back({snapshot,
                             snapshotTimelineRow(snapshot, selectedSnapshotID_ == snapshot.id, i == 0,
                                                 i + 1 == visible.size()),
                             loadSnapshotScreenshot(library_.snapshotScreenshotURL(*vmID_, snapshot.id))});
        }
        timeline_->timeline()->setItems(std::move(items));
        refreshDetail(*record, locked);
    }

    // Rebuilds the banner only when it stands for something else. Refreshes are frequent, and an
    // operation's banner should survive them.
    void refreshBanner()
    {
        const auto choice = chooseSnapshotBanner(activeOperation(), deletingSnapshotName_);
        // Identifies what the banner shows: an operation by its id, a local activity by its detail
        // text, nothing by the empty string. The prefixes keep an operation and a local activity
        // from ever sharing a key.
        const std::string key = choice.kind == SnapshotBannerChoice::Kind::operation
                                    ? "op:" + choice.operation->id().string()
                                : choice.kind == SnapshotBannerChoice::Kind::localActivity ? "local:" + choice.detail
                                                                                           : std::string();
        if (key == bannerKey_) return;
        bannerKey_ = key;
        // The lock follows the entry shown, which changes on its own.
        if (watchedOperation_) watchedOperation_->observers().remove(operationObserver_);
        // The old observer had to be removed before this assignment, because operationObserver_ is
        // a number that means something only to the operation that issued it.
        watchedOperation_ = choice.operation;
        if (watchedOperation_)
            operationObserver_ = watchedOperation_->observers().add([this](VMOperationProgress::Field field) {
                // Only completion matters here, since it can unlock the buttons; the other fields
                // are left to the banner, which is given the operation itself.
                if (field == VMOperationProgress::Field::isComplete) bridge_->changed();
            });
        // takeAt hands over the layout item but deletes nothing, and deleting the item would leave
        // its widget behind, so the widget is deleted first and then the item.
        while (QLayoutItem* item = bannerLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (choice.kind == SnapshotBannerChoice::Kind::operation)
            bannerLayout_->addWidget(new SnapshotOperationBannerView(choice.operation, bannerArea_));
        else if (choice.kind == SnapshotBannerChoice::Kind::localActivity)
            bannerLayout_->addWidget(new SnapshotLocalActivityBannerView(choice.title, choice.detail, bannerArea_));
        // Hidden when empty; otherwise the layout's bottom margin of 12 would leave a gap above
        // the divider.
        bannerArea_->setVisible(choice.kind != SnapshotBannerChoice::Kind::none);
    }

    // Builds a new detail pane for the selected snapshot, or shows the placeholder. It searches
    // all of the record's snapshots and not just the visible ones, so a search that hides the
    // selected row leaves its details open.
    void refreshDetail(const LibraryRecord& record, bool locked)
    {
        const runtime::Snapshot* selected = nullptr;
        for (const auto& snapshot : record.snapshots)
            if (selectedSnapshotID_ == snapshot.id) selected = &snapshot;
        detail_->setCurrentIndex(selected ? 1 : 0);
        if (!selected) return;
        // A copy, because the button handlers capture it and run long after the record that
        // refresh() holds is gone.
        const runtime::Snapshot snapshot = *selected;
        auto* pane = new QWidget;
        pane->setObjectName("SnapshotDetail");
        auto* column = new QVBoxLayout(pane);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        const QImage screenshot = loadSnapshotScreenshot(library_.snapshotScreenshotURL(*vmID_, snapshot.id));
        // A snapshot without a readable picture simply has no picture row; the pane starts with
        // the name.
        if (!screenshot.isNull()) {
            auto* picture = new QLabel(pane);
            picture->setObjectName("Screenshot");
            // The 32 is the pane's left and right margin of 16 each.
            picture->setPixmap(roundedScreenshot(screenshot, kSnapshotDetailPaneWidth - 32, palette()));
            column->addWidget(picture);
        }
        auto* name = snapshotText(snapshot.name, TextStyle::headline, ui::NamedColour::label, pane, std::nullopt, true);
        name->setObjectName("SnapshotName");
        column->addWidget(name);
        auto* badgeRow = new QHBoxLayout;
        badgeRow->setSpacing(6);
        auto* badge = new CapsuleBadge(snapshotDetailBadge(snapshot.includesMemoryState), TextStyle::caption,
                                       FontWeight::medium, pane);
        badge->setObjectName("ModeBadge");
        badgeRow->addWidget(badge);
        badgeRow->addStretch(1);
        column->addLayout(badgeRow);
        for (const auto& row : snapshotDetailRows(snapshot)) {
            auto* block = new QWidget(pane);
            block->setObjectName(str(row.label));
            auto* lines = new QVBoxLayout(block);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(2);
            auto* labelRow = new QHBoxLayout;
            labelRow->setSpacing(4);
            labelRow->addWidget(snapshotText(row.label, TextStyle::caption, ui::NamedColour::secondaryLabel, block));
            if (row.hasInfoButton) labelRow->addWidget(privateSizeInfoButton(block));
            labelRow->addStretch(1);
            lines->addLayout(labelRow);
            auto* value = snapshotText(row.value, TextStyle::callout, ui::NamedColour::label, block, std::nullopt, true);
            value->setObjectName("Value");
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(value);
            column->addWidget(block);
        }
        column->addSpacing(4);
        column->addWidget(divider(pane));
        column->addSpacing(4);
        auto* revert = labelledButton("Revert…", "arrow.uturn.backward.circle.fill", pane, true);
        revert->setToolTip(str(revertButtonTooltip(snapshot.includesMemoryState)));
        revert->setEnabled(!locked);
        // Clone and export stay enabled while the other two are locked.
        auto* clone = labelledButton("Clone as New VM", "plus.square.on.square", pane, false);
        clone->setToolTip(QStringLiteral("Creates a separate VM from this snapshot without changing the current VM."));
        auto* exportButton = labelledButton("Export Snapshot", "square.and.arrow.up", pane, false);
        exportButton->setToolTip(QStringLiteral("Copies this snapshot bundle to a chosen folder."));
        auto* remove = labelledButton("Delete Snapshot", "trash", pane, false);
        makeDestructive(remove);
        remove->setEnabled(!locked);
        for (auto* button : {revert, clone, exportButton, remove}) column->addWidget(button);
        column->addStretch(1);
        const std::string vmName = record.config.name;
        QObject::connect(revert, &QPushButton::clicked, this, [this, snapshot] { presentRevertSheet(snapshot); });
        // The proposal is made at the click, so a name typed into an earlier clone alert is not
        // carried over.
        QObject::connect(clone, &QPushButton::clicked, this, [this, snapshot, vmName] {
            cloneName_ = proposedCloneName(vmName, snapshot.name);
            presentCloneAlert(snapshot);
        });
        QObject::connect(exportButton, &QPushButton::clicked, this, [this, snapshot] { chooseExportDestination(snapshot); });
        QObject::connect(remove, &QPushButton::clicked, this, [this, snapshot] { presentDeleteConfirmation(snapshot); });
        // The scroll area takes ownership and deletes the previous pane with its buttons and their
        // connections. A handler of a button in the pane must therefore not touch that button
        // after a refresh().
        detailScroll_->setWidget(pane);
    }

    // The button toggles the explanation. showPrivateSizeInfo_ belongs to the view because the
    // button itself is replaced whenever the detail pane is rebuilt.
    QToolButton* privateSizeInfoButton(QWidget* parent)
    {
        auto* info = new QToolButton(parent);
        info->setObjectName("PrivateSizeInfo");
        info->setAutoRaise(true);
        info->setToolTip(QStringLiteral("What does Private Size mean?"));
        const int size = lineHeight(TextStyle::caption);
        setSymbolIcon(info, "info.circle", ui::NamedColour::secondaryLabel, size);
        QObject::connect(info, &QToolButton::clicked, this, [this, info] {
            showPrivateSizeInfo_ = !showPrivateSizeInfo_;
            if (!showPrivateSizeInfo_) {
                if (popover_) popover_->close();
                return;
            }
            // Held by the view, since the popover must outlast this handler.
            popover_ = std::make_unique<ui::Popover>(ui::PopoverBehavior::transient);
            auto* content = new QWidget;
            content->setObjectName("PrivateSizeExplanation");
            auto* lines = new QVBoxLayout(content);
            lines->setContentsMargins(14, 14, 14, 14);
            lines->setSpacing(6);
            lines->addWidget(snapshotText("Private Size", TextStyle::subheadline, ui::NamedColour::label, content,
                                          FontWeight::semibold));
            lines->addWidget(snapshotText(kPrivateSizeExplanation, TextStyle::callout, ui::NamedColour::secondaryLabel,
                                          content, std::nullopt, true));
            content->setFixedWidth(320);
            popover_->setContent(content);
            // A transient popover can close without the button, so the flag is put back here;
            // otherwise the next click would only turn it off and show nothing. The weak pointer
            // covers a close that arrives after the view has gone.
            popover_->onDidClose = [this, alive = std::weak_ptr<bool>(alive_)] {
                if (alive.lock()) showPrivateSizeInfo_ = false;
            };
            popover_->show(info, ui::RectEdge::minY);
        });
        return info;
    }

    // ---- The dialogs: each shows while its value is set ----------------------

    void presentNewSnapshotSheet()
    {
        // Two buttons lead here, in the header and on the empty page; the flag lets only one sheet
        // open at a time.
        if (showNewSnapshotSheet_ || !vmID_) return;
        showNewSnapshotSheet_ = true;
        auto* sheet = new NewSnapshotSheet(library_, *vmID_, window());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // The sheet's parent is the window and not the view, so it may outlast the view. With
        // `this` as context, Qt drops the connection in that case.
        QObject::connect(sheet, &QDialog::finished, this, [this] { showNewSnapshotSheet_ = false; });
        ui::openSheet(sheet, window());
    }

    void presentRevertSheet(const runtime::Snapshot& snapshot)
    {
        // The set value is the guard: a second click does nothing until the open sheet has
        // finished, whichever way it ends.
        if (pendingRevert_) return;
        pendingRevert_ = snapshot;
        auto* sheet = new RevertSnapshotSheet(library_, snapshot, window());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(sheet, &QDialog::finished, this, [this] { pendingRevert_.reset(); });
        ui::openSheet(sheet, window());
    }

    // Asks first and deletes only on the alert's first button; any other answer just clears the
    // pending value. beginSheet reports through the callback, so the snapshot is captured by
    // value.
    void presentDeleteConfirmation(const runtime::Snapshot& snapshot)
    {
        if (pendingDelete_) return;
        pendingDelete_ = snapshot;
        ui::beginSheet(deleteSnapshotAlert(snapshot), window(),
                       [this, alive = std::weak_ptr<bool>(alive_), snapshot](ui::ModalResponse response) {
                           // Has to come first: after the view is gone, `this` and every member
                           // are invalid.
                           if (!alive.lock()) return;
                           if (response == ui::kAlertFirstButtonReturn) performDelete(snapshot);
                           pendingDelete_.reset();
                       });
    }

    // Relies on cloneName_ having been set by the click handler. The typed text comes back through
    // the callback and replaces it.
    void presentCloneAlert(const runtime::Snapshot& snapshot)
    {
        if (pendingClone_) return;
        pendingClone_ = snapshot;
        ui::beginSheetWithText(cloneSnapshotAlert(cloneName_), window(),
                               [this, alive = std::weak_ptr<bool>(alive_)](ui::ModalResponse response,
                                                                           const std::string& text) {
                                   if (!alive.lock()) return;
                                   cloneName_ = text;
                                   // performClone reads pendingClone_, so the value may be cleared
                                   // only after this call.
                                   if (response == ui::kAlertFirstButtonReturn) performClone();
                                   pendingClone_.reset();
                               });
    }

    void performDelete(const runtime::Snapshot& snapshot)
    {
        // Set before refresh(), so that one refresh both locks the actions and gives the banner
        // its text. It stays set until the task below clears it.
        deletingSnapshotName_ = snapshot.name;
        pendingDelete_.reset();
        refresh();
        // Runs to its end even when the browser goes meanwhile.
        dispatch::spawn(dispatch::Queue::main(),
                        [](VMLibrary& library, runtime::Snapshot snapshot,
                           QPointer<SnapshotBrowserView> self) -> asio::awaitable<void> {
                            // The lambda captures nothing and takes all it needs as parameters.
                            // The closure dies as soon as the spawning statement ends, and
                            // captures would die with it, while parameters are copied into the
                            // coroutine's frame. The library is passed by reference and has to
                            // outlive the task.
                            co_await library.deleteSnapshot(snapshot);
                            // The view may have been destroyed during the wait; the QPointer is
                            // null then, and there is no state left to update.
                            if (!self) co_return;
                            // The user may have selected another snapshot in the meantime, and
                            // that selection is kept.
                            if (self->selectedSnapshotID_ == snapshot.id) self->selectedSnapshotID_.reset();
                            self->deletingSnapshotName_.reset();
                            self->refresh();
                        }(library_, snapshot, QPointer<SnapshotBrowserView>(this)));
    }

    // Hands copies of the pending snapshot and the name to a task that never refers to the view,
    // so closing the browser does not disturb the clone.
    void performClone()
    {
        if (pendingClone_)
            dispatch::spawn(dispatch::Queue::main(),
                            [](VMLibrary& library, runtime::Snapshot snapshot, std::string name) -> asio::awaitable<void> {
                                // The steps wait for one another: the clone first, then the
                                // service status, and the reload last, so that it runs with the
                                // clone already made.
                                co_await library.cloneFromSnapshot(snapshot, std::move(name));
                                co_await library.refreshServiceStatus(30);
                                std::optional<std::string> failure;
                                // Only the reload is guarded. Its message is kept and, once the
                                // handler has ended, both presented to the user and noted as a
                                // load failure in the library.
                                try {
                                    co_await library.reloadLibrary(true);
                                } catch (const std::exception& error) {
                                    failure = error.what();
                                }
                                if (failure) {
                                    library.presentError(*failure);
                                    library.noteLibraryLoadFailure(*failure);
                                }
                            }(library_, *pendingClone_, cloneName_));
        // The task already has its own copy of the value.
        pendingClone_.reset();
    }

    void chooseExportDestination(const runtime::Snapshot& snapshot)
    {
        // Captures the snapshot by value because the dialog calls it after this method has
        // returned. Both ways of choosing a folder end here.
        const auto start = [this, snapshot](const std::filesystem::path& folder) {
            dispatch::spawn(dispatch::Queue::main(), library_.exportSnapshot(snapshot, folder));
        };
        // An installed responder answers in place of the dialog; an empty answer means no folder
        // was chosen, and nothing is exported.
        if (folderResponder()) {
            if (const auto folder = folderResponder()()) start(*folder);
            return;
        }
        auto* panel = new QFileDialog(window(), qs(kExportPanelMessage));
        panel->setObjectName("ExportPanel");
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->setOption(QFileDialog::DontUseNativeDialog);
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
        panel->setLabelText(QFileDialog::Accept, qs(kExportPanelPrompt));
        QObject::connect(panel, &QFileDialog::fileSelected, this, [start](const QString& folder) {
            if (!folder.isEmpty()) start(folder.toStdString());
        });
        // Returns at once, unlike exec(). The panel deletes itself on closing, and a cancelled
        // panel never emits fileSelected, so nothing is started.
        panel->open();
    }

    VMLibrary& library_;
    // Empty when the id text could not be parsed; the view then stays on its "no longer exists"
    // page.
    const std::optional<UUID> vmID_;
    // The view holds the only lasting strong reference, so a callback's lock() fails once the view
    // is destroyed. Callbacks must capture it weakly, or the check would always succeed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::size_t observer_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    dispatch::TaskHandle loadTask_;

    // An id and not a row number, so the selection survives filtering and reordering. It may name
    // a snapshot that no longer exists; the detail pane then shows its placeholder.
    std::optional<UUID> selectedSnapshotID_;
    bool showNewSnapshotSheet_ = false;
    // Each of these three is set while its dialog is open and blocks a second one of the same
    // kind.
    std::optional<runtime::Snapshot> pendingDelete_;
    std::optional<runtime::Snapshot> pendingClone_;
    std::optional<runtime::Snapshot> pendingRevert_;
    SnapshotFilter filterValue_ = SnapshotFilter::all;
    std::string cloneName_;
    // Set from the confirmed deletion until its task ends; it locks the actions and feeds the
    // banner.
    std::optional<std::string> deletingSnapshotName_;
    bool showPrivateSizeInfo_ = false;
    std::unique_ptr<ui::Popover> popover_;

    QStackedWidget* pages_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* newSnapshot_ = nullptr;
    QPushButton* takeFromEmpty_ = nullptr;
    QLineEdit* search_ = nullptr;
    SegmentedControl* filter_ = nullptr;
    QWidget* bannerArea_ = nullptr;
    QVBoxLayout* bannerLayout_ = nullptr;
    // Starts with a value no real key can have. An empty string would equal the key for "no
    // banner", and the first refresh would return before hiding the area.
    std::string bannerKey_ = "-";
    // The operation operationObserver_ is registered with, or null. The two change together, and
    // the number has no meaning without the pointer.
    std::shared_ptr<VMOperationProgress> watchedOperation_;
    std::size_t operationObserver_ = 0;
    QStackedWidget* listPages_ = nullptr;
    SnapshotTimelineList* timeline_ = nullptr;
    QWidget* noSnapshots_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QScrollArea* detailScroll_ = nullptr;
};

}  // namespace

// Replaces the responder for every browser in the process; an empty one brings the dialog back.
void setSnapshotFolderResponder(SnapshotFolderResponder responder) { folderResponder() = std::move(responder); }

// An id that does not parse is not an error here: the view is still made.
QWidget* makeSnapshotBrowserView(VMLibrary& library, const std::string& vmID, QWidget* parent)
{
    return new SnapshotBrowserView(library, UUID::parse(vmID), parent);
}

// Returns the sheet without opening it; that is left to the caller. It deletes itself when closed,
// so a pointer kept beyond that would dangle.
QDialog* makeNewSnapshotSheet(VMLibrary& library, const std::string& vmID, QWidget* window)
{
    const auto id = UUID::parse(vmID);
    // An unknown VM still gets the sheet, which shows the stopped form.
    auto* sheet = new NewSnapshotSheet(library, id.value_or(UUID()), window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    return sheet;
}

// Looks the snapshot up before building the sheet and returns null when either id does not parse,
// the VM has no record or the record lacks the snapshot, so the caller has to check. A sheet that
// is returned is not yet open and deletes itself on closing.
QDialog* makeRevertSnapshotSheet(VMLibrary& library, const std::string& vmID, const std::string& snapshotID,
                                 QWidget* window)
{
    const auto vm = UUID::parse(vmID);
    const auto id = UUID::parse(snapshotID);
    if (!vm || !id) return nullptr;
    const auto record = library.record(*vm);
    if (!record) return nullptr;
    for (const auto& snapshot : record->snapshots)
        if (snapshot.id == *id) {
            auto* sheet = new RevertSnapshotSheet(library, snapshot, window);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            return sheet;
        }
    return nullptr;
}

}  // namespace corvane::app
