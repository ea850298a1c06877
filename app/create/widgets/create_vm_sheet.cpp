#include "app/create/widgets/create_vm_sheet.h"
#include "app/create/widgets/create_sheet_factory.h"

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

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/create/cloud_image_sections.h"
#include "base/utf8.h"
#include "app/dashboard/guest_icon_picker.h"
#include "app/library/guest_icons.h"
#include "app/library/widgets/guest_icon_images.h"
#include "app/mainwindow/widgets/model_bridge.h"
#include "app/mainwindow/widgets/view_support.h"
#include "app/tasks/widgets/scaled_font.h"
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
constexpr int kLabelWidth = 150;

PanelResponder& panelResponder()
{
    static PanelResponder responder;
    return responder;
}

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string str(const QString& text) { return text.toStdString(); }

// A row of a label and its control.
QWidget* labelledRow(const QString& label, QWidget* control, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    title->setFixedWidth(kLabelWidth);
    layout->addWidget(title);
    control->setParent(row);
    layout->addWidget(control, 1);
    return row;
}

// A field and its "Choose…" button.
QWidget* fieldWithButton(QLineEdit* field, QPushButton* button, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    field->setParent(row);
    button->setParent(row);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}

// A checkable segment strip; one segment is down at a time.
struct Segments {
    QWidget* widget = nullptr;
    QButtonGroup* group = nullptr;
    std::vector<QToolButton*> buttons;
};

Segments makeSegments(const std::vector<std::pair<QString, std::string>>& titles, QWidget* parent)
{
    Segments segments;
    segments.widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(segments.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The chosen segment in the accent colour, in either appearance.
    segments.widget->setStyleSheet(
        "QToolButton { padding: 3px 8px; } "
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }");
    segments.group = new QButtonGroup(segments.widget);
    segments.group->setExclusive(true);
    int id = 0;
    for (const auto& [title, symbol] : titles) {
        auto* button = new QToolButton(segments.widget);
        button->setText(title);
        button->setCheckable(true);
        button->setToolButtonStyle(symbol.empty() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
        if (!symbol.empty()) button->setIcon(ui::symbolIcon(symbol));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segments.group->addButton(button, id++);
        layout->addWidget(button, 1);
        segments.buttons.push_back(button);
    }
    return segments;
}

QIcon guestIcon(const std::string& name)
{
    if (auto image = guestIconSmallImage(name)) return QIcon(QPixmap::fromImage(*image));
    return {};
}

// The combo box's items again when they differ from those it shows.
void setComboItems(QComboBox* combo, const std::vector<std::tuple<int, QString, QString, QIcon, QString>>& items)
{
    // kind: 0 item, 1 header, 2 divider
    QStringList signature;
    for (const auto& [kind, title, value, icon, tip] : items)
        signature << QString::number(kind) + title + "\x1f" + value + "\x1f" + tip;
    const QString joined = signature.join("\x1e");
    if (combo->property("itemsSignature").toString() == joined && combo->count() > 0) return;
    QSignalBlocker block(combo);
    combo->clear();
    for (const auto& [kind, title, value, icon, tip] : items) {
        if (kind == 2) {
            combo->insertSeparator(combo->count());
            continue;
        }
        combo->addItem(icon, title, value);
        const int index = combo->count() - 1;
        if (kind == 1) {
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
                QStandardItem* item = model->item(index);
                item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
            }
        }
        if (!tip.isEmpty()) combo->setItemData(index, tip, Qt::ToolTipRole);
    }
    combo->setProperty("itemsSignature", joined);
}

void selectComboValue(QComboBox* combo, const QString& value)
{
    QSignalBlocker block(combo);
    const int index = combo->findData(value);
    combo->setCurrentIndex(index);
}

void setText(QLineEdit* field, const std::string& text)
{
    if (field->text() == qs(text)) return;
    QSignalBlocker block(field);
    field->setText(qs(text));
}

void setPlainText(QPlainTextEdit* field, const std::string& text)
{
    if (field->toPlainText() == qs(text)) return;
    QSignalBlocker block(field);
    field->setPlainText(qs(text));
}

void setChecked(QAbstractButton* button, bool checked)
{
    if (button->isChecked() == checked) return;
    QSignalBlocker block(button);
    button->setChecked(checked);
}

}  // namespace

void setPanelResponder(PanelResponder responder) { panelResponder() = std::move(responder); }

