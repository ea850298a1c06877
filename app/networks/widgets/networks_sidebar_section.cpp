// The networks sidebar section: one column of painted rows under section
// headers, rebuilt whenever the inventory, the custom networks, the records
// or the selection change, or the sidebar's search text does.
#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/networks/firewall_coordinator.h"
#include "app/networks/widgets/network_view_support.h"
#include "app/networks/widgets/networks_views.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "platform/dispatch/task.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {

// The name of the dynamic property through which the search text arrives. Setting it on the
// section leads to a rebuild, which reads it back; while it is unset, the text is empty.
constexpr const char* kSearchProperty = "searchText";

// One row: an interface (with its VM-port badge) or a custom network.
class NetworkRowWidget : public QWidget {
public:
    // What a row paints, worked out before the row is made. A badge below 1 is not drawn. The
    // selection string is both what a click writes to the library and what the row compares to see
    // whether it is selected.
    struct Content {
        std::string symbol;
        bool symbolActive = false;  // accent, else secondary
        std::string title;
        std::string subtitle;
        int badge = 0;
        bool custom = false;
        std::string selection;
    };

    NetworkRowWidget(VMLibrary& library, Content content, QWidget* parent)
        : QWidget(parent), library_(library), content_(std::move(content))
    {
        // The height is two text lines plus the gap between them, with the same styles and gaps as
        // paintEvent, so a change to one needs the other. Lines of 13 and 11 in a custom row make
        // 25, which is raised to 28 and becomes 36 with the padding.
        const int height = content_.custom
                               ? lineHeight(TextStyle::callout) + 1 + lineHeight(TextStyle::caption2)
                               : lineHeight(TextStyle::body, FontWeight::medium) + 2 + lineHeight(TextStyle::caption);
        setFixedHeight(std::max(28, height) + 8);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QString::fromStdString(content_.title));
    }
    const Content& content() const { return content_; }
    // Set for VLAN rows. While it is empty, a context menu request on the row does nothing.
    std::function<void(QContextMenuEvent*)> menu;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // The row keeps no selected state: it writes to the library, and the highlight follows
        // from there.
        if (event->button() == Qt::LeftButton) library_.setSelectedNetworkID(content_.selection);
        QWidget::mousePressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        if (menu) menu(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& palette = this->palette();
        const QRect bounds = rect().adjusted(6, 1, -6, -1);
        // Compared at paint time, so the highlight matches the library's selection whenever the
        // row is drawn.
        if (library_.selectedNetworkID() == content_.selection) {
            QColor fill = ui::namedColour(ui::NamedColour::accent, palette);
            fill.setAlphaF(0.2f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(bounds), 5, 5);
        }
        const QRect symbol(bounds.x() + 6, bounds.y(), 22, bounds.height());
        drawSymbol(painter, symbol, content_.symbol, content_.custom ? 16 : 17,
                   content_.symbolActive ? ui::NamedColour::accent : ui::NamedColour::secondaryLabel, palette);
        // QRect::right is the last pixel inside, hence the 1. The symbol covers 12 to 33, so the
        // text starts at 44 for an interface and at 42 for a custom network.
        const int left = symbol.right() + 1 + (content_.custom ? 8 : 10);
        int right = bounds.right() - 6;
        const std::string badge = std::to_string(content_.badge);
        // Makes room for the badge before the text is drawn, so a long title ends short of it. In
        // a row 240 wide the limit is 227; a badge 20 wide moves it to 203, and the badge is later
        // drawn from 207.
        if (content_.badge >= 1) right -= badgeWidth(badge) + 4;
        const TextStyle titleStyle = content_.custom ? TextStyle::callout : TextStyle::body;
        const auto titleWeight = content_.custom ? std::nullopt : std::optional(FontWeight::medium);
        const TextStyle subtitleStyle = content_.custom ? TextStyle::caption2 : TextStyle::caption;
        const int titleHeight = lineHeight(titleStyle, titleWeight);
        const int spacing = content_.custom ? 1 : 2;
        const int subtitleHeight = lineHeight(subtitleStyle);
        // Centres title, gap and subtitle as one block, so the text stays in the middle when the
        // minimum height makes the row taller than its lines.
        const int top = bounds.center().y() - (titleHeight + spacing + subtitleHeight) / 2;
        drawTextLine(painter, QRect(left, top, right - left, titleHeight), content_.title, titleStyle,
                     ui::NamedColour::label, palette, titleWeight);
        drawTextLine(painter, QRect(left, top + titleHeight + spacing, right - left, subtitleHeight), content_.subtitle,
                     subtitleStyle, ui::NamedColour::secondaryLabel, palette);
        if (content_.badge >= 1)
            drawBadge(painter, QPoint(right + 4, bounds.center().y()), badge, ui::NamedColour::secondaryLabel,
                      ui::NamedColour::quaternaryLabel, palette);
    }

