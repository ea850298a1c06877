/*
 * Draws a VM's card: set-up state, optional log, details, commands and an action bar. Each rebuild
 * throws the rows away and makes them anew from record_, showLog_ and actions_; it runs after a
 * new record, a log toggle or a change reported by an action. Buttons pass only their title to
 * press, which picks the operation. Disk operations are spawned on the main queue and share
 * actions_ with the card, while alive_ lets their callback find out that the card is gone.
 */
#include "app/detail/widgets/dev_vm_card_view.h"

#include <cstdlib>

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/foundation/app_bundle.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

std::filesystem::path temporaryFolder()
{
    // An empty TMPDIR is treated like an unset one; otherwise it would give an empty path.
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::temp_directory_path();
}

// Returns the widget to place in the card and hands its layout back through row, to be filled
// afterwards. rebuild reuses one row variable, so after each call it points at the newest row. The
// zero margins leave the card's own inset of 14 as the only one.
QWidget* rowWidget(QWidget* parent, QHBoxLayout*& row)
{
    auto* widget = new QWidget(parent);
    row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    return widget;
}

QLabel* markLabel(std::string_view symbol, ui::NamedColour tint, QWidget* parent)
{
    // The symbol follows the text scale, cut to a whole number: at 1.25, 14 becomes 17.5 and then
    // 17. The label's width stays 18 at any scale, so the texts after the marks line up.
    auto* label = dashboardSymbol(symbol, static_cast<int>(14 * dashboardTextScale()), tint, parent);
    label->setFixedWidth(18);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// actions_ is shared because a spawned operation holds it too and may outlast the card. The layout
// has to exist before rebuild, which fills it.
DevVMCard::DevVMCard(VMLibrary& library, LibraryRecord record, QWidget* parent)
    : QWidget(parent), library_(library), record_(std::move(record)), actions_(std::make_shared<DevCardActionState>()),
      alive_(std::make_shared<bool>(true))
{
    setObjectName("DevVMCard");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(14, 14, 14, 14);
    rows_->setSpacing(10);
    rebuild();
}

// Lowers the flag before any member is destroyed, so a callback that still gets a lock on it reads
// false and leaves the card alone.
DevVMCard::~DevVMCard() { *alive_ = false; }

// Replaces the record only. showLog_ and actions_ are kept, so an open log and the text of a
// running operation carry over to the new rows.
void DevVMCard::setRecord(LibraryRecord record)
{
    record_ = std::move(record);
    rebuild();
}

// Assigns into the shared object instead of replacing the pointer, so an operation already holding
// the state keeps seeing the card's one.
void DevVMCard::setActionStateForTesting(DevCardActionState state)
{
    *actions_ = std::move(state);
    rebuild();
}

void DevVMCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::namedColour(ui::NamedColour::controlBackground, QApplication::palette()));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

// The titles compared here have to match those from devCardButtons character for character; a
// title that matches none does nothing.
void DevVMCard::press(const std::string& title)
{
    const UUID id = record_.id();
    std::weak_ptr<bool> alive = alive_;
    // The flag is tested before this is touched. The lock fails once the card's members are gone,
    // and the value covers the time between the start of the destructor and then.
    const auto changed = [this, alive] {
        if (const auto held = alive.lock(); held && *held) rebuild();
    };
    if (title == "Open in Terminal") {
        const auto bundle = mainBundlePath().value_or(std::filesystem::path("/Applications/Corvane.app"));
        openShellInTerminal(library_, id, bundle, temporaryFolder());
    } else if (title == "Free Unused Space") {
        dispatch::spawn(dispatch::Queue::main(), freeUnusedSpace(library_, id, actions_, changed));
    } else if (title == "Flatten Disk") {
        dispatch::spawn(dispatch::Queue::main(), flattenBootDisk(library_, id, actions_, changed));
    }
}

