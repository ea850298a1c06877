// The Qt application object, made only when a window is first needed: a
// program that shows no window never creates one and needs no display.
//
// The main queue (platform/dispatch) stays the program's loop: while the Qt
// application exists, the main loop waits in Qt's event loop, which blocks
// until Qt's own events come or the main queue's wake descriptor says work is
// ready; Qt's events are handled as main-queue work, so Qt timers, input and
// painting go on beside the runner's work and nothing polls. A test's manual
// clock leaves Qt's real-time timers alone. Nothing here runs a nested event
// loop. Main thread only.
#pragma once

#include <string>
#include <vector>

class QApplication;

namespace corvane::ui {

// The arguments the application is made with (default: the program's name
// "CorvaneVMRunner"); only read by the first ensureApplication().
void setApplicationArguments(std::vector<std::string> arguments);

// For a program whose windows change a little at a time (a spinner's step,
// a line of text), not a stream of whole frames: on an X display its window
// contents go as plain image requests, not through shared memory, whose
// every transfer the server answers with a completion that wakes two of the
// program's threads. It sets the environment, so it is called first thing,
// before the program starts a thread; the first ensureApplication() takes it
// and withdraws it again, so the programs started later are not affected.
void preferPlainWindowTransfers();

// The Qt application, made on the first call, with the main loop waiting in
// Qt's loop from then on and the application model's icon and attention
// requests mirrored. Throws
// std::logic_error on another thread than the main one.
QApplication& ensureApplication();
bool hasApplication();

// Whether a Qt application can be made here: ui::displayAvailable() of
// models/application.h.

// Runs Qt's pending events now, without waiting (tests).
void processEvents();

// Closes every window, gives the main queue its own waiting back and deletes
// the Qt application (at exit, and between tests). The next ensureApplication() makes a new one.
void destroyApplication();

}  // namespace corvane::ui
