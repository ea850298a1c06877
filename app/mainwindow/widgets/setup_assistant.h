// The control-plane setup assistant: a window-modal sheet drawing the
// model's setup phase, with the buttons the phase allows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "app/mainwindow/setup_assistant_model.h"
#include "app/mainwindow/widgets/window_hooks.h"

class QVBoxLayout;

namespace corvane::app {

class VMLibrary;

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
