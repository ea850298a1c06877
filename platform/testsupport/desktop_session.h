// A desktop session of a test's own: a virtual X server on a free display and
// a private D-Bus session bus, each a child of the test process ended by pid
// when its object goes. Neither touches the user's real display or bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testsupport/x_display.h"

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
    // Starts Xvfb with one screen of `width` × `height`; see `reasonUnavailable`.
    explicit VirtualDisplay(int width = 1024, int height = 768);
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
    std::optional<ReservedDisplay> display_;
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
    std::string address_, reason_, config_, folder_;
};

// A program of the test's desktop session, talked to over its standard input
// and output, which is ended by pid when this goes: the test's desktop parts
// (platform/testsupport's corvane-test-desktop-host: a tray host, the
// settings portal) or a program under test. It runs on the bus at
// `busAddress` with `environment` ("NAME=value") over this process's, and
// says "ready" on its descriptor 3, which the constructor waits for. Its
// lines are JSON objects; any other line it writes (a test program's own
// report) is passed over.
class SessionProgram {
public:
    SessionProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::string& busAddress, const std::vector<std::string>& environment = {});
    ~SessionProgram();
    SessionProgram(const SessionProgram&) = delete;
    SessionProgram& operator=(const SessionProgram&) = delete;

    // Why it isn't there, empty once it said it is ready.
    const std::string& reasonUnavailable() const { return reason_; }
    pid_t pid() const { return pid_; }
    // Its output, for a caller that waits on a loop of its own.
    int outputDescriptor() const { return output_; }

    bool send(const std::string& command);
    // The command's answer (announcements that come first are kept for
    // nextAnnouncement); none when it ended or nothing came in time.
    std::optional<std::string> ask(const std::string& command, int timeoutMs = 60'000);
    // A line it writes unasked ({"registered": …} from the tray host), kept
    // or awaited.
    std::optional<std::string> nextAnnouncement(int timeoutMs = 60'000);
    // Closes its input, so that a program reading it ends.
    void closeInput();
    // Closes its input and waits for it to end: its exit status, none when
    // it didn't exit by itself within `timeoutSeconds` (it is killed then).
    std::optional<int> finish(int timeoutSeconds = 120);
    // A whole line already written, without waiting.
    std::optional<std::string> takeLine();
    // The next line, waited for at most `timeoutMs`.
    std::optional<std::string> nextLine(int timeoutMs);

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string reason_, buffered_;
    std::vector<std::string> announcements_;
};

}  // namespace corvane::testing
