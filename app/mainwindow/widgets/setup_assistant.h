// The control-plane setup assistant: a window-modal sheet drawing the
// model's setup phase, with the buttons the phase allows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "app/mainwindow/setup_assistant_model.h"

class QVBoxLayout;

namespace corvane::app {

class VMLibrary;

// What the assistant's buttons do, filled by the program's assembly.
struct SetupAssistantHooks {
    std::function<launchd::ServiceStatus()> helperStatus;
    std::function<launchd::ServiceStatus()> appLoginItemStatus;
    std::function<std::optional<std::string>()> installLocationProblem;
    std::function<void()> beginControlPlaneSetup;
    std::function<void(bool force)> runControlPlaneSetup;
    std::function<void()> checkLocalNetworkAccess;
    std::function<void()> openLocalNetworkSettings;
    std::function<void()> openLoginItems;
    // Quit: the termination request on the next turn, the exit 0.4 s later.
    std::function<void()> quit;
    OpenAtLoginActions openAtLogin;
};

class SetupAssistantSheet : public QDialog {
public:
    SetupAssistantSheet(VMLibrary& library, SetupAssistantHooks hooks, QWidget* parent);

    // The appearance task's steps.
    void appeared();
    void refresh();
    SetupAssistantInputs inputs() const;
    // Presses the button of that kind, when the phase shows it (tests).
    bool press(SetupButton button);
    const std::shared_ptr<OpenAtLoginState>& openAtLoginState() const { return openAtLogin_; }

protected:
    void reject() override;
    void hideEvent(QHideEvent* event) override;

private:
    void act(SetupButton button);

    VMLibrary& library_;
    SetupAssistantHooks hooks_;
    std::shared_ptr<OpenAtLoginState> openAtLogin_ = std::make_shared<OpenAtLoginState>();
    QWidget* content_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
};

}  // namespace corvane::app
