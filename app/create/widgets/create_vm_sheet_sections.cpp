// The sections of the sheet that choose what a VM boots from (a cloud
// image, a macOS installer, an installer disc), those only a Linux VM from a
// cloud image shows (account, development, user data), and the macOS
// automatic setup.
#include "app/create/widgets/create_vm_sheet.h"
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

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/create/cloud_image_sections.h"
#include "app/viewkit/guest_icon_picker.h"
#include "app/viewkit/guest_icons.h"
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

using namespace sheet_controls;

// ---- Cloud-image source -------------------------------------------------------------------

void CreateVMSheet::buildCloudSource()
{
    // The section starts with no header or footer text. Its footer depends on the chosen image, so
    // the refresher at the end of this method fills it in.
    auto& s = addSection("CloudImageSource", "", "");
    auto* picker = new QComboBox(s.frame);
    picker->setObjectName("ImagePicker");
    s.body->addWidget(labelledRow("Image", picker, s.frame));
    // Qt emits activated when the user picks a row, not when code changes the selection, so
    // selectComboValue in the refresher doesn't come back here as a choice. The row's item data,
    // not its title, is what goes to the form.
    connect(picker, &QComboBox::activated, this,
            [this, picker](int index) { model_->cloudForm().setImage(str(picker->itemData(index).toString())); });
    auto* custom = new QLineEdit;
    custom->setObjectName("CustomSource");
    custom->setPlaceholderText("Disk image file (qcow2, raw, .xz) or https URL");
    auto* choose = new QPushButton("Choose\u2026");
    QWidget* customRow = fieldWithButton(custom, choose, s.frame);
    s.body->addWidget(customRow);
    // textEdited reports the user's typing and not setText calls by code, so showing the model's
    // value in this field doesn't count as an edit.
    connect(custom, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->cloudForm().setCustomSource(str(text)); });
    connect(choose, &QPushButton::clicked, this, [this] {
        // The chosen path goes into the form, not into the line edit. The field shows it once the
        // refresher reads customSource() back.
        choosePath({"Choose a disk image", false, {"img", "qcow2", "raw", "xz"}},
                   [this](std::string path) { model_->cloudForm().setCustomSource(std::move(path)); });
    });
    // A plain pointer the stored lambda can copy. It outlives this method because sections_ holds
    // every Section through a unique_ptr, so the object stays put when the vector grows.
    Section* section = &s;
    // The other half of the section: the connections above carry edits from widgets to the model,
    // and this carries the model's state back to the widgets. The widgets are captured as raw
    // pointers, so they have to live as long as the sheet keeps its refreshers.
    refreshers_.push_back([this, section, picker, custom, customRow] {
        auto& form = model_->cloudForm();
        // Each row is kind, title, value, icon and tooltip. The value must be what the form
        // stores, because the activated handler passes it to setImage and selectComboValue looks
        // the current image up by it.
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> rows;
        for (const auto& item : imagePickerItems(model_->library(), model_->host().iconNames))
            rows.emplace_back(static_cast<int>(item.kind), qs(item.title), qs(item.value),
                              item.icon.empty() ? QIcon() : guestIcon(item.icon), qs(item.tooltip));
        setComboItems(picker, rows);
        selectComboValue(picker, qs(form.image()));
        // An empty image value means the user supplies the disk image, so the path field shows in
        // that case and is hidden for a named image. Hiding it leaves the typed source in the
        // form.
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
    // The IPSW row carries an empty value, so picking it calls setMacOSInstaller with an empty
    // string, which in turn makes the refresher show the path field.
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
        // Dividers get kind 2 and other rows 0. The IPSW row's own id is dropped for an empty
        // value: an item with id "a" is stored as "a", but an ipswFile item is stored as ""
        // whatever its id, to match the model's empty macOSInstaller().
        for (const auto& item : model_->installerPickerItems())
            rows.emplace_back(item.kind == InstallerPickerItem::Kind::divider ? 2 : 0, qs(item.title),
                              item.kind == InstallerPickerItem::Kind::ipswFile ? QString("") : qs(item.id), QIcon(),
                              QString());
        setComboItems(picker, rows);
        // "IPSW File…" is the empty value; an installer not in the catalogue
        // shows no selection.
        selectComboValue(picker, qs(model_->macOSInstaller()));
        // The path field belongs to the IPSW choice alone. Switching to a listed installer hides
        // it without clearing ipswPath(), so the path is still there on switching back.
        ipswRow->setVisible(model_->macOSInstaller().empty());
        setText(ipsw, model_->ipswPath());
        section->footer->setText(qs(model_->installerFooter()));
        section->footer->setVisible(true);
    });
}

