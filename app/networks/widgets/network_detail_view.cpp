// The interface detail: header, addresses, children or VLAN data, and for a
// port group its members and topology. Rebuilt whole from the library on
// every change it reads; it starts no work and changes nothing.
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/networks/widgets/network_view_support.h"
#include "app/networks/widgets/networks_views.h"
#include "app/networks/widgets/topology_view.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

// Builds a label through styledLabel, then adjusts it. The optional arguments come in the order
// weight, monospaced, selectable, digits, so a call that wants just tabular digits has to spell
// out the earlier ones, as the VLAN tag and the port count do.
QLabel* textLabel(const std::string& text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                  std::optional<FontWeight> weight = std::nullopt, bool monospaced = false, bool selectable = false,
                  bool digits = false)
{
    auto* label = styledLabel(text, style, colour, parent, false, weight);
    // styledLabel is not told about fixed-width text or digits, so for these the font is set again
    // with the same style and weight. The text scale is read here, when the label is made.
    if (monospaced || digits) label->setFont(qtFont(style, currentTextScale(), weight, digits, monospaced));
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A filled circle of a status colour, 8 × 8.
class Dot : public QWidget {
public:
    // The fixed size keeps a layout from stretching the circle into an ellipse, since the painting
    // fills the whole widget rectangle.
    Dot(StatusColour colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is looked up at paint time from the current palette, so the dot holds the
        // status and not a finished colour.
        painter.setBrush(statusColour(colour_, palette()));
        painter.drawEllipse(rect());
    }

private:
    StatusColour colour_;
};

// One name and value line. The name column is fixed at 80 so that the values of rows stacked in a
// section start at the same x, and the value is monospaced and can be selected for copying.
QWidget* infoRow(const std::string& label, const std::string& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("InfoRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = textLabel(label, TextStyle::callout, ui::NamedColour::secondaryLabel, row);
    name->setFixedWidth(80);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(textLabel(value, TextStyle::callout, ui::NamedColour::label, row, std::nullopt, true, true),
                      0, Qt::AlignTop);
    // The stretch takes the spare width, which keeps the value next to its name instead of
    // spreading the two across the row.
    layout->addStretch(1);
    return row;
}

// A row with a dot or a symbol, a title and a monospaced detail line.
QWidget* listRow(std::optional<StatusColour> dot, const std::string& symbol, const std::string& title,
                 const std::string& detail, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("ListRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // A dot wins over a symbol: when one is given, the symbol argument is not read, so callers
    // with a dot pass an empty one. The dot is 8 wide and the icon 16, so with the spacing of 10
    // the text starts at 18 or at 26.
    if (dot) {
        layout->addWidget(new Dot(*dot, row), 0, Qt::AlignVCenter);
    } else {
        auto* icon = symbolLabel(symbol, lineHeight(TextStyle::caption), ui::NamedColour::secondaryLabel, row);
        icon->setFixedWidth(16);
        layout->addWidget(icon, 0, Qt::AlignVCenter);
    }
    // Made without a parent because addLayout below hands it to the row's layout. The labels have
    // the row as their parent from the start.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(textLabel(title, TextStyle::callout, ui::NamedColour::label, row, FontWeight::medium));
    texts->addWidget(textLabel(detail, TextStyle::caption, ui::NamedColour::secondaryLabel, row, std::nullopt, true, true));
    layout->addLayout(texts);
    layout->addStretch(1);
    return row;
}

// Makes a titled box and hands back its layout through content, which must not be null. The caller
// adds rows to that layout and gives them the box as parent.
QGroupBox* section(const std::string& title, int spacing, QWidget* parent, QVBoxLayout** content)
{
    auto* box = new QGroupBox(QString::fromStdString(title), parent);
    // The title doubles as the object name. Sections that need a name of their own, such as the
    // port group whose title contains the BSD name, set it again afterwards.
    box->setObjectName(QString::fromStdString(title));
    box->setFont(qtFont(TextStyle::headline, currentTextScale()));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(spacing);
    *content = layout;
    return box;
}

// Shows the interface selected in the library. Observer callbacks and palette changes go through
// the refresh bridge to rebuild, which replaces the whole page, so no page widget is kept in a
// field or updated in place. The library is held by reference and must outlive the view.
class NetworkDetailView : public QWidget {
public:
    // The order matters: the bridge exists before the observer that calls it, and the scroll area
    // before the first rebuild, which reads its scroll bar. That first rebuild is called directly,
    // so the view has a page when the constructor returns.
    NetworkDetailView(VMLibrary& library, QWidget* parent) : QWidget(parent), library_(library)
    {
        setObjectName("NetworkDetailView");
        // Out of sight (another category, another page) it rebuilds when shown.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); }, HiddenRefresh::whenShown);
        // The callback captures this, so the returned handle is kept and given back in the
        // destructor.
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            // These are the library values that build reads, directly or through its helpers.
            // Guest networks count because the port group looks up guest addresses by MAC. A
            // section that starts reading another field needs that field added here, or it will
            // show old data.
            switch (field) {
            case F::networkSnapshot: case F::customNetworks: case F::selectedNetworkID: case F::records:
            case F::guestNetworks:
                bridge_->changed();
                break;
            default: break;
            }
        });
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // A scroll view of its own: the page keeps its natural height.
        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        // The page takes the width of the viewport and grows with it. As the horizontal bar is
        // off, nothing could be reached sideways if the page kept a width of its own.
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        layout->addWidget(scroll_);
        rebuild();
    }
    // Taken out first, while the members still exist, so that no later library change calls into a
    // destroyed view.
    ~NetworkDetailView() override { library_.observers().remove(observer_); }

protected:
    // Colours are taken when the labels are made: a new appearance makes
    // them again.
    void changeEvent(QEvent* event) override
    {
        // Both events are handled: one reports a change of this widget's palette, the other a
        // change of the application's.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            bridge_->changed();
        QWidget::changeEvent(event);
    }

private:
    // Turns the selection into a BSD name, builds the page for it and swaps it in, keeping the
    // scroll position.
    void rebuild()
    {
        const auto selection = library_.selectedNetworkID();
        // Custom networks share the selection field and are told apart by their prefix. A
        // selection of en0 is passed on as en0; one that starts with custom:, or no selection,
        // becomes an empty name, which build looks up like any other.
        const std::string bsdName = selection && !selection->starts_with("custom:") ? *selection : std::string();
        // A refreshed inventory keeps the place the user scrolled to.
        const int scrolled = scroll_->verticalScrollBar()->value();
        // QScrollArea deletes the page it held before, so no pointer into the old page may be used
        // after this. The scroll position is read above for the same reason: the swap can change
        // it.
        scroll_->setWidget(build(bsdName));
        // Once the new page is laid out.
        QMetaObject::invokeMethod(
            scroll_, [bar = QPointer<QScrollBar>(scroll_->verticalScrollBar()), scrolled] {
                // The call is queued because the bar's range follows the new page's height, and a
                // value set too early would be cut to the old range. If the new page is shorter,
                // Qt limits the value to its end. The guarded pointer covers a bar that is gone by
                // then.
                if (bar) bar->setValue(scrolled);
            },
            Qt::QueuedConnection);
    }

    // Returns a new page for the scroll area to own: either the unavailable panel or a column of
    // sections chosen by the interface's kind and by whether it belongs to a port group. It also
    // sets the window title, so the title and the page change together.
    QWidget* build(const std::string& bsdName)
    {
        const auto& snapshot = library_.networkSnapshot();
        const auto interface = snapshot.interfaceNamed(bsdName);
        if (!interface) {
            auto* panel = unavailablePanel("Interface Unavailable", "network.slash",
                                           interfaceUnavailableDescription(bsdName), this);
            panel->setObjectName("InterfaceUnavailable");
            // Clears the title, or the name of the interface shown before would stay.
            setWindowTitle({});
            return panel;
        }
        setWindowTitle(QString::fromStdString(interface->displayName));
        auto* page = new QWidget(this);
        page->setObjectName("InterfaceDetail");
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(20);
        column->addWidget(header(*interface, page));
        column->addWidget(addresses(*interface, page));
        // Child interfaces are listed for Wi-Fi, Ethernet and Thunderbolt. A VLAN gets its tag and
        // parent instead, and other kinds get neither section.
        const auto kind = interface->kind;
        if (kind == HostInterfaceKind::wifi || kind == HostInterfaceKind::ethernet ||
            kind == HostInterfaceKind::thunderbolt)
            column->addWidget(children(snapshot, *interface, page));
        if (kind == HostInterfaceKind::vlan) {
            QVBoxLayout* content = nullptr;
            auto* box = section("VLAN", 6, page, &content);
            // A missing tag is shown as a dash, so the row stays in place and the box keeps its
            // two lines.
            content->addWidget(infoRow("Tag", interface->vlanTag ? std::to_string(*interface->vlanTag) : "—", box));
            content->addWidget(infoRow("Parent", dashIfMissing(interface->vlanParent), box));
            column->addWidget(box);
        }
        // Asked for every kind of interface, apart from the checks above, so a page can have a
        // child or VLAN section and a port group as well. The bridge found here, not the selected
        // interface, is what both sections below describe.
        if (const auto bridge = snapshot.portGroupBridge(bsdName)) {
            const auto vms = networkVMs(library_);
            // One model serves the member list and the drawing, so both work from the same
            // snapshot, VMs and custom networks.
            const PortGroupModel model(snapshot, vms, library_.customNetworks(), guestAddressLookup(library_));
            column->addWidget(portGroup(model, snapshot, *bridge, page));
            column->addWidget(topology(model, *bridge, page));
        }
        // As the page is stretched to the viewport, this takes the height left over and keeps the
        // sections at the top.
        column->addStretch(1);
        return page;
    }

    QWidget* header(const HostInterface& interface, QWidget* parent)
    {
        auto* row = new QWidget(parent);
        row->setObjectName("InterfaceHeader");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(14);
        // The symbol size follows the text scale and the cast drops the fraction: a scale of 1.1
        // gives 30.8, drawn at 30. An active interface has the accent colour, an inactive one the
        // secondary colour.
        auto* symbol = symbolLabel(interfaceSymbol(interface.kind), static_cast<int>(28 * currentTextScale()),
                                   interface.isActive ? ui::NamedColour::accent : ui::NamedColour::secondaryLabel, row);
        // The fixed column keeps the title at the same x whichever symbol is shown: 44 plus the
        // spacing of 14 puts it at 58.
        symbol->setFixedWidth(44);
        symbol->setAlignment(Qt::AlignCenter);
        layout->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(textLabel(interface.displayName, TextStyle::title2, ui::NamedColour::label, row,
                                   FontWeight::semibold));
        texts->addWidget(textLabel(interfaceHeaderLine(interface), TextStyle::callout, ui::NamedColour::secondaryLabel, row));
        layout->addLayout(texts);
        layout->addStretch(1);
        return row;
    }

    QWidget* addresses(const HostInterface& interface, QWidget* parent)
    {
        QVBoxLayout* content = nullptr;
        auto* box = section("Addresses", 6, parent, &content);
        // Without a MAC the row is left out, not shown as a dash.
        if (interface.mac) content->addWidget(infoRow("MAC", *interface.mac, box));
        // The note needs both lists to be empty. An interface with one IPv6 address and no IPv4
        // shows just the IPv6 row.
        if (interface.ipv4.empty() && interface.ipv6.empty())
            content->addWidget(textLabel("No IP addresses", TextStyle::callout, ui::NamedColour::secondaryLabel, box));
        for (const auto& address : interface.ipv4) content->addWidget(infoRow("IPv4", address, box));
        for (const auto& address : interface.ipv6) content->addWidget(infoRow("IPv6", address, box));
        return box;
    }

    QWidget* children(const HostNetworkSnapshot& snapshot, const HostInterface& interface, QWidget* parent)
    {
        QVBoxLayout* content = nullptr;
        auto* box = section("Child Virtual Interfaces", 8, parent, &content);
        // Children are looked up by the BSD name of the parent, not by its display name.
        const auto found = childInterfaces(snapshot, interface.bsdName);
        if (found.empty())
            content->addWidget(
                textLabel("No child virtual interfaces.", TextStyle::callout, ui::NamedColour::secondaryLabel, box));
        for (const auto& child : found) {
            auto* row = new QWidget(box);
            row->setObjectName("ChildInterface");
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(10);
            auto* symbol = symbolLabel(interfaceSymbol(child.kind), lineHeight(TextStyle::callout),
                                       ui::NamedColour::secondaryLabel, row);
            symbol->setFixedWidth(18);
            layout->addWidget(symbol, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(textLabel(child.displayName, TextStyle::callout, ui::NamedColour::label, row, FontWeight::medium));
            texts->addWidget(textLabel(child.bsdName, TextStyle::caption, ui::NamedColour::secondaryLabel, row,
                                       std::nullopt, true, true));
            layout->addLayout(texts);
            layout->addStretch(1);
            // Comes after the stretch, so the tag sits at the right edge of the row. Children
            // without a tag have nothing there.
            if (child.vlanTag)
                layout->addWidget(textLabel("VLAN " + std::to_string(*child.vlanTag), TextStyle::caption,
                                            ui::NamedColour::secondaryLabel, row, std::nullopt, false, false, true),
                                  0, Qt::AlignTop);
            content->addWidget(row);
        }
        return box;
    }

    // Lists the bridge's type, gateway, uplinks and VM ports. Ports the model matches to a VM's
    // adapter come first, then those it cannot match, shown as unknown VMs.
    QWidget* portGroup(const PortGroupModel& model, const HostNetworkSnapshot& snapshot, const HostInterface& bridge,
                       QWidget* parent)
    {
        QVBoxLayout* content = nullptr;
        auto* box = section("Port Group · " + bridge.bsdName, 12, parent, &content);
        box->setObjectName("PortGroupSection");
        const auto cls = model.bridgeClass(bridge);
        const auto uplinks = model.uplinkMembers(bridge);
        // The steps build on each other: the class feeds the attached adapters, and these feed the
        // unclaimed ports, so the order cannot be changed.
        const auto attached = model.attachedNICs(bridge, cls);
        const auto unclaimed = model.unclaimedVMPorts(bridge, attached);
        content->addWidget(infoRow("Type", cls.label(), box));
        // The first IPv4 address of the bridge is shown as the gateway; further ones are not
        // listed here.
        if (!bridge.ipv4.empty()) content->addWidget(infoRow("Gateway", bridge.ipv4.front(), box));
        // The Uplinks heading goes away when there are none, while the VM Ports heading below
        // stays and gets a note if it has no rows.
        if (!uplinks.empty()) {
            content->addWidget(
                textLabel("Uplinks", TextStyle::caption, ui::NamedColour::secondaryLabel, box, FontWeight::semibold));
            for (const auto& member : uplinks)
                content->addWidget(listRow(std::nullopt, "arrow.up.right", snapshot.interfaceLabel(member), member, box));
        }
        content->addWidget(
            textLabel("VM Ports", TextStyle::caption, ui::NamedColour::secondaryLabel, box, FontWeight::semibold));
        for (const auto& nic : attached)
            content->addWidget(listRow(nic.dotColor, {}, nic.vmName + "  ·  " + std::string(adapterModeLabel(nic.mode)),
                                       detailLine({nic.member, nic.mac, nic.ip}), box));
        for (const auto& port : unclaimed) {
            // The MAC may be missing. The address lookup is made with a MAC in hand, because
            // reading an empty optional is undefined behaviour.
            const auto mac = model.macBehindPort(bridge, port);
            content->addWidget(listRow(StatusColour::secondary, {}, "Unknown VM",
                                       detailLine({port, mac, mac ? model.ipAddressForMAC(*mac) : std::nullopt}), box));
        }
        // An unclaimed port is enough to hold this note back, since something is attached even if
        // its VM is unknown.
        if (attached.empty() && unclaimed.empty())
            content->addWidget(textLabel("No VMs attached.", TextStyle::callout, ui::NamedColour::secondaryLabel, box));
        return box;
    }

    // The drawn counterpart of the member list: a heading with the bridge's names and port count,
    // and below it the topology view, which takes over the port and uplink records.
    QWidget* topology(const PortGroupModel& model, const HostInterface& bridge, QWidget* parent)
    {
        QVBoxLayout* content = nullptr;
        auto* box = section("Port Group Topology", 14, parent, &content);
        box->setObjectName("TopologySection");
        content->setContentsMargins(8, 8, 8, 8);
        const auto cls = model.bridgeClass(bridge);
        // Not const, because both lists are moved into the drawing at the end.
        auto ports = model.topologyVMPorts(bridge, cls);
        auto uplinks = model.topologyUplinks(bridge, cls);
        auto* head = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(textLabel(bridge.displayName, TextStyle::headline, ui::NamedColour::label, box));
        texts->addWidget(textLabel(cls.label() + " · " + bridge.bsdName, TextStyle::caption,
                                   ui::NamedColour::secondaryLabel, box));
        head->addLayout(texts);
        head->addStretch(1);
        // The count must be read before setRecords below, as the list is moved from there and its
        // size could no longer be relied on.
        head->addWidget(textLabel(vmPortCountText(ports.size()), TextStyle::caption, ui::NamedColour::secondaryLabel,
                                  box, std::nullopt, false, false, true),
                        0, Qt::AlignTop);
        content->addLayout(head);
        auto* drawing = new PortGroupTopologyView(box);
        drawing->setRecords(std::move(ports), std::move(uplinks));
        drawing->setContentsMargins(0, 8, 0, 8);
        content->addWidget(drawing);
        return box;
    }

    VMLibrary& library_;
    std::unique_ptr<RefreshBridge> bridge_;
    // The handle from adding the observer, needed to remove it again.
    std::size_t observer_ = 0;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace

// Hands out the view as a plain QWidget, since its class is private to this unit. With a parent,
// Qt deletes it along with that parent; without one, the caller owns it.
QWidget* makeNetworkDetailView(VMLibrary& library, QWidget* parent) { return new NetworkDetailView(library, parent); }

}  // namespace corvane::app
