/*
 * Builds the New Virtual Machine dialog as a column of named sections over one CreateVMSheetModel,
 * which holds the choices. The constructor runs the build functions once; they connect controls to
 * the model's setters and add closures to `refreshers_` that copy the model back into the
 * controls. A change in the model goes through the bridge to refresh(), which shows or hides
 * sections, runs those closures and fits the height. Once the sheet has appeared, refresh() also
 * starts the work a section needs when it comes into view. The model asks for closing through its
 * `dismiss` callback.
 */
#include "app/create/widgets/create_vm_sheet.h"
#include "app/create/widgets/create_sheet_factory.h"
#include "app/create/widgets/sheet_controls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/create/cloud_image_sections.h"
#include "app/viewkit/guest_icon_picker.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_tile_button.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "base/utf8.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

constexpr int kSheetWidth = 580;
constexpr int kSheetMaximumHeight = 820;

// A static inside a function is made on first use, so the order in which source files are
// initialised doesn't matter. It starts empty, which makes choosePath open a real dialog.
PanelResponder& panelResponder()
{
    static PanelResponder responder;
    return responder;
}

}  // namespace

using namespace sheet_controls;

// Holds for every sheet in the process until it is set again; setting an empty responder brings
// the file dialog back.
void setPanelResponder(PanelResponder responder) { panelResponder() = std::move(responder); }

// The widgets come first, then the model's callbacks, then the first refresh(), because refresh()
// touches the buttons, the spinner and the scroll area.
CreateVMSheet::CreateVMSheet(std::shared_ptr<CreateVMSheetModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model))
{
    setObjectName("CreateVMSheet");
    setWindowTitle(qs(kCreateSheetTitle));
    setFixedWidth(kSheetWidth);
    setMaximumHeight(kSheetMaximumHeight);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);
    stack->addWidget(styledLabel(kCreateSheetTitle, TextStyle::title2, ui::NamedColour::label, this, false,
                                 FontWeight::semibold));
    stack->addWidget(styledLabel(kCreateSheetSubtitle, TextStyle::callout, ui::NamedColour::secondaryLabel, this, true));

    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setObjectName("CreateVMForm");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    // addSection appends to this layout and parents its widgets to `content`, so it must exist
    // before the build functions run.
    form_ = new QVBoxLayout(content);
    form_->setContentsMargins(0, 0, 6, 0);
    form_->setSpacing(10);
    scroll->setWidget(content);
    stack->addWidget(scroll, 1);

    // The order of these calls is the order on screen. Sections for both systems are built up
    // front, and refresh() hides those that don't apply, so switching systems loses no widgets.
    buildSystem();
    buildCloudSource();
    buildMacOSInstaller();
    buildInstallerDisc();
    buildTemplate();
    buildResources();
    buildNested();
    buildLocation();
    buildIcon();
    buildAccount();
    buildDevelopment();
    buildUserData();
    buildMoreOptions();
    // The stretch takes up spare height at the end, which keeps the sections at the top at their
    // natural size.
    form_->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("CreateCancel");
    create_ = new QPushButton(this);
    create_->setObjectName("CreateButton");
    // Return presses this button.
    create_->setDefault(true);
    create_->setMinimumWidth(120);
    auto* createLayout = new QHBoxLayout(create_);
    createLayout->setContentsMargins(0, 0, 0, 0);
    // The spinner sits centred inside the button and takes the place of its title while a
    // submission runs.
    spinner_ = new ui::SpinnerWidget(14, create_);
    createLayout->addWidget(spinner_, 0, Qt::AlignCenter);
    spinner_->hide();
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    stack->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(create_, &QPushButton::clicked, this, [this] {
        // Asks the model again at the click, since the button's own enabled state is only as
        // recent as the last refresh().
        if (model_->createButtonEnabled()) model_->create();
    });

    // The pointer turns null when the sheet is destroyed, so a closing step that is still queued
    // then does nothing.
    QPointer<CreateVMSheet> self(this);
    model_->dismiss = [self] {
        // The sheet closes on the next turn: a submission may still be in
        // the middle of its own step.
        dispatch::Queue::main().post([self] {
            if (self) self->done(QDialog::Accepted);
        });
    };
    // The bridge has to exist before the observer is added, because the observer calls it without
    // a check.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    // Which field changed is ignored, as refresh() brings all the sections up to date together.
    modelObserver_ = model_->observers().add([this](CreateVMSheetModel::Field) { bridge_->changed(); });
    // Fills the controls before the sheet is shown. `appeared_` is still false, so this starts
    // none of the sections' tasks.
    refresh();
}

