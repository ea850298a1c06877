/*
 * Builds the two snapshot dialogs, one that captures a VM's state and one that goes back to it.
 * Both run the same loop: a control or the library changes something, refresh() gathers the
 * inputs, a plain function turns them into a model, and the widgets are set from it. Library
 * changes arrive through an observer that pokes a bridge, and the destructors take that observer
 * away again. The capture dialog stays open and refuses to close until its coroutine is done,
 * while the revert dialog starts the work and closes at once.
 */
#include "app/snapshots/widgets/snapshot_sheets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/snapshots/widgets/snapshot_view_parts.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"
#include "protocol/payloads/guest_payloads.h"

namespace corvane::app {

namespace {

QString str(const std::string& text) { return QString::fromStdString(text); }

// The sheet's symbol row: a symbol in a fixed frame, then wrapping text.
QWidget* symbolRow(const std::string& symbol, const std::string& text, ui::NamedColour colour, TextStyle style,
                   QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Plain label text gets a paler symbol beside it, while any other colour, such as the orange
    // of the guest tools warning, is used for symbol and text alike.
    auto* icon = snapshotSymbol(symbol, lineHeight(TextStyle::caption), colour == ui::NamedColour::label
                                                                         ? ui::NamedColour::secondaryLabel
                                                                         : colour,
                             row);
    auto* frame = new QWidget(row);
    // The fixed width makes the texts of stacked rows start at the same x, however wide each
    // symbol is.
    frame->setFixedWidth(16);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 2, 0, 0);
    frameLayout->addWidget(icon, 0, Qt::AlignHCenter | Qt::AlignTop);
    // The stretch takes the spare height, so beside wrapped text the symbol stays level with the
    // first line instead of moving to the middle.
    frameLayout->addStretch(1);
    layout->addWidget(frame);
    auto* label = snapshotText(text, style, colour, row, std::nullopt, true);
    label->setObjectName("NoteText");
    layout->addWidget(label, 1);
    return row;
}

int lineHeightOf(TextStyle style) { return QFontMetrics(qtFont(style, currentTextScale())).lineSpacing(); }

// The revert sheet's notes: a rounded box of the secondary colour, faintly.
class NotesBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The tint is worked out from the palette at each paint, so a changed palette needs no
        // more than a repaint.
        painter.setBrush(tinted(ui::NamedColour::secondaryLabel, 0.08, palette()));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

}  // namespace

// ---- NewSnapshotSheet -------------------------------------------------------------