struct CreateVMSheet::Section {
    std::string name;
    QWidget* container = nullptr;
    QFrame* frame = nullptr;
    QVBoxLayout* body = nullptr;
    QLabel* header = nullptr;
    QLabel* footer = nullptr;
};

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
    form_ = new QVBoxLayout(content);
    form_->setContentsMargins(0, 0, 6, 0);
    form_->setSpacing(10);
    scroll->setWidget(content);
    stack->addWidget(scroll, 1);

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
    form_->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("CreateCancel");
    create_ = new QPushButton(this);
    create_->setObjectName("CreateButton");
    create_->setDefault(true);
    create_->setMinimumWidth(120);
    auto* createLayout = new QHBoxLayout(create_);
    createLayout->setContentsMargins(0, 0, 0, 0);
    spinner_ = new ui::SpinnerWidget(14, create_);
    createLayout->addWidget(spinner_, 0, Qt::AlignCenter);
    spinner_->hide();
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    stack->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(create_, &QPushButton::clicked, this, [this] {
        if (model_->createButtonEnabled()) model_->create();
    });

    QPointer<CreateVMSheet> self(this);
    model_->dismiss = [self] {
        // The sheet closes on the next turn: a submission may still be in
        // the middle of its own step.
        dispatch::Queue::main().post([self] {
            if (self) self->done(QDialog::Accepted);
        });
    };
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    modelObserver_ = model_->observers().add([this](CreateVMSheetModel::Field) { bridge_->changed(); });
    refresh();
}

CreateVMSheet::~CreateVMSheet()
{
    model_->observers().remove(modelObserver_);
    model_->dismiss = nullptr;
}

void CreateVMSheet::reject() { done(QDialog::Rejected); }

void CreateVMSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!appeared_) appeared();
}

void CreateVMSheet::appeared()
{
    if (appeared_) return;
    appeared_ = true;
    model_->applyPendingSelection();
    refresh();
}

QWidget* CreateVMSheet::section(const std::string& name) const
{
    for (const auto& s : sections_)
        if (s->name == name) return s->container;
    return nullptr;
}

CreateVMSheet::Section& CreateVMSheet::addSection(const std::string& name, const std::string& header,
                                                  const std::string& footer)
{
    auto section = std::make_unique<Section>();
    section->name = name;
    section->container = new QWidget(form_->parentWidget());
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
    auto os = makeSegments({{"Linux", "terminal.fill"}, {"macOS", "apple.logo"}}, s.frame);
    os.widget->setObjectName("OperatingSystem");
    s.body->addWidget(labelledRow("Operating System", os.widget, s.frame));
    connect(os.group, &QButtonGroup::idClicked, this,
            [this](int id) { model_->setOS(id == 0 ? OSKind::linux : OSKind::macOS); });

    auto* name = new QLineEdit(s.frame);
    name->setObjectName("VMName");
    s.body->addWidget(labelledRow("Name", name, s.frame));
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
    const auto pickTemplate = [this](QComboBox* combo) {
        return [this, combo](int index) { model_->setTemplateID(UUID::parse(str(combo->itemData(index).toString()))); };
    };
    connect(linuxTemplate, &QComboBox::activated, this, pickTemplate(linuxTemplate));
    connect(macStart, &QComboBox::activated, this, pickTemplate(macStart));

    refreshers_.push_back([this, os, name, start, startRow, linuxTemplate, linuxTemplateRow, macStart, macStartRow] {
        setChecked(os.buttons[model_->os() == OSKind::linux ? 0 : 1], true);
        setText(name, model_->name());
        const bool isLinux = model_->os() == OSKind::linux;
        startRow->setVisible(isLinux);
        const auto templates = model_->matchingTemplates();
        start.buttons[2]->setVisible(!templates.empty());
        setChecked(start.buttons[static_cast<int>(model_->linuxSource())], true);
        const bool linuxPicker = isLinux && model_->linuxSource() == CreateVMSheetModel::LinuxSource::templateCopy;
        const bool macPicker = !isLinux && !templates.empty();
        linuxTemplateRow->setVisible(linuxPicker);
        macStartRow->setVisible(macPicker);
        // Only a picker on screen is filled.
        if (!linuxPicker && !macPicker) return;
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        if (macPicker) rows.emplace_back(0, "Empty disk", "", QIcon(), QString());
        for (const auto& record : templates)
            rows.emplace_back(0, qs(record.config.name), qs(record.config.id.string()),
                              guestIcon(resolvedIconName(record.config)), QString());
        QComboBox* picker = linuxPicker ? linuxTemplate : macStart;
        setComboItems(picker, rows);
        selectComboValue(picker, model_->templateID() ? qs(model_->templateID()->string()) : QString());
    });
}

// ---- Cloud-image source -------------------------------------------------------------------