// The model is shared and may outlive the sheet. The observer captures `this`, so it has to be
// removed before the bridge and the widgets go.
CreateVMSheet::~CreateVMSheet()
{
    model_->observers().remove(modelObserver_);
    model_->dismiss = nullptr;
}

// QDialog calls this for Escape, which therefore ends with the same result as Cancel.
void CreateVMSheet::reject() { done(QDialog::Rejected); }

// Qt sends a show event each time the dialog is shown again, while the set-up in appeared() must
// happen once.
void CreateVMSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!appeared_) appeared();
}

void CreateVMSheet::appeared()
{
    if (appeared_) return;
    // Set before refresh(), which starts the sections' tasks only when this is true.
    appeared_ = true;
    model_->applyPendingSelection();
    refresh();
}

// Returns null for a name that was never added; refresh() relies on that to skip such a section.
QWidget* CreateVMSheet::section(const std::string& name) const
{
    for (const auto& s : sections_)
        if (s->name == name) return s->container;
    return nullptr;
}

// The returned reference stays valid as more sections are added: the list holds pointers, so its
// growth moves those and not the sections themselves. Closures in the build functions depend on
// this. A header is made only when it has text, while the footer label is made in any case and
// hidden when empty.
CreateVMSheet::Section& CreateVMSheet::addSection(const std::string& name, const std::string& header,
                                                  const std::string& footer)
{
    auto section = std::make_unique<Section>();
    section->name = name;
    section->container = new QWidget(form_->parentWidget());
    // "Icon", for example, becomes the object name "SectionIcon".
    section->container->setObjectName(qs("Section" + name));
    auto* outer = new QVBoxLayout(section->container);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    if (!header.empty()) {
        section->header = styledLabel(header, TextStyle::subheadline, ui::NamedColour::secondaryLabel,
                                      section->container, false, FontWeight::semibold);
        outer->addWidget(section->header);
    }
    section->frame = new QFrame(section->container);
    section->frame->setObjectName("SectionFrame");
    section->frame->setFrameShape(QFrame::StyledPanel);
    section->body = new QVBoxLayout(section->frame);
    section->body->setContentsMargins(10, 8, 10, 8);
    section->body->setSpacing(8);
    outer->addWidget(section->frame);
    section->footer = styledLabel(footer, TextStyle::caption, ui::NamedColour::secondaryLabel, section->container, true);
    section->footer->setVisible(!footer.empty());
    outer->addWidget(section->footer);
    form_->addWidget(section->container);
    sections_.push_back(std::move(section));
    return *sections_.back();
}

// ---- System -------------------------------------------------------------------------------

