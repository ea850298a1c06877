// The editor's frame and its five tabs. The page is made again from the
// editor's draft after every change, except while a text field is being
// typed in (the field keeps its focus; the page follows when the last field
// is left), and the focus stays on the control that had it.
// Edits go to the draft only; the editor saves them.
#include "app/networks/widgets/custom_network_view.h"

#include "app/networks/widgets/custom_network_detail_view.h"
#include "models/networks/network_change_timing.h"

namespace corvane::app {
namespace network_editor_view {

CustomNetworkDetailView::CustomNetworkDetailView(VMLibrary& library, CustomNetworkViewServices services, QWidget* parent)
    : QWidget(parent), library_(library), services_(std::move(services)), editor_(library)
{
    setObjectName("CustomNetworkDetailView");
    // Its form scrolls, so the footer with the save status stays in sight.
    setProperty(kFitsVisibleHeight, true);
    // Out of sight (another category, another page) it rebuilds when shown.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); }, HiddenRefresh::whenShown);
    // Comes after `bridge_` is made, since requestRebuild() uses it, and before follow(), which
    // may load a network into the editor.
    editor_.changed = [this] { requestRebuild(); };
    // The returned handle is kept so that the destructor can take the observer out. A new
    // selection may load another network; the other listed fields change what the page shows and
    // ask for a rebuild.
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        using F = VMLibrary::Field;
        if (field == F::selectedNetworkID) follow();
        if (field == F::records || field == F::networkSnapshot || field == F::firewallStatuses ||
            field == F::customNetworks)
            requestRebuild();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The holder stays for the life of the view while the pages inside it come and go. build()
    // makes each page its child, so it has to exist before the first rebuild().
    holder_ = new QWidget(this);
    layout->addWidget(holder_);
    new QVBoxLayout(holder_);
    holder_->layout()->setContentsMargins(0, 0, 0, 0);
    // The draft is loaded first and the page is then built directly, not through the bridge, so
    // the view has a page as soon as it is constructed.
    follow();
    rebuild();
}

CustomNetworkDetailView::~CustomNetworkDetailView()
{
    *alive_ = false;
    // The observer and the callback are both gone before the flush. Saving changes the library,
    // and a notification arriving now would ask a half-destroyed view to rebuild.
    library_.observers().remove(observer_);
    editor_.changed = nullptr;
    editor_.flushAutoSave();
}

void CustomNetworkDetailView::hideEvent(QHideEvent* event)
{
    // Edits not yet saved are written when the view goes out of sight, so that leaving the page
    // doesn't leave them behind in the draft.
    editor_.flushAutoSave();
    QWidget::hideEvent(event);
}

void CustomNetworkDetailView::changeEvent(QEvent* event)
{
    // Symbols, the badge's style and the page background are made from fixed colours and don't
    // follow the palette by themselves. The palette that build() sets belongs to the page, a
    // child, so it doesn't send this view back in here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        bridge_->changed();
    QWidget::changeEvent(event);
}

// Loads the network the library has selected. Any other kind of selection is passed over, and the
// editor keeps the network it has.
void CustomNetworkDetailView::follow()
{
    const auto selection = library_.selectedNetworkID();
    if (!selection || !selection->starts_with("custom:")) return;
    // "custom:" is seven characters long, so what follows from position 7 is the UUID text.
    const auto id = UUID::parse(std::string_view(*selection).substr(7));
    // Text that isn't a UUID is ignored. A network that is already loaded isn't loaded again,
    // which would disturb the draft being edited.
    if (id && editor_.networkID() != id) editor_.load(*id);
}

void CustomNetworkDetailView::requestRebuild()
{
    auto* focused = QApplication::focusWidget();
    // Held back during a typed edit and also while any line edit of the page has the focus: a
    // firewall status that arrives while the user is in the Name field must not replace that
    // field. The save status is still refreshed, and fieldLeft() asks for the page later.
    if (typing_ || (focused && qobject_cast<QLineEdit*>(focused) && page_ && page_->isAncestorOf(focused))) {
        updateStatus();
        return;
    }
    bridge_->changed();
}

void CustomNetworkDetailView::typed(const std::function<void(CustomNetworkConfig&)>& change)
{
    // The flag spans the edit because the editor's `changed` callback leads to requestRebuild(),
    // which reads it. The focus test there isn't enough alone, as it depends on where the focus
    // happens to be.
    typing_ = true;
    editor_.edit(change);
    typing_ = false;
}

// The common wiring for text fields: every user edit is stored in the draft without a rebuild, and
// leaving the field lets the page follow. Fields whose text needs parsing, such as the MTU, are
// connected by hand in the same pattern.
void CustomNetworkDetailView::connectText(QLineEdit* field, std::function<void(CustomNetworkConfig&, const std::string&)> store)
{
    // textEdited isn't emitted by setText, so filling a field doesn't write to the draft. `store`
    // is copied into the slot and runs long after the caller has returned.
    QObject::connect(field, &QLineEdit::textEdited, this, [this, store](const QString& text) {
        typed([&](CustomNetworkConfig& n) { store(n, text.toStdString()); });
    });
    QObject::connect(field, &QLineEdit::editingFinished, this, [this] { fieldLeft(); });
}

void CustomNetworkDetailView::fieldLeft()
{
    // After the focus has settled where the click or the key sent it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            auto* focused = QApplication::focusWidget();
            // Moving with Tab from one field to the next keeps the page, and so does Return, which
            // ends the editing but leaves the focus in the field. In both cases the rebuild waits
            // for a later field to be left.
            if (focused && qobject_cast<QLineEdit*>(focused) && page_ && page_->isAncestorOf(focused)) {
                updateStatus();
                return;
            }
            bridge_->changed();
        },
        Qt::QueuedConnection);
}

