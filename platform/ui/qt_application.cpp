#include "platform/ui/qt_application.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_icons.h"

namespace corvane::ui {
namespace {

constexpr auto kPumpInterval = std::chrono::milliseconds(8);

struct QtState {
    std::vector<std::string> arguments{"CorvaneVMRunner"};
    // QApplication keeps references to argc and argv for its whole life.
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> application;
    std::size_t observer = 0;
};

QtState& state()
{
    static QtState qt;
    return qt;
}

// Bumped when the application goes, so a pump already on its way stops.
std::atomic<std::uint64_t> pumpGeneration{0};

void schedulePump(std::uint64_t generation)
{
    // Real time, not the dispatch clock: a test's manual clock must not
    // freeze painting and input.
    auto clock = dispatch::steadyClock();
    clock->schedule(clock->now() + kPumpInterval, [generation] {
        dispatch::Queue::main().post([generation] {
            if (pumpGeneration.load() != generation || !hasApplication()) return;
            processEvents();
            schedulePump(generation);
        });
    });
}

QWidget* attentionWindow()
{
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) return widget;
    return nullptr;
}

void mirror(ApplicationChange change)
{
    if (!hasApplication()) return;
    auto& model = ApplicationModel::shared();
    switch (change) {
    case ApplicationChange::attention: {
        if (model.attentionRequests().empty()) return;
        QWidget* window = attentionWindow();
        if (!window) return;
        // An informational request asks once; a critical one until the
        // application is active again.
        const bool critical = model.attentionRequests().back().kind == AttentionKind::critical;
        QApplication::alert(window, critical ? 0 : 1000);
        return;
    }
    case ApplicationChange::icon: {
        QIcon icon;
        if (const auto& file = model.applicationIconFile()) {
            for (const int side : {16, 32, 64, 128, 256}) {
                QImage image = renderIconFile(*file, QSize(side, side));
                if (image.isNull()) break;
                icon.addPixmap(QPixmap::fromImage(image));
            }
        }
        QApplication::setWindowIcon(icon);
        return;
    }
    default:
        // No Dock and no menu bar here: policy and badge live in the model.
        return;
    }
}

}  // namespace

void setApplicationArguments(std::vector<std::string> arguments)
{
    if (arguments.empty()) arguments.emplace_back("CorvaneVMRunner");
    state().arguments = std::move(arguments);
}

bool displayAvailable()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

QApplication& ensureApplication()
{
    auto& qt = state();
    if (qt.application) return *qt.application;
    // Qt's widgets live on the thread that made the application: the main one.
    if (!dispatch::isMainThread())
        throw std::logic_error("The Qt application can only be made on the main thread.");
    qt.argv.clear();
    for (auto& argument : qt.arguments) qt.argv.push_back(argument.data());
    qt.argv.push_back(nullptr);
    qt.argc = static_cast<int>(qt.arguments.size());
    qt.application = std::make_unique<QApplication>(qt.argc, qt.argv.data());
    // Closing the VM window never ends the runner.
    QApplication::setQuitOnLastWindowClosed(false);
    qt.observer = ApplicationModel::shared().addChangeObserver(mirror);
    if (ApplicationModel::shared().applicationIconFile()) mirror(ApplicationChange::icon);
    schedulePump(pumpGeneration.load());
    return *qt.application;
}

bool hasApplication()
{
    return state().application != nullptr;
}

void processEvents()
{
    if (!hasApplication()) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // deleteLater() only runs from an event loop's own turn; run it here too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void destroyApplication()
{
    auto& qt = state();
    if (!qt.application) return;
    ++pumpGeneration;
    ApplicationModel::shared().removeChangeObserver(qt.observer);
    qt.observer = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qt.application.reset();
}

}  // namespace corvane::ui
