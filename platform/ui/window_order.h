// Which of the application's windows counts as key and which as main, for
// what the application shows over "the front window": the key window is the
// active one; the main window is the standard window (no dialog, sheet,
// popup or tool window) that was active last and is still shown, else the
// first standard window shown. Main thread only.
#pragma once

class QApplication;
class QWidget;

namespace corvane::ui {

// The active window, or null (another application is active, or none shows).
QWidget* keyWindow();
// Null when no standard window is shown.
QWidget* mainWindow();

// Follows window activation from the application's creation on
// (ensureApplication installs it).
void trackWindowOrder(QApplication& application);

}  // namespace corvane::ui
