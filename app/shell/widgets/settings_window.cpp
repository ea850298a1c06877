/*
 * Builds the three settings pages once, in the constructor, and keeps them in step with the
 * library, the update controller, the setup model and the user defaults. A control's signal writes
 * to one of these sources, calls a hook or starts a coroutine on the main queue. Change
 * notifications from the sources lead back to refresh(), which rewrites the controls from what the
 * sources then hold. The refreshing_ flag breaks the loop this would make, since setting a control
 * from code emits the same signals as a click. The coroutines take what they need as parameters,
 * so that they don't depend on the window staying open.
 */
#include "app/shell/widgets/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/shell/settings_texts.h"
#include "app/shell/update_controller.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_icons.h"

namespace corvane::app {

using ui::NamedColour;
using Tone = SetupStatus::Tone;

namespace {

// Reads, writes and the window's observer go through this one store, so they concern the same
// values.
platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }

// A section of the grouped form: its header as a text of its own, so the
// rows keep the body font, and the rows on a framed panel below it.
QFrame* section(const char* header, QVBoxLayout* pageLayout, QWidget* parent)
{
    // The header is put in the page here, but the frame is only returned: the caller fills it and
    // must add it to the page layout itself before it starts the next section, or the header would
    // stand apart from its panel.
    pageLayout->addWidget(textLabel(header, TextStyle::headline, NamedColour::label, parent, FontWeight::semibold));
    auto* box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    return box;
}

QLabel* caption2(std::string_view text, QWidget* parent)
{
    // The text may be empty: the session explanation starts so and is filled in by refresh().
    auto* label = textLabel(text, TextStyle::caption2, NamedColour::secondaryLabel, parent);
    label->setWordWrap(true);
    // The form gives a caption a pixel less than its lines need at some text
    // sizes (its row's height is worked out rounded down): the pixel below
    // keeps the last line's descenders whole.
    label->setContentsMargins(0, 0, 0, 1);
    return label;
}

// A row of two lines: the title beside its control, and its caption below
// them across the row. At the larger text sizes the control goes below its
// title (the row wraps); a caption in the label column would then be given
// the height of a narrower column than it has, and lose its last lines.
void addCaptionedRow(QFormLayout* form, std::string_view title, QLabel* captionLabel, QWidget* control,
                     QWidget* parent)
{
    form->addRow(textLabel(title, TextStyle::body, NamedColour::label, parent), control);
    captionLabel->setParent(parent);
    // A row added with a single widget spans both columns, which gives the caption the form's full
    // width to wrap in.
    form->addRow(captionLabel);
}

}  // namespace

// A status of the Setup tab: the green check or the orange warning symbol
// and its text in the same colour, or a plain secondary text.
class StatusLabel final : public QWidget {
public:
    explicit StatusLabel(QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        symbol_ = new QLabel(this);
        text_ = new QLabel(this);
        // The text comes from outside this class, so it is shown literally. With Qt's automatic
        // format, a text that looks like markup would be rendered as rich text.
        text_->setTextFormat(Qt::PlainText);
        layout->addWidget(symbol_);
        layout->addWidget(text_);
        // The stretch takes the spare width and keeps symbol and text together at the left.
        layout->addStretch(1);
    }
    void setStatus(const SetupStatus& status)
    {
        // Good gives green and attention gives orange; whatever other tone there is falls through
        // to the secondary colour, and below to no symbol.
        const auto colour = status.tone == Tone::good        ? NamedColour::systemGreen
                            : status.tone == Tone::attention ? NamedColour::systemOrange
                                                             : NamedColour::secondaryLabel;
        const char* symbol = status.tone == Tone::good        ? "checkmark.circle.fill"
                             : status.tone == Tone::attention ? "exclamationmark.triangle.fill"
                                                              : nullptr;
        // Without a symbol the label is hidden rather than cleared. A layout gives a hidden widget
        // no room, so the text moves to the left edge; the old pixmap stays but is replaced before
        // the label is painted again.
        symbol_->setVisible(symbol != nullptr);
        if (symbol) symbol_->setPixmap(symbolPixmap(symbol, 14, colour));
        text_->setText(qs(status.text));
        setForeground(text_, colour);
    }
    QString text() const { return text_->text(); }

private:
    QLabel* symbol_ = nullptr;
    QLabel* text_ = nullptr;
};