NewSnapshotSheet::NewSnapshotSheet(VMLibrary& library, UUID vmID, QWidget* parent)
    : QDialog(parent), library_(library), vmID_(vmID)
{
    // The widgets are made first, several of them with empty text, then the signals are connected,
    // then the library is observed. The refresh() at the end fills everything in and needs all the
    // widgets to exist.
    setObjectName("NewSnapshotSheet");
    followAppearance(this);
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(snapshotText("New Snapshot", TextStyle::title3, ui::NamedColour::label, this, FontWeight::semibold));
    header->addStretch(1);
    badge_ = new CapsuleBadge({}, TextStyle::caption, FontWeight::semibold, this);
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    description_ = snapshotText("", TextStyle::callout, ui::NamedColour::secondaryLabel, this, std::nullopt, true);
    description_->setObjectName("ModeDescription");
    column->addWidget(description_);
    warning_ = symbolRow("exclamationmark.triangle", std::string(kGuestToolsWarning), ui::NamedColour::systemOrange,
                         TextStyle::caption, this);
    warning_->setObjectName("GuestToolsWarning");
    column->addWidget(warning_);

    auto* form = new QFormLayout;
    form_ = form;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    name_ = new QLineEdit(QStringLiteral("Snapshot"), this);
    name_->setObjectName("SnapshotName");
    form->addRow(QStringLiteral("Name"), name_);
    notes_ = new QPlainTextEdit(this);
    notes_->setObjectName("SnapshotNotes");
    // Tab moves on to the next control instead of putting a tab character in the notes.
    notes_->setTabChangesFocus(true);
    const int line = notes_->fontMetrics().lineSpacing();
    notes_->setMinimumHeight(line * 3 + 12);
    notes_->setMaximumHeight(line * 6 + 12);
    // setFixedHeight() sets minimum and maximum together, so the layout can neither stretch nor
    // squeeze the box; its height changes only when the handler below sets a new one.
    notes_->setFixedHeight(line * 3 + 12);
    QObject::connect(notes_, &QPlainTextEdit::textChanged, this, [this, line] {
        // Grows with its lines, between three and six.
        const int lines = std::clamp(notes_->document()->lineCount(), 3, 6);
        notes_->setFixedHeight(line * lines + 12);
    });
    form->addRow(QStringLiteral("Notes"), notes_);
    // Segment 0 means disk only and segment 1 disk and memory. The handler below maps index to
    // mode and refresh() maps mode to index, so a change in the order of the labels must be made
    // in all three places.
    mode_ = new SegmentedControl({{"Disk only", ""}, {"Disk + memory", ""}}, 1, this);
    mode_->setObjectName("CaptureMode");
    mode_->changed = [this](int index) {
        captureMode_ = index == 0 ? SnapshotCaptureMode::diskOnly : SnapshotCaptureMode::diskAndMemory;
        refresh();
    };
    // Kept as the handle by which refresh() finds this form row when it shows or hides it.
    modeRow_ = mode_;
    form->addRow(QStringLiteral("Mode"), mode_);
    column->addLayout(form);

    auto* footer = new QHBoxLayout;
    progress_ = new QWidget(this);
    progress_->setObjectName("TakingProgress");
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(6);
    progressRow->addWidget(new ui::SpinnerWidget(14, progress_));
    progressText_ = snapshotText("", TextStyle::callout, ui::NamedColour::secondaryLabel, progress_);
    progressText_->setObjectName("ProgressText");
    progressRow->addWidget(progressText_);
    footer->addWidget(progress_);
    footer->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName("Cancel");
    // Push buttons in a dialog are auto-default, so Cancel would take over the Return key whenever
    // it had the focus.
    cancel_->setAutoDefault(false);
    take_ = new QPushButton(QStringLiteral("Take Snapshot"), this);
    take_->setObjectName("TakeSnapshot");
    take_->setDefault(true);
    makeProminent(take_);
    footer->addWidget(cancel_);
    footer->addWidget(take_);
    column->addLayout(footer);

    // The qualified call goes past this class's reject() and its taking_ test, so for this button
    // the enabled state that refresh() sets is what counts.
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { QDialog::reject(); });
    QObject::connect(take_, &QPushButton::clicked, this, [this] { takeSnapshot(); });
    QObject::connect(name_, &QLineEdit::textChanged, this, [this] { refresh(); });
    // The line edit also passes Return on to the dialog, which clicks its default button, so one
    // key press can ask for two snapshots. The takeEnabled test in takeSnapshot() is there to stop
    // the second, as the first has already refreshed the model with taking_ set.
    QObject::connect(name_, &QLineEdit::returnPressed, this, [this] { takeSnapshot(); });

    // Made before the observer is added, since the observer calls it.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        // These two fields are the library data that inputs() reads; if it comes to read more, the
        // test must grow with it.
        if (field == VMLibrary::Field::records || field == VMLibrary::Field::guestNetworks) bridge_->changed();
    });
    refresh();
}

NewSnapshotSheet::~NewSnapshotSheet()
{
    *alive_ = false;
    // The observer holds a bare pointer to this sheet, so it must be gone before the members are.
    // The library therefore has to outlive the sheet.
    library_.observers().remove(observer_);
}

NewSnapshotSheetInputs NewSnapshotSheet::inputs() const
{
    // What the library doesn't know stays at its default. A guest with no network entry leaves
    // hasGuestInformation untouched, which lets the model tell "nothing known" from "tools not
    // connected".
    NewSnapshotSheetInputs in;
    if (const auto record = library_.record(vmID_)) in.state = record->state;
    if (const auto guest = library_.guestNetwork(vmID_)) {
        in.hasGuestInformation = true;
        in.toolsConnected = guest->toolsConnected;
    }
    in.name = name_->text().toStdString();
    in.captureMode = captureMode_;
    in.isTakingSnapshot = taking_;
    return in;
}

void NewSnapshotSheet::refresh()
{
    // The model is kept, not just applied, because takeSnapshot() decides by the takeEnabled of
    // the last refresh.
    shown_ = newSnapshotSheet(inputs());
    badge_->setBadge(shown_.badge);
    description_->setText(str(shown_.modeDescription));
    warning_->setVisible(shown_.showsGuestToolsWarning);
    // Works on the whole row, so the "Mode" label goes and comes with the control.
    form_->setRowVisible(modeRow_, shown_.showsModePicker);
    mode_->setSelected(captureMode_ == SnapshotCaptureMode::diskOnly ? 0 : 1);
    // One optional drives both: no text means no spinner either.
    progress_->setVisible(shown_.progressText.has_value());
    progressText_->setText(str(shown_.progressText.value_or("")));
    cancel_->setEnabled(shown_.cancelEnabled);
    take_->setEnabled(shown_.takeEnabled);
    take_->setText(str(shown_.takeTitle));
}