void CreateVMSheet::buildCloudSource()
{
    auto& s = addSection("CloudImageSource", "", "");
    auto* picker = new QComboBox(s.frame);
    picker->setObjectName("ImagePicker");
    s.body->addWidget(labelledRow("Image", picker, s.frame));
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->cloudForm().setImage(str(picker->itemData(index).toString())); });
    auto* custom = new QLineEdit;
    custom->setObjectName("CustomSource");
    custom->setPlaceholderText("Disk image file (qcow2, raw, .xz) or https URL");
    auto* choose = new QPushButton("Choose\u2026");
    QWidget* customRow = fieldWithButton(custom, choose, s.frame);
    s.body->addWidget(customRow);
    connect(custom, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->cloudForm().setCustomSource(str(text)); });
    connect(choose, &QPushButton::clicked, this, [this] {
        choosePath({"Choose a disk image", false, {"img", "qcow2", "raw", "xz"}},
                   [this](std::string path) { model_->cloudForm().setCustomSource(std::move(path)); });
    });
    Section* section = &s;
    refreshers_.push_back([this, section, picker, custom, customRow] {
        auto& form = model_->cloudForm();
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto& item : imagePickerItems(model_->library(), model_->host().iconNames))
            rows.emplace_back(static_cast<int>(item.kind), qs(item.title), qs(item.value),
                              item.icon.empty() ? QIcon() : guestIcon(item.icon), qs(item.tooltip));
        setComboItems(picker, rows);
        selectComboValue(picker, qs(form.image()));
        customRow->setVisible(form.image().empty());
        setText(custom, form.customSource());
        section->footer->setText(qs(imageHelpText(model_->library().cloudImages(), form.image())));
        section->footer->setVisible(true);
    });
}

// ---- Installers ----------------------------------------------------------------------------

void CreateVMSheet::buildMacOSInstaller()
{
    auto& s = addSection("MacOSInstaller", "", "");
    auto* picker = new QComboBox(s.frame);
    picker->setObjectName("InstallerPicker");
    s.body->addWidget(labelledRow("Installer", picker, s.frame));
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->setMacOSInstaller(str(picker->itemData(index).toString())); });
    auto* ipsw = new QLineEdit;
    ipsw->setObjectName("IPSWPath");
    ipsw->setPlaceholderText("IPSW file");
    auto* choose = new QPushButton("Choose\u2026");
    QWidget* ipswRow = fieldWithButton(ipsw, choose, s.frame);
    s.body->addWidget(ipswRow);
    connect(ipsw, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setIPSWPath(str(text)); });
    connect(choose, &QPushButton::clicked, this, [this] {
        choosePath({"Choose a macOS restore image", false, {"ipsw"}},
                   [this](std::string path) { model_->setIPSWPath(std::move(path)); });
    });
    Section* section = &s;
    refreshers_.push_back([this, section, picker, ipsw, ipswRow] {
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto& item : model_->installerPickerItems())
            rows.emplace_back(item.kind == InstallerPickerItem::Kind::divider ? 2 : 0, qs(item.title),
                              item.kind == InstallerPickerItem::Kind::ipswFile ? QString("") : qs(item.id), QIcon(),
                              QString());
        setComboItems(picker, rows);
        // "IPSW File…" is the empty value; an installer not in the catalogue
        // shows no selection.
        selectComboValue(picker, qs(model_->macOSInstaller()));
        ipswRow->setVisible(model_->macOSInstaller().empty());
        setText(ipsw, model_->ipswPath());
        section->footer->setText(qs(model_->installerFooter()));
        section->footer->setVisible(true);
    });
}

