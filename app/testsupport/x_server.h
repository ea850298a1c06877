// An X server of a test's own (Xvfb) for the end-to-end tests that put the
// application on a desktop: started on a free display number, which it
// picks and says, and ended by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testsupport/x_display.h"

namespace corvane::testing {
class TempDir;
}

namespace corvane::app::end_to_end_testing {

// Whether `program` is installed in /usr/bin or /usr/local/bin.
bool programInstalled(const char* program);

class XServer {
public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();

    // Starts Xvfb with one screen of that size (`geometry` as "1600x1000x24");
    // the display's name (":N"), none when it didn't start.
    std::optional<std::string> start(const std::string& geometry);
    // For a failure's message: whether the server still runs, whether its
    // socket file is there, and what it wrote to its standard error.
    std::string report();

private:
    pid_t pid_ = -1;
    std::string number_;
    std::string log_;
    std::optional<corvane::testing::ReservedDisplay> display_;
};

// The environment of a service started from a terminal outside the desktop
// session, for the test's life: DISPLAY and its kin unset (the test sets
// DISPLAY again only for the application's run), and LeakSanitizer told of
// libdbus's buffer, which Qt on an X display keeps to the end through the
// session bus (not a leak of ours; the service and its runners inherit the
// suppression). Everything is restored when the object goes.
class OutsideTheDesktop {
public:
    OutsideTheDesktop();
    OutsideTheDesktop(const OutsideTheDesktop&) = delete;
    OutsideTheDesktop& operator=(const OutsideTheDesktop&) = delete;
    ~OutsideTheDesktop();

private:
    std::unique_ptr<corvane::testing::TempDir> folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane::app::end_to_end_testing
