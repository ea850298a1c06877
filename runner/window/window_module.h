// The runner's window is drawn by a module of the runner bundle,
// `Contents/PlugIns/CorvaneVMRunnerWindow.so`: the Qt drawing of the window
// and the frame codec. Qt and the libraries it brings (four dozen, every
// symbol bound as they load) are mapped only when a window or a picture of
// the VM's screen is first asked for, so a runner that starts headless, or
// whose window comes later, starts without them. The module is found beside
// the runner's own executable, wherever the bundle was put.
//
// Main queue only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/error.h"
#include "runner/process/runner_window.h"

namespace corvane::runner {

class RunnerVMWindow;
class RunnerWindowPresenter;

// What the module hands the runner, through its one C entry function
// (kRunnerWindowModuleEntry, taking nothing and answering a pointer to
// this). The module is built with the runner: a module of another version
// is refused rather than trusted.
struct RunnerWindowModuleInterface {
    int version = 0;
    // The presenter that draws `window` with Qt (its application made when
    // it first draws something). Loading the module also registered its
    // frame codec with platform/vz.
    std::unique_ptr<RunnerWindowPresenter> (*makePresenter)(RunnerVMWindow& window) = nullptr;
};
inline constexpr int kRunnerWindowModuleVersion = 1;
inline constexpr const char* kRunnerWindowModuleEntry = "corvaneRunnerWindowModule";
inline constexpr const char* kRunnerWindowModuleFile = "CorvaneVMRunnerWindow.so";
inline constexpr std::string_view kRunnerWindowModuleErrorDomain = "CorvaneVMRunner.WindowModule";

// `Contents/PlugIns/CorvaneVMRunnerWindow.so` of the bundle the running
// executable lies in.
std::filesystem::path runnerWindowModulePath();

// Loads the module at `path` (bound at once, its symbols kept to itself)
// and answers its interface. A module that is missing, can't be loaded,
// lacks the entry or is of another version throws the error below, its
// failure reason naming the file and what went wrong.
const RunnerWindowModuleInterface& loadRunnerWindowModule(const std::filesystem::path& path);
platform::Error runnerWindowModuleError(const std::filesystem::path& path, const std::string& reason);

// The error of a window asked for where no desktop is known: the runner has
// no display of its own and the launch agents were given none. One
// sentence, which reaches the user as the answer to their request.
inline constexpr std::string_view kRunnerWindowErrorDomain = "CorvaneVMRunner.Window";
inline constexpr long kRunnerWindowNoDisplay = 1;
platform::Error noDisplayError();
// Whether a window can be drawn here: this runner's display, else the
// desktop session the launch agents were given last (the application gives
// its own at every start), taken into this process's environment before Qt
// first reads it. Main queue only.
bool adoptSessionDisplay();

// Answers the module's interface, or throws as above.
using RunnerWindowModuleLoader = std::function<const RunnerWindowModuleInterface&()>;

// A presenter for `window` that loads the module when the window first has
// something to draw (or a sheet to show) and hands everything to the
// module's presenter from then on. When the module can't be had, the
// failure is logged once and the window stays undrawn: prepare() throws the
// error (so a `show` answers it), sheets answer abort, and the VM runs on
// without a window. While no display is known (`hasDisplay`, asked afresh
// each time until a window was drawn) nothing is loaded and prepare()
// throws noDisplayError().
std::unique_ptr<RunnerWindowPresenter> makeModuleWindowPresenter(RunnerVMWindow& window, RunnerWindowModuleLoader load,
                                                                 std::function<bool()> hasDisplay = adoptSessionDisplay);

// The runner's window seam: a RunnerVMWindow drawn by the module once a
// display is known (adoptSessionDisplay()). Every runner gets it, also one
// started with --show-window 0 or before the desktop was known, since the
// service's `show` can ask for the window later; nothing is loaded until
// then.
RunnerWindowFactory moduleRunnerWindowFactory();

}  // namespace corvane::runner
