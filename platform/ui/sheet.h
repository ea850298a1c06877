// Alerts shown as sheets: window-modal dialogs on a window. The completion
// runs exactly once, on the main thread, with the answer of the button
// chosen; the window keeps working (other windows too) while the sheet is
// up, since nothing here waits in a nested event loop.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/models/alert.h"

class QDialog;
class QObject;
class QWidget;

namespace corvane::ui {

// Shows `alert` as a sheet on `window` (an application-modal dialog when
// `window` is null). Creates the Qt application when there is none. The
// process's alert responder, when it picks a button, presses it on the next
// turn of the event loop. When the window goes away with the sheet up, the
// completion gets kModalResponseAbort.
void beginSheet(const Alert& alert, QWidget* window, std::function<void(ModalResponse)> completion);

// The same for an alert with a text field: the completion gets the field's
// text with the answer (the text it opened with when none was typed).
void beginSheetWithText(const Alert& alert, QWidget* window,
                        std::function<void(ModalResponse, const std::string& text)> completion);

// An alert of the application: a sheet on the key window, else on the main
// window (window_order.h); with neither, the application is brought to the
// front and the alert is application-modal.
void beginApplicationAlert(const Alert& alert, std::function<void(ModalResponse)> completion);

// The sheet host for sheets of content: opens `dialog` window-modal on
// `window` with open() (application-modal without one), so attachedSheet
// finds it while it is up.
void openSheet(QDialog* dialog, QWidget* window);

// The sheet shown on `window` now, or null (tests look at it).
QWidget* attachedSheet(QWidget* window);

// Calls `changed`, on the main thread, with the window whenever a sheet came
// up on a window, or the last one on it went; until `context` is destroyed. A window with a sheet up is covered by it: a view there that
// animates or samples something (attachedSheet of its window) can stop.
void observeSheets(QObject* context, std::function<void(QWidget* window)> changed);

// An overlay that covers all of its window's content while shown (the
// connecting overlay) says so: the sheet observers learn of it as of a
// sheet. Whether `window` is covered now: a sheet is up on it, or such an
// overlay is shown over it.
void setCoversWindow(QWidget* overlay, bool covers);
bool windowCovered(QWidget* window);

}  // namespace corvane::ui