void CreateVMSheet::buildInstallerDisc()
{
    auto& s = addSection("InstallerDisc", "", "Attached for the first boot.");
    auto* path = new QLineEdit;
    path->setObjectName("InstallerPath");
    path->setPlaceholderText("ISO file (optional)");
    auto* choose = new QPushButton("Choose\u2026");
    s.body->addWidget(fieldWithButton(path, choose, s.frame));
    connect(path, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setInstallerPath(str(text)); });
    connect(choose, &QPushButton::clicked, this, [this] {
        choosePath({"Choose an installer disc image", false, {"iso", "img", "dmg"}},
                   [this](std::string chosen) { model_->setInstallerPath(std::move(chosen)); });
    });
    refreshers_.push_back([this, path] { setText(path, model_->installerPath()); });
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
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->setLocationID(UUID::parse(str(picker->itemData(index).toString()))); });
    Section* section = &s;
    refreshers_.push_back([this, section, picker, row] {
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

void CreateVMSheet::buildResources()
{
    auto& s = addSection("Resources", "Resources", "");
    for (int index = 0; index < 3; ++index) {
        auto* row = new QWidget(s.frame);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(row);
        label->setFixedWidth(70);
        auto* slider = new QSlider(Qt::Horizontal, row);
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
            const auto sliders = model_->resourceSliders();
            const auto& spec = sliders[static_cast<std::size_t>(index)];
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
            QSignalBlocker block(slider);
            slider->setRange(0, static_cast<int>(std::floor((spec.upper - spec.lower) / spec.step)));
            slider->setValue(static_cast<int>(std::lround((spec.value - spec.lower) / spec.step)));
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
    connect(toggle, &QCheckBox::toggled, this, [this](bool on) { model_->setNestedVirtualization(on); });
    refreshers_.push_back([this, note, toggle] {
        note->setText(qs(model_->nestedVirtualizationNote()));
        toggle->setEnabled(model_->host().nestedVirtualizationSupported);
        setChecked(toggle, model_->nestedVirtualization());
    });
}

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
    grid->setSpacing(4);
    s.body->addWidget(labelledRow("Icon", strip, s.frame));
    auto buttons = std::make_shared<std::vector<QToolButton*>>();
    refreshers_.push_back([this, strip, grid, buttons] {
        const auto tiles = guestIconTiles(model_->host().iconNames, model_->iconName(), model_->os());
        if (buttons->size() != tiles.size()) {
            for (auto* button : *buttons) button->deleteLater();
            buttons->clear();
            constexpr int kColumns = 10;
            for (const auto& tile : tiles) {
                auto* button = new QToolButton(strip);
                button->setCheckable(true);
                button->setAutoRaise(true);
                button->setIconSize(QSize(22, 22));
                button->setIcon(guestIcon(tile.name));
                button->setProperty("iconName", qs(tile.name));
                connect(button, &QToolButton::clicked, this,
                        [this, button] { model_->pickIcon(str(button->property("iconName").toString())); });
                const int index = static_cast<int>(buttons->size());
                grid->addWidget(button, index / kColumns, index % kColumns, Qt::AlignLeft);
                buttons->push_back(button);
            }
            grid->setColumnStretch(kColumns, 1);
        }
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            (*buttons)[i]->setToolTip(qs(tiles[i].help));
            setChecked((*buttons)[i], tiles[i].selected);
        }
    });
}

// ---- Cloud-image account, development, user data ---------------------------------------------

void CreateVMSheet::buildAccount()
{
    auto& s = addSection("Account", "Account",
                         "Created with sudo and no password; you sign in with these keys. <code>tarn shell &lt;vm&gt;</code> "
                         "connects without any setup.");
    sections_.back()->footer->setTextFormat(Qt::RichText);
    auto* name = new QLineEdit(s.frame);
    name->setObjectName("AccountName");
    s.body->addWidget(labelledRow("Account Name", name, s.frame));
    connect(name, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->cloudForm().editUsername(str(text)); });

    auto* searching = new QWidget(s.frame);
    auto* searchRow = new QHBoxLayout(searching);
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->setSpacing(6);
    searchRow->addWidget(new ui::SpinnerWidget(12, searching));
    searchRow->addWidget(styledLabel("Looking for your SSH keys\u2026", TextStyle::body, ui::NamedColour::secondaryLabel,
                                     searching));
    searchRow->addStretch(1);
    s.body->addWidget(searching);

    auto* keys = new QWidget(s.frame);
    keys->setObjectName("DiscoveredKeys");
    auto* keyList = new QVBoxLayout(keys);
    keyList->setContentsMargins(0, 0, 0, 0);
    keyList->setSpacing(6);
    s.body->addWidget(keys);

    auto* none = new QWidget(s.frame);
    none->setObjectName("NoKeys");
    auto* noneColumn = new QVBoxLayout(none);
    noneColumn->setContentsMargins(0, 0, 0, 0);
    noneColumn->setSpacing(6);
    noneColumn->addWidget(styledLabel("No SSH public keys found in ~/.ssh or your SSH agents.", TextStyle::body,
                                      ui::NamedColour::secondaryLabel, none, true));
    auto* createRow = new QHBoxLayout();
    createRow->setSpacing(8);
    auto* createKey = new QPushButton("Create SSH Key", none);
    createKey->setObjectName("CreateSSHKey");
    auto* creating = new ui::SpinnerWidget(12, none);
    createRow->addWidget(createKey);
    createRow->addWidget(creating);
    createRow->addStretch(1);
    noneColumn->addLayout(createRow);
    QLabel* explanation = styledLabel("", TextStyle::caption, ui::NamedColour::secondaryLabel, none, true);
    noneColumn->addWidget(explanation);
    s.body->addWidget(none);
    connect(createKey, &QPushButton::clicked, this, [this] { model_->cloudForm().createKey(); });

    auto* extra = new QPlainTextEdit(s.frame);
    extra->setObjectName("ExtraKeys");
    extra->setPlaceholderText("More public keys (one per line)");
    extra->setFont(qtFont(TextStyle::caption, 1.0, std::nullopt, false, true));
    extra->setLineWrapMode(QPlainTextEdit::NoWrap);
    s.body->addWidget(extra);
    connect(extra, &QPlainTextEdit::textChanged, this,
            [this, extra] { model_->cloudForm().setExtraKeys(str(extra->toPlainText())); });

    auto toggles = std::make_shared<std::vector<QCheckBox*>>();
    refreshers_.push_back([this, name, searching, keys, keyList, none, createKey, creating, explanation, extra, toggles] {
        auto& form = model_->cloudForm();
        setText(name, form.username());
        const bool discovering = form.discoveringKeys();
        const bool found = !discovering && !form.discoveredKeys().empty();
        searching->setVisible(discovering);
        keys->setVisible(found);
        none->setVisible(!discovering && !found);
        // One toggle per key, remade when the list changes.
        QStringList lines;
        for (const auto& key : form.discoveredKeys()) lines << qs(key.line + "\x1f" + key.source);
        if (keys->property("keys").toStringList() != lines) {
            for (auto* toggle : *toggles) toggle->deleteLater();
            toggles->clear();
            for (const auto& key : form.discoveredKeys()) {
                auto* toggle = new QCheckBox(keys);
                auto* text = new QVBoxLayout(toggle);
                text->setContentsMargins(22, 0, 0, 0);
                text->setSpacing(1);
                auto* label = new QLabel(qs(keyLabel(key.line)), toggle);
                label->setTextFormat(Qt::PlainText);
                text->addWidget(label);
                text->addWidget(styledLabel(key.source, TextStyle::caption2, ui::NamedColour::secondaryLabel, toggle));
                toggle->setMinimumHeight(label->sizeHint().height() * 2 + 4);
                toggle->setProperty("line", qs(key.line));
                connect(toggle, &QCheckBox::toggled, this, [this, toggle](bool on) {
                    model_->cloudForm().setKeySelected(str(toggle->property("line").toString()), on);
                });
                keyList->addWidget(toggle);
                toggles->push_back(toggle);
            }
            keys->setProperty("keys", lines);
        }
        for (auto* toggle : *toggles)
            setChecked(toggle, form.selectedKeys().count(str(toggle->property("line").toString())) > 0);
        createKey->setEnabled(!form.creatingKey());
        creating->setVisible(form.creatingKey());
        if (form.keyCreationError()) {
            explanation->setText(qs(*form.keyCreationError()));
            setLabelColour(explanation, ui::NamedColour::systemRed);
        } else {
            explanation->setText("Makes ~/.ssh/id_ed25519 (no passphrase), the key ssh uses by default. Without one, "
                                 "Corvane authorises its own key: tarn shell and Open in Terminal work, plain ssh and "
                                 "editors don't.");
            setLabelColour(explanation, ui::NamedColour::secondaryLabel);
        }
        setPlainText(extra, form.extraKeys());
        // One to four lines tall; more scroll inside.
        const int lineHeight = extra->fontMetrics().lineSpacing();
        const auto& typed = form.extraKeys();
        const int shown = std::clamp(static_cast<int>(std::count(typed.begin(), typed.end(), '\n')) + 1, 1, 4);
        extra->setFixedHeight(lineHeight * shown + 12);
    });
}