private:
    VMLibrary& library_;
    Content content_;
};

// A section header or an empty-section line.
class ListLine : public QWidget {
public:
    ListLine(std::string text, bool header, ui::NamedColour colour, QWidget* parent)
        : QWidget(parent), text_(std::move(text)), header_(header), colour_(colour)
    {
        setObjectName(header ? "NetworksSectionHeader" : "NetworksSectionNote");
        setAccessibleName(QString::fromStdString(text_));
        // A header gets more height than a note, and paintEvent leaves its lowest 4 pixels free as
        // a gap above the rows that follow.
        setFixedHeight(header ? lineHeight(TextStyle::subheadline, FontWeight::semibold) + 12
                              : lineHeight(TextStyle::caption) + 8);
    }
    const std::string& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (header_) drawSectionHeader(painter, rect().adjusted(0, 0, 0, -4), text_, palette());
        else
            drawTextLine(painter, rect().adjusted(16, 0, -10, 0), text_, TextStyle::caption, colour_, palette());
    }

private:
    std::string text_;
    bool header_;
    ui::NamedColour colour_;
};

// Lists the networks and runs the deletion of a VLAN. Library changes and the search property lead
// through the refresh bridge to rebuild, which makes new rows. What must survive that, such as the
// deletion flag, lives here and not in a row.
class NetworksSidebarSection : public QScrollArea {
public:
    // The bridge is made before the observer that uses it, and the first rebuild comes last, when
    // the services and the scroll area's settings are in place.
    NetworksSidebarSection(VMLibrary& library, NetworksViewsServices services, QWidget* parent)
        : QScrollArea(parent), library_(library), services_(std::move(services))
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Out of sight (another category, another page) it rebuilds when shown.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); }, HiddenRefresh::whenShown);
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            switch (field) {
            // The selection is in the list because rows read it just when they paint: the rebuild
            // is what moves the highlight.
            case F::networkSnapshot: case F::customNetworks: case F::selectedNetworkID: case F::records:
                bridge_->changed();
                break;
            default: break;
            }
        });
        rebuild();
    }
    // The flag is cleared for a deletion that is still running: its coroutine holds the flag too
    // and checks it before touching this object. The observer is removed because its callback
    // captures this.
    ~NetworksSidebarSection() override
    {
        *alive_ = false;
        library_.observers().remove(observer_);
    }

protected:
    bool event(QEvent* event) override
    {
        // Reacts to any dynamic property, not just the search text; rebuild reads the current
        // value itself.
        if (event->type() == QEvent::DynamicPropertyChange) bridge_->changed();
        return QScrollArea::event(event);
    }

