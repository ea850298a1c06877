/*
 * Converts the controller's alert for the platform and turns the platform's answer back into a
 * button index.
 */
#include "runner/window/alert_sheet.h"

namespace corvane::runner {

ui::Alert platformAlert(const RunnerAlert& alert) {
    ui::Alert result;
    switch (alert.style) {
    case RunnerAlert::Style::informational: result.style = ui::AlertStyle::informational; break;
    case RunnerAlert::Style::warning: result.style = ui::AlertStyle::warning; break;
    case RunnerAlert::Style::critical: result.style = ui::AlertStyle::critical; break;
    }
    result.messageText = alert.messageText;
    result.informativeText = alert.informativeText;
    result.buttonTitles = alert.buttons;
    return result;
}

// With three buttons the result is 0 to 2, or 3 when none was chosen, so compare it with the
// button count before indexing.
std::size_t chosenButton(const ui::Alert& alert, ui::ModalResponse response) {
    const auto index = ui::buttonIndexForResponse(alert, response);
    return index ? *index : alert.buttonTitles.size();
}

}  // namespace corvane::runner
