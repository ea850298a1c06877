// The New Virtual Machine sheet as the program's assembly makes it, without
// Qt headers: the main window opens what this returns.
#pragma once

class QDialog;
class QWidget;

namespace corvane::app {

class VMLibrary;

// A new sheet over the library for `window`, on this host, not yet open.
QDialog* makeCreateVMSheet(VMLibrary& library, QWidget* window);

}  // namespace corvane::app