void CreateVMSheet::buildSystem()
{
    auto& s = addSection("System", "", "");
    // The position fixes the id: 0 is Linux and 1 is macOS, both in the click handler and in the
    // refresher below.
    auto os = makeSegments({{"Linux", "terminal.fill"}, {"macOS", "apple.logo"}}, s.frame);
    os.widget->setObjectName("OperatingSystem");
    s.body->addWidget(labelledRow("Operating System", os.widget, s.frame));
    // idClicked reports the user's clicks and not changes made in code, so the refresher doesn't
    // set the system again.
    connect(os.group, &QButtonGroup::idClicked, this,
            [this](int id) { model_->setOS(id == 0 ? OSKind::linux : OSKind::macOS); });

    auto* name = new QLineEdit(s.frame);
    name->setObjectName("VMName");
    s.body->addWidget(labelledRow("Name", name, s.frame));
    // textEdited is sent for typing but not for setText, so a name that the refresher fills in
    // isn't taken for one the user chose.
    connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { model_->editName(str(text)); });

    auto start = makeSegments({{"Cloud Image", ""}, {"Installer ISO", ""}, {"Template", ""}}, s.frame);
    start.widget->setObjectName("StartFrom");
    QWidget* startRow = labelledRow("Start From", start.widget, s.frame);
    s.body->addWidget(startRow);
    connect(start.group, &QButtonGroup::idClicked, this, [this](int id) {
        using Source = CreateVMSheetModel::LinuxSource;
        model_->setLinuxSource(id == 0 ? Source::cloudImage : id == 1 ? Source::installer : Source::templateCopy);
    });

    auto* linuxTemplate = new QComboBox(s.frame);
    linuxTemplate->setObjectName("TemplatePicker");
    QWidget* linuxTemplateRow = labelledRow("Template", linuxTemplate, s.frame);
    s.body->addWidget(linuxTemplateRow);
    auto* macStart = new QComboBox(s.frame);
    macStart->setObjectName("MacStartFrom");
    QWidget* macStartRow = labelledRow("Start From", macStart, s.frame);
    s.body->addWidget(macStartRow);
    // Makes the same handler for both pickers. Each row carries its template's id as text, which
    // is parsed back here, so the row's position doesn't matter.
    const auto pickTemplate = [this](QComboBox* combo) {
        return [this, combo](int index) { model_->setTemplateID(UUID::parse(str(combo->itemData(index).toString()))); };
    };
    connect(linuxTemplate, &QComboBox::activated, this, pickTemplate(linuxTemplate));
    connect(macStart, &QComboBox::activated, this, pickTemplate(macStart));

    // Captures the widget pointers by value, since the locals of this function are gone by the
    // time the closure runs.
    refreshers_.push_back([this, os, name, start, startRow, linuxTemplate, linuxTemplateRow, macStart, macStartRow] {
        setChecked(os.buttons[model_->os() == OSKind::linux ? 0 : 1], true);
        setText(name, model_->name());
        const bool isLinux = model_->os() == OSKind::linux;
        startRow->setVisible(isLinux);
        const auto templates = model_->matchingTemplates();
        // The Template segment is offered only while at least one template matches.
        start.buttons[2]->setVisible(!templates.empty());
        // The enumerator serves as an index, so cloudImage, installer and templateCopy must keep
        // the order of the three segments.
        setChecked(start.buttons[static_cast<int>(model_->linuxSource())], true);
        // The two pickers exclude each other, as one needs Linux and the other macOS; that is why
        // a single `picker` can be filled below.
        const bool linuxPicker = isLinux && model_->linuxSource() == CreateVMSheetModel::LinuxSource::templateCopy;
        const bool macPicker = !isLinux && !templates.empty();
        linuxTemplateRow->setVisible(linuxPicker);
        macStartRow->setVisible(macPicker);
        // Only a picker on screen is filled.
        if (!linuxPicker && !macPicker) return;
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        // Only the macOS picker starts with a row for no template; on Linux that choice is made
        // with the Start From segments.
        if (macPicker) rows.emplace_back(0, "Empty disk", "", QIcon(), QString());
        for (const auto& record : templates)
            rows.emplace_back(0, qs(record.config.name), qs(record.config.id.string()),
                              guestIcon(resolvedIconName(record.config)), QString());
        QComboBox* picker = linuxPicker ? linuxTemplate : macStart;
        setComboItems(picker, rows);
        selectComboValue(picker, model_->templateID() ? qs(model_->templateID()->string()) : QString());
    });
}

// ---- Template, resources, options -----------------------------------------------------------

namespace {
QComboBox* locationCombo(QWidget* parent) { return new QComboBox(parent); }
}  // namespace

void CreateVMSheet::buildTemplate()
{
    auto& s = addSection("Template", "", "A copy of the template's disk and settings. Near-instant on the same volume.");
    auto* picker = locationCombo(s.frame);
    picker->setObjectName("TemplateLocation");
    QWidget* row = labelledRow("Location", picker, s.frame);
    s.body->addWidget(row);
    // activated is sent only when the user picks a row, so refilling the picker in code doesn't
    // set a location.
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->setLocationID(UUID::parse(str(picker->itemData(index).toString()))); });
    Section* section = &s;
    refreshers_.push_back([this, section, picker, row] {
        // With fewer than two storage locations there is nothing to choose, so the row and its
        // frame go. The container stays, because its footer still explains what a template copy
        // is.
        const bool several = model_->library().storageLocations().size() >= 2;
        row->setVisible(several);
        section->frame->setVisible(several);
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto& location : model_->library().storageLocations())
            rows.emplace_back(0, qs(location.name), qs(location.id.string()), QIcon(), QString());
        setComboItems(picker, rows);
        selectComboValue(picker, qs(model_->shownLocationID().string()));
    });
}

namespace {

// A slider that takes the wheel only once the user has given it focus (a
// click or Tab): a wheel turned to scroll the sheet passes the sliders that
// slide under the pointer and scrolls on, instead of changing whichever one
// it meets.
class FocusedWheelSlider final : public QSlider {
public:
    explicit FocusedWheelSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
    {
        // StrongFocus takes focus by Tab and by click but not by wheel; with wheel focus,
        // scrolling over the slider would be enough to arm it.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        if (!hasFocus()) {
            // An ignored wheel event goes on to the parent widget, and so reaches the scroll area.
            event->ignore();
            return;
        }
        QSlider::wheelEvent(event);
    }
};

}  // namespace

