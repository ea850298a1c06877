// A test program of the install test: the application's helper-install
// step, AdminHelperClient::register_ as the setup sheet and the settings
// window's Install Helper run it, for the installed tree it is given and as
// the user who runs it. Where systemd serves the helpers that is switching
// on the helper's socket through pkexec. Prints "Installed" (the helper's
// status then) or the text the application shows, and exits 0 or 1.
//
//   corvane-helper-install-step <Corvane.app>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"

int main(int argc, char** argv) {
    using namespace corvane::app;
    if (argc != 2) {
        std::fputs("usage: corvane-helper-install-step <Corvane.app>\n", stderr);
        return 64;
    }
    app_bundle_testing::setMainBundlePath(std::filesystem::path(argv[1]));
    try {
        AdminHelperClient::register_();
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::printf("%s\n", AdminHelperClient::statusDescription().c_str());
    return 0;
}