void CreateVMSheet::buildDevelopment()
{
    auto& s = addSection("Development", "Development",
                         "Shared folders appear at the same path inside the VM. The agent handles shares, port "
                         "forwarding, file transfer and the clipboard.");
    auto noteRow = [&](const char* symbol, const char* text) {
        auto* row = new QWidget(s.frame);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(symbolLabel(symbol, 14, ui::NamedColour::secondaryLabel, row), 0, Qt::AlignTop);
        layout->addWidget(styledLabel(text, TextStyle::callout, ui::NamedColour::secondaryLabel, row, true), 1);
        s.body->addWidget(row);
        return row;
    };
    QWidget* freebsd = noteRow("info.circle",
                               "FreeBSD guests are reached over SSH. The guest agent, container runtimes, shared folders "
                               "and Rosetta are Linux features and aren't set up.");
    auto* runtime = new QComboBox(s.frame);
    runtime->setObjectName("RuntimePicker");
    QWidget* runtimeRow = labelledRow("Containers", runtime, s.frame);
    s.body->addWidget(runtimeRow);
    connect(runtime, &QComboBox::activated, this, [this, runtime](int index) {
        const std::string word = str(runtime->itemData(index).toString());
        std::optional<ContainerRuntime> chosen;
        for (const auto& [value, name] : EnumTraits<ContainerRuntime>::names)
            if (word == name) chosen = value;
        model_->cloudForm().setRuntime(chosen);
    });
    QWidget* oracle = noteRow("folder.badge.minus",
                              "Shared folders aren't available: Oracle Linux's kernel has no virtiofs. Use the agent's "
                              "file transfer, or scp.");
    auto* home = new QCheckBox("Share my home folder (read-only)", s.frame);
    s.body->addWidget(home);
    connect(home, &QCheckBox::toggled, this, [this](bool on) { model_->cloudForm().setMountHome(on); });
    auto* project = new QLineEdit;
    project->setPlaceholderText("Project folder (read-write, optional)");
    auto* choose = new QPushButton("Choose\u2026");
    QWidget* projectRow = fieldWithButton(project, choose, s.frame);
    s.body->addWidget(projectRow);
    connect(project, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->cloudForm().setProjectDirectory(str(text)); });
    connect(choose, &QPushButton::clicked, this, [this] {
        choosePath({"Choose a project folder", true, {}},
                   [this](std::string path) { model_->cloudForm().setProjectDirectory(std::move(path)); });
    });
    auto* rosetta = new QCheckBox("Run Intel (x86-64) Linux programs with Rosetta", s.frame);
    s.body->addWidget(rosetta);
    connect(rosetta, &QCheckBox::toggled, this, [this](bool on) { model_->cloudForm().setRosetta(on); });
    auto* forward = new QCheckBox("Forward guest ports to this Mac automatically", s.frame);
    s.body->addWidget(forward);
    connect(forward, &QCheckBox::toggled, this, [this](bool on) { model_->cloudForm().setAutoForwardPorts(on); });
    auto* network = new QComboBox(s.frame);
    network->setObjectName("NetworkPicker");
    s.body->addWidget(labelledRow("Network", network, s.frame));
    connect(network, &QComboBox::activated, this,
            [this, network](int index) { model_->cloudForm().setNetwork(str(network->itemData(index).toString())); });
    auto* agent = new QCheckBox("Install the Corvane guest agent", s.frame);
    s.body->addWidget(agent);
    connect(agent, &QCheckBox::toggled, this, [this](bool on) { model_->cloudForm().setInstallAgent(on); });

    Section* section = &s;
    refreshers_.push_back([this, section, freebsd, runtime, runtimeRow, oracle, home, project, projectRow, rosetta,
                           forward, network, agent] {
        auto& form = model_->cloudForm();
        const auto& images = model_->library().cloudImages();
        const bool isFreeBSD = imageIsFreeBSD(images, form);
        const bool isOracle = imageIsOracleLinux(images, form);
        freebsd->setVisible(isFreeBSD);
        runtimeRow->setVisible(!isFreeBSD);
        oracle->setVisible(!isFreeBSD && isOracle);
        home->setVisible(!isFreeBSD && !isOracle);
        projectRow->setVisible(!isFreeBSD && !isOracle);
        rosetta->setVisible(!isFreeBSD);
        forward->setVisible(!isFreeBSD);
        agent->setVisible(!isFreeBSD);
        section->footer->setVisible(!isFreeBSD);
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto offered : availableRuntimes(images, form))
            rows.emplace_back(0, qs(runtimeTitle(offered)), qs(enumName(offered)), QIcon(), QString());
        rows.emplace_back(0, "None", "", QIcon(), QString());
        setComboItems(runtime, rows);
        selectComboValue(runtime, form.runtime() ? qs(enumName(*form.runtime())) : QString(""));
        setChecked(home, form.mountHome());
        setText(project, form.projectDirectory());
        setChecked(rosetta, form.rosetta());
        rosetta->setEnabled(std::filesystem::exists(std::string(kRosettaRuntimeFile)));
        setChecked(forward, form.autoForwardPorts());
        forward->setEnabled(form.installAgent());
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> networks;
        for (const auto& item : networkPickerItems(model_->library().customNetworks()))
            networks.emplace_back(item.value.empty() ? 2 : 0, qs(item.title), qs(item.value), QIcon(), QString());
        setComboItems(network, networks);
        selectComboValue(network, qs(form.network()));
        setChecked(agent, form.installAgent());
    });
}

