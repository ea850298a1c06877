// The Qt application object, made only when a window is first needed: a
// program that shows no window never creates one and needs no display.
//
// The main queue (platform/dispatch) stays the program's loop: while the Qt
// application exists, a pump on the main queue runs Qt's pending events every
// few milliseconds of real time (also under a test's manual clock), so Qt
// timers, input and painting go on while the runner's work runs. Nothing here
// runs a nested event loop. Main thread only.
#pragma once

#include <string>
#include <vector>

class QApplication;

namespace corvane::ui {

// The arguments the application is made with (default: the program's name
// "CorvaneVMRunner"); only read by the first ensureApplication().
void setApplicationArguments(std::vector<std::string> arguments);

// The Qt application, made on the first call, with the event pump started
// and the application model's icon and attention requests mirrored. Throws
// std::logic_error on another thread than the main one.
QApplication& ensureApplication();
bool hasApplication();

// Whether a Qt application can be made here: a platform is named
// (QT_QPA_PLATFORM) or a display is set (DISPLAY, WAYLAND_DISPLAY). Without
// one, Qt would end the program, so a runner without a display shows no window.
bool displayAvailable();

// Runs Qt's pending events now (tests, and the pump).
void processEvents();

// Closes every window, stops the pump and deletes the Qt application (at
// exit, and between tests). The next ensureApplication() makes a new one.
void destroyApplication();

}  // namespace corvane::ui
