/*
 * A window-modal sheet that shows how far the control plane's setup has come and offers the next
 * steps. It keeps little state of its own: inputs() gathers the facts, setupAssistantState() turns
 * them into a plain description, and refresh() builds the widgets from that. The bottom row of
 * buttons goes through act(), which calls hooks or the library and then refreshes, so an outcome
 * shows by rebuilding the content, not by patching it. openAtLogin_ is the exception: it carries
 * the login choice from one rebuild to the next. appeared() and hideEvent() bracket the time the
 * library counts the sheet as on screen.
 */
#include "app/mainwindow/widgets/setup_assistant.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

using ui::NamedColour;

QWidget* spinner(QWidget* parent, int size)
{
    return new ui::SpinnerWidget(size, parent);
}

QWidget* infoRow(std::string_view symbol, std::string_view text, NamedColour colour, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(symbolLabel(symbol, 14, colour, row), 0, Qt::AlignTop);
    layout->addWidget(styledLabel(text, TextStyle::caption, colour, row, true), 1);
    return row;
}

}  // namespace

// outer_ has to exist before refresh(), which puts the first content into it. Only the width is
// fixed, so the height can follow whichever sections are shown.
SetupAssistantSheet::SetupAssistantSheet(VMLibrary& library, SetupAssistantHooks hooks, QWidget* parent)
    : QDialog(parent), library_(library), hooks_(std::move(hooks))
{
    setObjectName("ControlPlaneSetupAssistant");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(static_cast<int>(kSetupAssistantWidth));
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    refresh();
}

// Read anew on each call, so refresh() and press() judge by the present moment. Hooks may be
// unset: a missing helperStatus counts as notRegistered, and a missing installLocationProblem
// leaves that field at its default.
SetupAssistantInputs SetupAssistantSheet::inputs() const
{
    SetupAssistantInputs in;
    in.phase = library_.controlPlaneSetupPhase();
    in.isRepair = library_.controlPlaneSetupIsRepair();
    in.serviceReachable = library_.serviceStatus().isReachable;
    in.launchAgentStatus = library_.serviceStatus().launchAgentStatus;
    in.helperStatus = hooks_.helperStatus ? hooks_.helperStatus() : launchd::ServiceStatus::notRegistered;
    in.localNetworkApp = library_.localNetworkApp();
    in.localNetworkRunner = library_.localNetworkRunner();
    in.localNetworkChecking = library_.localNetworkChecking();
    if (hooks_.installLocationProblem) in.installLocationProblem = hooks_.installLocationProblem();
    in.offersOpenAtLogin = openAtLogin_->offersOpenAtLogin;
    in.applyingOpenAtLogin = openAtLogin_->applyingOpenAtLogin;
    return in;
}

// The constructor alone begins no setup; that waits for this call. The refresh at the end picks up
// what the calls before it changed, such as the phase or the login offer.
void SetupAssistantSheet::appeared()
{
    library_.controlPlaneSetupOnScreen = true;
    // Once made, the offer sticks: a later appearance doesn't decide again, so a changed defaults
    // key or status can't withdraw it here. While the answer is no, each appearance asks again. An
    // unset key counts as not yet offered.
    if (!openAtLogin_->offersOpenAtLogin)
        openAtLogin_->offersOpenAtLogin = decideOpenAtLoginOffer(
            library_.controlPlaneSetupIsRepair(), library_.defaults().boolForKey(kOpenAtLoginOfferedKey).value_or(false),
            library_.serviceStatus().launchAgentInstalled,
            hooks_.appLoginItemStatus ? hooks_.appLoginItemStatus() : launchd::ServiceStatus::notRegistered);
    if (hooks_.beginControlPlaneSetup) hooks_.beginControlPlaneSetup();
    library_.openLoginItemsSettings();
    refresh();
}

