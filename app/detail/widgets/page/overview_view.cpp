/*
 * Lays out a VM's overview tab as three scrolling columns or, when narrow, as one, and keeps it in
 * step with the record and the view state. A new record, a state change and a switch between wide
 * and narrow all end in rebuild, which compares a text signature per card and remakes only the
 * cards whose text differs. State changes get there through one posted turn of the main queue,
 * which then also opens a sheet or dialog the state asks for. Showing the view starts the
 * sampling, balloon and USB tasks, and hiding it cancels them.
 */
#include "app/detail/widgets/page/overview_view.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/detail/vm_page.h"
#include "app/detail/widgets/dev_vm_card_view.h"
#include "app/detail/widgets/page/page_parts.h"
#include "app/detail/widgets/vm_display_view.h"
#include "app/library/cloud_image_actions.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/live_drawing_views.h"
#include "base/json_coding.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

using namespace page_parts;
using ui::NamedColour;
using runtime::VMRuntimeState;

// Makes the parts that outlive a rebuild: both layouts, the display tile and the balloon field.
// rebuild comes last because it places cards into these layouts and reads the tile and the field.
VMOverviewView::VMOverviewView(VMLibrary& library, LibraryRecord record, Hooks hooks, QWidget* parent)
    : QWidget(parent), library_(library), record_(std::move(record)), hooks_(std::move(hooks))
{
    setObjectName("VMOverviewTab");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    wideRow_ = new QWidget(this);
    // The fixed columns follow the width offered; they never hold it open.
    wideRow_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(wideRow_);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    row->setAlignment(Qt::AlignTop);
    for (int i = 0; i < 3; ++i) {
        auto* scroll = pageScrollArea(wideRow_);
        auto* column = new QWidget(scroll);
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 16);
        layout->setSpacing(12);
        // Each column ends in a stretch that rebuild relies on: it clears a layout down to one
        // item and inserts cards in front of it.
        layout->addStretch(1);
        scroll->setWidget(column);
        columns_[i] = scroll;
        columnLayouts_[i] = layout;
        // Only the middle column stretches; resizeEvent gives the outer two their fixed widths.
        row->addWidget(scroll, i == 1 ? 1 : 0);
    }
    stack->addWidget(wideRow_);

    narrow_ = pageScrollArea(this);
    auto* column = new QWidget(narrow_);
    narrowLayout_ = new QVBoxLayout(column);
    narrowLayout_->setContentsMargins(16, 16, 16, 16);
    narrowLayout_->setSpacing(16);
    narrowLayout_->addStretch(1);
    narrow_->setWidget(column);
    stack->addWidget(narrow_);

    tile_ = new VMDisplayView(library_, record_, this);
    tile_->setObjectName("VMDisplayView");
    // One field serves for the life of the view, so its text, cursor and focus survive a remade
    // balloon card. It stays hidden as a child of the view until a card takes it in.
    balloonField_ = new QLineEdit(this);
    balloonField_->setObjectName("BalloonTarget");
    balloonField_->setPlaceholderText("Target");
    balloonField_->setFixedWidth(70);
    balloonField_->hide();
    // textEdited reports typing only, not setText, so the write-back in rebuild does not come
    // round here again.
    QObject::connect(balloonField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->balloonTargetGiB = text.toStdString();
        // The button is looked up at each edit because it goes with its card, and there may be
        // none.
        if (auto* apply = findChild<QPushButton*>("BalloonApply"))
            apply->setEnabled(parsedBalloonTargetMB(state_->balloonTargetGiB, record_).has_value());
    });
    QObject::connect(balloonField_, &QLineEdit::returnPressed, this,
                     [this] { applyBalloonTarget(library_, record_, state_); });

    // The weak pointer expires with the view, so a late call finds it expired and does not touch
    // the destroyed object.
    std::weak_ptr<bool> alive = alive_;
    state_->changed = [this, alive] {
        if (alive.expired()) return;
        stateChanged();
    };
    rebuild();
}

VMOverviewView::~VMOverviewView()
{
    *alive_ = false;
    // The hook is cleared before the tasks are cancelled, so a change reported while they end no
    // longer reaches the view.
    state_->changed = nullptr;
    stopTasks();
}

