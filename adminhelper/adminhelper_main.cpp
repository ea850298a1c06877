#include <csignal>

#include "adminhelper/helper_listener.h"

int main(int argc, char** argv) {
    // A client that goes away mid-reply must not end the helper.
    std::signal(SIGPIPE, SIG_IGN);
    return corvane::adminhelper::helperMain(argc, argv);
}