namespace {

// Where `widget` sits under `root`: at each level down, its class, its name
// and its place among the siblings of that class and name.
struct FocusStep {
    QByteArray className;
    QString name;
    // Counted from 0 among widgets of the same class and name, since rows of a list share their
    // names.
    int place = 0;
};

// Compares the class by its name and not by pointer, so a step stays valid after the widget it was
// taken from has been deleted.
bool sameKind(const QObject* a, const FocusStep& step)
{
    return step.className == a->metaObject()->className() && a->objectName() == step.name;
}

// Walks up from the widget and puts each step in front, so the path reads from `root` down. For
// the Ports field of the second firewall rule the last two steps are the "FirewallRule" row at
// place 1 and the "Ports" line edit at place 0.
std::vector<FocusStep> focusPath(const QWidget* root, QWidget* widget)
{
    std::vector<FocusStep> path;
    for (QWidget* at = widget; at && at != root; at = at->parentWidget()) {
        QWidget* parent = at->parentWidget();
        // Running out of parents means that `widget` isn't under `root`; the empty path tells the
        // caller there is no place to go back to.
        if (!parent) return {};
        FocusStep step{at->metaObject()->className(), at->objectName(), 0};
        for (QObject* sibling : parent->children()) {
            if (sibling == at) break;
            // Layouts and other plain objects are children too, so they are left out of the count.
            // widgetAt() skips them in the same way, and the two have to agree for the places to
            // match.
            if (sibling->isWidgetType() && sameKind(sibling, step)) ++step.place;
        }
        path.insert(path.begin(), step);
    }
    return path;
}

// Follows a path from focusPath() down another tree. An empty path gives `root` itself, so the
// caller has to tell that case apart.
QWidget* widgetAt(QWidget* root, const std::vector<FocusStep>& path)
{
    QWidget* at = root;
    for (const auto& step : path) {
        QWidget* next = nullptr;
        int place = 0;
        for (QObject* child : at->children()) {
            if (!child->isWidgetType() || !sameKind(child, step)) continue;
            // Compares first and counts after. For place 1, the first match compares 0 with 1 and
            // moves on, and the second compares 1 with 1 and is taken.
            if (place++ == step.place) {
                next = static_cast<QWidget*>(child);
                break;
            }
        }
        // The new page may have fewer widgets, for instance when the last rule was just removed;
        // there is then no counterpart at all.
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

}  // namespace

// Builds the new page beside the old one, carries scroll position, focus and cursor across, and
// then lets the old page go. All three are read before build(), while the old widgets are still in
// place.
void CustomNetworkDetailView::rebuild()
{
    auto* old = page_;
    QWidget* focused = QApplication::focusWidget();
    // Focus outside the old page is left alone, so a rebuild set off by the library doesn't pull
    // the focus in from elsewhere in the window.
    const bool focusHere = focused && old && old->isAncestorOf(focused);
    const auto focusedAt = focusHere ? focusPath(old, focused) : std::vector<FocusStep>{};
    auto* focusedField = focusHere ? qobject_cast<QLineEdit*>(focused) : nullptr;
    const int cursor = focusedField ? focusedField->cursorPosition() : 0;
    // The form keeps the place the user scrolled to.
    int scrolled = 0;
    if (old)
        if (auto* form = old->findChild<QScrollArea*>("NetworkForm")) scrolled = form->verticalScrollBar()->value();
    // build() also points the status members at the new page's labels, so from here on
    // updateStatus() writes to the new page.
    page_ = build();
    if (auto* form = page_->findChild<QScrollArea*>("NetworkForm"); form && scrolled > 0)
        // Once the new page is laid out.
        QMetaObject::invokeMethod(
            form, [bar = QPointer<QScrollBar>(form->verticalScrollBar()), scrolled] {
                if (bar) bar->setValue(scrolled);
            },
            Qt::QueuedConnection);
    holder_->layout()->addWidget(page_);
    if (focusHere) {
        // Shown at once (not on the layout's next turn) so that it can take
        // the focus before the old page goes.
        page_->show();
        QWidget* counterpart = focusedAt.empty() ? nullptr : widgetAt(page_, focusedAt);
        // The counterpart can exist and still be unable to take the focus. After a forward is
        // added, for example, the Add button is disabled again because the entry fields are empty.
        if (counterpart && counterpart->isEnabled() && counterpart->isVisibleTo(page_)) {
            counterpart->setFocus(Qt::OtherFocusReason);
            // The cursor is put back when both the old and the new widget are line edits.
            // setCursorPosition limits it to the text's length if the new text is shorter.
            if (auto* field = qobject_cast<QLineEdit*>(counterpart); field && focusedField)
                field->setCursorPosition(cursor);
        } else {
            // The page takes the focus itself. Otherwise hiding the old page would make Qt pass
            // the focus on to some other widget.
            page_->setFocus(Qt::OtherFocusReason);
        }
    }
    if (old) {
        old->hide();
        // Deletion waits for the event loop, so a widget of the old page whose signal led here is
        // still alive when its handler returns.
        old->deleteLater();
    }
    // The title comes from the stored network and not from the draft, so a name being typed
    // doesn't reach it before it is saved.
    const auto stored = editor_.networkID() ? library_.customNetwork(*editor_.networkID()) : std::nullopt;
    setWindowTitle(stored ? qs(stored->name) : QString("Custom Network"));
}

QWidget* CustomNetworkDetailView::build()
{
    // These point into the page about to be replaced. They are cleared first because the panel for
    // a missing network has no footer to set them again, and updateStatus() takes a null `status_`
    // to mean there is nothing to update.
    status_ = nullptr;
    statusIcon_ = nullptr;
    savingIndicator_ = nullptr;
    const auto& draft = editor_.draft();
    if (!draft) {
        auto* empty = unavailablePanel("Network no longer exists", "questionmark.circle", "", holder_);
        empty->setObjectName("NetworkMissing");
        return empty;
    }
    auto* page = new QWidget(holder_);
    page->setObjectName("NetworkEditor");
    // Without this the page wouldn't paint the background colour set on its palette below.
    page->setAutoFillBackground(true);
    QPalette background = page->palette();
    background.setColor(QPalette::Window, ui::namedColour(ui::NamedColour::controlBackground, palette()));
    page->setPalette(background);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. The tabs of this draft.
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(20, 10, 20, 10);
    auto* tabs = new QTabBar(page);
    tabs->setObjectName("NetworkTabs");
    tabs->setDrawBase(false);
    // The tab bar's index is a position in this list, not a NetworkTab value. The slot below keeps
    // its own copy to translate one into the other.
    const auto visible = visibleTabs(draft);
    for (const auto tab : visible) {
        // Tinted as the labels are, so the symbols read in either appearance;
        // the view is rebuilt when the palette changes.
        const QImage symbol =
            ui::symbolImage(tabSymbol(tab), QSize(32, 32), ui::namedColour(ui::NamedColour::label, palette()));
        const int index = tabs->addTab(QIcon(QPixmap::fromImage(symbol)), qs(tabTitle(tab)));
        // Selected before currentChanged is connected, so that building the page doesn't call
        // setTab() and start another change.
        if (tab == editor_.tab()) tabs->setCurrentIndex(index);
    }
    QObject::connect(tabs, &QTabBar::currentChanged, this, [this, visible](int index) {
        // QTabBar reports -1 when it has no current tab, so the index is checked at both ends
        // before the list is read.
        if (index >= 0 && index < static_cast<int>(visible.size()))
            editor_.setTab(visible[static_cast<std::size_t>(index)]);
    });
    tabRow->addStretch(1);
    tabRow->addWidget(tabs);
    tabRow->addStretch(1);
    column->addLayout(tabRow);
    column->addWidget(divider(page));

    // 3. The tab's sections in a scroll view.
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName("NetworkForm");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* form = new QWidget(scroll);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(16);
    // Just the chosen tab's sections are built. A change of tab needs a new page, which is asked
    // for through the editor.
    switch (editor_.tab()) {
    case NetworkTab::general:
        generalSection(*draft, sections, form);
        connectedVMsSection(*draft, sections, form);
        addressingSection(*draft, sections, form);
        break;
    case NetworkTab::services: servicesSection(*draft, sections, form); break;
    case NetworkTab::firewall: firewallSection(*draft, sections, form); break;
    case NetworkTab::portForwarding: forwardsSection(*draft, sections, form); break;
    case NetworkTab::reservations: reservationsSection(*draft, sections, form); break;
    }
    // Takes the spare height, so short tabs keep their boxes at the top.
    sections->addStretch(1);
    scroll->setWidget(form);
    column->addWidget(scroll, 1);
    column->addWidget(divider(page));
    column->addLayout(footer(*draft, page));
    return page;
}

QFrame* CustomNetworkDetailView::divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

// Makes a titled box and hands its form layout back through `rows`, which callers must pass as a
// valid pointer. The header doubles as the object name, so changing a title also changes the name
// that focus paths and lookups see.
QGroupBox* CustomNetworkDetailView::section(const char* header, QVBoxLayout* sections, QWidget* parent, QFormLayout** rows)
{
    auto* box = new QGroupBox(header, parent);
    box->setObjectName(header);
    auto* layout = new QFormLayout(box);
    layout->setLabelAlignment(Qt::AlignRight);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    *rows = layout;
    sections->addWidget(box);
    return box;
}

// ---- General -------------------------------------------------------------------

void CustomNetworkDetailView::generalSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Custom Network", sections, parent, &rows);
    auto* name = new QLineEdit(qs(draft.name), box);
    name->setObjectName("NetworkName");
    connectText(name, [](CustomNetworkConfig& n, const std::string& text) { n.name = text; });
    rows->addRow("Name", name);
    auto* mode = new QComboBox(box);
    mode->setObjectName("NetworkMode");
    mode->addItem(qs(modeLabel(CustomNetworkConfig::NetworkMode::shared)));
    mode->addItem(qs(modeLabel(CustomNetworkConfig::NetworkMode::hostOnly)));
    mode->setCurrentIndex(draft.mode == CustomNetworkConfig::NetworkMode::hostOnly ? 1 : 0);
    // Uses setMode and not a plain assignment to the field. The page is then made again, as the
    // uplink row, the subnet fields and several services depend on the mode.
    QObject::connect(mode, &QComboBox::activated, this, [this](int index) {
        editor_.edit([&](CustomNetworkConfig& n) {
            setMode(n, index == 1 ? CustomNetworkConfig::NetworkMode::hostOnly
                                  : CustomNetworkConfig::NetworkMode::shared);
        });
    });
    rows->addRow("Mode", mode);
    if (draft.mode == CustomNetworkConfig::NetworkMode::shared) {
        auto* uplink = new QComboBox(box);
        uplink->setObjectName("UplinkInterface");
        // Empty data stands for no chosen interface and matches the `value_or("")` used in the
        // search below.
        uplink->addItem("Default Route", QString());
        // Without the callback the list holds Default Route alone. An interface without a label is
        // shown by its identifier.
        if (services_.uplinkInterfaces)
            for (const auto& [identifier, label] : services_.uplinkInterfaces())
                uplink->addItem(qs(label.empty() ? identifier : label), qs(identifier));
        // findData gives -1 for a stored interface that isn't in the list now. The picker then
        // shows no choice, and the draft keeps its value until the user picks something.
        const int chosen = uplink->findData(qs(draft.externalInterface.value_or("")));
        uplink->setCurrentIndex(chosen);
        QObject::connect(uplink, &QComboBox::activated, this, [this, uplink](int index) {
            const std::string value = uplink->itemData(index).toString().toStdString();
            editor_.edit([&](CustomNetworkConfig& n) { n.externalInterface = optionalText(value); });
        });
        rows->addRow("Uplink Interface", uplink);
    }
    rows->addRow("In Use By", styledLabel(inUseByText(library_.countRecordsUsingNetwork(draft.id)),
                                          TextStyle::body, ui::NamedColour::label, box));
    // Judged by the stored network and by whether its process exists, not by the draft, so unsaved
    // edits don't affect the state shown.
    const bool live = networkIsLive(library_.customNetwork(draft.id), services_.processExists);
    auto* state = styledLabel(live ? kLiveStateLive : kLiveStateIdle, TextStyle::body,
                              live ? ui::NamedColour::systemGreen : ui::NamedColour::secondaryLabel, box);
    state->setObjectName("LiveState");
    rows->addRow("State", state);
    rows->addRow(note("VMs on this network see each other. Shared also reaches the internet; Host Only stays "
                      "between the VMs and this Mac.",
                      box));
}

void CustomNetworkDetailView::connectedVMsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Connected VMs", sections, parent, &rows);
    const auto entries = connectedEntries(library_.records(), library_.networkSnapshot(), draft.id);
    if (entries.empty())
        rows->addRow(styledLabel("No VM NICs use this network.", TextStyle::caption, ui::NamedColour::secondaryLabel, box));
    for (const auto& entry : entries) {
        auto* row = new QWidget(box);
        row->setObjectName("ConnectedVM");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        // A stopped VM is grey whatever else is known of it. A running one is green once a bridge
        // is known for it and orange before that; the text at the end of the row makes the same
        // distinction.
        const auto colour = !entry.live ? ui::NamedColour::secondaryLabel
                            : entry.bridge ? ui::NamedColour::systemGreen
                                           : ui::NamedColour::systemOrange;
        line->addWidget(new Dot(colour, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(styledLabel(entry.vmName, TextStyle::callout, ui::NamedColour::label, row, false,
                                     FontWeight::medium));
        auto* details = styledLabel(entry.details(), TextStyle::caption, ui::NamedColour::secondaryLabel, row);
        details->setFont(qtFont(TextStyle::caption, currentTextScale(), std::nullopt, false, true));
        details->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(details);
        line->addLayout(texts);
        line->addStretch(1);
        if (entry.live && !entry.bridge)
            line->addWidget(styledLabel("no traffic seen", TextStyle::caption, ui::NamedColour::systemOrange, row));
        else if (!entry.live)
            line->addWidget(styledLabel("stopped", TextStyle::caption, ui::NamedColour::secondaryLabel, row));
        rows->addRow(row);
    }
    rows->addRow(note("Green: seen on this network. Orange: running, but no traffic from this adapter yet.", box));
}

void CustomNetworkDetailView::addressingSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Addressing", sections, parent, &rows);
    // An unset value shows as an empty field with the placeholder explaining the automatic choice.
    // `field` is copied into the stored slot, since this helper is gone when the user types.
    auto textField = [&](const char* title, const char* placeholder, const std::optional<std::string>& value,
                         std::optional<std::string> CustomNetworkConfig::*field) {
        auto* edit = new QLineEdit(qs(value.value_or("")), box);
        edit->setObjectName(title);
        edit->setPlaceholderText(placeholder);
        connectText(edit, [field](CustomNetworkConfig& n, const std::string& text) { n.*field = optionalText(text); });
        rows->addRow(title, edit);
    };
    // The subnet and mask can be typed for a host-only network; a shared one shows a fixed text in
    // their place.
    if (draft.mode == CustomNetworkConfig::NetworkMode::hostOnly) {
        textField("IPv4 Subnet", "Automatic (192.168.x.0)", draft.ipv4Subnet, &CustomNetworkConfig::ipv4Subnet);
        textField("IPv4 Mask", "255.255.255.0", draft.ipv4Mask, &CustomNetworkConfig::ipv4Mask);
    } else {
        rows->addRow("IPv4 Subnet", styledLabel("Automatic", TextStyle::body, ui::NamedColour::secondaryLabel, box));
    }
    textField("IPv6 Prefix", "Automatic (random ULA)", draft.ipv6Prefix, &CustomNetworkConfig::ipv6Prefix);
    // Written in the user's locale, so 1500 may read "1,500". The slot parses with the same
    // locale; a plain number parser would refuse the separator.
    auto* mtu = new QLineEdit(draft.mtu ? QLocale().toString(static_cast<qlonglong>(*draft.mtu)) : QString(), box);
    mtu->setObjectName("MTU");
    mtu->setPlaceholderText("1500");
    QObject::connect(mtu, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qlonglong value = QLocale().toLongLong(text, &ok);
        // Empty or unreadable text is passed on as no value, and positiveMTU decides what the
        // draft stores. The field isn't rewritten while it is being typed in.
        typed([&](CustomNetworkConfig& n) { n.mtu = positiveMTU(ok ? std::optional<std::int64_t>(value) : std::nullopt); });
    });
    QObject::connect(mtu, &QLineEdit::editingFinished, this, [this] { fieldLeft(); });
    rows->addRow("MTU", mtu);
    if (const auto found = addressingNote(draft)) {
        auto* line = new QWidget(box);
        // One layout serves a warning and a plain note; the object name, the symbol and its colour
        // tell them apart.
        line->setObjectName(found->warning ? "SubnetWarning" : "SubnetNote");
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(symbolLabel(found->warning ? "exclamationmark.triangle.fill" : "info.circle", 12,
                                      found->warning ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel,
                                      line),
                          0, Qt::AlignTop);
        layout->addWidget(note(found->text, line), 1);
        rows->addRow(line);
    }
    rows->addRow(note(addressingExplanation(draft), box));
}