namespace {

void showStatus(StatusLabel* label, const SetupStatus& status) { label->setStatus(status); }

QPushButton* smallButton(const char* title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    // The text scale is read once, when the button is made. refresh() doesn't set fonts, so a
    // later change of scale isn't picked up through it.
    button->setFont(qtFont(TextStyle::callout, sceneTextScale()));
    return button;
}

}  // namespace

SettingsWindow::SettingsWindow(VMLibrary& library, UpdateController& updates, SettingsWindowHooks hooks,
                               QWidget* parent)
    : SceneWidget(parent), library_(library), updates_(updates), hooks_(std::move(hooks))
{
    setObjectName("settings");
    setWindowTitle("Settings");
    setFixedSize(620, 560);
    // The model must exist before its observer is added and before the first refresh(), which
    // reads it. The page builders only capture the window and use the model later, when a control
    // is operated.
    setup_ = std::make_shared<SetupTabModel>(hooks_.setup);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    root_ = new QStackedWidget(this);
    placeholder_ = unavailablePanel(kSettingsUnavailableTitle, "gearshape", kSettingsUnavailableDescription, root_);
    root_->addWidget(placeholder_);
    tabs_ = new QTabWidget(root_);
    // The entries are taken by position, so settingsTabs() must hold at least three, in the order
    // General, Setup, Updates. The same positions are cast to and from SettingsTab, so a tab added
    // or moved here needs the enum to follow: index 1 is the Setup page in both directions.
    const auto& infos = settingsTabs();
    tabs_->addTab(buildGeneral(), QIcon(symbolPixmap(infos[0].symbol, 16, NamedColour::label)), qs(infos[0].label));
    tabs_->addTab(buildSetup(), QIcon(symbolPixmap(infos[1].symbol, 16, NamedColour::label)), qs(infos[1].label));
    tabs_->addTab(buildUpdates(), QIcon(symbolPixmap(infos[2].symbol, 16, NamedColour::label)), qs(infos[2].label));
    // Connected only after the tabs are added. The first addTab() makes its page current and emits
    // currentChanged(0), which would overwrite the tab the library remembers before refresh() has
    // read it.
    QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (refreshing_ || index < 0) return;
        library_.setSettingsTab(static_cast<SettingsTab>(index));
    });
    root_->addWidget(tabs_);
    layout->addWidget(root_);
    // The callbacks capture the bare window pointer, so the returned ids are kept for the
    // destructor. What changed is ignored: any notification refreshes the whole window.
    libraryObserver_ = library_.observers().add([this](VMLibrary::Field) { refresh(); });
    updatesObserver_ = updates_.observers().add([this](UpdateController::Field) { refresh(); });
    setupObserver_ = setup_->observers().add([this](SetupTabModel::Change) { refresh(); });
    // The refresh is posted, not run inside the notification, so it reads the defaults after the
    // notifying call has moved on. A post may still be queued when the window is destroyed; the
    // QPointer is null by then and the post does nothing.
    defaultsObserver_ = defaults().observers().add([this](const std::string&) {
        QPointer<SettingsWindow> self(this);
        dispatch::Queue::main().post([self] {
            if (self) self->refresh();
        });
    });
    // The builders leave values, texts and visibility unset, so this first pass is what makes the
    // window right before a source reports a change.
    refresh();
}

// The library, the update controller and the defaults can live on after the window, and so can the
// setup model while a coroutine holds it. A callback left registered with one of them would then
// call into a destroyed window. The two references are used here, so library and updates must
// still exist at this point.
SettingsWindow::~SettingsWindow()
{
    library_.observers().remove(libraryObserver_);
    updates_.observers().remove(updatesObserver_);
    setup_->observers().remove(setupObserver_);
    defaults().observers().remove(defaultsObserver_);
}

