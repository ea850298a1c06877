// The custom network editor's firewall, port-forward and reservation tabs
// (the pane and its other tabs are in custom_network_view.cpp).
#include "app/networks/widgets/custom_network_detail_view.h"

namespace corvane::app::network_editor_view {

// ---- Firewall ------------------------------------------------------------------

void CustomNetworkDetailView::editPolicy(const std::function<void(NetworkFirewallPolicy&)>& change)
{
    // Works on a copy that starts from the stored policy, or from a default-constructed one when
    // the draft has none. The first edit, such as ticking Enable Firewall, is therefore what puts
    // a policy into the draft.
    editor_.edit([&](CustomNetworkConfig& n) {
        NetworkFirewallPolicy policy = n.firewall.value_or(NetworkFirewallPolicy{});
        change(policy);
        // The copy is written back whole after the change has run, so `change` may add or erase
        // rules freely without holding references into the draft.
        n.firewall = policy;
    });
}

// Looks the rule up by id at the moment of the edit, because the row that calls this was built
// from an earlier copy of the policy. `keepPage` is for edits made by typing, where replacing the
// page would take away the field under the cursor.
void CustomNetworkDetailView::editRule(const UUID& id, const std::function<void(FirewallRule&)>& change, bool keepPage)
{
    auto apply = [&](CustomNetworkConfig& n) {
        // Unlike editPolicy, this doesn't create a policy: without one there is no rule to change.
        // An id that is no longer in the list likewise leaves the rules untouched.
        if (!n.firewall) return;
        for (auto& rule : n.firewall->rules)
            if (rule.id == id) {
                // The first rule with the id gets the change and the search stops there, so the
                // ids within one policy have to be distinct.
                change(rule);
                break;
            }
    };
    // typed() sets `typing_` around the edit, which makes requestRebuild() refresh just the save
    // status. The other branch lets the page be made again, which the pickers rely on to update
    // what depends on them.
    if (keepPage) typed(apply);
    else editor_.edit(apply);
}

// With the firewall off the section is just the checkbox, its note and the footer text. The
// default actions, the rules and the status row appear once the draft says enabled, through the
// rebuild that follows the toggle.
void CustomNetworkDetailView::firewallSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Firewall", sections, parent, &rows);
    const auto policy = firewallPolicyOf(draft);
    auto* enable = new QCheckBox("Enable Firewall", box);
    enable->setObjectName("EnableFirewall");
    // Set before the signal is connected. The other way round, showing an enabled policy would
    // emit toggled and count as an edit of the draft.
    enable->setChecked(policy.enabled);
    QObject::connect(enable, &QCheckBox::toggled, this,
                     [this](bool on) { editPolicy([&](NetworkFirewallPolicy& p) { p.enabled = on; }); });
    rows->addRow(enable);
    rows->addRow(note("Filters traffic to and from this network's VMs.", box));
    if (policy.enabled) {
        // One helper serves both default actions: the pointer to member says which field a picker
        // writes. The helper captures by reference because it is used within this call; the slot
        // inside it runs later and so copies `field`.
        auto actionPicker = [&](const char* title, FirewallRule::Action value,
                                FirewallRule::Action NetworkFirewallPolicy::*field) {
            auto* picker = new QComboBox(box);
            picker->setObjectName(title);
            picker->addItems({"Allow", "Deny"});
            picker->setCurrentIndex(value == FirewallRule::Action::deny ? 1 : 0);
            // activated comes from the user's choice and not from setCurrentIndex, so filling the
            // picker doesn't edit the draft. Index 0 is Allow and 1 is Deny, the order of the
            // items above.
            QObject::connect(picker, &QComboBox::activated, this, [this, field](int index) {
                editPolicy([&](NetworkFirewallPolicy& p) {
                    p.*field = index == 1 ? FirewallRule::Action::deny : FirewallRule::Action::allow;
                });
            });
            rows->addRow(title, picker);
        };
        actionPicker("Default Inbound", policy.defaultInbound, &NetworkFirewallPolicy::defaultInbound);
        actionPicker("Default Outbound", policy.defaultOutbound, &NetworkFirewallPolicy::defaultOutbound);
        // The rows keep the order of the policy's list, and Add Rule appends, so a new rule shows
        // up last.
        for (const auto& rule : policy.rules) rows->addRow(ruleRow(rule, box));
        auto* addRow = new QWidget(box);
        auto* line = new QHBoxLayout(addRow);
        line->setContentsMargins(0, 0, 0, 0);
        auto* add = new QPushButton(ui::symbolIcon("plus.circle"), "Add Rule", addRow);
        add->setObjectName("AddRule");
        QObject::connect(add, &QPushButton::clicked, this, [this] {
            // No row is made here. The edit changes the draft, and the rebuilt page then has a row
            // for the new rule.
            editPolicy([](NetworkFirewallPolicy& p) { p.rules.push_back(newFirewallRule()); });
        });
        line->addWidget(add);
        line->addStretch(1);
        line->addWidget(firewallStatusRow(draft, addRow));
        rows->addRow(addRow);
        const auto status = statusOf(draft.id);
        // The reason for a failed enforcement gets a row of its own when there is no message of
        // the editor's to show, the helper is enabled and the library has a status with a detail.
        // `status` has to be tested before it is dereferenced.
        if (!editor_.firewallStatus && helperEnabled() && status &&
            status->state == FirewallNetworkStatus::State::notEnforced && status->detail)
            rows->addRow(note(*status->detail, box, ui::NamedColour::systemOrange, TextStyle::caption));
    }
    // Goes below the box and not into its rows, and is shown whether the firewall is on or off.
    sections->addWidget(note(firewallFooter(draft), parent));
}

