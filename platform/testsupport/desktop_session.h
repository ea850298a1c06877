// A desktop session of a test's own: a virtual X server on a free display and
// a private D-Bus session bus, each a child of the test process ended by pid
// when its object goes. Neither touches the user's real display or bus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Whether `program` is an executable file in a folder of PATH.
bool hasProgram(const std::string& program);

// Starts `arguments` (the program looked up in PATH) with its standard input
// from /dev/null, its output to the test's standard error, descriptor 3 the
// write end of a pipe, and reads what it writes there up to its first
// newline. Sets `pid` to the child's pid (-1 when it could not start) and
// answers the line, none when it closed the pipe first or it did not start.
std::optional<std::string> spawnReportingOnDescriptor3(const std::vector<std::string>& arguments, pid_t& pid);

// Ends `pid` (SIGTERM, then SIGKILL after `graceSeconds`) and reaps it.
void endChild(pid_t pid, int graceSeconds = 10);

class VirtualDisplay {
public:
    VirtualDisplay();  // starts Xvfb; see `reasonUnavailable`
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Why there is no display (Xvfb missing or failing), empty when there is.
    const std::string& reasonUnavailable() const { return reason_; }
    // ":<n>", for DISPLAY.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_, reason_;
};

class PrivateSessionBus {
public:
    PrivateSessionBus();  // starts dbus-daemon with a session bus's configuration
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& reasonUnavailable() const { return reason_; }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_, reason_, config_;
};

}  // namespace corvane::testing