// Compares what the stack shows, so the answer is as of the last refresh() and not the gate's
// state at the moment of the call.
bool SettingsWindow::showsPlaceholder() const { return root_->currentWidget() == placeholder_; }

QWidget* SettingsWindow::buildGeneral()
{
    // Made without a parent; addTab() in the constructor hands the page to the tab widget, which
    // then owns it.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(14);

    auto* logout = section("Logout and Shutdown", layout, page);
    auto* logoutForm = new QFormLayout(logout);
    // At the larger text sizes a row's label and its control no longer fit
    // side by side: the control goes below its label.
    logoutForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
    sessionExplanation_ = caption2("", logout);
    sessionEnd_ = new QComboBox(logout);
    // The stored value travels as item data beside the visible title. refresh() finds the item by
    // that data, so a title can be reworded without touching what users have saved.
    for (const auto& option : sessionEndOptions()) sessionEnd_->addItem(qs(option.title), qs(option.value));
    // Connected after the items are added, because the first addItem() selects index 0 and would
    // otherwise store that option as if the user had chosen it. A negative index means no
    // selection and is not stored.
    QObject::connect(sessionEnd_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (refreshing_ || index < 0) return;
        defaults().setString(kSessionEndActionKey, sessionEnd_->itemData(index).toString().toStdString());
        // Makes the explanation below the control follow the new choice at once, without waiting
        // for the posted refresh of the defaults observer.
        refresh();
    });
    addCaptionedRow(logoutForm, "When the Mac logs out, restarts or shuts down", sessionExplanation_, sessionEnd_,
                    logout);
    layout->addWidget(logout);

    auto* appearance = section("Appearance", layout, page);
    auto* appearanceForm = new QFormLayout(appearance);
    appearanceForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
    textSize_ = new QComboBox(appearance);
    // The enum's name is what gets stored. For the fallback in refresh() to select an item, one of
    // these names has to be "system".
    for (const auto size : allTextSizePreferences()) textSize_->addItem(qs(textSizeLabel(size)), qs(enumName(size)));
    // As with the session choice, connected after filling. No refresh() follows the write, as no
    // other text in this window is worked out from the text size.
    QObject::connect(textSize_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (refreshing_ || index < 0) return;
        defaults().setString(kTextSizeDefaultsKey, textSize_->itemData(index).toString().toStdString());
    });
    addCaptionedRow(appearanceForm, "Text Size", caption2("Applies to Corvane only.", appearance), textSize_,
                    appearance);
    auto* openTextSize = smallButton("Open Text Size Settings", appearance);
    QObject::connect(openTextSize, &QPushButton::clicked, this, [this] {
        if (hooks_.openTextSizeSettings) hooks_.openTextSizeSettings();
    });
    appearanceForm->addRow(openTextSize);
    layout->addWidget(appearance);

    auto* menu = section("Menu Bar", layout, page);
    auto* menuForm = new QFormLayout(menu);
    menuForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
    menuBar_ = new QCheckBox(menu);
    // Without the guard, showing a default would save it. With no stored value refresh() checks
    // the new, unchecked box, toggled(true) fires, and true would be written although the user
    // chose nothing.
    QObject::connect(menuBar_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) defaults().setBool(kMenuBarExtraKey, on);
    });
    addCaptionedRow(menuForm, "Show Corvane in the Menu Bar",
                    caption2("Every VM's state and actions, without the main window.", menu), menuBar_, menu);
    layout->addWidget(menu);
    layout->addStretch(1);
    return page;
}

// Model, label and action are passed as parameters, so the coroutine's frame owns them. Were they
// lambda captures, they would die with the temporary lambda at the end of this statement while the
// coroutine could still be suspended. Nothing in it refers to the window, so the action can finish
// after the window is closed.
void SettingsWindow::perform(std::string label, SettingsWindowHooks::Action action)
{
    dispatch::spawn(dispatch::Queue::main(),
                    [](std::shared_ptr<SetupTabModel> model, std::string name,
                       SettingsWindowHooks::Action work) -> asio::awaitable<void> {
                        co_await model->perform(std::move(name), std::move(work));
                    }(setup_, std::move(label), std::move(action)));
}