void DevVMCard::rebuild()
{
    // takeAt hands over the layout item, which is deleted here, but not its widget. The widget
    // goes through deleteLater because rebuild can run inside the log toggle's own click, where
    // deleting the sender at once would pull it from under its signal. Only widgets are handled,
    // so each row is added as a widget and not as a nested layout.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const auto content = devCardContent(record_, showLog_);
    const double scale = dashboardTextScale();
    rows_->addWidget(dashboardLabel(kDevCardTitle, TextStyle::subheadline, ui::NamedColour::secondaryLabel, this,
                                    FontWeight::semibold));

    // The set-up state.
    QHBoxLayout* row = nullptr;
    auto* setup = rowWidget(this, row);
    setup->setObjectName("SetupRow");
    switch (content.setup.mark) {
    case DevCardSetupRow::Mark::spinner: {
        auto* spinner = new ui::SpinnerWidget(14, setup);
        // The same width as a mark, so the text doesn't shift when a symbol takes the spinner's
        // place.
        spinner->setFixedWidth(18);
        row->addWidget(spinner);
        break;
    }
    case DevCardSetupRow::Mark::checkmark:
        row->addWidget(markLabel("checkmark.circle.fill", ui::NamedColour::systemGreen, setup));
        break;
    case DevCardSetupRow::Mark::warning:
        row->addWidget(markLabel("exclamationmark.triangle.fill", ui::NamedColour::systemOrange, setup));
        break;
    case DevCardSetupRow::Mark::clock: row->addWidget(markLabel("clock", ui::NamedColour::secondaryLabel, setup)); break;
    }
    auto* setupText = dashboardLabel(content.setup.text, TextStyle::callout,
                                     content.setup.secondaryText ? ui::NamedColour::secondaryLabel : ui::NamedColour::label,
                                     setup);
    setupText->setObjectName("SetupText");
    row->addWidget(setupText);
    row->addStretch(1);
    if (content.setup.trailingDetail)
        row->addWidget(dashboardLabel(*content.setup.trailingDetail, TextStyle::callout, ui::NamedColour::secondaryLabel, setup));
    if (content.setup.showsLogButton) {
        auto* toggle = new QPushButton(showLog_ ? "Hide Log" : "Show Log", setup);
        toggle->setObjectName("LogToggle");
        toggle->setFlat(true);
        toggle->setFont(qtFont(TextStyle::callout, scale));
        QPalette link = toggle->palette();
        link.setColor(QPalette::ButtonText, ui::namedColour(ui::NamedColour::accent, QApplication::palette()));
        toggle->setPalette(link);
        // The flag flips before rebuild, which reads it for both the button's text and the log.
        // With the card as context, Qt drops the connection when the card goes.
        QObject::connect(toggle, &QPushButton::clicked, this, [this] {
            showLog_ = !showLog_;
            rebuild();
        });
        row->addWidget(toggle);
    }
    rows_->addWidget(setup);
    for (const auto& line : content.problemLines) {
        auto* problem = dashboardLabel(line, TextStyle::caption, ui::NamedColour::systemOrange, this, std::nullopt, true);
        problem->setWordWrap(true);
        rows_->addWidget(problem);
    }
    if (content.showsLog) {
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName("SetupLog");
        scroll->setMaximumHeight(180);
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // provisioning and logTail are both dereferenced, so showsLog may be set only for a record
        // that has them.
        auto* log = new QLabel(qtText(*record_.provisioning->logTail), scroll);
        // By default a QLabel guesses the format, and output that looks like markup could be drawn
        // as rich text.
        log->setTextFormat(Qt::PlainText);
        // A fixed font: the log's columns line up whatever the text size.
        QFont mono("DejaVu Sans Mono");
        mono.setPixelSize(11);
        log->setFont(mono);
        log->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        log->setTextInteractionFlags(Qt::TextSelectableByMouse);
        scroll->setWidget(log);
        rows_->addWidget(scroll);
    }

    for (const auto& detail : content.details) {
        auto* widget = rowWidget(this, row);
        row->addWidget(markLabel(detail.symbol, ui::NamedColour::secondaryLabel, widget));
        row->addWidget(dashboardLabel(detail.label, TextStyle::callout, ui::NamedColour::label, widget));
        // The stretch between label and value pushes the value to the right edge.
        row->addStretch(1);
        row->addWidget(dashboardLabel(detail.value, TextStyle::callout, ui::NamedColour::secondaryLabel, widget,
                                      std::nullopt, true));
        rows_->addWidget(widget);
    }
    for (const auto& command : content.commands) {
        auto* widget = rowWidget(this, row);
        widget->setToolTip(qtText(command.help));
        row->addWidget(markLabel("terminal", ui::NamedColour::secondaryLabel, widget));
        auto* text = new QLabel(qtText(command.command), widget);
        text->setObjectName("Command");
        text->setTextFormat(Qt::PlainText);
        text->setFont(qtFont(TextStyle::callout, scale, std::nullopt, false, true));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(text);
        row->addStretch(1);
        auto* copy = new QToolButton(widget);
        // The command is part of the name, which tells the copy buttons of several commands apart.
        copy->setObjectName("Copy " + qtText(command.command));
        copy->setAutoRaise(true);
        copy->setToolTip("Copy");
        copy->setIcon(QIcon(QPixmap::fromImage(ui::symbolImage(
            "doc.on.doc", QSize(28, 28), ui::namedColour(ui::NamedColour::secondaryLabel, QApplication::palette())))));
        // The handler gets its own copy of the text, since content ends with this call while the
        // button lives on.
        const std::string copied = command.command;
        QObject::connect(copy, &QToolButton::clicked, this, [copied] { copyToPasteboard(copied); });
        row->addWidget(copy);
        rows_->addWidget(widget);
    }

    // The action bar, its controls small.
    auto* bar = rowWidget(this, row);
    bar->setObjectName("ActionBar");
    for (const auto& button : devCardButtons(record_)) {
        auto* control = new QPushButton(qtText(button.title), bar);
        control->setObjectName(qtText(button.title));
        control->setFont(qtFont(TextStyle::callout, scale));
        control->setEnabled(button.enabled);
        control->setToolTip(qtText(button.help));
        // Copied for the same reason: the loop's button description is gone by the time of a
        // click.
        const std::string title = button.title;
        QObject::connect(control, &QPushButton::clicked, this, [this, title] { press(title); });
        row->addWidget(control);
    }
    // Progress and result are separate: progress sits in the bar beside the buttons, a result gets
    // a row below, and both show if both are set.
    if (actions_->working) {
        row->addWidget(new ui::SpinnerWidget(12, bar));
        auto* working = dashboardLabel(*actions_->working, TextStyle::caption, ui::NamedColour::secondaryLabel, bar);
        working->setObjectName("Working");
        row->addWidget(working);
    }
    // Added last, so the buttons and the progress text stay together on the left.
    row->addStretch(1);
    rows_->addWidget(bar);
    if (actions_->result) {
        auto* result = dashboardLabel(*actions_->result, TextStyle::caption, ui::NamedColour::secondaryLabel, this);
        result->setObjectName("Result");
        rows_->addWidget(result);
    }
}

}  // namespace corvane::app
