#include "runner/window/widgets/qt_runner_window.h"

#include <QApplication>
#include <QScreen>

#include "platform/ui/desktop_appearance.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "runner/window/window_controller.h"
#include "runner/window/window_module.h"
#include "runner/window/widgets/window_view.h"

namespace corvane::runner {

namespace {

class QtRunnerWindowPresenter final : public RunnerWindowPresenter {
public:
    explicit QtRunnerWindowPresenter(RunnerVMWindow& window) : window_(window) {}

    void windowChanged() override {
        // Nothing on screen yet: no application, no display needed.
        if (!view_ && window_.form() == WindowForm::none) return;
        ensureView().sync();
    }

    void beginSheet(const ui::Alert& alert, std::function<void(ui::ModalResponse)> completion) override {
        ui::beginSheet(alert, &ensureView(), std::move(completion));
    }

    void toggleFullScreen() override { ensureView().toggleFullScreen(); }

    WindowSize screenSize() const override {
        if (ui::hasApplication())
            if (const QScreen* screen = QGuiApplication::primaryScreen())
                return {screen->size().width(), screen->size().height()};
        return {1920, 1080};
    }

    bool applicationActive() const override {
        return ui::hasApplication() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    }

    RunnerWindowView* view() const { return view_.get(); }

private:
    RunnerWindowView& ensureView() {
        if (!view_) {
            const bool first = !ui::hasApplication();
            ui::ensureApplication();
            // Made here, the application is the runner's own: its window is
            // dark or light as the desktop prefers, as the application's
            // windows are, and repaints when that changes. (A program that
            // made its application itself chose its palette.)
            if (first) ui::followDesktopAppearanceInPalette();
            view_ = std::make_unique<RunnerWindowView>(window_);
        }
        return *view_;
    }

    RunnerVMWindow& window_;
    std::unique_ptr<RunnerWindowView> view_;
};

}  // namespace

std::unique_ptr<RunnerWindowPresenter> makeQtRunnerWindowPresenter(RunnerVMWindow& window) {
    return std::make_unique<QtRunnerWindowPresenter>(window);
}

std::shared_ptr<RunnerVMWindow> makeQtRunnerWindow() {
    auto window = RunnerVMWindow::make();
    window->setPresenter(makeQtRunnerWindowPresenter(*window));
    return window;
}

RunnerWindowView* qtRunnerWindowView(const RunnerVMWindow& window) {
    const auto* presenter = dynamic_cast<const QtRunnerWindowPresenter*>(window.presenter());
    return presenter ? presenter->view() : nullptr;
}

}  // namespace corvane::runner

// The module's one entry, which the runner finds by name.
extern "C" const corvane::runner::RunnerWindowModuleInterface* corvaneRunnerWindowModule() {
    static const corvane::runner::RunnerWindowModuleInterface interface{
        corvane::runner::kRunnerWindowModuleVersion, &corvane::runner::makeQtRunnerWindowPresenter};
    return &interface;
}