QWidget* SettingsWindow::buildSetup()
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(14);
    // Stands in for an action hook that was left empty, so perform() is given something it can
    // call and await in either case.
    auto noop = []() -> asio::awaitable<void> { co_return; };
    // The library outlives the window; an action in flight may outlive it.
    auto refreshConnection = [&library = library_]() -> asio::awaitable<void> { co_await library.refreshConnection(); };

    auto* service = section("Background Service", layout, page);
    auto* serviceForm = new QFormLayout(service);
    serviceStatus_ = new StatusLabel(service);
    serviceForm->addRow("Status", serviceStatus_);
    agentStatus_ = new QLabel(service);
    serviceForm->addRow("Login item", agentStatus_);
    // One widget around the row lets refresh() disable its buttons in a single step while an
    // action runs.
    serviceButtons_ = new QWidget(service);
    auto* serviceRow = new QHBoxLayout(serviceButtons_);
    serviceRow->setContentsMargins(0, 0, 0, 0);
    auto* checkAgain = smallButton("Check Again", serviceButtons_);
    QObject::connect(checkAgain, &QPushButton::clicked, this, [this, refreshConnection] {
        perform("Service check", refreshConnection);
    });
    restartService_ = smallButton("Restart Service", serviceButtons_);
    QObject::connect(restartService_, &QPushButton::clicked, this, [this, noop] {
        perform("Restart", hooks_.restartControlPlane ? hooks_.restartControlPlane : SettingsWindowHooks::Action(noop));
    });
    setUpAgain_ = smallButton("Set Up Again", serviceButtons_);
    QObject::connect(setUpAgain_, &QPushButton::clicked, this, [this, noop] {
        perform("Service setup",
                hooks_.runControlPlaneSetup ? hooks_.runControlPlaneSetup : SettingsWindowHooks::Action(noop));
    });
    // Connected at the end of this function, together with the two other buttons that open the
    // same place.
    auto* loginItems1 = smallButton("Open Login Items", serviceButtons_);
    for (auto* button : {checkAgain, restartService_, setUpAgain_, loginItems1}) serviceRow->addWidget(button);
    serviceRow->addStretch(1);
    serviceForm->addRow(serviceButtons_);
    serviceForm->addRow(caption2("Runs your VMs and stays up when the app is closed. If it's off under Login Items & "
                                 "Extensions, turn it back on.",
                                 service));
    layout->addWidget(service);

    auto* helper = section("Network Helper", layout, page);
    auto* helperForm = new QFormLayout(helper);
    helperStatus_ = new StatusLabel(helper);
    helperForm->addRow("Status", helperStatus_);
    cliStatus_ = new StatusLabel(helper);
    helperForm->addRow("Command line", cliStatus_);
    helperButtons_ = new QWidget(helper);
    auto* helperRow = new QHBoxLayout(helperButtons_);
    helperRow->setContentsMargins(0, 0, 0, 0);
    installHelper_ = smallButton("Install Helper", helperButtons_);
    QObject::connect(installHelper_, &QPushButton::clicked, this, [this, noop] {
        perform("Network helper", hooks_.registerHelper ? hooks_.registerHelper : SettingsWindowHooks::Action(noop));
    });
    linkTool_ = smallButton("Link Command Line Tool", helperButtons_);
    QObject::connect(linkTool_, &QPushButton::clicked, this, [this, noop] {
        perform("Command line",
                hooks_.installCommandLineTool ? hooks_.installCommandLineTool : SettingsWindowHooks::Action(noop));
    });
    auto* loginItems2 = smallButton("Open Login Items", helperButtons_);
    for (auto* button : {installHelper_, linkTool_, loginItems2}) helperRow->addWidget(button);
    helperRow->addStretch(1);
    helperForm->addRow(helperButtons_);
    // Installing the helper switches on its socket unit, which polkit lets
    // only an administrator do.
    helperForm->addRow(caption2("Applies firewall rules and VLANs and links the tarn command. The only part of "
                                "Corvane that runs as root; installing it asks for an administrator's password "
                                "once, through polkit.",
                                helper));
    layout->addWidget(helper);

    auto* network = section("Local Network", layout, page);
    auto* networkForm = new QFormLayout(network);
    appNetwork_ = new QLabel(network);
    networkForm->addRow("Corvane app", appNetwork_);
    runnerNetwork_ = new QLabel(network);
    networkForm->addRow("VM runner", runnerNetwork_);
    auto* networkButtons = new QWidget(network);
    auto* networkRow = new QHBoxLayout(networkButtons);
    networkRow->setContentsMargins(0, 0, 0, 0);
    checkNetwork_ = smallButton("Check Again", networkButtons);
    QObject::connect(checkNetwork_, &QPushButton::clicked, this, [this] {
        // Started directly and not through perform(), so it carries no label. The button's state
        // follows the library's localNetworkChecking() instead of the model's busy(). The timeout
        // is 20 here, against 10 for the check made when the window is shown.
        if (hooks_.checkLocalNetworkAccess) dispatch::spawn(dispatch::Queue::main(), hooks_.checkLocalNetworkAccess(20));
    });
    auto* openNetwork = smallButton("Open Local Network Settings", networkButtons);
    QObject::connect(openNetwork, &QPushButton::clicked, this, [this] {
        if (hooks_.openLocalNetworkSettings) hooks_.openLocalNetworkSettings();
    });
    networkRow->addWidget(checkNetwork_);
    networkRow->addWidget(openNetwork);
    networkRow->addStretch(1);
    networkForm->addRow(networkButtons);
    // The literal is broken after the opening quotation mark because a hex escape takes every hex
    // digit that follows it. Joined up, \x9C and the C of Corvane would be read as one longer
    // escape.
    networkForm->addRow(caption2("Needed for shell, exec, VM names and macOS guest setup. Both entries are called "
                                 "\xE2\x80\x9C" "Corvane\xE2\x80\x9D in System Settings.",
                                 network));
    layout->addWidget(network);

    auto* login = section("Open at Login", layout, page);
    auto* loginForm = new QFormLayout(login);
    openAtLogin_ = new QCheckBox("Open Corvane at login", login);
    QObject::connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        // refresh() sets this box from the model; without this return, each such change would be
        // sent back to the model as a new request.
        if (refreshing_) return;
        // The box only passes on the wish. The next refresh() sets it to what the model's
        // openAtLoginToggle() reports, which decides what the user sees.
        dispatch::spawn(dispatch::Queue::main(),
                        [](std::shared_ptr<SetupTabModel> model, bool value) -> asio::awaitable<void> {
                            co_await model->setOpenAtLogin(value);
                        }(setup_, on));
    });
    loginForm->addRow(openAtLogin_);
    loginStatus_ = new StatusLabel(login);
    loginForm->addRow("Status", loginStatus_);
    // Hint and button share a container so that refresh() can show or hide them together; they
    // appear only in the needsApproval state.
    approvalRows_ = new QWidget(login);
    auto* approvalLayout = new QVBoxLayout(approvalRows_);
    approvalLayout->setContentsMargins(0, 0, 0, 0);
    auto* hint = textLabel("Turn Corvane on under Open at Login in Login Items & Extensions.", TextStyle::caption,
                           NamedColour::secondaryLabel, approvalRows_);
    hint->setWordWrap(true);
    approvalLayout->addWidget(hint);
    auto* loginItems3 = smallButton("Open Login Items", approvalRows_);
    approvalLayout->addWidget(loginItems3, 0, Qt::AlignLeft);
    loginForm->addRow(approvalRows_);
    loginForm->addRow(caption2("Opens the Corvane app when you log in. VMs set to start automatically start at login "
                               "either way: the background service starts them, not the app.",
                               login));
    layout->addWidget(login);
    for (auto* button : {loginItems1, loginItems2, loginItems3})
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (hooks_.openLoginItems) hooks_.openLoginItems();
        });

    // The container is hidden while the model's message is empty, so the message's layout margins
    // take no room either.
    messageSection_ = new QWidget(page);
    auto* messageLayout = new QVBoxLayout(messageSection_);
    message_ = textLabel("", TextStyle::caption, NamedColour::secondaryLabel, messageSection_);
    message_->setObjectName("SetupMessage");
    message_->setWordWrap(true);
    messageLayout->addWidget(message_);
    layout->addWidget(messageSection_);
    layout->addStretch(1);
    // Set last, once the page has its layout: a page whose layout is added after setWidget() would
    // not be shown. The scroll area takes ownership of the page.
    scroll->setWidget(page);
    return scroll;
}