void CreateVMSheet::buildResources()
{
    auto& s = addSection("Resources", "Resources", "");
    // The index stands for CPU, memory and disk in turn, and has to match the order of the list
    // from resourceSliders().
    for (int index = 0; index < 3; ++index) {
        auto* row = new QWidget(s.frame);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(row);
        label->setFixedWidth(70);
        auto* slider = new FocusedWheelSlider(row);
        slider->setObjectName(index == 0 ? "CPUSlider" : index == 1 ? "MemorySlider" : "DiskSlider");
        auto* value = new QLabel(row);
        value->setMinimumWidth(72);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setFont(qtFont(TextStyle::body, currentTextScale(), std::nullopt, true));
        layout->addWidget(label);
        layout->addWidget(slider, 1);
        layout->addWidget(value);
        s.body->addWidget(row);
        // The slider works in steps: its integer positions stand for the
        // lower bound plus that many steps.
        connect(slider, &QSlider::valueChanged, this, [this, index, slider](int position) {
            // The bounds are read anew for each move, because they belong to the model and may
            // differ from those at build time.
            const auto sliders = model_->resourceSliders();
            const auto& spec = sliders[static_cast<std::size_t>(index)];
            // With a lower bound of 2 and a step of 2, position 2 means 6. The cap keeps the value
            // in range should the upper bound have dropped since the slider's range was set.
            const double chosen = std::min(spec.upper, spec.lower + position * spec.step);
            (void)slider;
            if (index == 0) model_->setCPUCount(chosen);
            if (index == 1) model_->setMemoryGB(chosen);
            if (index == 2) model_->setDiskGB(chosen);
        });
        refreshers_.push_back([this, index, label, slider, value] {
            const auto sliders = model_->resourceSliders();
            const auto& spec = sliders[static_cast<std::size_t>(index)];
            label->setText(qs(spec.label));
            // setRange and setValue would otherwise send valueChanged and write a value rounded to
            // a step back into the model.
            QSignalBlocker block(slider);
            // From 1 to 8 in steps of 1 gives positions 0 to 7. A last part step is dropped: 10 to
            // 25 in steps of 10 gives floor(1.5) = 1, so the highest position means 20. The step
            // must not be zero.
            slider->setRange(0, static_cast<int>(std::floor((spec.upper - spec.lower) / spec.step)));
            // Rounds to the nearest position: 17 with a lower bound of 10 and a step of 5 is 1.4
            // steps, so the knob stands at position 1. The text beside it comes from the model and
            // isn't rounded here.
            slider->setValue(static_cast<int>(std::lround((spec.value - spec.lower) / spec.step)));
            // A range with a single value leaves nothing to drag.
            slider->setEnabled(spec.upper > spec.lower);
            value->setText(qs(spec.valueText));
        });
    }
}

void CreateVMSheet::buildNested()
{
    auto& s = addSection("NestedVirtualization", "", "");
    auto* row = new QWidget(s.frame);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    labels->addWidget(new QLabel("Nested Virtualization", row));
    QLabel* note = styledLabel("", TextStyle::caption2, ui::NamedColour::secondaryLabel, row, true);
    labels->addWidget(note);
    layout->addLayout(labels, 1);
    auto* toggle = new QCheckBox(row);
    toggle->setObjectName("NestedVirtualization");
    layout->addWidget(toggle);
    s.body->addWidget(row);
    // toggled is also sent for changes made in code, but the refresher can only hand back the
    // value it has just read from the model.
    connect(toggle, &QCheckBox::toggled, this, [this](bool on) { model_->setNestedVirtualization(on); });
    refreshers_.push_back([this, note, toggle] {
        note->setText(qs(model_->nestedVirtualizationNote()));
        // An unsupporting host disables the box, though it still shows the model's value.
        toggle->setEnabled(model_->host().nestedVirtualizationSupported);
        setChecked(toggle, model_->nestedVirtualization());
    });
}