private:
    void rebuild()
    {
        // Read before the content is replaced, as the swap can change the bar.
        const int scrolled = verticalScrollBar() ? verticalScrollBar()->value() : 0;
        auto* content = new QWidget(this);
        content->setObjectName("NetworksSidebarContent");
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(0);
        // Grouping and search filtering happen in this call, and the code below just lays out the
        // result. Without a service for the bridgeable interfaces, an empty set is passed.
        const auto sections = networksSidebarContent(library_.networkSnapshot(), library_.customNetworks(),
                                                     services_.bridgeableInterfaces ? services_.bridgeableInterfaces()
                                                                                    : std::set<std::string>{},
                                                     property(kSearchProperty).toString().toStdString());
        // Custom and virtual networks keep their headers when empty and show a note, while
        // physical networks and port groups disappear with their headers.
        column->addWidget(new ListLine("Custom Networks", true, ui::NamedColour::secondaryLabel, content));
        if (sections.customNetworks.empty())
            column->addWidget(new ListLine(std::string(kNoCustomNetworks), false, ui::NamedColour::tertiaryLabel, content));
        LastKnownSubnetStore remembered(library_.defaults());
        for (const auto& network : sections.customNetworks) {
            // The current subnet comes first, and the remembered one fills in when there is none.
            // If neither is known, the subtitle is made without a subnet.
            auto cidr = FirewallCoordinator::currentSubnet(library_, network).cidr;
            if (!cidr)
                if (const auto known = remembered.lookup(network.id)) cidr = known->cidr;
            // Filled by position, so the order must match the fields of Content. A custom network
            // has an inactive symbol and no badge, and its selection string comes from the
            // library's own function, which keeps it apart from a BSD name.
            NetworkRowWidget::Content row{std::string(customNetworkSymbol(network.mode)), false, network.name,
                                          customNetworkSubtitle(cidr, network.mode,
                                                                library_.countRecordsUsingNetwork(network.id)),
                                          0, true, VMLibrary::customNetworkSelection(network.id)};
            column->addWidget(new NetworkRowWidget(library_, std::move(row), content));
        }
        column->addWidget(new ListLine("Virtual Networks", true, ui::NamedColour::secondaryLabel, content));
        if (sections.vlans.empty())
            column->addWidget(new ListLine(std::string(kNoVLANInterfaces), false, ui::NamedColour::tertiaryLabel, content));
        for (const auto& vlan : sections.vlans) addInterfaceRow(column, content, vlan, true);
        if (!sections.physical.empty()) {
            column->addWidget(new ListLine("Physical Networks", true, ui::NamedColour::secondaryLabel, content));
            for (const auto& interface : sections.physical) addInterfaceRow(column, content, interface, false);
        }
        if (!sections.portGroups.empty()) {
            column->addWidget(new ListLine("Port Groups", true, ui::NamedColour::secondaryLabel, content));
            for (const auto& bridge : sections.portGroups) addInterfaceRow(column, content, bridge, false);
        }
        if (sections.readingInterfaces)
            column->addWidget(new ListLine(std::string(kReadingInterfaces), false, ui::NamedColour::secondaryLabel, content));
        column->addStretch(1);
        // QScrollArea deletes the old content here, and with it the old rows and any menu that has
        // one of them as its parent.
        setWidget(content);
        if (verticalScrollBar()) verticalScrollBar()->setValue(scrolled);
    }

    // Makes the row for a VLAN, a physical interface or a port group. The badge is the interface's
    // VM port count and the selection is its plain BSD name.
    void addInterfaceRow(QVBoxLayout* column, QWidget* content, const HostInterface& interface, bool vlan)
    {
        NetworkRowWidget::Content row{std::string(interfaceSymbol(interface.kind)), interface.isActive,
                                      interface.displayName, networkRowSubtitle(interface), vmPortCount(interface),
                                      false, interface.bsdName};
        auto* widget = new NetworkRowWidget(library_, std::move(row), content);
        widget->setObjectName(vlan ? "VLANRow" : "InterfaceRow");
        // The closure keeps its own copy of the interface, because the list it comes from is local
        // to rebuild and gone by the time a menu is asked for.
        if (vlan)
            widget->menu = [this, widget, interface](QContextMenuEvent* event) {
                auto* menu = vlanMenu(interface, widget);
                menu->popup(event->globalPos());
            };
        column->addWidget(widget);
    }