// ---- Services ------------------------------------------------------------------

void CustomNetworkDetailView::servicesSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Services", sections, parent, &rows);
    // Worked out once for the page. It holds off the two IPv6 switches, and turning the firewall
    // on or off brings a rebuild that works it out again.
    const bool blocked = firewallBlocksIPv6(draft);
    auto toggle = [&](const char* title, bool value, bool CustomNetworkConfig::*field, bool heldOff) {
        auto* check = new QCheckBox(title, box);
        check->setObjectName(title);
        // Held off: shown off and not written, the stored value kept.
        check->setChecked(heldOff ? false : value);
        check->setEnabled(!heldOff);
        // Connected after setChecked, so showing a held-off switch as off isn't taken for an edit.
        // With NAT66 stored as true, the box is unchecked and disabled while the draft still says
        // true, and it shows as on again once the hold ends.
        QObject::connect(check, &QCheckBox::toggled, this, [this, field](bool on) {
            editor_.edit([&](CustomNetworkConfig& n) { n.*field = on; });
        });
        rows->addRow(check);
    };
    toggle("DHCP Server", draft.dhcpEnabled, &CustomNetworkConfig::dhcpEnabled, false);
    if (draft.mode == CustomNetworkConfig::NetworkMode::shared) {
        toggle("DNS Proxy", draft.dnsProxyEnabled, &CustomNetworkConfig::dnsProxyEnabled, false);
        toggle("IPv4 NAT (NAT44)", draft.nat44Enabled, &CustomNetworkConfig::nat44Enabled, false);
        toggle("IPv6 NAT (NAT66)", draft.nat66Enabled, &CustomNetworkConfig::nat66Enabled, blocked);
    }
    toggle("IPv6 Router Advertisement", draft.routerAdvertisementEnabled,
           &CustomNetworkConfig::routerAdvertisementEnabled, blocked);
    if (blocked)
        rows->addRow(note("IPv6 is off while the firewall is on: the firewall filters IPv4 only, and guests would "
                          "otherwise go around it. VMs already running keep IPv6 until every VM on this network "
                          "has stopped.",
                          box));
}

