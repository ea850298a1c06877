// The overview's cards: the network card, the port forwards, the sections
// of facts and settings, and the live column beside them. The page that
// lays them out is in overview_view.cpp.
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

// Fills the card from one of two sources: what the guest reports about its interfaces, or the
// configuration's rows. It shows record_ and state_ as they are at the call; `parent` owns the
// card and the caller places it in a layout.
QWidget* VMOverviewView::networkCard(QWidget* parent)
{
    auto* card = new OverviewCard("Network", parent);
    card->setObjectName("NetworkCard");
    const auto section = networkSection(library_, record_);
    if (section.note) {
        auto* note = pageLabel(*section.note, TextStyle::caption, NamedColour::systemOrange, card, std::nullopt, false, true);
        note->setObjectName("NetworkNote");
        card->content()->addWidget(note);
    }
    // The check mark goes by value: a row counts as copied when its text equals
    // state_->copiedValue, so two rows with the same text both show it. The closure keeps its own
    // reference to the state and its own copy of the text, because `section` is gone by the time
    // of a click.
    const auto copyRow = [&](const CopyRowContent& row, QWidget* owner) {
        return copyableRow(row, state_->copiedValue == row.value, owner, [state = state_, value = row.value] {
            copyValue(state, value);
        });
    };
    if (section.fromGuest) {
        for (const auto& nic : section.guestNICs) {
            auto* block = new QWidget(card);
            auto* layout = new QVBoxLayout(block);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(2);
            layout->addWidget(pageLabel(nic.name, TextStyle::callout, NamedColour::label, block, FontWeight::medium));
            for (const auto& row : nic.rows) layout->addWidget(copyRow(row, block));
            card->content()->addWidget(block);
        }
        // With guest data the configured rows below are left out, and so is section.address, which
        // is placed only among them.
        return card;
    }
    // The address goes in after index 1, so the order is row 0, row 1, address, row 2 and on. The
    // place is fixed by index, not by label: a row added ahead of the MAC row in networkSection
    // would part the address from it.
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
        card->content()->addWidget(infoRow(section.rows[i], card));
        // The guest's address follows the configuration's MAC row.
        if (i == 1 && section.address) card->content()->addWidget(copyRow(*section.address, card));
    }
    return card;
}

// Lists two kinds of rule: the automatic ones, which show their state and perhaps a link but can't
// be changed here, and the configured ones, each with a check box whose change goes to the
// library.
QWidget* VMOverviewView::forwardsCard(QWidget* parent)
{
    auto* card = new OverviewCard("Port Forwarding", parent);
    card->setObjectName("PortForwardingCard");
    const auto section = portForwardingSection(record_);
    for (const auto& row : section.automatic) {
        auto* line = new QWidget(card);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(symbolBox(row.active ? "bolt.horizontal.circle.fill" : "exclamationmark.triangle",
                                    row.active ? NamedColour::systemGreen : NamedColour::systemOrange, line));
        layout->addWidget(titleAndDetail(row.title, row.detail, line), 1);
        if (row.link) {
            auto* link = new QToolButton(line);
            link->setObjectName("ForwardLink");
            link->setAutoRaise(true);
            link->setIcon(buttonSymbol("safari"));
            link->setToolTip(QString::fromStdString(*row.linkHelp));
            // The address is copied into the closure, since `row` belongs to the local `section`.
            // With `line` as context the connection ends when the row is deleted.
            QObject::connect(link, &QToolButton::clicked, line, [url = *row.link] {
                QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
            });
            layout->addWidget(link);
        }
        card->content()->addWidget(line);
    }
    if (section.showsNone)
        card->content()->addWidget(pageLabel("None.", TextStyle::callout, NamedColour::secondaryLabel, card));
    for (const auto& row : section.configured) {
        auto* line = new QWidget(card);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* toggle = new QCheckBox(line);
        toggle->setObjectName("ForwardToggle");
        // Set before the signal is connected: setChecked emits toggled when it changes the box,
        // and with the connection in place merely building the card would call setForwardEnabled.
        toggle->setChecked(forwardEnabled(record_.config, row.id));
        // The rule is named by id, not by its place in the list, and record_ is read at the click,
        // so the edit applies to the record the view holds then.
        QObject::connect(toggle, &QCheckBox::toggled, line, [this, id = row.id](bool on) {
            setForwardEnabled(library_, record_, id, on);
        });
        layout->addWidget(toggle);
        layout->addWidget(titleAndDetail(row.title, row.detail, line), 1);
        card->content()->addWidget(line);
    }
    return card;
}