// Sets the same location in the model as the Template section's picker, so both show one choice
// after a refresh. The rows are filled each time, which lets them follow the library's list of
// locations.
void CreateVMSheet::buildLocation()
{
    auto& s = addSection("Location", "", "");
    auto* picker = locationCombo(s.frame);
    picker->setObjectName("LocationPicker");
    s.body->addWidget(labelledRow("Location", picker, s.frame));
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->setLocationID(UUID::parse(str(picker->itemData(index).toString()))); });
    refreshers_.push_back([this, picker] {
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto& location : model_->library().storageLocations())
            rows.emplace_back(0, qs(location.name), qs(location.id.string()), QIcon(), QString());
        setComboItems(picker, rows);
        selectComboValue(picker, qs(model_->shownLocationID().string()));
    });
}

void CreateVMSheet::buildIcon()
{
    auto& s = addSection("Icon", "", "");
    auto* strip = new QWidget(s.frame);
    strip->setObjectName("IconPicker");
    // The tiles wrap into rows, so a large icon set makes the row taller,
    // never the sheet wider.
    auto* grid = new QGridLayout(strip);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(10);
    s.body->addWidget(labelledRow("Icon", strip, s.frame));
    // Shared, so that the list of buttons lives on between runs of the refresher after this
    // function has returned.
    auto buttons = std::make_shared<std::vector<QToolButton*>>();
    refreshers_.push_back([this, strip, grid, buttons] {
        const auto tiles = guestIconTiles(model_->host().iconNames, model_->iconName(), model_->os());
        // The buttons are made on the first refresh and again when the number of tiles changes;
        // otherwise only tooltips and check marks are updated, which keeps the layout still.
        if (buttons->size() != tiles.size()) {
            // Deletion waits for the event loop, so a button whose click is still being delivered
            // isn't destroyed in the middle of it.
            for (auto* button : *buttons) button->deleteLater();
            buttons->clear();
            // Six 44-point tiles 10 apart fit the control column of the sheet.
            constexpr int kColumns = 6;
            for (const auto& tile : tiles) {
                auto* button = new GuestIconTileButton(tile.name, qs(tile.help), strip);
                connect(button, &QToolButton::clicked, this,
                        [this, button] { model_->pickIcon(str(button->property("iconName").toString())); });
                const int index = static_cast<int>(buttons->size());
                // Fills row by row: the eighth tile has index 7 and lands in row 1, column 1, both
                // counted from 0.
                grid->addWidget(button, index / kColumns, index % kColumns, Qt::AlignLeft);
                buttons->push_back(button);
            }
            // The empty column after the last tile takes the spare width, so the tiles stay
            // together on the left.
            grid->setColumnStretch(kColumns, 1);
        }
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            (*buttons)[i]->setToolTip(qs(tiles[i].help));
            setChecked((*buttons)[i], tiles[i].selected);
        }
    });
}
// ---- Refresh and tasks ----------------------------------------------------------------------

void CreateVMSheet::refresh()
{
    // Setting a control can send signals that change the model and lead back here; such a nested
    // call returns at once.
    if (refreshing_) return;
    refreshing_ = true;
    const auto shown = model_->sections();
    const auto visible = [&](const std::string& name, bool on) {
        if (QWidget* s = section(name)) s->setVisible(on);
    };
    visible("System", true);
    visible("CloudImageSource", shown.cloudImageSource);
    visible("MacOSInstaller", shown.macOSInstaller);
    visible("InstallerDisc", shown.installerDisc);
    visible("Template", shown.templateSection);
    visible("Resources", shown.resources);
    visible("NestedVirtualization", shown.nestedVirtualization);
    visible("Location", shown.location);
    visible("Icon", shown.icon);
    // Account, Development and UserData share one flag, so they come and go together.
    visible("Account", shown.cloudImageOptions);
    visible("Development", shown.cloudImageOptions);
    visible("UserData", shown.cloudImageOptions);
    visible("MoreOptions", shown.moreOptions);
    // These run after the sections' visibility is set and before the height is measured, because a
    // refresher may hide rows and so change how tall the form wants to be. Refreshers of hidden
    // sections run as well, so a section is already up to date when it is shown.
    for (const auto& refresher : refreshers_) refresher();
    // "&" would underline the next letter as a shortcut; the title shows it.
    create_->setText(model_->submitting() ? QString() : qs(model_->createButtonTitle()).replace('&', "&&"));
    spinner_->setVisible(model_->submitting());
    create_->setEnabled(model_->createButtonEnabled());
    // The sheet grows with its form up to its greatest height; beyond that
    // the form scrolls.
    const int chrome =
        sizeHint().height() - std::max(scroll_->minimumHeight(), scroll_->sizeHint().height());
    // `chrome` is the height needed outside the scroll area. If it is 200, the form may take 820 -
    // 200 = 620: a form of 500 gets 500, and one of 900 gets 620 and scrolls.
    const int wanted = std::min(scroll_->widget()->sizeHint().height(), kSheetMaximumHeight - std::max(chrome, 0));
    // Acting only on a real change spares the layout needless passes, and the dialog is resized
    // only once it is on screen.
    if (scroll_->height() != wanted || scroll_->minimumHeight() != wanted) {
        scroll_->setFixedHeight(wanted);
        if (isVisible()) adjustSize();
    }
    // Cleared before the tasks start, because startSectionTasks may call refresh() itself and the
    // guard would turn that call away.
    refreshing_ = false;
    if (appeared_) startSectionTasks();
}