QWidget* SettingsWindow::buildUpdates()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* box = section("Software Update", layout, page);
    auto* form = new QVBoxLayout(box);
    automaticChecks_ = new QCheckBox("Check for updates automatically", box);
    // Both update settings are handed to the controller, not written to the defaults from here,
    // and refresh() reads them back from it.
    QObject::connect(automaticChecks_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) updates_.setAutomaticallyChecksForUpdates(on);
    });
    form->addWidget(automaticChecks_);
    automaticDownloads_ = new QCheckBox("Download updates in the background", box);
    QObject::connect(automaticDownloads_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) updates_.setAutomaticallyDownloadsUpdates(on);
    });
    form->addWidget(automaticDownloads_);
    auto* row = new QHBoxLayout;
    checkNow_ = smallButton("Check Now", box);
    QObject::connect(checkNow_, &QPushButton::clicked, this, [this] { updates_.checkForUpdates(); });
    row->addWidget(checkNow_);
    auto* spinner = new QProgressBar(box);
    // Minimum and maximum both 0 turn the bar into a busy indicator without a percentage, as the
    // length of a check isn't known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 10);
    checkSpinner_ = spinner;
    row->addWidget(spinner);
    row->addStretch(1);
    lastChecked_ = textLabel("", TextStyle::caption, NamedColour::secondaryLabel, box);
    row->addWidget(lastChecked_);
    form->addLayout(row);
    layout->addWidget(box);
    layout->addStretch(1);
    return page;
}

