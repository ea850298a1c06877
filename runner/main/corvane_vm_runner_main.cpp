// CorvaneVMRunner: one process per running VM, with its window on Qt. The
// window, the Qt application and Qt itself (the window module of the
// bundle's PlugIns) are loaded only when the VM is first shown, so a runner
// started without a window needs no display and maps no Qt.
#include "runner/main/runner_assembly.h"
#include "runner/process/runner_program.h"

int main(int argc, char** argv) { return corvane::runner::runnerMain(corvane::runner::assembleRunner(), argc, argv); }