// Builds one rule's line of controls. Checkbox and pickers edit the draft and let the page be made
// again; the two text fields keep the page and update their warnings in place.
QWidget* CustomNetworkDetailView::ruleRow(const FirewallRule& rule, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("FirewallRule");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    // Copied because the slots outlive `rule`, which refers to the policy copy local to
    // firewallSection. They find the rule in the current draft by this id.
    const UUID id = rule.id;
    auto* enabled = new QCheckBox(row);
    enabled->setChecked(rule.enabled);
    QObject::connect(enabled, &QCheckBox::toggled, this,
                     [this, id](bool on) { editRule(id, [&](FirewallRule& r) { r.enabled = on; }); });
    line->addWidget(enabled);
    // `store` is what differs between the three pickers: it turns the chosen index into the rule's
    // field. It is copied into the connection, so it must not capture locals by reference.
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
    // The index is cast straight to and from Proto, so the items have to stay in the enum's
    // numeric order, starting at 0. Swapping TCP and UDP here alone would store the wrong protocol
    // without any error.
    picker("Protocol", {"Any", "TCP", "UDP", "ICMP"}, static_cast<int>(rule.proto), 80,
           [](FirewallRule& r, int index) { r.proto = static_cast<FirewallRule::Proto>(index); });
    auto* cidr = new QLineEdit(qs(rule.remoteCIDR), row);
    cidr->setObjectName("RemoteCIDR");
    // The hint depends on the direction. It stays right because choosing a direction goes through
    // editRule without `keepPage`, and the row is built anew.
    cidr->setPlaceholderText(rule.direction == FirewallRule::Direction::outbound ? "Destination CIDR (any)"
                                                                                  : "Source CIDR (any)");
    cidr->setFont(qtFont(TextStyle::callout, currentTextScale(), std::nullopt, false, true));
    // The warnings follow the typing in place: the page isn't made again
    // while the user goes from one of the rule's fields to the other.
    auto* addressWarning = warningSymbol(kInvalidCIDRTooltip, row);
    // Both fields and both warnings are created before either is connected, since showWarnings
    // needs the two symbols. Their place in the row comes from the later addWidget calls, not from
    // this order.
    auto* ports = new QLineEdit(qs(rule.ports), row);
    auto* portsWarning = warningSymbol(kInvalidPortsTooltip, row);
    // Reads the rule from the editor's draft, as `rule` still has the text from when the row was
    // built. Both warnings are set whichever field was typed in.
    const auto showWarnings = [this, id, addressWarning, portsWarning] {
        const auto& draft = editor_.draft();
        // The draft or its policy may be gone by the time a key is pressed; the symbols then stay
        // as they are.
        if (!draft || !draft->firewall) return;
        for (const auto& edited : draft->firewall->rules)
            if (edited.id == id) {
                addressWarning->setVisible(ruleAddressInvalid(edited));
                portsWarning->setVisible(rulePortsInvalid(edited));
                return;
            }
    };
    QObject::connect(cidr, &QLineEdit::textEdited, this, [this, id, showWarnings](const QString& text) {
        // The edit comes before showWarnings, which judges the text now in the draft. The other
        // order would leave the warnings one keystroke behind.
        editRule(id, [&](FirewallRule& r) { r.remoteCIDR = text.toStdString(); }, true);
        showWarnings();
    });
    // Typing held the page back, so leaving the field is the point where it catches up with the
    // draft.
    QObject::connect(cidr, &QLineEdit::editingFinished, this, [this] { fieldLeft(); });
    line->addWidget(cidr, 1);
    // Sets the state for a rule that was already invalid when the page was built; showWarnings
    // takes over once the user types.
    addressWarning->setVisible(ruleAddressInvalid(rule));
    line->addWidget(addressWarning);
    ports->setObjectName("Ports");
    ports->setPlaceholderText("Ports");
    ports->setFixedWidth(90);
    // Ports are closed to input for ICMP. Picking another protocol rebuilds the row and opens the
    // field again, with the text the rule still holds, since the protocol picker changes nothing
    // but `proto`.
    ports->setEnabled(rule.proto != FirewallRule::Proto::icmp);
    QObject::connect(ports, &QLineEdit::textEdited, this, [this, id, showWarnings](const QString& text) {
        editRule(id, [&](FirewallRule& r) { r.ports = text.toStdString(); }, true);
        showWarnings();
    });
    QObject::connect(ports, &QLineEdit::editingFinished, this, [this] { fieldLeft(); });
    line->addWidget(ports);
    portsWarning->setVisible(rulePortsInvalid(rule));
    line->addWidget(portsWarning);
    auto* remove = removeButton("Remove Rule", row);
    QObject::connect(remove, &QToolButton::clicked, this, [this, id] {
        // Erasing by id and not by position means a row built before another rule was removed
        // still takes out its own rule. If the id is already gone, nothing is erased.
        editPolicy([&](NetworkFirewallPolicy& p) {
            std::erase_if(p.rules, [&](const FirewallRule& r) { return r.id == id; });
        });
    });
    line->addWidget(remove);
    return row;
}