// Hands the record to the tile and the development card first, since rebuild places these two
// without refreshing them. Off screen no task starts; showEvent catches up with the record held by
// then.
void VMOverviewView::setRecord(LibraryRecord record)
{
    record_ = std::move(record);
    tile_->setRecord(record_);
    if (devCard_) devCard_->setRecord(record_);
    rebuild();
    if (onScreen_) restartTasks();
}

void VMOverviewView::stateChanged()
{
    // Several changes within one turn of the main queue draw once.
    if (*pendingRebuild_) return;
    *pendingRebuild_ = true;
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<bool> pending = pendingRebuild_;
    dispatch::Queue::main().post([this, alive, pending] {
        if (alive.expired()) return;
        // The flag falls before the rebuild, so a change raised while rebuilding posts a further
        // turn instead of being lost.
        if (auto flag = pending.lock()) *flag = false;
        rebuild();
        presentSheetIfAsked();
        confirmBalloonIfPending();
    });
}

void VMOverviewView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const double width = event->size().width();
    // The widget already has its new size here, so rebuild reads the same width and sets wide_ to
    // match. Resizing on one side of the limit only adjusts the column widths.
    if (isWideOverview(width) != wide_) rebuild();
    if (wide_) {
        const auto widths = wideColumns(width);
        columns_[0]->setFixedWidth(static_cast<int>(widths.summary));
        columns_[2]->setFixedWidth(static_cast<int>(widths.live));
    }
}

void VMOverviewView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    onScreen_ = true;
    restartTasks();
}

void VMOverviewView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    onScreen_ = false;
    stopTasks();
}

// Brings the three tasks in line with the record by comparing keys: a task restarts only when its
// key changes, so repeated calls with the same record leave running work alone.
void VMOverviewView::restartTasks()
{
    const std::string live = liveTaskKey(record_);
    if (live != liveKey_) {
        sampling_.cancel();
        liveKey_ = live;
        sampling_ = dispatch::spawn(dispatch::Queue::main(), sampleLiveStats(library_, record_, state_, hooks_.sampler));
    }
    const auto cards = sectionCards(record_);
    const bool balloon = std::find(cards.begin(), cards.end(), SectionCard::memoryBalloon) != cards.end();
    // The key is the VM's id while the balloon card is shown and empty otherwise. When the card
    // appears, the key goes from empty to the id and the status is loaded; when it goes, the key
    // empties and the task is only cancelled.
    const std::string balloonKey = balloon ? record_.id().string() : std::string();
    if (balloonKey != balloonKey_) {
        balloon_.cancel();
        balloonKey_ = balloonKey;
        if (balloon)
            balloon_ = dispatch::spawn(dispatch::Queue::main(), loadBalloonStatus(library_, record_, state_));
    }
    const bool usb = std::find(cards.begin(), cards.end(), SectionCard::usbMassStorage) != cards.end();
    // Uses the live key rather than the id, so the USB devices are read again whenever sampling
    // restarts for a new key.
    const std::string usbKey = usb ? live : std::string();
    if (usbKey != usbKey_) {
        usb_.cancel();
        usbKey_ = usbKey;
        if (usb) usb_ = dispatch::spawn(dispatch::Queue::main(), refreshUSBDevicesIfLive(library_, record_, state_));
    }
}

void VMOverviewView::stopTasks()
{
    sampling_.cancel();
    balloon_.cancel();
    usb_.cancel();
    // A cancelled task must not leave its key behind, or the next restartTasks would take it for
    // running and start nothing.
    liveKey_.clear();
    balloonKey_.clear();
    usbKey_.clear();
}

// Opens the snapshot sheet once per request; sheet_ blocks a second one while the first exists.
void VMOverviewView::presentSheetIfAsked()
{
    if (!state_->showNewSnapshotSheet || sheet_) return;
    QDialog* sheet = hooks_.newSnapshotSheet ? hooks_.newSnapshotSheet(library_, record_.id().string(), window())
                                             : nullptr;
    if (!sheet) {
        // With no hook, or a hook that gives no sheet, the request is dropped. Left set, it would
        // be tried again after every state change.
        state_->showNewSnapshotSheet = false;
        return;
    }
    sheet_ = sheet;
    std::weak_ptr<bool> alive = alive_;
    // The request is cleared along with sheet_, or the turn that follows would open the sheet
    // again.
    QObject::connect(sheet, &QDialog::finished, this, [this, alive] {
        if (alive.expired()) return;
        sheet_ = nullptr;
        state_->showNewSnapshotSheet = false;
        state_->notify();
    });
    // Covers a sheet deleted without finishing, which would otherwise leave sheet_ dangling and
    // block later requests.
    QObject::connect(sheet, &QObject::destroyed, this, [this, alive] {
        if (alive.expired()) return;
        sheet_ = nullptr;
        state_->showNewSnapshotSheet = false;
    });
    // The hook may return a sheet that is already showing, which must not be opened twice.
    if (!sheet->isVisible()) ui::openSheet(sheet, window());
}

