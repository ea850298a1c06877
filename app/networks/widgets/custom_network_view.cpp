// The editor's frame and its five tabs. The page is made again from the
// editor's draft after every change, except while a text field is being
// typed in (the field keeps its focus; the page follows when it's left).
// Edits go to the draft only; the editor saves them.
#include "app/networks/widgets/custom_network_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/foundation/admin_helper_client.h"
#include "app/library/vm_library.h"
#include "app/networks/custom_network_editor.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"
#include "platform/vz/configuration.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QLabel* note(std::string_view text, QWidget* parent, ui::NamedColour colour = ui::NamedColour::secondaryLabel,
             TextStyle style = TextStyle::caption2)
{
    auto* label = styledLabel(text, style, colour, parent, true);
    label->setObjectName("Note");
    return label;
}

// A filled circle, 8 × 8.
class Dot : public QWidget {
public:
    Dot(ui::NamedColour colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::namedColour(colour_, palette()));
        painter.drawEllipse(rect());
    }

private:
    ui::NamedColour colour_;
};

QToolButton* removeButton(const char* tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName("RemoveButton");
    button->setAutoRaise(true);
    button->setIcon(QIcon(QPixmap::fromImage(ui::symbolImage(
        "minus.circle.fill", QSize(32, 32), ui::namedColour(ui::NamedColour::systemRed, parent->palette())))));
    button->setToolTip(tooltip);
    return button;
}

QLabel* warningSymbol(std::string_view tooltip, QWidget* parent)
{
    auto* symbol = symbolLabel("exclamationmark.triangle.fill", 14, ui::NamedColour::systemOrange, parent);
    symbol->setObjectName("RuleWarning");
    symbol->setToolTip(qs(tooltip));
    return symbol;
}

class CustomNetworkDetailView : public QWidget {
public:
    CustomNetworkDetailView(VMLibrary& library, CustomNetworkViewServices services, QWidget* parent)
        : QWidget(parent), library_(library), services_(std::move(services)), editor_(library)
    {
        setObjectName("CustomNetworkDetailView");
        // Out of sight (another category, another page) it rebuilds when shown.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); }, HiddenRefresh::whenShown);
        editor_.changed = [this] { requestRebuild(); };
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
        holder_ = new QWidget(this);
        layout->addWidget(holder_);
        new QVBoxLayout(holder_);
        holder_->layout()->setContentsMargins(0, 0, 0, 0);
        follow();
        rebuild();
    }
    ~CustomNetworkDetailView() override
    {
        *alive_ = false;
        library_.observers().remove(observer_);
        editor_.changed = nullptr;
        editor_.flushAutoSave();
    }

protected:
    // What's waiting is written when the editor leaves the screen.
    void hideEvent(QHideEvent* event) override
    {
        editor_.flushAutoSave();
        QWidget::hideEvent(event);
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            bridge_->changed();
        QWidget::changeEvent(event);
    }

private:
    void follow()
    {
        const auto selection = library_.selectedNetworkID();
        if (!selection || !selection->starts_with("custom:")) return;
        const auto id = UUID::parse(std::string_view(*selection).substr(7));
        if (id && editor_.networkID() != id) editor_.load(*id);
    }

    // The page is made again, except while one of its text fields is being
    // typed in: it keeps its focus, the status follows, and the page is made
    // when the field is left.
    void requestRebuild()
    {
        auto* focused = QApplication::focusWidget();
        if (typing_ || (focused && qobject_cast<QLineEdit*>(focused) && page_ && page_->isAncestorOf(focused))) {
            updateStatus();
            return;
        }
        bridge_->changed();
    }

    // A text field's edit: the draft changes, the page stays.
    void typed(const std::function<void(CustomNetworkConfig&)>& change)
    {
        typing_ = true;
        editor_.edit(change);
        typing_ = false;
    }
    void connectText(QLineEdit* field, std::function<void(CustomNetworkConfig&, const std::string&)> store)
    {
        QObject::connect(field, &QLineEdit::textEdited, this, [this, store](const QString& text) {
            typed([&](CustomNetworkConfig& n) { store(n, text.toStdString()); });
        });
        QObject::connect(field, &QLineEdit::editingFinished, this, [this] { bridge_->changed(); });
    }