QHBoxLayout* CustomNetworkDetailView::footer(const CustomNetworkConfig& draft, QWidget* page)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 16, 16, 16);
    auto* remove = new QPushButton(ui::symbolIcon("trash"), "Delete Network", page);
    remove->setObjectName("DeleteNetwork");
    QObject::connect(remove, &QPushButton::clicked, this, [this] { confirmDelete(); });
    row->addWidget(remove);
    // The restart note makes sense when at least one VM uses the network. Otherwise a stretch
    // takes its place and keeps the status at the right edge.
    if (library_.countRecordsUsingNetwork(draft.id) >= 1) {
        // The note takes the room between the button and the status and
        // wraps into it, so a narrow window still shows both whole.
        auto* restart = styledLabel("Addressing and service changes apply to VMs on their next restart; "
                                    "firewall rules apply immediately.",
                                    TextStyle::caption, ui::NamedColour::systemOrange, page, true);
        restart->setObjectName("RestartNote");
        restart->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        restart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        row->addSpacing(12);
        row->addWidget(restart, 1);
        row->addSpacing(12);
    } else {
        row->addStretch(1);
    }
    savingIndicator_ = new QProgressBar(page);
    // A range of 0 to 0 turns the bar into a busy indicator without a percentage.
    savingIndicator_->setRange(0, 0);
    savingIndicator_->setFixedSize(16, 6);
    savingIndicator_->setTextVisible(false);
    row->addWidget(savingIndicator_);
    statusIcon_ = new QLabel(page);
    row->addWidget(statusIcon_);
    status_ = styledLabel("", TextStyle::caption, ui::NamedColour::secondaryLabel, page);
    status_->setObjectName("SaveStatus");
    row->addWidget(status_);
    // Called once all three status widgets exist, because it checks `status_` alone and then uses
    // the other two as well.
    updateStatus();
    return row;
}

