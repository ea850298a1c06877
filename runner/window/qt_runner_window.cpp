/*
 * Connects the window model to a Qt view through a presenter that creates the Qt application and
 * the view on first need. The factory checks the environment for a display, makes the model and
 * hands it the presenter; from then on the model's notifications reach the view as sync calls.
 * Queries about the screen and the active state don't create anything, so they also work before
 * the first show.
 */
#include "runner/window/qt_runner_window.h"

#include <cstdlib>

#include <QApplication>
#include <QScreen>

#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "runner/window/window_controller.h"
#include "runner/window/window_view.h"

namespace corvane::runner {

namespace {

class QtRunnerWindowPresenter final : public RunnerWindowPresenter {
public:
    // A plain reference is enough: the presenter is handed over to this same window, and a
    // shared_ptr back to it would form a cycle.
    explicit QtRunnerWindowPresenter(RunnerVMWindow& window) : window_(window) {}

    void windowChanged() override {
        // Nothing on screen yet: no application, no display needed.
        if (!view_ && window_.form() == WindowForm::none) return;
        // With a view in place, a change to WindowForm::none is passed on too, so the view hears
        // of it.
        ensureView().sync();
    }

    void beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion) override {
        // A sheet needs a view to attach to, so this creates one even when no window has been
        // shown yet.
        ui::beginSheet(alert, &ensureView(), std::move(completion));
    }

    void toggleFullScreen() override { ensureView().toggleFullScreen(); }

    WindowSize screenSize() const override {
        if (ui::hasApplication())
            if (const QScreen* screen = QGuiApplication::primaryScreen())
                return {screen->size().width(), screen->size().height()};
        // Used when there is no application yet or Qt reports no primary screen.
        return {1920, 1080};
    }

    bool applicationActive() const override {
        return ui::hasApplication() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    }

    RunnerWindowView* view() const { return view_.get(); }

private:
    RunnerWindowView& ensureView() {
        if (!view_) {
            // Qt requires the application object to exist before any widget is constructed.
            ui::ensureApplication();
            view_ = std::make_unique<RunnerWindowView>(window_);
        }
        return *view_;
    }

    RunnerVMWindow& window_;
    std::unique_ptr<RunnerWindowView> view_;
};

}  // namespace

std::shared_ptr<RunnerVMWindow> makeQtRunnerWindow() {
    auto window = RunnerVMWindow::make();
    window->setPresenter(std::make_unique<QtRunnerWindowPresenter>(*window));
    return window;
}

bool displayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value && *value) return true;
    }
    return false;
}

RunnerWindowFactory qtRunnerWindowFactory() {
    return [](bool) -> std::shared_ptr<RunnerWindowSeam> {
        // Without a display Qt could not start: the runner goes on without a
        // window, as with --show-window 0.
        if (!displayAvailable()) return nullptr;
        return makeQtRunnerWindow();
    };
}

RunnerWindowView* qtRunnerWindowView(const RunnerVMWindow& window) {
    // The cast gives null for a window without a presenter or with one of another kind, so callers
    // get null in those cases as well as before the first show.
    const auto* presenter = dynamic_cast<const QtRunnerWindowPresenter*>(window.presenter());
    return presenter ? presenter->view() : nullptr;
}

}  // namespace corvane::runner
