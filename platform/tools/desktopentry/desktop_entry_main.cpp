// corvane-desktop-entry install <installed tree> | remove
// Puts Corvane into the desktop's application menu for this user (under
// $XDG_DATA_HOME, else ~/.local/share), or takes it out again.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <QGuiApplication>

#include "platform/ui/desktop_icons.h"

int main(int argc, char** argv)
{
    const std::string command = argc >= 2 ? argv[1] : "";
    if (!((command == "install" && argc == 3) || (command == "remove" && argc == 2))) {
        std::fprintf(stderr, "usage: corvane-desktop-entry install <Corvane.app> | remove\n");
        return 64;
    }
    try {
        const auto data = corvane::ui::userDataFolder();
        if (command == "remove") {
            corvane::ui::removeDesktopEntry(data);
            return 0;
        }
        // The icons are drawn off any screen.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        int qtArgc = 1;
        QGuiApplication application(qtArgc, argv);
        corvane::ui::installDesktopEntry(argv[2], data);
        std::printf("%s\n", corvane::ui::desktopEntryPath(data).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