void SettingsWindow::refresh()
{
    // The setters below emit their signals before they return, so a flag held for the length of
    // this function covers them. Don't return early: the flag would stay set and the handlers
    // would ignore the user from then on.
    refreshing_ = true;
    const bool gate = library_.launchGateCleared();
    // The tabs are brought up to date even while the placeholder covers them, so they are ready
    // when the gate opens.
    root_->setCurrentWidget(gate ? static_cast<QWidget*>(tabs_) : placeholder_);
    tabs_->setCurrentIndex(static_cast<int>(library_.settingsTab()));

    // General
    const auto action = defaults().stringForKey(kSessionEndActionKey).value_or("shutdown");
    // findData() gives -1 for a stored value that matches no option. The box then shows no
    // selection, and the stored value is left as it is.
    sessionEnd_->setCurrentIndex(sessionEnd_->findData(qs(action)));
    sessionExplanation_->setText(qs(sessionEndExplanation(action)));
    const auto size = defaults().stringForKey(kTextSizeDefaultsKey).value_or("system");
    textSize_->setCurrentIndex(textSize_->findData(qs(size)));
    // The menu bar item counts as on until the user has stored a choice.
    menuBar_->setChecked(defaults().boolForKey(kMenuBarExtraKey).value_or(true));

    // Setup
    const auto& status = library_.serviceStatus();
    const bool busy = setup_->busy();
    showStatus(serviceStatus_, backgroundServiceStatus(status.isReachable, library_.serviceIsStarting()));
    agentStatus_->setText(qs(status.launchAgentStatus));
    serviceButtons_->setEnabled(!busy);
    // A button works only if both it and its row are enabled. While an action is busy and the
    // service is not starting, this call passes true, yet the button stays disabled through
    // serviceButtons_.
    restartService_->setEnabled(!library_.serviceIsStarting());
    setUpAgain_->setEnabled(!library_.serviceIsStarting());
    // Without the hook the helper counts as not registered. The two buttons below are opposites:
    // notRegistered enables Install Helper and disables Link Command Line Tool, and enabled swaps
    // them, in each case only while the row itself is enabled.
    const auto daemon = hooks_.helperStatus ? hooks_.helperStatus() : launchd::ServiceStatus::notRegistered;
    showStatus(helperStatus_,
               networkHelperStatus(daemon, hooks_.helperStatusDescription ? hooks_.helperStatusDescription() : ""));
    showStatus(cliStatus_, commandLineStatus(setup_->cliLinked()));
    helperButtons_->setEnabled(!busy);
    installHelper_->setEnabled(daemon != launchd::ServiceStatus::enabled);
    linkTool_->setEnabled(daemon == launchd::ServiceStatus::enabled);
    appNetwork_->setText(qs(localNetworkText(library_.localNetworkApp())));
    runnerNetwork_->setText(qs(localNetworkText(library_.localNetworkRunner())));
    checkNetwork_->setText(library_.localNetworkChecking() ? "Checking\xE2\x80\xA6" : "Check Again");
    checkNetwork_->setEnabled(!library_.localNetworkChecking());
    openAtLogin_->setChecked(setup_->openAtLoginToggle());
    // Keeps a second toggle from being sent while the model reports the login item as busy.
    openAtLogin_->setEnabled(!setup_->loginItemBusy());
    showStatus(loginStatus_, openAtLoginStatus(setup_->loginItem()));
    approvalRows_->setVisible(setup_->loginItem() == AppLoginItem::State::needsApproval);
    message_->setText(qs(setup_->message()));
    messageSection_->setVisible(!setup_->message().empty());

    // Updates
    automaticChecks_->setChecked(updates_.automaticallyChecksForUpdates());
    automaticDownloads_->setChecked(updates_.automaticallyDownloadsUpdates());
    automaticDownloads_->setEnabled(updates_.automaticDownloadsEnabled());
    checkNow_->setEnabled(updates_.checkEnabled());
    checkSpinner_->setVisible(updates_.isCheckingForUpdates());
    // No date means no check is on record, and the label is emptied.
    if (const auto last = updates_.updater().lastUpdateCheckDate()) {
        const auto when = QDateTime::fromMSecsSinceEpoch(last->millisecondsSince1970());
        // The locale is fixed so that the date matches the English text around it whatever the
        // system's language. The quotes keep "at" literal, as a bare a is a format letter. With AP
        // the hour runs to 12: a check at 14:05 local time ends in "at 2:05 PM".
        lastChecked_->setText("Last checked " + QLocale(QLocale::English, QLocale::UnitedStates)
                                                    .toString(when, "MMM d, yyyy 'at' h:mm AP"));
    } else {
        lastChecked_->setText({});
    }
    refreshing_ = false;
}