// Asks before a pending balloon target is sent. balloonDialogUp_ keeps the rebuilds that happen
// while the dialog is up from stacking another on top.
void VMOverviewView::confirmBalloonIfPending()
{
    if (!state_->pendingBalloonTargetMB || balloonDialogUp_) return;
    ui::Alert alert;
    alert.messageText = balloonConfirmTitle(record_.config.name, state_->pendingBalloonTargetMB);
    alert.informativeText = balloonConfirmMessage(record_.config.memoryMB);
    alert.buttonTitles = {"Apply", "Cancel"};
    // Indexes buttonTitles from zero, so 1 is Cancel; the first-button response tested below is
    // Apply.
    alert.cancelButton = 1;
    balloonDialogUp_ = true;
    std::weak_ptr<bool> alive = alive_;
    ui::beginSheet(alert, window(), [this, alive](ui::ModalResponse response) {
        if (alive.expired()) return;
        balloonDialogUp_ = false;
        // The target is copied and cleared before it is sent, whatever the answer, so the next
        // turn does not ask again.
        const auto pending = state_->pendingBalloonTargetMB;
        state_->pendingBalloonTargetMB.reset();
        if (response == ui::kAlertFirstButtonReturn && pending)
            spawnMain(sendBalloonTarget(library_, record_.id(), *pending, state_));
        state_->notify();
    });
}

namespace {

// Joins rows with control characters that separate fields and rows, so that label "ab" with value
// "c" and label "a" with value "bc" give different texts.
std::string rowsText(const std::vector<InfoRowContent>& rows)
{
    std::string text;
    for (const auto& row : rows) text += row.symbol + "\x1f" + row.label + "\x1f" + row.value + "\x1e";
    return text;
}

}  // namespace

// A value newly shown on a card must join its text here, unless it is updated in place; otherwise
// the card keeps showing the old value.
std::string VMOverviewView::cardSignature(const std::string& key) const
{
    // Everything a card shows, as text: a card whose text is unchanged keeps its widgets.
    std::string text;
    if (key == "notes") return record_.config.notes;
    if (key == "network") {
        const auto section = networkSection(library_, record_);
        text = rowsText(section.rows) + (section.address ? section.address->value : "") + "|" + section.note.value_or("") + "|";
        for (const auto& nic : section.guestNICs) {
            text += nic.name + ":";
            for (const auto& row : nic.rows) text += row.label + "=" + row.value + ",";
        }
        // copiedValue is included, so the card is remade when it is set and again when it is
        // cleared.
        return text + "|" + state_->copiedValue.value_or("");
    }
    if (key == "forwards") return encodeJSON(record_.autoForwards) + encodeJSON(record_.config.portForwards);
    if (key == "live") {
        // Only what decides the tiles' widgets: their figures follow in
        // place (updateStatTile), so a sample redraws the figures it
        // changed, not the column.
        for (const auto& tile : liveStatTiles(record_, *state_)) {
            text += liveTileShape(tile);
            text += "\x1e";
        }
        // Storage is written out in full, figures included, because the in-place update in rebuild
        // walks only the tiles from liveStatTiles.
        const auto storage = storageTile(record_.config, state_->stats);
        text += storage.value.value_or("");
        text += '|';
        text += std::to_string(storage.capacity);
        for (const auto& segment : storage.segments) {
            text += segment.label;
            text += '=';
            text += segment.valueText;
            text += std::to_string(segment.bytes);
        }
        return text;
    }
    // The remaining keys are "section" plus the card's number. The word has seven letters, so
    // "section3" leaves "3"; a key of another form would make stoi throw or pick a wrong card.
    const auto card = static_cast<SectionCard>(std::stoi(key.substr(7)));
    switch (card) {
    case SectionCard::configuration: {
        const auto flatten = flattenRow(record_);
        return rowsText(machineRows(record_)) + (flatten ? flatten->text + (flatten->enabled ? "1" : "0") : "");
    }
    case SectionCard::guestTools: {
        const auto tools = guestToolsContent(library_, record_);
        return std::to_string(static_cast<int>(tools.status)) + tools.installHint.value_or("") +
               tools.updateHint.value_or("") + rowsText(tools.facts) + (tools.toolsEnabled ? "e" : "") +
               (tools.showsSuspendedNote ? "s" : "") + (tools.showsClipboardPicker ? "p" : "") +
               std::to_string(static_cast<int>(tools.clipboard));
    }
    case SectionCard::memoryBalloon:
        // Not the field's text: typing must not make the field anew under the cursor.
        return balloonHint(record_, state_->currentBalloonTargetMB);
    case SectionCard::snapshots: {
        // Ages are compared as worded, so the card is remade when a rebuild finds that the wording
        // has moved on, not at every passing second.
        const Date now = Date::now();
        for (const auto& snapshot : recentSnapshots(record_))
            text += snapshot.id.string() + snapshot.name + relativeTimeText(snapshot.createdAt, now) +
                    (snapshot.includesMemoryState ? "m" : "") + "\x1e";
        return text + (takeSnapshotEnabled(record_.state) ? "t" : "") + showAllSnapshotsTitle(record_).value_or("");
    }
    case SectionCard::usbMassStorage:
        for (const auto& device : state_->attachedUSBDevices) {
            const auto row = usbDeviceRow(device);
            text += row.kind + "|" + row.uuid.value_or("-") + "\x1e";
        }
        return text + (usbAttachEnabled(record_.config) ? "a" : "");
    }
    return text;
}

