#include "runner/window/window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

#include "platform/foundation/bundle_info.h"
#include "platform/launchd/session_environment.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "runner/runtime/runtime_log.h"
#include "runner/window/window_controller.h"

namespace corvane::runner {
namespace fs = std::filesystem;

fs::path runnerWindowModulePath() {
    return platform::Bundle::main().location() / "Contents" / "PlugIns" / kRunnerWindowModuleFile;
}

platform::Error runnerWindowModuleError(const fs::path& path, const std::string& reason) {
    platform::Error::Details details;
    details.failureReason = path.string() + ": " + reason;
    return platform::Error(std::string(kRunnerWindowModuleErrorDomain), 1,
                           "The VM's window and pictures of its screen aren't available because the runner's window "
                           "module couldn't be loaded; reinstall Corvane to get them back.",
                           std::move(details));
}

platform::Error noDisplayError() {
    return platform::Error(std::string(kRunnerWindowErrorDomain), kRunnerWindowNoDisplay,
                           "The VM's window can't be shown because Corvane doesn't know your desktop; open Corvane "
                           "on your desktop, then open the window again.");
}

bool adoptSessionDisplay() {
    if (ui::displayAvailable()) return true;
    const auto session = launchd::recordedSessionEnvironment();
    if (!session || !session->hasDisplay()) return false;
    // Set before Qt exists (it reads them as it starts), on the main queue;
    // the names are fixed and the values only ever go into the environment.
    for (const auto& entry : session->entries()) {
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                        "[Runner] Showing the window on the desktop the launch agents were given.");
    return ui::displayAvailable();
}

const RunnerWindowModuleInterface& loadRunnerWindowModule(const fs::path& path) {
    // Loading the same file again answers the handle already open.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        throw runnerWindowModuleError(path, reason ? reason : "it couldn't be opened");
    }
    using Entry = const RunnerWindowModuleInterface* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, kRunnerWindowModuleEntry));
    const RunnerWindowModuleInterface* interface = entry ? entry() : nullptr;
    if (!interface || !interface->makePresenter) {
        throw runnerWindowModuleError(path, std::string("it has no ") + kRunnerWindowModuleEntry);
    }
    if (interface->version != kRunnerWindowModuleVersion) {
        throw runnerWindowModuleError(path, "it is of version " + std::to_string(interface->version) + ", not " +
                                                std::to_string(kRunnerWindowModuleVersion));
    }
    // The module stays for the process's life: its code draws the window
    // and its codec is registered.
    return *interface;
}

namespace {

class ModuleWindowPresenter final : public RunnerWindowPresenter {
public:
    ModuleWindowPresenter(RunnerVMWindow& window, RunnerWindowModuleLoader load, std::function<bool()> hasDisplay)
        : window_(window), load_(std::move(load)), hasDisplay_(std::move(hasDisplay)) {}

    void prepare() override {
        RunnerWindowPresenter* drawing = drawn();
        if (!drawing) throw failure_ ? *failure_ : noDisplayError();
        drawing->prepare();
    }

    void windowChanged() override {
        // Nothing on screen yet: nothing to load.
        if (!drawn_ && window_.form() == WindowForm::none) return;
        if (RunnerWindowPresenter* drawing = drawn()) drawing->windowChanged();
    }

    void beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion) override {
        if (RunnerWindowPresenter* drawing = drawn()) {
            drawing->beginSheet(alert, std::move(completion));
            return;
        }
        // No window to show it on: as a sheet whose window went away.
        completion(ui::kModalResponseAbort);
    }

    void toggleFullScreen() override {
        if (RunnerWindowPresenter* drawing = drawn()) drawing->toggleFullScreen();
    }

    WindowSize screenSize() const override { return drawn_ ? drawn_->screenSize() : RunnerWindowPresenter::screenSize(); }

    bool applicationActive() const override { return drawn_ && drawn_->applicationActive(); }

private:
    // The module's presenter, loaded on the first call; none when the
    // module can't be had (logged the first time).
    RunnerWindowPresenter* drawn() {
        if (drawn_) return drawn_.get();
        if (failure_) return nullptr;
        // Without a display Qt would end the program: nothing is loaded, and
        // the next call asks again (the desktop may be known by then).
        if (hasDisplay_ && !hasDisplay_()) return nullptr;
        try {
            drawn_ = load_().makePresenter(window_);
        } catch (const platform::Error& error) {
            failure_ = error;
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime", "[Runner] " + error.logDescription());
        }
        return drawn_.get();
    }

    RunnerVMWindow& window_;
    RunnerWindowModuleLoader load_;
    std::function<bool()> hasDisplay_;
    std::unique_ptr<RunnerWindowPresenter> drawn_;
    std::optional<platform::Error> failure_;
};

}  // namespace

std::unique_ptr<RunnerWindowPresenter> makeModuleWindowPresenter(RunnerVMWindow& window, RunnerWindowModuleLoader load,
                                                                 std::function<bool()> hasDisplay) {
    return std::make_unique<ModuleWindowPresenter>(window, std::move(load), std::move(hasDisplay));
}

RunnerWindowFactory moduleRunnerWindowFactory() {
    return [](bool) -> std::shared_ptr<RunnerWindowSeam> {
        // Made also without a display: the window is drawn once one is known,
        // and until then a `show` answers why there is none.
        auto window = RunnerVMWindow::make();
        window->setPresenter(makeModuleWindowPresenter(*window, []() -> const RunnerWindowModuleInterface& {
            return loadRunnerWindowModule(runnerWindowModulePath());
        }));
        return window;
    };
}

}  // namespace corvane::runner
