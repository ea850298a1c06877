// CorvaneVMRunner: one process per running VM, with its window on Qt. The
// window and the Qt application are made only when the VM is first shown,
// so a runner started without a window needs no display.
#include "platform/dispatch/queue.h"
#include "platform/ui/application.h"
#include "runner/process/runner_window.h"
#include "runner/window/qt_runner_window.h"

int main(int argc, char** argv) {
    // A termination the application allows ends the main loop, and with it
    // the runner.
    corvane::ui::ApplicationModel::shared().onTerminate = [](int status) { corvane::dispatch::stopMainLoop(status); };
    corvane::runner::useQtRunnerWindow();
    return corvane::runner::runnerMain(argc, argv);
}