// Works in three steps: collect the wanted widgets in order, reusing or making cards; put them
// into the layouts; then retire what is left in built_. The old widgets must live until the second
// step is done, since replaceWidget looks them up.
void VMOverviewView::rebuild()
{
    // Before the view has a width, 1400 stands in for it.
    const int width = this->width() > 0 ? this->width() : 1400;
    wide_ = isWideOverview(width);
    wideRow_->setVisible(wide_);
    narrow_->setVisible(!wide_);
    // Drawing is held back only while widgets are made or moved: turning it
    // back on draws the whole tab again, which a sample that changed a few
    // figures must not cost.
    bool frozen = false;
    const auto freeze = [&] {
        if (frozen) return;
        frozen = true;
        setUpdatesEnabled(false);
    };

    if (showsDevelopmentCard(record_) != (devCard_ != nullptr)) freeze();
    if (showsDevelopmentCard(record_) && !devCard_) {
        devCard_ = new DevVMCard(library_, record_, this);
        devCard_->setObjectName("DevVMCard");
    } else if (!showsDevelopmentCard(record_) && devCard_) {
        // Deferred deletion lets a handler of the card that is still on the call stack finish
        // first.
        devCard_->deleteLater();
        devCard_ = nullptr;
    }

    // When narrow, all three names mean the same layout, so the order of the place calls below is
    // the order of the single column: tile, notes, development card, network, forwards, sections,
    // live.
    QVBoxLayout* summary = wide_ ? columnLayouts_[0] : narrowLayout_;
    QVBoxLayout* configuration = wide_ ? columnLayouts_[1] : narrowLayout_;
    QVBoxLayout* live = wide_ ? columnLayouts_[2] : narrowLayout_;
    std::vector<Placement> wanted;
    const auto place = [&](QVBoxLayout* layout, QWidget* widget, bool narrowCap = false) {
        wanted.push_back({layout, widget, !wide_ && narrowCap});
    };
    // A card whose signature is unchanged keeps its widgets; the others are made afresh.
    // Cards take their colours from the application's palette, so its look is
    // part of every signature.
    const std::string look = std::to_string(static_cast<int>(ui::appearanceOf(QApplication::palette()))) + "#";
    std::map<std::string, BuiltCard> next;
    // Moves an unchanged card from built_ to next and makes the others. What remains in built_
    // afterwards is exactly what has to go, including the old version of a card just made anew.
    const auto card = [&](const std::string& key, const std::function<std::vector<QWidget*>()>& make) {
        std::string signature = look + cardSignature(key);
        auto found = built_.find(key);
        if (found != built_.end() && found->second.signature == signature) {
            next[key] = std::move(found->second);
            built_.erase(found);
        } else {
            freeze();
            next[key] = BuiltCard{std::move(signature), make()};
        }
        return next[key].widgets;
    };

    place(summary, tile_, true);
    if (showsNotesCard(record_))
        place(summary, card("notes", [&] {
            auto* notes = new OverviewCard("Notes", this);
            notes->setObjectName("NotesCard");
            notes->content()->addWidget(pageLabel(record_.config.notes, TextStyle::callout, NamedColour::label, notes,
                                                  std::nullopt, true, true));
            return std::vector<QWidget*>{notes};
        })[0], true);
    if (devCard_) place(summary, devCard_, true);
    place(summary, card("network", [&] { return std::vector<QWidget*>{networkCard(this)}; })[0]);
    place(summary, card("forwards", [&] { return std::vector<QWidget*>{forwardsCard(this)}; })[0]);
    for (const auto which : sectionCards(record_))
        place(configuration, card("section" + std::to_string(static_cast<int>(which)), [&] {
            return std::vector<QWidget*>{sectionCard(which, this)};
        })[0]);
    const auto liveItems = card("live", [&] { return liveColumn(this); });
    for (QWidget* item : liveItems) place(live, item);
    const auto tiles = liveStatTiles(record_, *state_);
    // Pairs tile i with widget i, so liveColumn has to return the stat tiles first and in the
    // order of liveStatTiles. Widgets after them are left alone.
    for (std::size_t i = 0; i < tiles.size() && i < liveItems.size(); ++i) updateStatTile(liveItems[i], tiles[i]);

    // The same places as before: only the cards made anew change places;
    // otherwise every column is laid out afresh, the closing stretch kept.
    bool samePlaces = wanted.size() == placed_.size();
    for (std::size_t i = 0; samePlaces && i < wanted.size(); ++i)
        samePlaces = wanted[i].layout == placed_[i].layout && wanted[i].capped == placed_[i].capped;
    if (samePlaces) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i].widget == placed_[i].widget) continue;
            freeze();
            // replaceWidget hands back the old layout item, which the caller must delete. The old
            // widget is not deleted with it; it goes with built_ below.
            delete wanted[i].layout->replaceWidget(placed_[i].widget, wanted[i].widget);
            wanted[i].widget->show();
        }
    } else {
        freeze();
        // Takes out everything but the closing stretch. Deleting a layout item leaves its widget
        // alive, so kept cards can be inserted again, even into another layout.
        for (QVBoxLayout* layout : {columnLayouts_[0], columnLayouts_[1], columnLayouts_[2], narrowLayout_})
            while (layout->count() > 1) delete layout->takeAt(0);
        for (const auto& placement : wanted) {
            // The width is set in both cases, because a card capped in the narrow column must lose
            // its cap when it moves to a wide one.
            placement.widget->setMaximumWidth(placement.capped ? static_cast<int>(kNarrowCardMaxWidth)
                                                               : QWIDGETSIZE_MAX);
            // Before the closing stretch, which keeps the cards at the top.
            placement.layout->insertWidget(placement.layout->count() - 1, placement.widget);
            placement.widget->show();
        }
    }
    placed_ = std::move(wanted);

    // Cards no longer shown, or shown anew, go.
    for (auto& [key, old] : built_)
        for (QWidget* widget : old.widgets) {
            // Deleting a card deletes its children, so a field still inside is moved out first. If
            // a new balloon card has already taken the field, the old card is no longer its
            // ancestor and nothing moves.
            if (widget->isAncestorOf(balloonField_)) balloonField_->setParent(this);
            widget->hide();
            widget->deleteLater();
        }
    built_ = std::move(next);
    if (!balloonField_->parentWidget() || balloonField_->parentWidget() == this) balloonField_->hide();
    // A field with focus is left alone so that typing is not overwritten. setText does not emit
    // textEdited, so the Apply button is brought up to date by hand.
    if (!balloonField_->hasFocus() && balloonField_->text().toStdString() != state_->balloonTargetGiB) {
        balloonField_->setText(QString::fromStdString(state_->balloonTargetGiB));
        if (auto* apply = findChild<QPushButton*>("BalloonApply"))
            apply->setEnabled(parsedBalloonTargetMB(state_->balloonTargetGiB, record_).has_value());
    }
    if (frozen) setUpdatesEnabled(true);
}

}  // namespace corvane::app