// Builds the new content from a single state, so its sections agree with each other. Anything the
// user has set in a widget is lost here unless it was stored first, as the login toggle does.
void SetupAssistantSheet::refresh()
{
    const SetupAssistantState state = setupAssistantState(inputs());
    if (content_) {
        // Gone from the layout and from the screen at once: a hidden widget
        // takes no room, so the sheet measures only what it shows now.
        outer_->removeWidget(content_);
        content_->hide();
        // Deferred because the click that led here may come from a button inside this content,
        // whose signal is still being delivered.
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    outer_->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    QWidget* icon = nullptr;
    // Each case must set `icon`, which goes into the layout unchecked; a new SetupIcon needs its
    // own case here.
    switch (state.icon) {
    case SetupIcon::spinner: icon = spinner(content_, 28); break;
    case SetupIcon::gear: icon = symbolLabel("gearshape.fill", 28, NamedColour::systemOrange, content_); break;
    case SetupIcon::check: icon = symbolLabel("checkmark.circle.fill", 28, NamedColour::systemGreen, content_); break;
    case SetupIcon::warning:
        icon = symbolLabel("exclamationmark.triangle.fill", 28, NamedColour::systemRed, content_);
        break;
    }
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(
        styledLabel(state.title, TextStyle::title2, NamedColour::label, content_, false, FontWeight::semibold));
    titles->addWidget(styledLabel(state.statusLine, TextStyle::callout, NamedColour::secondaryLabel, content_));
    header->addLayout(titles, 1);
    column->addLayout(header);

    // Explanation and checklist.
    if (state.explanationHasInfoSymbol) {
        column->addWidget(infoRow("info.circle", state.explanation, NamedColour::secondaryLabel, content_));
    } else {
        column->addWidget(styledLabel(state.explanation, TextStyle::callout, NamedColour::secondaryLabel, content_, true));
    }
    // With no steps the panel is left out altogether, margins included.
    if (!state.checklist.empty()) {
        auto* box = new QWidget(content_);
        box->setObjectName("SetupChecklist");
        // A plain child widget doesn't paint its palette's Window colour unless this is set.
        box->setAutoFillBackground(true);
        QPalette boxPalette = box->palette();
        boxPalette.setColor(QPalette::Window, ui::namedColour(NamedColour::controlBackground, palette()));
        box->setPalette(boxPalette);
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(12, 12, 12, 12);
        rows->setSpacing(10);
        for (const auto& step : state.checklist) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            QWidget* mark = nullptr;
            switch (step.icon) {
            case StepIcon::done: mark = symbolLabel("checkmark.circle.fill", 18, NamedColour::systemGreen, box); break;
            case StepIcon::waiting:
                mark = symbolLabel("exclamationmark.circle.fill", 18, NamedColour::systemOrange, box);
                break;
            case StepIcon::spinner: mark = spinner(box, 16); break;
            }
            row->addWidget(mark, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(styledLabel(step.title, TextStyle::callout, NamedColour::label, box, false, FontWeight::medium));
            // The text goes by step.waiting and the mark by step.icon, two separate fields, so the
            // state has to keep them in agreement.
            texts->addWidget(step.waiting
                                 ? styledLabel(kStepWaitingSubtitle, TextStyle::caption, NamedColour::systemOrange, box, true)
                                 : styledLabel(step.subtitle, TextStyle::caption, NamedColour::secondaryLabel, box, true));
            row->addLayout(texts, 1);
            rows->addLayout(row);
        }
        column->addWidget(box);
    }

    if (state.passwordNote)
        column->addWidget(infoRow("lock.shield", *state.passwordNote, NamedColour::secondaryLabel, content_));

    if (state.showsLocalNetworkNotice) {
        column->addWidget(
            infoRow("network.badge.shield.half.filled", kLocalNetworkNotice, NamedColour::secondaryLabel, content_));
        auto* buttons = new QHBoxLayout;
        auto* open = new QPushButton("Open Local Network Settings", content_);
        auto* check = new QPushButton("Check Again", content_);
        check->setEnabled(state.checkAgainEnabled);
        // Hooks are looked up at the click, not when the button is built, and an unset one makes
        // the click do nothing. Neither of these two handlers refreshes the sheet itself, so a new
        // result shows at the next refresh() from elsewhere.
        QObject::connect(open, &QPushButton::clicked, this, [this] {
            if (hooks_.openLocalNetworkSettings) hooks_.openLocalNetworkSettings();
        });
        QObject::connect(check, &QPushButton::clicked, this, [this] {
            if (hooks_.checkLocalNetworkAccess) hooks_.checkLocalNetworkAccess();
        });
        buttons->addWidget(open);
        buttons->addWidget(check);
        buttons->addStretch(1);
        column->addLayout(buttons);
    }

    if (state.showsOpenAtLoginSection) {
        auto* section = new QVBoxLayout;
        section->setSpacing(6);
        auto* toggle = new QCheckBox(QString::fromUtf8(kOpenAtLoginToggle.data()), content_);
        // Set before the connection below, so restoring the stored choice doesn't fire the
        // handler. The handler writes each change straight to openAtLogin_, from which the next
        // rebuild ticks the box again.
        toggle->setChecked(openAtLogin_->openAtLogin);
        toggle->setEnabled(openAtLogin_->toggleEnabled());
        QObject::connect(toggle, &QCheckBox::toggled, this, [this](bool on) { openAtLogin_->openAtLogin = on; });
        section->addWidget(toggle);
        if (openAtLogin_->openAtLoginNeedsApproval) {
            section->addWidget(infoRow("info.circle", kOpenAtLoginApproval, NamedColour::systemOrange, content_));
            auto* open = new QPushButton("Open Login Items", content_);
            QObject::connect(open, &QPushButton::clicked, this, [this] {
                if (hooks_.openLoginItems) hooks_.openLoginItems();
            });
            section->addWidget(open, 0, Qt::AlignLeft);
        } else {
            section->addWidget(styledLabel(kOpenAtLoginHint, TextStyle::caption, NamedColour::secondaryLabel, content_, true));
        }
        column->addLayout(section);
    }

    if (state.phaseMessage) {
        if (state.phaseMessageIsFailure) {
            auto* failure = styledLabel(*state.phaseMessage, TextStyle::caption, NamedColour::systemRed, content_, true);
            failure->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(failure);
        } else {
            column->addWidget(infoRow("info.circle", *state.phaseMessage, NamedColour::secondaryLabel, content_));
        }
    }

    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    for (const auto& button : state.buttons) {
        // The length is passed along, so the title need not end in a zero byte.
        auto* push = new QPushButton(QString::fromUtf8(button.title.data(), static_cast<int>(button.title.size())),
                                     content_);
        push->setEnabled(button.enabled);
        // In a dialog the default button is the one Enter presses.
        push->setDefault(button.prominent);
        push->setProperty("setupButton", static_cast<int>(button.button));
        // Copied, since `button` refers into `state`, which is gone once refresh() returns, before
        // a click can arrive.
        const SetupButton kind = button.button;
        QObject::connect(push, &QPushButton::clicked, this, [this, kind] { act(kind); });
        bar->addWidget(push);
    }
    column->addLayout(bar);
    // Shown now, not on the next turn as a child added to a shown sheet
    // would be, so the sheet host sizes the sheet to it (wrapped texts
    // included) before it is drawn.
    content_->show();
}

// Decides from a fresh state, not from the push buttons on screen, which may be older. A button
// that is listed but disabled gives false and does nothing, just as one that isn't listed.
bool SetupAssistantSheet::press(SetupButton button)
{
    for (const auto& shown : setupAssistantState(inputs()).buttons)
        if (shown.button == button && shown.enabled) {
            act(button);
            return true;
        }
    return false;
}

void SetupAssistantSheet::act(SetupButton button)
{
    switch (button) {
    case SetupButton::quit:
        library_.dismissControlPlaneSetup();
        if (hooks_.quit) hooks_.quit();
        break;
    case SetupButton::openLoginItems:
        if (hooks_.openLoginItems) hooks_.openLoginItems();
        break;
    case SetupButton::tryAgain:
        if (hooks_.runControlPlaneSetup) hooks_.runControlPlaneSetup(true);
        break;
    case SetupButton::addBackgroundService:
        // The phase is set before the hook runs: set afterwards, registering would overwrite any
        // phase the hook had moved on to.
        library_.defaults().setBool(kServiceRemovedByUserKey, false);
        library_.setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
        if (hooks_.beginControlPlaneSetup) hooks_.beginControlPlaneSetup();
        break;
    case SetupButton::done: {
        // A copy, so the callbacks filled in below don't stay behind in hooks_. Whatever else
        // openAtLogin holds is passed on as it was.
        OpenAtLoginActions actions = hooks_.openAtLogin;
        // The registration may end after the sheet went away; the library
        // lives as long as the program.
        VMLibrary* library = &library_;
        QPointer<SetupAssistantSheet> sheet(this);
        actions.dismiss = [library] { library->dismissControlPlaneSetup(); };
        actions.presentError = [library](std::string message) { library->presentError(std::move(message)); };
        actions.defaults = &library_.defaults();
        // The QPointer turns null when the sheet is destroyed, so a late answer then skips the
        // redraw, while dismissal and errors still reach the library.
        actions.changed = [sheet] {
            if (sheet) sheet->refresh();
        };
        finishSetup(openAtLogin_, actions);
        break;
    }
    }
    // Reached from each case, also when its hook is unset. It shows only what has changed by now;
    // work that ends later needs a refresh() of its own, as `changed` provides for done.
    refresh();
}

// Escape and closing the window come through here in a QDialog, so the library hears of the
// dismissal on these routes too, not only through the buttons.
void SetupAssistantSheet::reject()
{
    library_.dismissControlPlaneSetup();
    QDialog::reject();
}

// Clears the flag appeared() set, whichever way the sheet got hidden. Hiding alone doesn't dismiss
// the setup: reject() and act() see to that.
void SetupAssistantSheet::hideEvent(QHideEvent* event)
{
    library_.controlPlaneSetupOnScreen = false;
    QDialog::hideEvent(event);
}

}  // namespace corvane::app