void CreateVMSheet::buildUserData()
{
    auto& s = addSection("UserData", "", "");
    auto* disclosure = new QToolButton(s.frame);
    disclosure->setObjectName("UserDataDisclosure");
    disclosure->setText("Cloud-Init User Data");
    disclosure->setCheckable(true);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setAutoRaise(true);
    s.body->addWidget(disclosure);
    auto* content = new QWidget(s.frame);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(6);
    auto* editor = new QPlainTextEdit(content);
    editor->setObjectName("UserDataEditor");
    editor->setMinimumHeight(140);
    editor->setFont(qtFont(TextStyle::callout, 1.0, std::nullopt, false, true));
    editor->setPlaceholderText(qs(kUserDataExample));
    column->addWidget(editor);
    auto* row = new QHBoxLayout();
    auto* load = new QPushButton("Load from File\u2026", content);
    auto* clear = new QPushButton("Clear", content);
    clear->setObjectName("UserDataClear");
    auto* warning = new QWidget(content);
    auto* warningRow = new QHBoxLayout(warning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->addWidget(symbolLabel("exclamationmark.triangle.fill", 12, ui::NamedColour::systemOrange, warning));
    QLabel* warningText = styledLabel(kUserDataKindError, TextStyle::caption, ui::NamedColour::systemOrange, warning, true);
    warningRow->addWidget(warningText, 1);
    row->addWidget(load);
    row->addWidget(clear);
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(warning);
    column->addWidget(styledLabel("A #cloud-config document or a script, applied on the first boot after Corvane's own "
                                  "setup. Your lists add to Corvane's; your settings win where they overlap.",
                                  TextStyle::caption, ui::NamedColour::secondaryLabel, content, true));
    s.body->addWidget(content);
    connect(disclosure, &QToolButton::toggled, this, [this](bool open) {
        userDataExpanded_ = open;
        refresh();
    });
    connect(editor, &QPlainTextEdit::textChanged, this,
            [this, editor] { model_->cloudForm().setUserData(str(editor->toPlainText())); });
    connect(clear, &QPushButton::clicked, this, [this] { model_->cloudForm().setUserData(""); });
    connect(load, &QPushButton::clicked, this, [this] {
        choosePath({"Choose user data", false, {}}, [this](std::string path) {
            // A file that isn't UTF-8 text is left alone.
            const auto text = platform::tryReadFile(path);
            if (!text || !isValidUTF8(*text)) return;
            model_->cloudForm().setUserData(*text);
            userDataExpanded_ = true;
            refresh();
        });
    });
    refreshers_.push_back([this, disclosure, content, editor, clear, warning, warningText] {
        auto& form = model_->cloudForm();
        setChecked(disclosure, userDataExpanded_);
        disclosure->setArrowType(userDataExpanded_ ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(userDataExpanded_);
        setPlainText(editor, form.userData());
        clear->setVisible(!form.userData().empty());
        const auto error = form.userDataError();
        warning->setVisible(error.has_value());
        if (error) warningText->setText(qs(*error));
    });
}

void CreateVMSheet::buildMoreOptions()
{
    auto& s = addSection("MoreOptions", "", "");
    auto* disclosure = new QToolButton(s.frame);
    disclosure->setObjectName("MoreOptionsDisclosure");
    disclosure->setText("More Options");
    disclosure->setCheckable(true);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setAutoRaise(true);
    s.body->addWidget(disclosure);
    connect(disclosure, &QToolButton::toggled, this, [this](bool open) { model_->setShowMoreOptions(open); });
    auto* content = new QWidget(s.frame);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(styledLabel("Automatic Setup", TextStyle::callout, ui::NamedColour::label, content, false,
                                  FontWeight::medium));
    auto* fullName = new QLineEdit(content);
    auto* account = new QLineEdit(content);
    account->setObjectName("ProvisionUsername");
    auto* password = new QLineEdit(content);
    password->setObjectName("ProvisionPassword");
    password->setEchoMode(QLineEdit::Password);
    column->addWidget(labelledRow("Full Name", fullName, content));
    column->addWidget(labelledRow("Account Name", account, content));
    column->addWidget(labelledRow("Password", password, content));
    auto* autoLogin = new QCheckBox("Log In Automatically", content);
    auto* remote = new QCheckBox("Enable Remote Login (SSH)", content);
    column->addWidget(autoLogin);
    column->addWidget(remote);
    auto* warning = new QWidget(content);
    auto* warningRow = new QHBoxLayout(warning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->addWidget(symbolLabel("exclamationmark.triangle", 12, ui::NamedColour::secondaryLabel, warning),
                          0, Qt::AlignTop);
    QLabel* warningText = styledLabel("", TextStyle::caption, ui::NamedColour::secondaryLabel, warning, true);
    warningRow->addWidget(warningText, 1);
    column->addWidget(warning);
    column->addWidget(styledLabel("macOS 27 guests skip Setup Assistant and sign in to this account. With Remote Login, "
                                  "Corvane sets up its agent over SSH, then allows SSH with keys only. Clear the account "
                                  "name to set up by hand.",
                                  TextStyle::caption, ui::NamedColour::secondaryLabel, content, true));
    s.body->addWidget(content);
    connect(fullName, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setProvisionFullName(str(t)); });
    connect(account, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setProvisionUsername(str(t)); });
    connect(password, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setProvisionPassword(str(t)); });
    connect(autoLogin, &QCheckBox::toggled, this, [this](bool on) { model_->setProvisionAutoLogin(on); });
    connect(remote, &QCheckBox::toggled, this, [this](bool on) { model_->setProvisionRemoteLogin(on); });
    refreshers_.push_back([this, disclosure, content, fullName, account, password, autoLogin, remote, warning,
                           warningText] {
        const bool open = model_->showMoreOptions();
        setChecked(disclosure, open);
        disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
        setText(fullName, model_->provisionFullName());
        setText(account, model_->provisionUsername());
        setText(password, model_->provisionPassword());
        setChecked(autoLogin, model_->provisionAutoLogin());
        setChecked(remote, model_->provisionRemoteLogin());
        const auto text = model_->automaticSetupWarning();
        warning->setVisible(text.has_value());
        if (text) warningText->setText(qs(*text));
    });
}