// Compares what is shown now with the flags kept from the last run, so a refresh that leaves the
// sections as they are starts nothing. Leaving a section and coming back to it starts its work
// again.
void CreateVMSheet::startSectionTasks()
{
    const auto shown = model_->sections();
    // The coroutines get a weak pointer, so waiting work doesn't keep the model alive after the
    // sheet has gone.
    const std::weak_ptr<CreateVMSheetModel> sheet = model_;
    const auto main = dispatch::Queue::main();
    if (shown.macOSInstaller && !wasMacOSInstaller_) dispatch::spawn(main, preselectInstaller(sheet));
    if (shown.cloudImageSource && !wasCloudSource_) dispatch::spawn(main, reconcileSelection(sheet));
    if (shown.cloudImageOptions && !wasAccount_) model_->cloudForm().discoverKeys();
    if (shown.cloudImageOptions && !wasUserData_) {
        // Text already in the form opens the field at once. This is decided when the options come
        // into view, so later typing doesn't fold or unfold it.
        userDataExpanded_ = !model_->cloudForm().userData().empty();
        // Set before the nested refresh(), which ends in this function again and would otherwise
        // come back to this branch without end.
        wasUserData_ = true;
        refresh();
    }
    wasMacOSInstaller_ = shown.macOSInstaller;
    wasCloudSource_ = shown.cloudImageSource;
    wasAccount_ = shown.cloudImageOptions;
    wasUserData_ = shown.cloudImageOptions;
}

// Asks for a file or folder and passes the path to `chosen`. With a responder set, `chosen` runs
// before this returns; with the dialog it runs later, after the user has picked. If nothing is
// picked it isn't called.
void CreateVMSheet::choosePath(PanelRequest request, std::function<void(std::string)> chosen)
{
    if (panelResponder()) {
        if (auto path = panelResponder()(request)) chosen(*path);
        return;
    }
    auto* panel = new QFileDialog(this, qs(request.title));
    // open() returns at once, so the panel has to free itself when it closes instead of piling up
    // under the sheet.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    if (request.folders) {
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
    } else {
        panel->setFileMode(QFileDialog::ExistingFile);
        if (!request.extensions.empty()) {
            QStringList patterns;
            // The extensions "iso" and "img" become the single filter "*.iso *.img".
            for (const auto& extension : request.extensions) patterns << qs("*." + extension);
            panel->setNameFilter(patterns.join(' '));
        }
    }
    // The path is handed on only while the sheet still exists, since `chosen` may work on it.
    QPointer<CreateVMSheet> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self, chosen](const QString& file) {
        if (self && !file.isEmpty()) chosen(str(file));
    });
    panel->open();
}

// The sheet becomes a Qt child of `window`, which then owns it. The model keeps using the library
// and its defaults, so the library must outlive the sheet. Nothing is shown yet.
QDialog* makeCreateVMSheet(VMLibrary& library, QWidget* window)
{
    auto model = std::make_shared<CreateVMSheetModel>(library, CreateSheetHost::current(),
                                                      CloudImageFormEnvironment::current(&library.defaults()));
    return new CreateVMSheet(std::move(model), window);
}

CreateVMSheet* presentCreateVMSheet(VMLibrary& library, QWidget* window)
{
    // The cast holds because makeCreateVMSheet creates exactly this class and only its return type
    // is wider. The pointer handed back is still owned by the window, so the caller must not
    // delete it as its own.
    auto* sheet = static_cast<CreateVMSheet*>(makeCreateVMSheet(library, window));
    ui::openSheet(sheet, window);
    return sheet;
}

}  // namespace corvane::app