public:
    // Builds the menu as a child of the owner. It deletes itself when closed, so a new one is made
    // for each request.
    QMenu* vlanMenu(const HostInterface& vlan, QWidget* owner)
    {
        auto* menu = new QMenu(owner);
        menu->setObjectName("VLANMenu");
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(menu->addAction("Reveal in Network Settings"), &QAction::triggered, menu,
                         [] { ui::openInWorkspace(kNetworkSettingsURL); });
        menu->addSeparator();
        QAction* remove = menu->addAction("Delete VLAN Interface…");
        // Decided when the menu is made: while one deletion is under way, a newly opened menu does
        // not offer another.
        remove->setEnabled(!deletingVLAN_);
        // With the section as receiver, Qt drops the connection if the section goes away first.
        // The VLAN is copied into the closure.
        QObject::connect(remove, &QAction::triggered, this, [this, vlan] { confirmDeletion(vlan); });
        return menu;
    }

    // Asks before anything is removed. The box is a child of the window, not of a row, so a
    // rebuild of the list leaves it open.
    QMessageBox* confirmDeletion(const HostInterface& vlan)
    {
        auto* box = new QMessageBox(window());
        box->setObjectName("VLANDeletionConfirmation");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Warning);
        box->setText(QString::fromStdString(vlanDeletionTitle(vlan)));
        // The names of the VMs bridged onto this VLAN are gathered when the box is made, so the
        // warning shows the records as they were at that moment.
        box->setInformativeText(
            QString::fromStdString(vlanDeletionMessage(vlan, bridgedVMNames(networkVMs(library_), vlan.bsdName))));
        QPushButton* remove = box->addButton("Delete VLAN Interface", QMessageBox::DestructiveRole);
        box->addButton(QMessageBox::Cancel);
        QObject::connect(box, &QMessageBox::buttonClicked, this, [this, remove, vlan](QAbstractButton* button) {
            // Compared by pointer, so Cancel falls through and the box closes without a change.
            if (button == remove) deleteVLAN(vlan);
        });
        ui::openSheet(box, window());
        return box;
    }

    // Marks the deletion as running, then starts it as a coroutine on the main queue and returns
    // without waiting for the outcome.
    void deleteVLAN(const HostInterface& vlan)
    {
        deletingVLAN_ = true;
        auto environment = services_.vlanEnvironment ? services_.vlanEnvironment(library_) : VLANChangeEnvironment{};
        auto alive = alive_;
        // The lambda captures nothing and gets everything as parameters. A coroutine keeps its
        // parameters in its own frame, while captures would live in this local closure, which is
        // gone once deleteVLAN returns.
        auto body = [](NetworksSidebarSection* self, std::shared_ptr<bool> alive, VLANChangeEnvironment environment,
                       VMLibrary& library, std::string bsdName, std::string displayName) -> asio::awaitable<void> {
            // Clears the selection if it still names the deleted VLAN. If the user has picked
            // another network in the meantime, that choice stays.
            std::function<void()> deselect = [&library, bsdName] {
                if (library.selectedNetworkID() == bsdName) library.setSelectedNetworkID(std::nullopt);
            };
            co_await deleteVLANInterface(std::move(environment), bsdName, displayName, std::move(deselect));
            // The section may have been destroyed during the wait, so self is used just after the
            // shared flag says it still exists.
            if (*alive) self->deletingVLAN_ = false;
        };
        dispatch::spawn(dispatch::Queue::main(),
                        body(this, alive, std::move(environment), library_, vlan.bsdName, vlan.displayName));
    }
    bool deletingVLAN() const { return deletingVLAN_; }

private:
    VMLibrary& library_;
    NetworksViewsServices services_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    // Shared with a running deletion, so the flag can still be read when the section itself is
    // gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Set before the coroutine is spawned and cleared when it has finished; the menu reads it to
    // enable or disable its delete action.
    bool deletingVLAN_ = false;
};

}  // namespace

// The services are moved into the section, which keeps them for its lifetime and calls them again
// at later rebuilds and deletions.
QWidget* makeNetworksSidebarSection(VMLibrary& library, QWidget* parent, NetworksViewsServices services)
{
    return new NetworksSidebarSection(library, std::move(services), parent);
}

}  // namespace corvane::app
