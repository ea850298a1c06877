// Corvane, the desktop application: the library of VMs, its main window and
// the connection to the background service.
#include "app/main/app_assembly.h"

int main(int argc, char** argv) { return corvane::app::corvaneMain(argc, argv); }