    void rebuild()
    {
        auto* old = page_;
        // The form keeps the place the user scrolled to.
        int scrolled = 0;
        if (old)
            if (auto* form = old->findChild<QScrollArea*>("NetworkForm")) scrolled = form->verticalScrollBar()->value();
        page_ = build();
        if (auto* form = page_->findChild<QScrollArea*>("NetworkForm"); form && scrolled > 0)
            // Once the new page is laid out.
            QMetaObject::invokeMethod(
                form, [bar = QPointer<QScrollBar>(form->verticalScrollBar()), scrolled] {
                    if (bar) bar->setValue(scrolled);
                },
                Qt::QueuedConnection);
        holder_->layout()->addWidget(page_);
        if (old) {
            old->hide();
            old->deleteLater();
        }
        const auto stored = editor_.networkID() ? library_.customNetwork(*editor_.networkID()) : std::nullopt;
        setWindowTitle(stored ? qs(stored->name) : QString("Custom Network"));
    }

    QWidget* build()
    {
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
        const auto visible = visibleTabs(draft);
        for (const auto tab : visible) {
            const int index = tabs->addTab(ui::symbolIcon(tabSymbol(tab)), qs(tabTitle(tab)));
            if (tab == editor_.tab()) tabs->setCurrentIndex(index);
        }
        QObject::connect(tabs, &QTabBar::currentChanged, this, [this, visible](int index) {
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
        sections->addStretch(1);
        scroll->setWidget(form);
        column->addWidget(scroll, 1);
        column->addWidget(divider(page));
        column->addLayout(footer(*draft, page));
        return page;
    }

    static QFrame* divider(QWidget* parent)
    {
        auto* line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        return line;
    }

    QGroupBox* section(const char* header, QVBoxLayout* sections, QWidget* parent, QFormLayout** rows)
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

    void generalSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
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
            uplink->addItem("Default Route", QString());
            if (services_.uplinkInterfaces)
                for (const auto& [identifier, label] : services_.uplinkInterfaces())
                    uplink->addItem(qs(label.empty() ? identifier : label), qs(identifier));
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
        const bool live = networkIsLive(library_.customNetwork(draft.id), services_.processExists);
        auto* state = styledLabel(live ? kLiveStateLive : kLiveStateIdle, TextStyle::body,
                                  live ? ui::NamedColour::systemGreen : ui::NamedColour::secondaryLabel, box);
        state->setObjectName("LiveState");
        rows->addRow("State", state);
        rows->addRow(note("VMs on this network see each other. Shared also reaches the internet; Host Only stays "
                          "between the VMs and this Mac.",
                          box));
    }

    void connectedVMsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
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

    void addressingSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
    {
        QFormLayout* rows = nullptr;
        auto* box = section("Addressing", sections, parent, &rows);
        auto textField = [&](const char* title, const char* placeholder, const std::optional<std::string>& value,
                             std::optional<std::string> CustomNetworkConfig::*field) {
            auto* edit = new QLineEdit(qs(value.value_or("")), box);
            edit->setObjectName(title);
            edit->setPlaceholderText(placeholder);
            connectText(edit, [field](CustomNetworkConfig& n, const std::string& text) { n.*field = optionalText(text); });
            rows->addRow(title, edit);
        };
        if (draft.mode == CustomNetworkConfig::NetworkMode::hostOnly) {
            textField("IPv4 Subnet", "Automatic (192.168.x.0)", draft.ipv4Subnet, &CustomNetworkConfig::ipv4Subnet);
            textField("IPv4 Mask", "255.255.255.0", draft.ipv4Mask, &CustomNetworkConfig::ipv4Mask);
        } else {
            rows->addRow("IPv4 Subnet", styledLabel("Automatic", TextStyle::body, ui::NamedColour::secondaryLabel, box));
        }
        textField("IPv6 Prefix", "Automatic (random ULA)", draft.ipv6Prefix, &CustomNetworkConfig::ipv6Prefix);
        auto* mtu = new QLineEdit(draft.mtu ? QLocale().toString(static_cast<qlonglong>(*draft.mtu)) : QString(), box);
        mtu->setObjectName("MTU");
        mtu->setPlaceholderText("1500");
        QObject::connect(mtu, &QLineEdit::textEdited, this, [this](const QString& text) {
            bool ok = false;
            const qlonglong value = QLocale().toLongLong(text, &ok);
            typed([&](CustomNetworkConfig& n) { n.mtu = positiveMTU(ok ? std::optional<std::int64_t>(value) : std::nullopt); });
        });
        QObject::connect(mtu, &QLineEdit::editingFinished, this, [this] { bridge_->changed(); });
        rows->addRow("MTU", mtu);
        if (const auto found = addressingNote(draft)) {
            auto* line = new QWidget(box);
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

    void servicesSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
    {
        QFormLayout* rows = nullptr;
        auto* box = section("Services", sections, parent, &rows);
        const bool blocked = firewallBlocksIPv6(draft);
        auto toggle = [&](const char* title, bool value, bool CustomNetworkConfig::*field, bool heldOff) {
            auto* check = new QCheckBox(title, box);
            check->setObjectName(title);
            // Held off: shown off and not written, the stored value kept.
            check->setChecked(heldOff ? false : value);
            check->setEnabled(!heldOff);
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

    // ---- Firewall ------------------------------------------------------------------

    void editPolicy(const std::function<void(NetworkFirewallPolicy&)>& change)
    {
        editor_.edit([&](CustomNetworkConfig& n) {
            NetworkFirewallPolicy policy = n.firewall.value_or(NetworkFirewallPolicy{});
            change(policy);
            n.firewall = policy;
        });
    }
    void editRule(const UUID& id, const std::function<void(FirewallRule&)>& change, bool keepPage = false)
    {
        auto apply = [&](CustomNetworkConfig& n) {
            if (!n.firewall) return;
            for (auto& rule : n.firewall->rules)
                if (rule.id == id) {
                    change(rule);
                    break;
                }
        };
        if (keepPage) typed(apply);
        else editor_.edit(apply);
    }

    void firewallSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
    {
        QFormLayout* rows = nullptr;
        auto* box = section("Firewall", sections, parent, &rows);
        const auto policy = firewallPolicyOf(draft);
        auto* enable = new QCheckBox("Enable Firewall", box);
        enable->setObjectName("EnableFirewall");
        enable->setChecked(policy.enabled);
        QObject::connect(enable, &QCheckBox::toggled, this,
                         [this](bool on) { editPolicy([&](NetworkFirewallPolicy& p) { p.enabled = on; }); });
        rows->addRow(enable);
        rows->addRow(note("Filters traffic to and from this network's VMs.", box));
        if (policy.enabled) {
            auto actionPicker = [&](const char* title, FirewallRule::Action value,
                                    FirewallRule::Action NetworkFirewallPolicy::*field) {
                auto* picker = new QComboBox(box);
                picker->setObjectName(title);
                picker->addItems({"Allow", "Deny"});
                picker->setCurrentIndex(value == FirewallRule::Action::deny ? 1 : 0);
                QObject::connect(picker, &QComboBox::activated, this, [this, field](int index) {
                    editPolicy([&](NetworkFirewallPolicy& p) {
                        p.*field = index == 1 ? FirewallRule::Action::deny : FirewallRule::Action::allow;
                    });
                });
                rows->addRow(title, picker);
            };
            actionPicker("Default Inbound", policy.defaultInbound, &NetworkFirewallPolicy::defaultInbound);
            actionPicker("Default Outbound", policy.defaultOutbound, &NetworkFirewallPolicy::defaultOutbound);
            for (const auto& rule : policy.rules) rows->addRow(ruleRow(rule, box));
            auto* addRow = new QWidget(box);
            auto* line = new QHBoxLayout(addRow);
            line->setContentsMargins(0, 0, 0, 0);
            auto* add = new QPushButton(ui::symbolIcon("plus.circle"), "Add Rule", addRow);
            add->setObjectName("AddRule");
            QObject::connect(add, &QPushButton::clicked, this, [this] {
                editPolicy([](NetworkFirewallPolicy& p) { p.rules.push_back(newFirewallRule()); });
            });
            line->addWidget(add);
            line->addStretch(1);
            line->addWidget(firewallStatusRow(draft, addRow));
            rows->addRow(addRow);
            const auto status = statusOf(draft.id);
            if (!editor_.firewallStatus && helperEnabled() && status &&
                status->state == FirewallNetworkStatus::State::notEnforced && status->detail)
                rows->addRow(note(*status->detail, box, ui::NamedColour::systemOrange, TextStyle::caption));
        }
        sections->addWidget(note(firewallFooter(draft), parent));
    }

    QWidget* ruleRow(const FirewallRule& rule, QWidget* parent)
    {
        auto* row = new QWidget(parent);
        row->setObjectName("FirewallRule");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(8);
        const UUID id = rule.id;
        auto* enabled = new QCheckBox(row);
        enabled->setChecked(rule.enabled);
        QObject::connect(enabled, &QCheckBox::toggled, this,
                         [this, id](bool on) { editRule(id, [&](FirewallRule& r) { r.enabled = on; }); });
        line->addWidget(enabled);
        auto picker = [&](const char* name, QStringList items, int current, int width, auto store) {
            auto* combo = new QComboBox(row);
            combo->setObjectName(name);
            combo->addItems(items);
            combo->setCurrentIndex(current);
            combo->setFixedWidth(width);
            QObject::connect(combo, &QComboBox::activated, this,
                             [this, id, store](int index) { editRule(id, [&](FirewallRule& r) { store(r, index); }); });
            line->addWidget(combo);
        };
        picker("Direction", {"Inbound (to VMs)", "Outbound (from VMs)"},
               rule.direction == FirewallRule::Direction::outbound ? 1 : 0, 170, [](FirewallRule& r, int index) {
                   r.direction = index == 1 ? FirewallRule::Direction::outbound : FirewallRule::Direction::inbound;
               });
        picker("Action", {"Allow", "Deny"}, rule.action == FirewallRule::Action::deny ? 1 : 0, 90,
               [](FirewallRule& r, int index) {
                   r.action = index == 1 ? FirewallRule::Action::deny : FirewallRule::Action::allow;
               });
        picker("Protocol", {"Any", "TCP", "UDP", "ICMP"}, static_cast<int>(rule.proto), 80,
               [](FirewallRule& r, int index) { r.proto = static_cast<FirewallRule::Proto>(index); });
        auto* cidr = new QLineEdit(qs(rule.remoteCIDR), row);
        cidr->setObjectName("RemoteCIDR");
        cidr->setPlaceholderText(rule.direction == FirewallRule::Direction::outbound ? "Destination CIDR (any)"
                                                                                      : "Source CIDR (any)");
        cidr->setFont(qtFont(TextStyle::callout, currentTextScale(), std::nullopt, false, true));
        QObject::connect(cidr, &QLineEdit::textEdited, this, [this, id](const QString& text) {
            editRule(id, [&](FirewallRule& r) { r.remoteCIDR = text.toStdString(); }, true);
        });
        QObject::connect(cidr, &QLineEdit::editingFinished, this, [this] { bridge_->changed(); });
        line->addWidget(cidr, 1);
        if (ruleAddressInvalid(rule)) line->addWidget(warningSymbol(kInvalidCIDRTooltip, row));
        auto* ports = new QLineEdit(qs(rule.ports), row);
        ports->setObjectName("Ports");
        ports->setPlaceholderText("Ports");
        ports->setFixedWidth(90);
        ports->setEnabled(rule.proto != FirewallRule::Proto::icmp);
        QObject::connect(ports, &QLineEdit::textEdited, this, [this, id](const QString& text) {
            editRule(id, [&](FirewallRule& r) { r.ports = text.toStdString(); }, true);
        });
        QObject::connect(ports, &QLineEdit::editingFinished, this, [this] { bridge_->changed(); });
        line->addWidget(ports);
        if (rulePortsInvalid(rule)) line->addWidget(warningSymbol(kInvalidPortsTooltip, row));
        auto* remove = removeButton("Remove Rule", row);
        QObject::connect(remove, &QToolButton::clicked, this, [this, id] {
            editPolicy([&](NetworkFirewallPolicy& p) {
                std::erase_if(p.rules, [&](const FirewallRule& r) { return r.id == id; });
            });
        });
        line->addWidget(remove);
        return row;
    }

    bool helperEnabled() const
    {
        return services_.helperStatus && services_.helperStatus() == launchd::ServiceStatus::enabled;
    }
    std::optional<FirewallNetworkStatus> statusOf(const UUID& id) const
    {
        const auto& statuses = library_.firewallStatuses();
        if (auto it = statuses.find(id); it != statuses.end()) return it->second;
        return std::nullopt;
    }

    QWidget* firewallStatusRow(const CustomNetworkConfig& draft, QWidget* parent)
    {
        auto* row = new QWidget(parent);
        row->setObjectName("FirewallStatus");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        const auto status = firewallStatusLine(editor_.firewallStatus, helperEnabled(), statusOf(draft.id));
        using Kind = FirewallStatusLine::Kind;
        switch (status.kind) {
        case Kind::message:
            line->addWidget(styledLabel(status.text, TextStyle::caption,
                                        editor_.firewallStatusIsError ? ui::NamedColour::systemRed
                                                                      : ui::NamedColour::secondaryLabel,
                                        row));
            break;
        case Kind::needsApproval: {
            line->addWidget(styledLabel(status.text, TextStyle::caption, ui::NamedColour::systemOrange, row));
            auto* approve = new QPushButton("Approve…", row);
            approve->setObjectName("ApproveHelper");
            QObject::connect(approve, &QPushButton::clicked, this, [this] { approveHelper(); });
            line->addWidget(approve);
            break;
        }
        case Kind::checking:
        case Kind::waiting: {
            auto* label = styledLabel(status.text, TextStyle::caption, ui::NamedColour::secondaryLabel, row);
            label->setToolTip(qs(status.tooltip));
            line->addWidget(label);
            break;
        }
        case Kind::enforced: {
            line->addWidget(symbolLabel("checkmark.shield", 12, ui::NamedColour::systemGreen, row));
            line->addWidget(styledLabel(status.text, TextStyle::caption, ui::NamedColour::label, row));
            if (!status.skipped.empty()) {
                auto* skipped = styledLabel(status.skipped, TextStyle::caption, ui::NamedColour::systemOrange, row);
                skipped->setToolTip(qs(status.tooltip));
                line->addWidget(skipped);
            }
            break;
        }
        case Kind::notEnforced: {
            line->addWidget(symbolLabel("exclamationmark.shield", 12, ui::NamedColour::systemOrange, row));
            auto* label = styledLabel(status.text, TextStyle::caption, ui::NamedColour::systemOrange, row);
            label->setToolTip(qs(status.tooltip));
            line->addWidget(label);
            break;
        }
        }
        return row;
    }

    void approveHelper()
    {
        editor_.flushAutoSave();
        editor_.firewallStatus.reset();
        bridge_->changed();
        if (!services_.registerAdminHelper) return;
        auto body = [](CustomNetworkDetailView* self, std::shared_ptr<bool> alive,
                       CustomNetworkViewServices services) -> asio::awaitable<void> {
            const bool enabled = co_await services.registerAdminHelper();
            if (!*alive || enabled) co_return;
            const bool needsApproval =
                services.helperStatus && services.helperStatus() == launchd::ServiceStatus::requiresApproval;
            self->editor_.firewallStatus = std::string(needsApproval ? kApprovalNeedsSettings : kApprovalFailed);
            self->editor_.firewallStatusIsError = true;
            self->bridge_->changed();
        };
        dispatch::spawn(dispatch::Queue::main(), body(this, alive_, services_));
    }

    // ---- Port forwarding and reservations ------------------------------------------

    static QLabel* arrow(QWidget* parent)
    {
        return symbolLabel("arrow.right", 12, ui::NamedColour::secondaryLabel, parent);
    }

    void forwardsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
    {
        QFormLayout* rows = nullptr;
        auto* box = section("Port Forwarding (TCP/UDP)", sections, parent, &rows);
        for (const auto& rule : draft.portForwards) {
            auto* row = new QWidget(box);
            row->setObjectName("PortForward");
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* badge = styledLabel(rule.proto == NetworkPortForwardRule::Proto::udp ? "UDP" : "TCP",
                                      TextStyle::caption, ui::NamedColour::label, row, false, FontWeight::semibold);
            badge->setObjectName("ProtocolBadge");
            badge->setContentsMargins(6, 2, 6, 2);
            badge->setStyleSheet(QString("QLabel#ProtocolBadge { background: %1; border-radius: 8px; }")
                                     .arg(ui::namedColour(ui::NamedColour::quaternaryLabel, palette()).name(QColor::HexArgb)));
            line->addWidget(badge);
            line->addWidget(styledLabel(forwardHostText(rule), TextStyle::callout, ui::NamedColour::label, row));
            line->addWidget(arrow(row));
            line->addWidget(styledLabel(forwardGuestText(rule), TextStyle::callout, ui::NamedColour::label, row));
            line->addStretch(1);
            auto* remove = removeButton("Remove Forward", row);
            QObject::connect(remove, &QToolButton::clicked, this, [this, id = rule.id] {
                editor_.edit([&](CustomNetworkConfig& n) {
                    std::erase_if(n.portForwards, [&](const NetworkPortForwardRule& r) { return r.id == id; });
                });
            });
            line->addWidget(remove);
            rows->addRow(row);
        }
        auto* entry = new QWidget(box);
        entry->setObjectName("NewForward");
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* proto = new QComboBox(entry);
        proto->setObjectName("NewForwardProtocol");
        proto->addItems({"TCP", "UDP"});
        proto->setCurrentIndex(newRuleProto_ == NetworkPortForwardRule::Proto::udp ? 1 : 0);
        proto->setFixedWidth(80);
        line->addWidget(proto);
        auto field = [&](const char* name, const char* placeholder, std::string& value, int width, bool atLeast) {
            auto* edit = new QLineEdit(qs(value), entry);
            edit->setObjectName(name);
            edit->setPlaceholderText(placeholder);
            if (atLeast) edit->setMinimumWidth(width);
            else edit->setFixedWidth(width);
            line->addWidget(edit);
            return edit;
        };
        auto* external = field("HostPort", "Host port", newRuleExternal_, 80, false);
        line->addWidget(arrow(entry));
        auto* address = field("GuestIP", "Guest IP", newRuleAddress_, 110, true);
        auto* internal = field("GuestPort", "Port", newRuleInternal_, 70, false);
        auto* add = new QPushButton(ui::symbolIcon("plus.circle"), "Add", entry);
        add->setObjectName("AddForward");
        line->addWidget(add);
        auto refresh = [this, add] {
            add->setEnabled(forwardEntryComplete(newRuleExternal_, newRuleAddress_, newRuleInternal_));
        };
        refresh();
        QObject::connect(proto, &QComboBox::activated, this, [this](int index) {
            newRuleProto_ = index == 1 ? NetworkPortForwardRule::Proto::udp : NetworkPortForwardRule::Proto::tcp;
        });
        QObject::connect(external, &QLineEdit::textEdited, this, [this, refresh](const QString& t) {
            newRuleExternal_ = t.toStdString();
            refresh();
        });
        QObject::connect(address, &QLineEdit::textEdited, this, [this, refresh](const QString& t) {
            newRuleAddress_ = t.toStdString();
            refresh();
        });
        QObject::connect(internal, &QLineEdit::textEdited, this, [this, refresh](const QString& t) {
            newRuleInternal_ = t.toStdString();
            refresh();
        });
        QObject::connect(add, &QPushButton::clicked, this, [this] {
            if (!forwardEntryComplete(newRuleExternal_, newRuleAddress_, newRuleInternal_)) return;
            editor_.edit([&](CustomNetworkConfig& n) {
                (void)addForwardRule(n, newRuleProto_, newRuleExternal_, newRuleAddress_, newRuleInternal_);
            });
            newRuleExternal_.clear();
            newRuleInternal_.clear();
            newRuleAddress_.clear();
            bridge_->changed();
        });
        rows->addRow(entry);
        rows->addRow(note("Forwards a host port to a VM on this network. Changes apply when the network next starts; "
                          "pin the VM's IP with a reservation below.",
                          box));
    }

    void reservationsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
    {
        QFormLayout* rows = nullptr;
        auto* box = section("Static IPs (DHCP Reservations)", sections, parent, &rows);
        const auto macs = vmMACs(library_.records());
        for (const auto& reservation : draft.dhcpReservations) {
            auto* row = new QWidget(box);
            row->setObjectName("Reservation");
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto mono = [&](const std::string& text) {
                auto* label = styledLabel(text, TextStyle::callout, ui::NamedColour::label, row);
                label->setFont(qtFont(TextStyle::callout, currentTextScale(), std::nullopt, false, true));
                return label;
            };
            line->addWidget(mono(reservation.macAddress));
            line->addWidget(arrow(row));
            line->addWidget(mono(reservation.ipAddress));
            if (const auto vm = vmNameForMAC(macs, reservation.macAddress))
                line->addWidget(styledLabel("· " + *vm, TextStyle::caption, ui::NamedColour::secondaryLabel, row));
            line->addStretch(1);
            auto* remove = removeButton("Remove Reservation", row);
            QObject::connect(remove, &QToolButton::clicked, this, [this, id = reservation.id] {
                editor_.edit([&](CustomNetworkConfig& n) {
                    std::erase_if(n.dhcpReservations, [&](const DHCPReservation& r) { return r.id == id; });
                });
            });
            line->addWidget(remove);
            rows->addRow(row);
        }
        auto* entry = new QWidget(box);
        entry->setObjectName("NewReservation");
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* mac = new QLineEdit(qs(newReservationMAC_), entry);
        mac->setObjectName("ReservationMAC");
        mac->setPlaceholderText("MAC address");
        mac->setMinimumWidth(150);
        line->addWidget(mac);
        auto* menuButton = new QToolButton(entry);
        menuButton->setObjectName("VMMACMenu");
        menuButton->setIcon(ui::symbolIcon("chevron.up.chevron.down"));
        menuButton->setFixedWidth(24);
        menuButton->setToolTip("Use a VM's MAC Address");
        menuButton->setPopupMode(QToolButton::InstantPopup);
        menuButton->setEnabled(!macs.empty());
        auto* menu = new QMenu(menuButton);
        for (const auto& entryMAC : macs)
            QObject::connect(menu->addAction(qs(entryMAC.menuTitle())), &QAction::triggered, this,
                             [this, value = entryMAC.mac] {
                                 newReservationMAC_ = value;
                                 bridge_->changed();
                             });
        menuButton->setMenu(menu);
        line->addWidget(menuButton);
        line->addWidget(arrow(entry));
        auto* ip = new QLineEdit(qs(newReservationIP_), entry);
        ip->setObjectName("ReservationIP");
        ip->setPlaceholderText("IP address");
        ip->setMinimumWidth(110);
        line->addWidget(ip);
        auto* add = new QPushButton(ui::symbolIcon("plus.circle"), "Add", entry);
        add->setObjectName("AddReservation");
        line->addWidget(add);
        auto refresh = [this, add] { add->setEnabled(!newReservationMAC_.empty() && !newReservationIP_.empty()); };
        refresh();
        QObject::connect(mac, &QLineEdit::textEdited, this, [this, refresh](const QString& t) {
            newReservationMAC_ = t.toStdString();
            refresh();
        });
        QObject::connect(ip, &QLineEdit::textEdited, this, [this, refresh](const QString& t) {
            newReservationIP_ = t.toStdString();
            refresh();
        });
        QObject::connect(add, &QPushButton::clicked, this, [this] {
            if (newReservationMAC_.empty() || newReservationIP_.empty()) return;
            editor_.edit([&](CustomNetworkConfig& n) { addReservation(n, newReservationMAC_, newReservationIP_); });
            newReservationMAC_.clear();
            newReservationIP_.clear();
            bridge_->changed();
        });
        rows->addRow(entry);
        rows->addRow(note("The adapter with this MAC address always gets this IP.", box));
    }

    // ---- The footer ----------------------------------------------------------------

    QHBoxLayout* footer(const CustomNetworkConfig& draft, QWidget* page)
    {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(16, 16, 16, 16);
        auto* remove = new QPushButton(ui::symbolIcon("trash"), "Delete Network", page);
        remove->setObjectName("DeleteNetwork");
        QObject::connect(remove, &QPushButton::clicked, this, [this] { confirmDelete(); });
        row->addWidget(remove);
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
        savingIndicator_->setRange(0, 0);
        savingIndicator_->setFixedSize(16, 6);
        savingIndicator_->setTextVisible(false);
        row->addWidget(savingIndicator_);
        statusIcon_ = new QLabel(page);
        row->addWidget(statusIcon_);
        status_ = styledLabel("", TextStyle::caption, ui::NamedColour::secondaryLabel, page);
        status_->setObjectName("SaveStatus");
        row->addWidget(status_);
        updateStatus();
        return row;
    }

    void updateStatus()
    {
        if (!status_) return;
        const auto status = editor_.saveStatus();
        savingIndicator_->setVisible(status == CustomNetworkEditor::SaveStatus::saving);
        statusIcon_->setVisible(status == CustomNetworkEditor::SaveStatus::emptyName ||
                                status == CustomNetworkEditor::SaveStatus::saved);
        auto icon = [&](std::string_view symbol, ui::NamedColour tint) {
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
            const auto when = QDateTime::fromMSecsSinceEpoch(editor_.lastSavedAt()->millisecondsSince1970());
            status_->setText("Saved " + QLocale().toString(when.time(), QLocale::ShortFormat));
            setLabelColour(status_, ui::NamedColour::secondaryLabel);
            break;
        }
        case CustomNetworkEditor::SaveStatus::none: status_->clear(); break;
        }
        if (editor_.lastSaveFailure()) status_->setToolTip(qs(*editor_.lastSaveFailure()));
        else status_->setToolTip({});
    }

    void confirmDelete()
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
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Warning);
        box->setText(qs("Delete “" + draft->name + "”?"));
        box->setInformativeText(qs(message));
        QPushButton* remove = box->addButton("Delete Network", QMessageBox::DestructiveRole);
        box->addButton(QMessageBox::Cancel);
        QPointer<CustomNetworkDetailView> self(this);
        const UUID id = draft->id;
        QObject::connect(box, &QMessageBox::buttonClicked, this, [self, remove, id](QAbstractButton* button) {
            if (self && button == remove) self->library_.deleteCustomNetwork(id);
        });
        ui::openSheet(box, window());
    }

    VMLibrary& library_;
    CustomNetworkViewServices services_;
    CustomNetworkEditor editor_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QWidget* holder_ = nullptr;
    QWidget* page_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QProgressBar* savingIndicator_ = nullptr;
    bool typing_ = false;
    // The entry rows, kept across tabs and networks.
    NetworkPortForwardRule::Proto newRuleProto_ = NetworkPortForwardRule::Proto::tcp;
    std::string newRuleExternal_, newRuleAddress_, newRuleInternal_;
    std::string newReservationMAC_, newReservationIP_;
};

}  // namespace

CustomNetworkViewServices defaultCustomNetworkViewServices()
{
    CustomNetworkViewServices services;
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
    return new CustomNetworkDetailView(library, std::move(services), parent);
}

}  // namespace corvane::app
