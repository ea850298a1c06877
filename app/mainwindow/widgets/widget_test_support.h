// For the widget tests of the application: the offscreen Qt application with
// the Fusion style, the pinned fonts, the appearance chosen by the test, and
// screenshots under the build folder for review (never compared).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <QtTest/QTest>

#include "app/mainwindow/widgets/window_hooks.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app::widget_testing {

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