// A missing callback counts as not enabled, so callers needn't test for it. The status is asked
// for anew on each call.
bool CustomNetworkDetailView::helperEnabled() const
{
    return services_.helperStatus && services_.helperStatus() == launchd::ServiceStatus::enabled;
}

// Returns a copy, or nothing when the library has no entry for this network, which is different
// from an entry that says notEnforced.
std::optional<FirewallNetworkStatus> CustomNetworkDetailView::statusOf(const UUID& id) const
{
    const auto& statuses = library_.firewallStatuses();
    if (auto it = statuses.find(id); it != statuses.end()) return it->second;
    return std::nullopt;
}

QWidget* CustomNetworkDetailView::firewallStatusRow(const CustomNetworkConfig& draft, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("FirewallStatus");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    // The choice of what to say is made by firewallStatusLine from the editor's message, the
    // helper's state and the library's status. The switch below just turns the resulting kind into
    // widgets.
    const auto status = firewallStatusLine(editor_.firewallStatus, helperEnabled(), statusOf(draft.id));
    using Kind = FirewallStatusLine::Kind;
    switch (status.kind) {
    case Kind::message:
        // The same kind carries both errors and plain messages; the flag kept beside the text
        // decides between red and the secondary colour.
        line->addWidget(styledLabel(status.text, TextStyle::caption,
                                    editor_.firewallStatusIsError ? ui::NamedColour::systemRed
                                                                  : ui::NamedColour::secondaryLabel,
                                    row));
        break;
    // The one kind that offers an action: the button starts approveHelper(), whose outcome comes
    // back through the editor's message and a rebuild.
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
        // A network can be enforced with part of its rules skipped. That part stands beside the
        // green line in orange, and its tooltip is attached to it and not to the enforced text.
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

// Asks for the helper to be registered and reports a failure in the status row. Pending edits are
// saved first, and the previous message is cleared so that an old failure isn't on show during the
// new attempt.
void CustomNetworkDetailView::approveHelper()
{
    editor_.flushAutoSave();
    editor_.firewallStatus.reset();
    bridge_->changed();
    // Without a way to register there is nothing to wait for; the flush and the cleared message
    // still stand.
    if (!services_.registerAdminHelper) return;
    // Captures nothing and takes what it needs as parameters. A coroutine copies its parameters
    // into its own frame, while captures would stay in the lambda object, which is gone once this
    // method returns and before the await has finished.
    auto body = [](CustomNetworkDetailView* self, std::shared_ptr<bool> alive,
                   CustomNetworkViewServices services) -> asio::awaitable<void> {
        const bool enabled = co_await services.registerAdminHelper();
        // The view may have been destroyed during the await; its destructor sets `*alive` to
        // false. This has to be tested before `self` is touched. On success no message is set.
        if (!*alive || enabled) co_return;
        // A refusal can mean that the user still has to approve the helper, which gets other words
        // than a plain failure. `services` is the coroutine's own copy, so asking it doesn't go
        // through the view.
        const bool needsApproval =
            services.helperStatus && services.helperStatus() == launchd::ServiceStatus::requiresApproval;
        self->editor_.firewallStatus = std::string(needsApproval ? kApprovalNeedsSettings : kApprovalFailed);
        // Text and flag belong together: without the flag, firewallStatusRow could show this
        // failure in the colour of an ordinary message.
        self->editor_.firewallStatusIsError = true;
        self->bridge_->changed();
    };
    // Runs on the main queue because the code after the await touches the view and asks for a new
    // page.
    dispatch::spawn(dispatch::Queue::main(), body(this, alive_, services_));
}

// ---- Port forwarding and reservations ------------------------------------------

QLabel* CustomNetworkDetailView::arrow(QWidget* parent)
{
    return symbolLabel("arrow.right", 12, ui::NamedColour::secondaryLabel, parent);
}

// Existing forwards can be removed but not edited in place. The half-typed new one lives in the
// `newRule…_` members and not in the draft, so it survives rebuilds and isn't saved before Add.
void CustomNetworkDetailView::forwardsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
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
        // The colour is written into the style sheet as a fixed value, so it follows a palette
        // change only because changeEvent() has the page made again. The id selector keeps the
        // style to the badge.
        badge->setStyleSheet(QString("QLabel#ProtocolBadge { background: %1; border-radius: 8px; }")
                                 .arg(ui::namedColour(ui::NamedColour::quaternaryLabel, palette()).name(QColor::HexArgb)));
        line->addWidget(badge);
        line->addWidget(styledLabel(forwardHostText(rule), TextStyle::callout, ui::NamedColour::label, row));
        line->addWidget(arrow(row));
        line->addWidget(styledLabel(forwardGuestText(rule), TextStyle::callout, ui::NamedColour::label, row));
        line->addStretch(1);
        auto* remove = removeButton("Remove Forward", row);
        // The id is copied into the slot, as `rule` belongs to the draft this page was built from.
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
    // `value` only supplies the starting text; writing back is done by the connections below. With
    // `atLeast` the width is a minimum, so Guest IP starts at 110 and can grow while the two port
    // fields stay fixed.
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
    // Looks at the members and not at the fields, so each slot has to store its text before it
    // calls this.
    auto refresh = [this, add] {
        add->setEnabled(forwardEntryComplete(newRuleExternal_, newRuleAddress_, newRuleInternal_));
    };
    // Needed at once, because a rebuilt page may start with a complete entry carried over from the
    // last one.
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
        // The same test that enables the button, repeated so that the slot doesn't depend on the
        // button's state being current.
        if (!forwardEntryComplete(newRuleExternal_, newRuleAddress_, newRuleInternal_)) return;
        editor_.edit([&](CustomNetworkConfig& n) {
            (void)addForwardRule(n, newRuleProto_, newRuleExternal_, newRuleAddress_, newRuleInternal_);
        });
        // Cleared after the edit, because addForwardRule reads them. The protocol is left as it
        // was for the next entry.
        newRuleExternal_.clear();
        newRuleInternal_.clear();
        newRuleAddress_.clear();
        // The fields take their text from the members when they are built, so emptying them takes
        // a new page. The bridge is called directly because requestRebuild() would hold back while
        // one of these fields has the focus.
        bridge_->changed();
    });
    rows->addRow(entry);
    rows->addRow(note("Forwards a host port to a VM on this network. Changes apply when the network next starts; "
                      "pin the VM's IP with a reservation below.",
                      box));
}

void CustomNetworkDetailView::reservationsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent)
{
    QFormLayout* rows = nullptr;
    auto* box = section("Static IPs (DHCP Reservations)", sections, parent, &rows);
    // Gathered once and used twice: to name the VM beside a reservation and to fill the menu of
    // addresses for a new one.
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
        // The name appears when one of the library's VMs has this address. A reservation for an
        // unknown adapter is listed without one.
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
    // Without a VM address the menu would open empty, so the button is off; an address can still
    // be typed.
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
    // Add asks just for two non-empty texts here; their form isn't checked by this test.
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
        // Both texts are read by addReservation, so they are cleared after the edit, and the
        // rebuild then shows the empty fields.
        editor_.edit([&](CustomNetworkConfig& n) { addReservation(n, newReservationMAC_, newReservationIP_); });
        newReservationMAC_.clear();
        newReservationIP_.clear();
        bridge_->changed();
    });
    rows->addRow(entry);
    rows->addRow(note("The adapter with this MAC address always gets this IP.", box));
}

// ---- The footer ----------------------------------------------------------------

}  // namespace corvane::app::network_editor_view
