// The custom network editor's pane, shared by its two sources and included
// by no other: the frame, the page and its general, addressing and services
// tabs are defined in custom_network_view.cpp, the firewall, port-forward
// and reservation tabs in custom_network_sections.cpp.
#pragma once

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
#include "app/networks/widgets/custom_network_view.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"
#include "platform/vz/configuration.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app::network_editor_view {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

inline QLabel* note(std::string_view text, QWidget* parent, ui::NamedColour colour = ui::NamedColour::secondaryLabel,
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

inline QToolButton* removeButton(const char* tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName("RemoveButton");
    button->setAutoRaise(true);
    button->setIcon(QIcon(QPixmap::fromImage(ui::symbolImage(
        "minus.circle.fill", QSize(32, 32), ui::namedColour(ui::NamedColour::systemRed, parent->palette())))));
    button->setToolTip(tooltip);
    return button;
}

inline QLabel* warningSymbol(std::string_view tooltip, QWidget* parent)
{
    auto* symbol = symbolLabel("exclamationmark.triangle.fill", 14, ui::NamedColour::systemOrange, parent);
    symbol->setObjectName("RuleWarning");
    symbol->setToolTip(qs(tooltip));
    return symbol;
}

class CustomNetworkDetailView : public QWidget {
public:
    CustomNetworkDetailView(VMLibrary& library, CustomNetworkViewServices services, QWidget* parent);
    ~CustomNetworkDetailView() override;

protected:
    // What's waiting is written when the editor leaves the screen.
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void follow();

    // The page is made again, except while one of its text fields is being
    // typed in: it keeps its focus, the status follows, and the page is made
    // when the field is left.
    void requestRebuild();

    // A text field's edit: the draft changes, the page stays.
    void typed(const std::function<void(CustomNetworkConfig&)>& change);
    void connectText(QLineEdit* field, std::function<void(CustomNetworkConfig&, const std::string&)> store);

    // A text field was left: the page is made again unless the focus went to
    // another of its text fields, which is being typed in now (it would be
    // taken from under the user's click). The last field left makes it.
    void fieldLeft();

    // Makes the page again from the draft. The control that has the focus
    // hands it to its counterpart on the new page (the page itself when it
    // has none), so a rebuild never sends it, and the keys typed next, to
    // another part of the window.
    void rebuild();

    QWidget* build();

    static QFrame* divider(QWidget* parent);

    QGroupBox* section(const char* header, QVBoxLayout* sections, QWidget* parent, QFormLayout** rows);

    // ---- General -------------------------------------------------------------------

    void generalSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    void connectedVMsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    void addressingSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    // ---- Services ------------------------------------------------------------------

    void servicesSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    // ---- Firewall ------------------------------------------------------------------

    void editPolicy(const std::function<void(NetworkFirewallPolicy&)>& change);
    void editRule(const UUID& id, const std::function<void(FirewallRule&)>& change, bool keepPage = false);

    void firewallSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    QWidget* ruleRow(const FirewallRule& rule, QWidget* parent);

    bool helperEnabled() const;
    std::optional<FirewallNetworkStatus> statusOf(const UUID& id) const;

    QWidget* firewallStatusRow(const CustomNetworkConfig& draft, QWidget* parent);

    void approveHelper();

    // ---- Port forwarding and reservations ------------------------------------------

    static QLabel* arrow(QWidget* parent);

    void forwardsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    void reservationsSection(const CustomNetworkConfig& draft, QVBoxLayout* sections, QWidget* parent);

    // ---- The footer ----------------------------------------------------------------

    QHBoxLayout* footer(const CustomNetworkConfig& draft, QWidget* page);

    void updateStatus();

    void confirmDelete();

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

}  // namespace corvane::app::network_editor_view