void NewSnapshotSheet::takeSnapshot()
{
    if (!shown_.takeEnabled) return;
    // Set and shown before the coroutine is started, so the sheet is already held open and its
    // buttons updated when the work begins.
    taking_ = true;
    refresh();
    // What the fields hold now is what the snapshot gets.
    const std::string name = name_->text().toStdString();
    const std::string notes = notes_->toPlainText().toStdString();
    const SnapshotCaptureMode mode = captureMode_;
    // Becomes null if the sheet is destroyed while the coroutine waits; a bare pointer would
    // dangle.
    QPointer<NewSnapshotSheet> self(this);
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would live in the lambda object, a temporary that is
    // gone by the time the coroutine resumes. The library is passed by reference and must outlive
    // the work.
    dispatch::spawn(dispatch::Queue::main(),
                    [](VMLibrary& library, UUID vm, std::string name, std::string notes, SnapshotCaptureMode mode,
                       QPointer<NewSnapshotSheet> self) -> asio::awaitable<void> {
                        (void)co_await library.takeSnapshot(vm, std::move(name), std::move(notes), mode);
                        // The result is dropped, so the list is refreshed and the sheet accepted
                        // whatever the call returns.
                        co_await library.refreshSnapshots(vm);
                        // Tested after the last wait; nothing below suspends, so the pointer needs
                        // no second test.
                        if (!self) co_return;
                        // Cleared before accept(), so that the tests in reject(), closeEvent() and
                        // keyPressEvent() no longer hold the sheet.
                        self->taking_ = false;
                        self->refresh();
                        self->accept();
                    }(library_, vmID_, name, notes, mode, self));
}

void NewSnapshotSheet::reject()
{
    // QDialog routes Escape and its own close handling through here, so this one test covers both
    // while a snapshot is being taken.
    if (taking_) return;
    QDialog::reject();
}