// Runs at each show event, not just the first, so reopening the window reads the login item again
// and starts another connection refresh.
void SettingsWindow::showEvent(QShowEvent* event)
{
    SceneWidget::showEvent(event);
    setup_->refreshLoginItem();
    // The tab's start-up task: the connection refreshed, and the Local
    // Network check when the application's state is still unknown.
    // The task may start, or go on, after the library is gone (the
    // application quits with the window open).
    dispatch::spawn(dispatch::Queue::main(),
                    [](VMLibrary& library, std::weak_ptr<const void> alive,
                       SettingsWindowHooks hooks) -> asio::awaitable<void> {
                        // The library is a plain reference, so the token is tested at the start
                        // and again after the suspension, before the reference is next used. The
                        // hooks are a copy and don't need the window.
                        if (alive.expired()) co_return;
                        co_await library.refreshConnection();
                        if (alive.expired()) co_return;
                        if (library.localNetworkApp() == LocalNetworkAccess::State::unknown &&
                            hooks.checkLocalNetworkAccess)
                            co_await hooks.checkLocalNetworkAccess(10);
                    }(library_, library_.lifetime(), hooks_));
}

// The window keeps both references, so library and updates must outlive what is returned here.
std::unique_ptr<SceneWindow> makeSettingsWindow(VMLibrary& library, UpdateController& updates,
                                                SettingsWindowHooks hooks)
{
    return makeSceneWindow(new SettingsWindow(library, updates, std::move(hooks)));
}

}  // namespace corvane::app
