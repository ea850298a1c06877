// For the widget tests of the application: the offscreen Qt application with
// the Fusion style, the pinned fonts, the appearance chosen by the test, and
// screenshots under the build folder for review (never compared).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <QtTest/QTest>

#include "app/viewkit/widgets/application_appearance.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app::widget_testing {

// Counts the events of one type that reach `watched` (every object of the
// program when none is given) while it lives.
class EventCounter final : public QObject {
public:
    explicit EventCounter(QEvent::Type type, QObject* watched = nullptr)
        : type_(type), watched_(watched ? watched : QCoreApplication::instance())
    {
        watched_->installEventFilter(this);
    }
    ~EventCounter() override
    {
        if (watched_) watched_->removeEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type_) ++count;
        return false;
    }

private:
    QEvent::Type type_;
    QPointer<QObject> watched_;
};

inline void prepareOffscreenApplication()
{
    // Only this program draws offscreen; the variable is not the system's.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* home = std::getenv("HOME");
    const auto runtime = std::filesystem::path(home ? home : "/tmp") / "xdg-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
}

inline void setAppearance(ui::Appearance appearance)
{
    QApplication::setPalette(ui::paletteFor(appearance));
}

inline const char* appearanceName(ui::Appearance appearance)
{
    return appearance == ui::Appearance::dark ? "dark" : "light";
}

// Saves `widget` as screenshots/<area>/<name>-<appearance>.png in the build
// folder; returns the file.
inline std::filesystem::path saveScreenshot(QWidget* widget, const std::string& area, const std::string& name,
                                            ui::Appearance appearance)
{
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const std::filesystem::path folder =
        std::filesystem::path(build ? build : ".") / "screenshots" / area;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + "-" + appearanceName(appearance) + ".png");
    widget->grab().toImage().save(QString::fromStdString(file.string()));
    return file;
}

// Saves `window` with `sheet` drawn where it sits over it (a sheet is a
// window of its own, which the window's picture leaves out).
inline std::filesystem::path saveScreenshotWithSheet(QWidget* window, QWidget* sheet, const std::string& area,
                                                     const std::string& name, ui::Appearance appearance)
{
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "screenshots" / area;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + "-" + appearanceName(appearance) + ".png");
    QImage picture = window->grab().toImage();
    {
        QPainter painter(&picture);
        const QPoint at = window->mapFromGlobal(sheet->mapToGlobal(QPoint(0, 0)));
        painter.drawImage(at, sheet->grab().toImage());
    }
    picture.save(QString::fromStdString(file.string()));
    return file;
}

// The height a word-wrapped label's text takes at the label's width.
inline int wrappedTextHeight(const QLabel* label)
{
    const QFontMetrics metrics(label->font());
    const QRect room(0, 0, label->contentsRect().width(), 1 << 20);
    return metrics.boundingRect(room, static_cast<int>(Qt::TextWordWrap | label->alignment()), label->text()).height();
}

// The word-wrapped labels shown under `root` whose height is less than
// their text needs at their width, as "<text>: <height> < <needed>".
inline std::vector<std::string> cutLabels(const QWidget* root)
{
    std::vector<std::string> cut;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || !label->wordWrap() || label->text().isEmpty()) continue;
        const int needed = wrappedTextHeight(label);
        if (label->height() < needed)
            cut.push_back(label->text().toStdString() + ": " + std::to_string(label->height()) + " < " +
                          std::to_string(needed));
    }
    return cut;
}

// Runs the main queue and Qt's events until `done`, at most 5 s.
inline bool spinUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatch::pollMainLoop();
        ui::processEvents();
        QTest::qWait(5);
    }
    return true;
}

// Lets work already posted, and what it posts in turn, run.
inline void settle()
{
    for (int i = 0; i < 5; ++i) {
        dispatch::pollMainLoop();
        ui::processEvents();
    }
}

}  // namespace corvane::app::widget_testing
