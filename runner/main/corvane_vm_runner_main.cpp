// CorvaneVMRunner: one process per running VM, with its window on Qt. The
// window and the Qt application are made only when the VM is first shown,
// so a runner started without a window needs no display.
#include "runner/main/runner_assembly.h"
#include "runner/process/runner_program.h"

int main(int argc, char** argv) { return corvane::runner::runnerMain(corvane::runner::assembleRunner(), argc, argv); }