void CreateVMSheet::buildInstallerDisc()
{
    // The footer is fixed here, so the refresher has just the path to keep up to date and needs no
    // pointer to the section.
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
    // Picks up a path set through the panel as well as one typed, since both go through
    // setInstallerPath.
    refreshers_.push_back([this, path] { setText(path, model_->installerPath()); });
}

// ---- Cloud-image account, development, user data ---------------------------------------------

void CreateVMSheet::buildAccount()
{
    auto& s = addSection("Account", "Account",
                         "Created with sudo and no password; you sign in with these keys. <code>tarn shell &lt;vm&gt;</code> "
                         "connects without any setup.");
    // The footer uses a code tag and escaped angle brackets, which must be rendered as rich text
    // and not shown literally. sections_.back() is the section addSection has just appended, so
    // this line has to come before any other section is added.
    sections_.back()->footer->setTextFormat(Qt::RichText);
    auto* name = new QLineEdit(s.frame);
    name->setObjectName("AccountName");
    s.body->addWidget(labelledRow("Account Name", name, s.frame));
    connect(name, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->cloudForm().editUsername(str(text)); });

    // This row, the key list and the "none found" block below are alternatives in the same place.
    // All three are built now, and the refresher shows exactly one of them.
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
    // Just starts the work. Progress and failure come back through creatingKey() and
    // keyCreationError(), which the refresher turns into the spinner, the disabled button and the
    // red text.
    connect(createKey, &QPushButton::clicked, this, [this] { model_->cloudForm().createKey(); });

    auto* extra = new QPlainTextEdit(s.frame);
    extra->setObjectName("ExtraKeys");
    extra->setPlaceholderText("More public keys (one per line)");
    extra->setFont(qtFont(TextStyle::caption, 1.0, std::nullopt, false, true));
    // Without wrapping, a long key stays on one visual line, so the newline count in the refresher
    // matches the number of lines on screen and can set the editor's height.
    extra->setLineWrapMode(QPlainTextEdit::NoWrap);
    s.body->addWidget(extra);
    // QPlainTextEdit has no signal for user edits alone. textChanged is also emitted when code
    // replaces the text, unlike the textEdited signal used for the line edits.
    connect(extra, &QPlainTextEdit::textChanged, this,
            [this, extra] { model_->cloudForm().setExtraKeys(str(extra->toPlainText())); });

    // The checkboxes change from one refresh to the next, so the list has to survive between
    // calls. Sharing it by pointer lets the lambda modify it without being mutable, and copies of
    // the stored function still see the same list.
    auto toggles = std::make_shared<std::vector<QCheckBox*>>();
    refreshers_.push_back([this, name, searching, keys, keyList, none, createKey, creating, explanation, extra, toggles] {
        auto& form = model_->cloudForm();
        setText(name, form.username());
        const bool discovering = form.discoveringKeys();
        // Keys count as found only after the search has ended. With two keys known and the search
        // still running, found is false and the searching row shows alone; when it ends, the list
        // replaces it. With no keys at the end, the "none" block shows.
        const bool found = !discovering && !form.discoveredKeys().empty();
        searching->setVisible(discovering);
        keys->setVisible(found);
        none->setVisible(!discovering && !found);
        // One toggle per key, remade when the list changes.
        QStringList lines;
        // One string per key, made of its line and its source with a separator character between
        // them. A change in either part, or in the order of the keys, makes the list differ from
        // the stored one.
        for (const auto& key : form.discoveredKeys()) lines << qs(key.line + "\x1f" + key.source);
        // The list the toggles were built from is kept as a property on their container. On the
        // first run the property is unset and reads as an empty list, so with no keys nothing is
        // built. Leaving unchanged toggles in place avoids replacing them on every refresh.
        if (keys->property("keys").toStringList() != lines) {
            // deleteLater puts off destruction until control returns to the event loop, so a
            // toggle isn't destroyed in the middle of its own signal. The list is emptied at once,
            // which keeps the loop further down from touching the old ones.
            for (auto* toggle : *toggles) toggle->deleteLater();
            toggles->clear();
            for (const auto& key : form.discoveredKeys()) {
                auto* toggle = new QCheckBox(keys);
                // The checkbox has no text of its own. Two labels are laid out inside it instead,
                // the key above its source, and the left margin of 22 leaves room for the check
                // mark.
                auto* text = new QVBoxLayout(toggle);
                text->setContentsMargins(22, 0, 0, 0);
                text->setSpacing(1);
                auto* label = new QLabel(qs(keyLabel(key.line)), toggle);
                // The text comes from a key line, so it is shown as written; Qt's automatic
                // detection could otherwise take part of it for markup.
                label->setTextFormat(Qt::PlainText);
                text->addWidget(label);
                text->addWidget(styledLabel(key.source, TextStyle::caption2, ui::NamedColour::secondaryLabel, toggle));
                // QCheckBox works out its size from its own text, which is empty here, so the
                // height for two lines is set by hand. A label 16 px high gives 16 * 2 + 4 = 36.
                toggle->setMinimumHeight(label->sizeHint().height() * 2 + 4);
                // The whole key line identifies the toggle. The label shows what keyLabel makes of
                // it, so both the toggled handler and the check-state loop below go by this
                // property instead.
                toggle->setProperty("line", qs(key.line));
                connect(toggle, &QCheckBox::toggled, this, [this, toggle](bool on) {
                    model_->cloudForm().setKeySelected(str(toggle->property("line").toString()), on);
                });
                keyList->addWidget(toggle);
                toggles->push_back(toggle);
            }
            // Stored after the rebuild so that the next refresh with the same keys skips it.
            keys->setProperty("keys", lines);
        }
        // Runs on every refresh, not just after a rebuild, because the selection can change while
        // the list of keys stays the same. It also gives newly made toggles their first state.
        for (auto* toggle : *toggles)
            setChecked(toggle, form.selectedKeys().count(str(toggle->property("line").toString())) > 0);
        // Disabled while a key is being made, so a second click can't start another creation.
        createKey->setEnabled(!form.creatingKey());
        creating->setVisible(form.creatingKey());
        // One label serves for both the error and the normal explanation. Each branch sets the
        // text and the colour, or the red of an earlier failure would stay on the explanation
        // after the error is gone.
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
        // Lines are newlines plus one, held between 1 and 4. Empty text gives 0 + 1 = 1, two keys
        // with one newline between them give 2, and five newlines give 6, cut to 4. With a line
        // spacing of 14, two lines make the editor 14 * 2 + 12 = 40 px high.
        const int shown = std::clamp(static_cast<int>(std::count(typed.begin(), typed.end(), '\n')) + 1, 1, 4);
        extra->setFixedHeight(lineHeight * shown + 12);
    });
}