// ---- Refresh and tasks ----------------------------------------------------------------------

void CreateVMSheet::refresh()
{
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
    visible("Account", shown.cloudImageOptions);
    visible("Development", shown.cloudImageOptions);
    visible("UserData", shown.cloudImageOptions);
    visible("MoreOptions", shown.moreOptions);
    for (const auto& refresher : refreshers_) refresher();
    // "&" would underline the next letter as a shortcut; the title shows it.
    create_->setText(model_->submitting() ? QString() : qs(model_->createButtonTitle()).replace('&', "&&"));
    spinner_->setVisible(model_->submitting());
    create_->setEnabled(model_->createButtonEnabled());
    // The sheet grows with its form up to its greatest height; beyond that
    // the form scrolls.
    const int chrome =
        sizeHint().height() - std::max(scroll_->minimumHeight(), scroll_->sizeHint().height());
    const int wanted = std::min(scroll_->widget()->sizeHint().height(), kSheetMaximumHeight - std::max(chrome, 0));
    if (scroll_->height() != wanted || scroll_->minimumHeight() != wanted) {
        scroll_->setFixedHeight(wanted);
        if (isVisible()) adjustSize();
    }
    refreshing_ = false;
    if (appeared_) startSectionTasks();
}

void CreateVMSheet::startSectionTasks()
{
    const auto shown = model_->sections();
    const std::weak_ptr<CreateVMSheetModel> sheet = model_;
    const auto main = dispatch::Queue::main();
    if (shown.macOSInstaller && !wasMacOSInstaller_) dispatch::spawn(main, preselectInstaller(sheet));
    if (shown.cloudImageSource && !wasCloudSource_) dispatch::spawn(main, reconcileSelection(sheet));
    if (shown.cloudImageOptions && !wasAccount_) model_->cloudForm().discoverKeys();
    if (shown.cloudImageOptions && !wasUserData_) {
        userDataExpanded_ = !model_->cloudForm().userData().empty();
        wasUserData_ = true;
        refresh();
    }
    wasMacOSInstaller_ = shown.macOSInstaller;
    wasCloudSource_ = shown.cloudImageSource;
    wasAccount_ = shown.cloudImageOptions;
    wasUserData_ = shown.cloudImageOptions;
}