// Brings the footer in line with the editor without touching the rest of the page, which is why
// requestRebuild() can call it while the user types.
void CustomNetworkDetailView::updateStatus()
{
    if (!status_) return;
    const auto status = editor_.saveStatus();
    savingIndicator_->setVisible(status == CustomNetworkEditor::SaveStatus::saving);
    statusIcon_->setVisible(status == CustomNetworkEditor::SaveStatus::emptyName ||
                            status == CustomNetworkEditor::SaveStatus::saved);
    auto icon = [&](std::string_view symbol, ui::NamedColour tint) {
        // Drawn at 24 pixels with a ratio of 2, so the symbol takes up 12 points and stays sharp
        // on a high-density display.
        QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(symbol, QSize(24, 24), ui::namedColour(tint, palette())));
        pixmap.setDevicePixelRatio(2.0);
        statusIcon_->setPixmap(pixmap);
    };
    switch (status) {
    case CustomNetworkEditor::SaveStatus::emptyName:
        icon("exclamationmark.triangle.fill", ui::NamedColour::systemOrange);
        status_->setText(qs(kEmptyNameWarning));
        setLabelColour(status_, ui::NamedColour::systemOrange);
        break;
    case CustomNetworkEditor::SaveStatus::saving:
        status_->setText(qs(kSavingText));
        setLabelColour(status_, ui::NamedColour::secondaryLabel);
        break;
    case CustomNetworkEditor::SaveStatus::saved: {
        icon("checkmark.circle", ui::NamedColour::secondaryLabel);
        // Relies on the editor having a save time whenever it reports `saved`; the value is
        // dereferenced without a test.
        const auto when = QDateTime::fromMSecsSinceEpoch(editor_.lastSavedAt()->millisecondsSince1970());
        QString text = "Saved " + QLocale().toString(when.time(), QLocale::ShortFormat);
        // A change the running VMs keep the old network for says when it
        // takes effect.
        if (const auto& effect = editor_.lastSaveTakesEffect(); effect && *effect != kTakesEffectNow)
            text += ". " + qs(*effect);
        status_->setText(text);
        setLabelColour(status_, ui::NamedColour::secondaryLabel);
        break;
    }
    case CustomNetworkEditor::SaveStatus::none: status_->clear(); break;
    }
    // Set apart from the switch, so a failure is explained whatever the status. It is cleared
    // explicitly, because the same label lives on through many updates while the page is kept.
    if (editor_.lastSaveFailure()) status_->setToolTip(qs(*editor_.lastSaveFailure()));
    else status_->setToolTip({});
}