void NewSnapshotSheet::closeEvent(QCloseEvent* event)
{
    if (taking_) {
        // An ignored close event tells Qt to leave the window open.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void NewSnapshotSheet::keyPressEvent(QKeyEvent* event)
{
    // Only Escape is swallowed; other keys still reach QDialog.
    if (taking_ && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- RevertSnapshotSheet ----------------------------------------------------------

RevertSnapshotSheet::RevertSnapshotSheet(VMLibrary& library, runtime::Snapshot snapshot, QWidget* parent)
    : QDialog(parent), library_(library), snapshot_(std::move(snapshot))
{
    setObjectName("RevertSnapshotSheet");
    followAppearance(this);
    setFixedWidth(480);
    const auto record = library_.record(snapshot_.vmID);
    // The starting choices depend on the VM's configuration as well as the snapshot; a VM the
    // library has no record of passes none.
    const RevertArguments initial =
        revertSheetInitialChoices(snapshot_, record ? std::optional<VMConfig>(record->config) : std::nullopt);
    // Must be set before the controls are built, as they take their first checked state from these
    // two fields.
    resume_ = initial.resume;
    takeSafetyFirst_ = initial.takeSafetyFirst;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    const int big = lineHeightOf(TextStyle::largeTitle);
    header->addWidget(snapshotSymbol("arrow.uturn.backward.circle.fill", big, ui::NamedColour::accent, this), 0,
                      Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    // Made without state or configuration, as only the title and subtitle are used from it. They
    // are set once here; refresh() replaces just the notes.
    const RevertSheetModel first = revertSheet({snapshot_, std::nullopt, std::nullopt, resume_, takeSafetyFirst_});
    auto* title = snapshotText(first.title, TextStyle::title3, ui::NamedColour::label, this, FontWeight::semibold, true);
    title->setObjectName("RevertTitle");
    titles->addWidget(title);
    titles->addWidget(snapshotText(first.subtitle, TextStyle::caption, ui::NamedColour::secondaryLabel, this));
    header->addLayout(titles, 1);
    column->addLayout(header);

    notesBox_ = new NotesBox(this);
    notesBox_->setObjectName("RevertNotes");
    notes_ = new QVBoxLayout(notesBox_);
    notes_->setContentsMargins(12, 12, 12, 12);
    notes_->setSpacing(8);
    column->addWidget(notesBox_);

    // Without saved memory there is nothing to resume, so no choice is offered and resume_ keeps
    // its initial value.
    if (snapshot_.includesMemoryState) {
        auto* picker = new QHBoxLayout;
        picker->setSpacing(10);
        auto* label = snapshotText("After reverting", TextStyle::body, ui::NamedColour::label, this);
        picker->addWidget(label, 0, Qt::AlignTop);
        auto* choices = new QVBoxLayout;
        auto* group = new QButtonGroup(this);
        resumeChoice_ = new QRadioButton(qs(kResumeChoice), this);
        resumeChoice_->setObjectName("ResumeChoice");
        powerOffChoice_ = new QRadioButton(qs(kPowerOffChoice), this);
        powerOffChoice_->setObjectName("PowerOffChoice");
        group->addButton(resumeChoice_);
        group->addButton(powerOffChoice_);
        (resume_ ? resumeChoice_ : powerOffChoice_)->setChecked(true);
        choices->addWidget(resumeChoice_);
        choices->addWidget(powerOffChoice_);
        picker->addLayout(choices, 1);
        column->addLayout(picker);
        // Watching one button is enough: the group is exclusive, so picking power off unchecks
        // this one and arrives as false. Connecting after the first setChecked() keeps that from
        // calling setResume().
        QObject::connect(resumeChoice_, &QRadioButton::toggled, this, [this](bool on) { setResume(on); });
    }

    auto* toggle = new QHBoxLayout;
    toggle->setSpacing(6);
    // The box has no text of its own; its title and wrapping note are labels beside it.
    safety_ = new QCheckBox(this);
    safety_->setObjectName("SafetySnapshot");
    safety_->setChecked(takeSafetyFirst_);
    toggle->addWidget(safety_, 0, Qt::AlignTop);
    auto* toggleTexts = new QVBoxLayout;
    toggleTexts->setSpacing(1);
    auto* toggleTitle = snapshotText(kSafetyToggleTitle, TextStyle::body, ui::NamedColour::label, this);
    toggleTexts->addWidget(toggleTitle);
    toggleTexts->addWidget(
        snapshotText(kSafetyToggleNote, TextStyle::caption, ui::NamedColour::secondaryLabel, this, std::nullopt, true));
    toggle->addLayout(toggleTexts, 1);
    column->addLayout(toggle);
    QObject::connect(safety_, &QCheckBox::toggled, this, [this](bool on) { setTakeSafetyFirst(on); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName("Cancel");
    cancel->setAutoDefault(false);
    auto* revertButton = new QPushButton(QStringLiteral("Revert"), this);
    revertButton->setObjectName("Revert");
    revertButton->setDefault(true);
    makeDestructive(revertButton);
    buttons->addWidget(cancel);
    buttons->addWidget(revertButton);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { QDialog::reject(); });
    QObject::connect(revertButton, &QPushButton::clicked, this, [this] { revert(); });

    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        // refresh() reads nothing but the VM's record from the library; the snapshot is the
        // sheet's own member.
        if (field == VMLibrary::Field::records) bridge_->changed();
    });
    refresh();
}

RevertSnapshotSheet::~RevertSnapshotSheet() { library_.observers().remove(observer_); }

void RevertSnapshotSheet::setResume(bool resume)
{
    // Ends the round trip between field and buttons. Going from true to false, the field is set,
    // power off is checked, the group unchecks resume, and its signal calls back with false, which
    // now equals the field and returns here. The field must therefore be set before setChecked().
    if (resume_ == resume) return;
    resume_ = resume;
    if (resumeChoice_) (resume ? resumeChoice_ : powerOffChoice_)->setChecked(true);
    refresh();
}

void RevertSnapshotSheet::setTakeSafetyFirst(bool take)
{
    // Stops the check box's signal from coming round again, as in setResume().
    if (takeSafetyFirst_ == take) return;
    takeSafetyFirst_ = take;
    safety_->setChecked(take);
    refresh();
}

void RevertSnapshotSheet::refresh()
{
    // State and configuration stay empty when the library has no record of the VM, and the model
    // is built without them.
    RevertSheetInputs in{snapshot_, std::nullopt, std::nullopt, resume_, takeSafetyFirst_};
    if (const auto record = library_.record(snapshot_.vmID)) {
        in.state = record->state;
        in.config = record->config;
    }
    shown_ = revertSheet(in);
    // The rows are rebuilt from nothing each time, since both the choices and the VM's state can
    // change which notes apply.
    while (QLayoutItem* item = notes_->takeAt(0)) {
        if (item->widget()) {
            // deleteLater() waits for the event loop, so without hiding, the old row would stay
            // visible under the new ones until then.
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        // takeAt() hands over the layout item but not the widget, so each is disposed of
        // separately.
        delete item;
    }
    for (const auto& note : shown_.notes) {
        auto* row = symbolRow(note.symbol, note.text, ui::NamedColour::label, TextStyle::callout, notesBox_);
        row->setObjectName(str(note.symbol));
        notes_->addWidget(row);
    }
}

void RevertSnapshotSheet::revert()
{
    // Unlike takeSnapshot(), this needs no busy flag: the sheet doesn't wait for the result and is
    // accepted right after the start.
    const RevertArguments arguments = revertArguments(snapshot_, resume_, takeSafetyFirst_);
    // The revert runs on after the sheet has closed.
    dispatch::spawn(dispatch::Queue::main(),
                    library_.revertSnapshot(snapshot_, arguments.resume, arguments.takeSafetyFirst));
    accept();
}

}  // namespace corvane::app