void CreateVMSheet::choosePath(PanelRequest request, std::function<void(std::string)> chosen)
{
    if (panelResponder()) {
        if (auto path = panelResponder()(request)) chosen(*path);
        return;
    }
    auto* panel = new QFileDialog(this, qs(request.title));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    if (request.folders) {
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
    } else {
        panel->setFileMode(QFileDialog::ExistingFile);
        if (!request.extensions.empty()) {
            QStringList patterns;
            for (const auto& extension : request.extensions) patterns << qs("*." + extension);
            panel->setNameFilter(patterns.join(' '));
        }
    }
    QPointer<CreateVMSheet> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self, chosen](const QString& file) {
        if (self && !file.isEmpty()) chosen(str(file));
    });
    panel->open();
}

QDialog* makeCreateVMSheet(VMLibrary& library, QWidget* window)
{
    auto model = std::make_shared<CreateVMSheetModel>(library, CreateSheetHost::current(),
                                                      CloudImageFormEnvironment::current(&library.defaults()));
    return new CreateVMSheet(std::move(model), window);
}

CreateVMSheet* presentCreateVMSheet(VMLibrary& library, QWidget* window)
{
    auto* sheet = static_cast<CreateVMSheet*>(makeCreateVMSheet(library, window));
    ui::openSheet(sheet, window);
    return sheet;
}

}  // namespace corvane::app
