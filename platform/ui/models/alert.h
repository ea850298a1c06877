// Alerts as plain values, their button answers, and the scripted responder
// that answers them in tests by button title. The Qt side shows an alert as a
// window-modal sheet (sheet.h); without a responder the user answers it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui {

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

// A modal answer. The buttons answer 1000, 1001, 1002, ... in the order they
// were added; a sheet that went away unanswered (its window closed under it)
// answers kModalResponseAbort.
using ModalResponse = long;
inline constexpr ModalResponse kAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse kAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse kAlertThirdButtonReturn = 1002;
inline constexpr ModalResponse kModalResponseAbort = -1001;

// A text field in an alert; its text comes back with the answer.
struct AlertTextField {
    std::string placeholder;
    std::string text;  // what the field opens with
    // The button that needs acceptable text: disabled while `accepts`
    // refuses what the field holds (always enabled without a rule).
    std::optional<std::size_t> button;
    std::function<bool(const std::string&)> accepts;
};

struct Alert {
    AlertStyle style = AlertStyle::warning;
    std::string messageText;
    std::string informativeText;
    // The first is the default (Return) button.
    std::vector<std::string> buttonTitles;
    // The button drawn red for an action that can't be undone.
    std::optional<std::size_t> destructiveButton;
    // The button Escape presses (else one titled "Cancel", if any).
    std::optional<std::size_t> cancelButton;
    // A field under the texts, when the alert asks for a value.
    std::optional<AlertTextField> textField;
};

// Whether the alert's button at `index` may be pressed with `text` in its
// text field.
bool alertButtonEnabled(const Alert& alert, std::size_t index, const std::string& text);

// The answer of the button at `index` (0 for the first).
ModalResponse responseForButton(std::size_t index);
// The index of the button that gives `response`, when the alert has one.
std::optional<std::size_t> buttonIndexForResponse(const Alert& alert, ModalResponse response);
// The answer of the first button titled `title`, when the alert has one.
std::optional<ModalResponse> responseForTitle(const Alert& alert, const std::string& title);

// Picks the title of the button to press for an alert that is shown; none
// leaves the alert up for the user. A title the alert has no button for is
// treated as none.
using AlertResponder = std::function<std::optional<std::string>(const Alert&)>;

// The process's responder (none by default). Sheets read it when they appear.
void setAlertResponder(AlertResponder responder);
const AlertResponder& alertResponder();

// A responder for tests: answers each alert with the next scripted title
// (none when the script has run out) and keeps every alert it was asked about.
// install() makes it the process's responder until it is destroyed or
// another responder is set.
class ScriptedAlertResponder {
public:
    ScriptedAlertResponder() = default;
    explicit ScriptedAlertResponder(std::vector<std::string> titles);
    ~ScriptedAlertResponder();
    ScriptedAlertResponder(const ScriptedAlertResponder&) = delete;
    ScriptedAlertResponder& operator=(const ScriptedAlertResponder&) = delete;

    void install();
    void push(std::string title);
    std::optional<std::string> answer(const Alert& alert);
    const std::vector<Alert>& alerts() const { return alerts_; }

private:
    std::deque<std::string> titles_;
    std::vector<Alert> alerts_;
};

}  // namespace corvane::ui