// Asks before deleting and says what it means for the VMs. The answer arrives through a signal, so
// what the slot needs is copied beforehand.
void CustomNetworkDetailView::confirmDelete()
{
    const auto& draft = editor_.draft();
    if (!draft) return;
    const int count = library_.countRecordsUsingNetwork(draft->id);
    const std::string message =
        count < 1 ? "The network definition and its reserved subnet are released."
                  : std::to_string(count) + " VM" + (count == 1 ? " still references" : "s still reference") +
                        " this network and will fail to start until they pick another.";
    auto* box = new QMessageBox(window());
    box->setObjectName("NetworkDeletionConfirmation");
    // The box deletes itself when closed, so no one has to keep its pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(qs("Delete “" + draft->name + "”?"));
    box->setInformativeText(qs(message));
    QPushButton* remove = box->addButton("Delete Network", QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    QPointer<CustomNetworkDetailView> self(this);
    // Taken now, so that the network named in the question is the one deleted even if the editor
    // has another draft when the answer comes.
    const UUID id = draft->id;
    QObject::connect(box, &QMessageBox::buttonClicked, this, [self, remove, id](QAbstractButton* button) {
        // Just the destructive button deletes; Cancel matches nothing here and leaves the network
        // as it is.
        if (self && button == remove) self->library_.deleteCustomNetwork(id);
    });
    ui::openSheet(box, window());
}

}  // namespace network_editor_view

using network_editor_view::CustomNetworkDetailView;

CustomNetworkViewServices defaultCustomNetworkViewServices()
{
    CustomNetworkViewServices services;
    // Called whenever the General tab of a shared network is built, so the picker lists the
    // interfaces present at that time. The first of each pair is the identifier that gets stored,
    // the second the name shown.
    services.uplinkInterfaces = [] {
        std::vector<std::pair<std::string, std::string>> interfaces;
        for (const auto& interface : vz::bridgedNetworkInterfaces())
            interfaces.emplace_back(interface.identifier, interface.localizedDisplayName);
        return interfaces;
    };
    services.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    services.processExists = &processExists;
    return services;
}

QWidget* makeCustomNetworkDetailView(VMLibrary& library, QWidget* parent, CustomNetworkViewServices services)
{
    // The view keeps a reference to the library and uses it again in its destructor, so the
    // library has to outlive it. A parent, when given, owns the view as usual in Qt.
    return new CustomNetworkDetailView(library, std::move(services), parent);
}

}  // namespace corvane::app
