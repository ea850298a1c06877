// `corvane console <vm>`: the VM's serial console as its runner serves it, on
// `<vm-id>.tty` in the run socket folder (one client at a time). What the
// guest prints goes to standard output and what is typed goes to the guest;
// on a terminal the keys go raw and Ctrl-] leaves, piped the end of standard
// input ends the session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli {

// The console socket of a VM by its id (any letter case).
std::filesystem::path consoleSocketPath(std::string_view vmID);

// A connection to the VM's console served by the user's own runner, or why
// there is none: `missing` when nothing serves the socket (the VM doesn't
// run, or runs without a serial console).
struct ConsoleStream {
    int fd = -1;
    bool missing = false;
    std::string problem;
};
ConsoleStream openConsole(std::string_view vmID);

// Ctrl-], the key that leaves a console on a terminal.
inline constexpr unsigned char kConsoleLeaveKey = 0x1d;

// Why a relay ended.
enum class ConsoleEnd { consoleClosed, inputEnded, left };

// Relays `in` to the console and the console to `out` until the console
// ends, `in` ends (passed on as a half-close) or `leaveKey` is read from
// `in` (the bytes before it are sent, it is not). Sleeps in poll between
// bytes. `firstBytes` gets the console's first bytes (up to 64), for the
// runner's word that another client holds it.
ConsoleEnd relayConsole(int console, int in, int out, std::optional<unsigned char> leaveKey,
                        std::string* firstBytes = nullptr);

// The runner's word to a client while another one holds the console.
inline constexpr std::string_view kConsoleBusy = "Console busy: another client is connected.\r\n";

}  // namespace corvane::cli