// Makes a titled card and lets the switch fill it; each case also sets the object name the card
// can be found by. The handlers act on library_ or state_ and don't touch the card's rows, so new
// values show once the card is built again.
QWidget* VMOverviewView::sectionCard(SectionCard which, QWidget* parent)
{
    auto* card = new OverviewCard(sectionCardTitle(which), parent);
    auto* content = card->content();
    switch (which) {
    case SectionCard::configuration: {
        card->setObjectName("ConfigurationCard");
        const auto rows = machineRows(record_);
        const auto flatten = flattenRow(record_);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            content->addWidget(infoRow(rows[i], card));
            // Puts the flatten line under the last disk row. With no extra disks that is "Boot
            // Disk"; with two of them the test on "Boot Disk" fails and the line waits for "Extra
            // Disks". The match is on the label text, so a label changed in machineRows must be
            // changed here too, or the line disappears.
            const bool afterDisks = rows[i].label == "Extra Disks" ||
                                    (rows[i].label == "Boot Disk" && record_.config.additionalDisks.empty());
            if (!afterDisks || !flatten) continue;
            auto* line = new QWidget(card);
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(symbolBox("square.stack.3d.up.slash", NamedColour::secondaryLabel, line));
            layout->addWidget(pageLabel(flatten->text, TextStyle::caption, NamedColour::secondaryLabel, line,
                                        std::nullopt, false, true), 1);
            auto* button = new QPushButton("Flatten Disk", line);
            button->setObjectName("FlattenDisk");
            button->setToolTip(QString::fromStdString(std::string(kFlattenHelp)));
            button->setEnabled(flatten->enabled);
            // flattenDisk returns a coroutine that does nothing until spawnMain hands it to the
            // main queue; a bare call would drop the work unstarted.
            QObject::connect(button, &QPushButton::clicked, line, [this] {
                spawnMain(flattenDisk(library_, record_.id()));
            });
            layout->addWidget(button);
            content->addWidget(line);
        }
        break;
    }
    case SectionCard::guestTools: {
        card->setObjectName("GuestToolsCard");
        const auto tools = guestToolsContent(library_, record_);
        auto* status = new QWidget(card);
        auto* layout = new QHBoxLayout(status);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(symbolBox("wrench.and.screwdriver", NamedColour::secondaryLabel, status));
        layout->addWidget(pageLabel("Status", TextStyle::callout, NamedColour::label, status));
        layout->addStretch(1);
        layout->addWidget(statusDot(guestToolsStatusColour(tools.status), status));
        layout->addWidget(pageLabel(guestToolsStatusText(tools.status), TextStyle::callout,
                                    NamedColour::secondaryLabel, status));
        content->addWidget(status);
        if (tools.installHint) content->addWidget(hintLabel("lightbulb", *tools.installHint, card));
        if (tools.updateHint) content->addWidget(hintLabel("arrow.triangle.2.circlepath", *tools.updateHint, card));
        for (const auto& fact : tools.facts) content->addWidget(infoRow(fact, card));
        auto* toggle = new QCheckBox("Guest tools", card);
        toggle->setObjectName("GuestToolsToggle");
        toggle->setFont(pageFont(TextStyle::callout));
        toggle->setChecked(tools.toolsEnabled);
        toggle->setToolTip(QString::fromStdString(std::string(kGuestToolsToggleHelp)));
        QObject::connect(toggle, &QCheckBox::toggled, card, [this](bool on) {
            // saveOverviewEdit gets the edited configuration and also the one it was made from.
            // Both come from record_ at the moment of the click, so a record that arrived after
            // the card was built is the base of the edit.
            saveOverviewEdit(library_, withGuestToolsEnabled(record_.config, on), record_.config);
        });
        content->addWidget(toggle);
        if (tools.showsSuspendedNote)
            content->addWidget(pageLabel(kSuspendedToolsNote, TextStyle::caption, NamedColour::secondaryLabel, card,
                                         std::nullopt, false, true));
        if (tools.showsClipboardPicker) {
            auto* row = new QWidget(card);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(pageLabel("Clipboard", TextStyle::callout, NamedColour::label, row));
            line->addStretch(1);
            auto* picker = new QComboBox(row);
            picker->setObjectName("ClipboardPicker");
            // Entries are added in the order of clipboardChoices(), which makes a combo box index
            // and an index into the choices the same number. The handler below relies on it to
            // turn the index back into a choice.
            const auto& choices = clipboardChoices();
            for (const auto choice : choices)
                picker->addItem(QString::fromStdString(std::string(clipboardChoiceTitle(choice))));
            // The distance from the start is the index: if the second choice is set, find stops
            // there and the result is 1. A value not among the choices gives choices.size(), one
            // past the last entry, and the box then shows no selection.
            picker->setCurrentIndex(static_cast<int>(
                std::find(choices.begin(), choices.end(), tools.clipboard) - choices.begin()));
            // activated is sent for the user's own picks and not for setCurrentIndex, so filling
            // the box saves nothing. It is also sent when the entry already shown is picked again.
            QObject::connect(picker, &QComboBox::activated, row, [this](int index) {
                saveOverviewEdit(library_, withClipboardSharing(record_.config, clipboardChoices().at(index)),
                                 record_.config);
            });
            line->addWidget(picker);
            content->addWidget(row);
        }
        break;
    }
    case SectionCard::memoryBalloon: {
        card->setObjectName("MemoryBalloonCard");
        auto* row = new QWidget(card);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        // setText moves the cursor to the end and drops the selection and undo history, so it is
        // called only when the state holds another text; otherwise a rebuild would disturb the
        // user's typing.
        if (balloonField_->text().toStdString() != state_->balloonTargetGiB)
            balloonField_->setText(QString::fromStdString(state_->balloonTargetGiB));
        // The field isn't made here but taken over from its previous parent, so balloonField_ must
        // exist before this case runs. Qt hides a widget when its parent changes, hence the show()
        // below. A child is deleted with its parent, so the field has to leave the old row before
        // that row goes.
        balloonField_->setParent(row);
        line->addWidget(balloonField_);
        balloonField_->show();
        line->addWidget(pageLabel("GiB", TextStyle::body, NamedColour::secondaryLabel, row));
        auto* apply = new QPushButton("Apply", row);
        apply->setObjectName("BalloonApply");
        apply->setEnabled(parsedBalloonTargetMB(state_->balloonTargetGiB, record_).has_value());
        QObject::connect(apply, &QPushButton::clicked, row, [this] { applyBalloonTarget(library_, record_, state_); });
        line->addWidget(apply);
        line->addStretch(1);
        content->addWidget(row);
        content->addWidget(pageLabel(balloonHint(record_, state_->currentBalloonTargetMB), TextStyle::caption,
                                     NamedColour::secondaryLabel, card, std::nullopt, false, true));
        break;
    }
    case SectionCard::snapshots: {
        card->setObjectName("SnapshotsCard");
        const auto recent = recentSnapshots(record_);
        if (recent.empty())
            content->addWidget(pageLabel("No snapshots yet.", TextStyle::callout, NamedColour::secondaryLabel, card));
        const Date now = Date::now();
        for (const auto& snapshot : recent) {
            auto* line = new QWidget(card);
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(symbolBox(snapshot.includesMemoryState ? "waveform" : "internaldrive",
                                        NamedColour::secondaryLabel, line));
            auto* name = pageLabel(snapshot.name, TextStyle::callout, NamedColour::label, line);
            // Ignored drops the label's claim to its full text width, so a long name is cut off
            // instead of widening the card. The explicit 40 keeps it from shrinking to nothing,
            // and the stretch gives it what the time label leaves.
            name->setMinimumWidth(40);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            layout->addWidget(name, 1);
            layout->addWidget(pageLabel(relativeTimeText(snapshot.createdAt, now), TextStyle::callout,
                                        NamedColour::secondaryLabel, line));
            content->addWidget(line);
        }
        auto* actions = new QWidget(card);
        auto* layout = new QHBoxLayout(actions);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* take = new QPushButton(buttonSymbol("camera.aperture"), "Take Snapshot\u2026", actions);
        take->setObjectName("TakeSnapshot");
        take->setEnabled(takeSnapshotEnabled(record_.state));
        // The click opens nothing itself. It raises the flag in the shared state and then
        // notifies, in that order, so that whoever reacts to the notification finds the flag set.
        QObject::connect(take, &QPushButton::clicked, actions, [this] {
            state_->showNewSnapshotSheet = true;
            state_->notify();
        });
        layout->addWidget(take);
        layout->addStretch(1);
        if (const auto title = showAllSnapshotsTitle(record_)) {
            auto* all = new QPushButton(QString::fromStdString(*title), actions);
            all->setObjectName("ShowAllSnapshots");
            all->setFlat(true);
            tintButton(all, NamedColour::accent);
            QObject::connect(all, &QPushButton::clicked, actions, [this] { showAllSnapshots(library_); });
            layout->addWidget(all);
        }
        content->addWidget(actions);
        break;
    }
    case SectionCard::usbMassStorage: {
        card->setObjectName("USBMassStorageCard");
        if (state_->attachedUSBDevices.empty())
            content->addWidget(pageLabel("Nothing attached.", TextStyle::callout, NamedColour::secondaryLabel, card));
        for (const auto& device : state_->attachedUSBDevices) {
            const auto row = usbDeviceRow(device);
            auto* line = new QWidget(card);
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(symbolBox("externaldrive.connected.to.line.below", NamedColour::secondaryLabel, line));
            auto* texts = new QWidget(line);
            auto* stack = new QVBoxLayout(texts);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(1);
            stack->addWidget(pageLabel(row.kind, TextStyle::callout, NamedColour::label, texts));
            // A device without a UUID gets an empty second line and no eject button, since
            // ejecting names the device by its UUID.
            auto* uuid = pageLabel(row.uuid.value_or(""), TextStyle::caption2, NamedColour::secondaryLabel, texts);
            uuid->setFont(pageFont(TextStyle::caption2, std::nullopt, true));
            stack->addWidget(uuid);
            layout->addWidget(texts, 1);
            if (row.uuid) {
                auto* eject = new QToolButton(line);
                eject->setObjectName("EjectUSB");
                eject->setAutoRaise(true);
                eject->setIcon(buttonSymbol("eject.fill"));
                eject->setToolTip("Eject");
                QObject::connect(eject, &QToolButton::clicked, line, [this, id = *row.uuid] {
                    spawnMain(ejectUSBDevice(library_, record_.id(), id, state_));
                });
                layout->addWidget(eject);
            }
            content->addWidget(line);
        }
        auto* actions = new QWidget(card);
        auto* layout = new QHBoxLayout(actions);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* attach = new QPushButton("Attach Disk Image\u2026", actions);
        attach->setObjectName("AttachDiskImage");
        attach->setEnabled(usbAttachEnabled(record_.config));
        QObject::connect(attach, &QPushButton::clicked, actions, [this] {
            // The hook may be unset, and calling an empty std::function throws, so the button then
            // does nothing.
            if (!hooks_.chooseDiskImage) return;
            // The chooser calls back at a time of its own, perhaps after this view is gone, and no
            // Qt context object drops the call. The weak pointer expires when alive_ goes with the
            // view, so it must be tested before library_, record_ or state_ is reached through
            // `this`.
            std::weak_ptr<bool> alive = alive_;
            hooks_.chooseDiskImage([this, alive](std::string path) {
                if (alive.expired()) return;
                spawnMain(attachUSBImage(library_, record_.id(), std::move(path), state_));
            });
        });
        layout->addWidget(attach);
        layout->addStretch(1);
        auto* refresh = new QToolButton(actions);
        refresh->setObjectName("RefreshUSB");
        refresh->setAutoRaise(true);
        refresh->setIcon(buttonSymbol("arrow.clockwise"));
        refresh->setToolTip("Refresh attached devices");
        QObject::connect(refresh, &QToolButton::clicked, actions,
                         [this] { spawnMain(refreshUSBDevices(library_, record_.id(), state_)); });
        layout->addWidget(refresh);
        content->addWidget(actions);
        if (!usbAttachEnabled(record_.config))
            content->addWidget(pageLabel(kUSBAttachDisabledNote, TextStyle::caption, NamedColour::secondaryLabel, card,
                                         std::nullopt, false, true));
        break;
    }
    }
    return card;
}

// Returns the column's widgets from top to bottom: the stat tiles, storage, a divider, the log
// button. They are children of `parent` but in no layout yet; the caller places them. `parent`
// owns them, so the pointers must not be used once it is gone.
std::vector<QWidget*> VMOverviewView::liveColumn(QWidget* parent)
{
    std::vector<QWidget*> items;
    for (const auto& tile : liveStatTiles(record_, *state_)) items.push_back(statTile(tile, parent));
    items.push_back(storageTileView(storageTile(record_.config, state_->stats), parent));
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    items.push_back(divider);
    auto* log = new QPushButton(buttonSymbol("doc.text.magnifyingglass"), QString::fromStdString(std::string(kRunnerLogTitle)),
                                parent);
    log->setObjectName("RunnerLog");
    log->setToolTip(QString::fromStdString(std::string(kRunnerLogHelp)));
    // Maximum holds the button to the width of its icon and text; a vertical layout would
    // otherwise stretch it across the column.
    log->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    QObject::connect(log, &QPushButton::clicked, log, [this] {
        if (hooks_.openWindow) hooks_.openWindow(kLogViewerScene, runnerLogSource(record_.id()));
    });
    items.push_back(log);
    return items;
}

}  // namespace corvane::app