void CreateVMSheet::buildDevelopment()
{
    auto& s = addSection("Development", "Development",
                         "Shared folders appear at the same path inside the VM. The agent handles shares, port "
                         "forwarding, file transfer and the clipboard.");
    // Adds the row to the section as soon as it is called, so where the call stands among the
    // other widgets decides where the note appears. It captures locals by reference and must not
    // be kept beyond this method; the refresher takes the returned widgets instead.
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
        // Turns the row's value back into an enumerator by comparing names. The "None" row has an
        // empty value that matches no name, so chosen stays empty and the form is told there is no
        // runtime.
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
        // The second value asks for a folder instead of a file, so the list of extensions is left
        // empty.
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
        // FreeBSD takes precedence over Oracle Linux. A FreeBSD image leaves its note and the
        // network row; an Oracle Linux image keeps the runtime, Rosetta, forwarding and agent
        // controls but gets a note in place of the home and project folders; other images show
        // everything but the notes. This changes visibility alone: the form keeps the values
        // behind hidden controls.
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
        // The runtimes on offer depend on the image, so the rows are gathered afresh on each
        // refresh. "None" comes last, with kind 0 like the others, so an empty value doesn't turn
        // it into a divider here.
        for (const auto offered : availableRuntimes(images, form))
            rows.emplace_back(0, qs(runtimeTitle(offered)), qs(enumName(offered)), QIcon(), QString());
        rows.emplace_back(0, "None", "", QIcon(), QString());
        setComboItems(runtime, rows);
        // No runtime in the form becomes an empty string, which is the value of the "None" row.
        // This mirrors the conversion in the activated handler.
        selectComboValue(runtime, form.runtime() ? qs(enumName(*form.runtime())) : QString(""));
        setChecked(home, form.mountHome());
        setText(project, form.projectDirectory());
        setChecked(rosetta, form.rosetta());
        // The file is looked for on each refresh, so the box becomes usable on the first refresh
        // after Rosetta's runtime appears. Without it the box is greyed out but still shows the
        // form's setting.
        rosetta->setEnabled(std::filesystem::exists(std::string(kRosettaRuntimeFile)));
        setChecked(forward, form.autoForwardPorts());
        // Port forwarding is the agent's work, so the box is greyed out when the agent won't be
        // installed. Its check mark still follows the form, and the earlier choice comes back when
        // the agent is turned on again.
        forward->setEnabled(form.installAgent());
        std::vector<std::tuple<int, QString, QString, QIcon, QString>> networks;
        // An item without a value can't be chosen as a network and gets kind 2, the number the
        // installer picker gives its dividers.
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
    // Whether this section is open is kept in the sheet, not in the model. No model change
    // announces it, so the handler has to call refresh() itself to show or hide the content.
    connect(disclosure, &QToolButton::toggled, this, [this](bool open) {
        userDataExpanded_ = open;
        refresh();
    });
    connect(editor, &QPlainTextEdit::textChanged, this,
            [this, editor] { model_->cloudForm().setUserData(str(editor->toPlainText())); });
    // Empties the form's text and leaves the editor to the refresher, which also hides this button
    // once there is nothing to clear.
    connect(clear, &QPushButton::clicked, this, [this] { model_->cloudForm().setUserData(""); });
    connect(load, &QPushButton::clicked, this, [this] {
        // No extensions are given, so any file can be picked: user data may be a cloud-config
        // document or a script, and neither has one fixed extension.
        choosePath({"Choose user data", false, {}}, [this](std::string path) {
            // A file that isn't UTF-8 text is left alone.
            const auto text = platform::tryReadFile(path);
            // A file that can't be read ends here too. In both cases the text already in the form
            // and the open or closed state stay as they were.
            if (!text || !isValidUTF8(*text)) return;
            model_->cloudForm().setUserData(*text);
            // Opens the section so the loaded text can be seen. The flag lies outside the model,
            // so refresh() must follow it; setting it first lets that one refresh show both the
            // text and the open content.
            userDataExpanded_ = true;
            refresh();
        });
    });
    refreshers_.push_back([this, disclosure, content, editor, clear, warning, warningText] {
        auto& form = model_->cloudForm();
        // The button's state and its arrow are both taken from the flag, because loading a file
        // opens the section without a click on the button.
        setChecked(disclosure, userDataExpanded_);
        disclosure->setArrowType(userDataExpanded_ ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(userDataExpanded_);
        setPlainText(editor, form.userData());
        clear->setVisible(!form.userData().empty());
        const auto error = form.userDataError();
        warning->setVisible(error.has_value());
        // With no error the old text is left in the label, which does no harm as the whole warning
        // row is hidden.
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
    // Unlike the user data section, the open state here lives in the model, so the handler just
    // writes it there and doesn't call refresh().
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
    // Hides the characters on screen only. text() and textEdited still give the real password,
    // which is what reaches the model below.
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
    // Brings back everything the handlers above wrote, plus the warning the model works out. The
    // fields are updated even while the content is hidden, so they are current as soon as it
    // opens.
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
        // The model decides whether there is something to warn about. An empty result hides the
        // icon and the text together, and the label is rewritten only when there is a message.
        const auto text = model_->automaticSetupWarning();
        warning->setVisible(text.has_value());
        if (text) warningText->setText(qs(*text));
    });
}

}  // namespace corvane::app
