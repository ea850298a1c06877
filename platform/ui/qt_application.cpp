#include "platform/ui/qt_application.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "platform/dispatch/external_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/pasteboard/desktop/desktop_pasteboard.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/login_items_window.h"
#include "platform/ui/models/application.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/window_order.h"

namespace corvane::ui {
namespace {

struct QtState {
    std::vector<std::string> arguments{"CorvaneVMRunner"};
    bool plainTransfers = false;
    // QApplication keeps references to argc and argv for its whole life.
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> application;
    std::size_t observer = 0;
    // The main queue's wake descriptor, watched only while the main loop
    // waits in Qt: a nested Qt loop (a drag) must not spin on it.
    std::unique_ptr<QSocketNotifier> wake;
    // Ends a wait that has a time limit.
    std::unique_ptr<QTimer> limit;

    // Reached only when the process ends without destroyApplication() (a
    // program that returns from main some other way, a test that failed
    // half-way). Qt's own globals are gone by then and deleting the
    // application would read them, so the objects are left to the exit.
    ~QtState()
    {
        (void)limit.release();
        (void)wake.release();
        (void)application.release();
    }
};

QtState& state()
{
    static QtState qt;
    return qt;
}

// The main loop's wait while the application exists: Qt's loop blocks until
// its own events come (input, painting, its timers) or the main queue has
// work, and handles its events; the main loop then runs the main queue's work.
void waitForEvents(std::optional<std::chrono::nanoseconds> timeout)
{
    auto& qt = state();
    if (!qt.application) return;
    qt.wake->setEnabled(true);
    if (timeout) {
        // Whole milliseconds, rounded up, so that a short limit still waits.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
        qt.limit->start(static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 24 * 3600 * 1000)));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // deleteLater() only runs from an event loop's own turn; run it here too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The application may have gone inside (destroyApplication).
    if (!qt.application) return;
    qt.limit->stop();
    qt.wake->setEnabled(false);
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

void preferPlainWindowTransfers()
{
    // A value the user set is left as it is.
    if (std::getenv("QT_XCB_NO_MITSHM")) return;
    ::setenv("QT_XCB_NO_MITSHM", "1", 0);
    state().plainTransfers = true;
}

void setApplicationArguments(std::vector<std::string> arguments)
{
    if (arguments.empty()) arguments.emplace_back("CorvaneVMRunner");
    state().arguments = std::move(arguments);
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
    // Qt's X platform read it while the application was made; withdrawn so
    // that no child process inherits it.
    if (std::exchange(qt.plainTransfers, false)) ::unsetenv("QT_XCB_NO_MITSHM");
    // Closing the VM window never ends the runner.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's painter splits every fill of more than a few dozen lines over the
    // global thread pool and waits for it: a card or a sparkline repainted
    // woke a dozen pool threads and the main thread after them. One thread
    // does that work in two wake-ups; nothing of ours runs on Qt's pool.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    trackWindowOrder(*qt.application);
    // Copies reach the desktop's clipboard where there is one.
    pasteboard::installDesktopPasteboard();
    qt.observer = ApplicationModel::shared().addChangeObserver(mirror);
    if (ApplicationModel::shared().applicationIconFile()) mirror(ApplicationChange::icon);
    qt.wake = std::make_unique<QSocketNotifier>(dispatch::mainQueueWakeDescriptor(), QSocketNotifier::Read);
    qt.wake->setEnabled(false);
    // Its activation ends Qt's wait; the main loop reads the descriptor.
    QObject::connect(qt.wake.get(), &QSocketNotifier::activated, qt.wake.get(),
                     [notifier = qt.wake.get()] { notifier->setEnabled(false); });
    qt.limit = std::make_unique<QTimer>();
    qt.limit->setSingleShot(true);
    qt.limit->setTimerType(Qt::PreciseTimer);
    dispatch::setExternalMainLoop(waitForEvents);
    // This program shows the Login Items page itself from now on.
    installLoginItemsWindowOpener();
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
    removeLoginItemsWindowOpener();
    dispatch::setExternalMainLoop(nullptr);
    qt.wake.reset();
    qt.limit.reset();
    ApplicationModel::shared().removeChangeObserver(qt.observer);
    qt.observer = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pasteboard::removeDesktopPasteboard();
    // The follower's receivers belong to this application.
    stopFollowingDesktopAppearance();
    qt.application.reset();
}

}  // namespace corvane::ui
