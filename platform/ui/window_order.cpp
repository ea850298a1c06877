#include "platform/ui/window_order.h"

#include <QApplication>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include "platform/ui/models/application.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"

namespace corvane::ui {
namespace {

QPointer<QWidget>& lastMainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

bool isStandardWindow(const QWidget* widget)
{
    if (!widget || !widget->isWindow() || !widget->isVisible()) return false;
    // Sheets are the alerts' own windows.
    if (widget->property("corvaneSheet").toBool()) return false;
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window || type == Qt::Widget;
}

}  // namespace

QWidget* keyWindow()
{
    if (!hasApplication()) return nullptr;
    return QApplication::activeWindow();
}

QWidget* mainWindow()
{
    if (!hasApplication()) return nullptr;
    if (QWidget* last = lastMainWindow(); isStandardWindow(last)) return last;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (isStandardWindow(widget)) return widget;
    return nullptr;
}

void trackWindowOrder(QApplication& application)
{
    QObject::connect(&application, &QGuiApplication::focusWindowChanged, &application, [](QWindow* window) {
        if (!window) return;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->windowHandle() == window && isStandardWindow(widget)) lastMainWindow() = widget;
    });
}

void beginApplicationAlert(const Alert& alert, std::function<void(ModalResponse)> completion)
{
    ensureApplication();
    QWidget* window = keyWindow();
    if (!window) window = mainWindow();
    if (!window) {
        // Asked while nothing of the application is in front: it comes
        // forward, whatever else is active, and the question stands alone.
        ApplicationModel::shared().activate();
    }
    beginSheet(alert, window, std::move(completion));
}

}  // namespace corvane::ui
