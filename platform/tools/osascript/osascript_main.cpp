// The `/usr/bin/osascript` stand-in, for the one script the application
// runs:
//   osascript -e 'do shell script "<command>" with administrator privileges'
// The command (AppleScript string escapes \" and \\ undone) runs through
// `/bin/sh -c` under pkexec, which asks the desktop's polkit agent for an
// administrator's password. Without pkexec, or when nobody answers or the
// user dismisses the request, it prints "User canceled. (-128)" to standard
// error and exits 1, as the platform's dialog does when cancelled. Any other
// script is refused with exit status 1.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/spawn.h"

namespace {

constexpr std::string_view kPrefix = "do shell script \"";
constexpr std::string_view kSuffix = "\" with administrator privileges";
constexpr const char* kPkexec = "/usr/bin/pkexec";

// The command inside the script's string literal; none for another script
// or a literal that doesn't end where the script says it does.
std::optional<std::string> commandOf(std::string_view script) {
    if (!script.starts_with(kPrefix) || !script.ends_with(kSuffix)) return std::nullopt;
    const std::string_view literal = script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
    std::string command;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '"') return std::nullopt;  // an unescaped quote ends the literal early
        if (c == '\\') {
            if (i + 1 == literal.size()) return std::nullopt;
            const char next = literal[++i];
            if (next != '"' && next != '\\') return std::nullopt;
            command += next;
            continue;
        }
        command += c;
    }
    return command;
}

int cancelled() {
    std::fputs("User canceled. (-128)\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::fputs("osascript: only -e 'do shell script \"…\" with administrator privileges' is supported\n", stderr);
        return 1;
    }
    const auto command = commandOf(argv[2]);
    if (!command) {
        std::fputs("osascript: only -e 'do shell script \"…\" with administrator privileges' is supported\n", stderr);
        return 1;
    }
    if (::access(kPkexec, X_OK) != 0) return cancelled();
    const corvane::platform::SpawnResult started =
        corvane::platform::spawnChild(kPkexec, {kPkexec, "/bin/sh", "-c", *command});
    if (!started) return cancelled();
    const pid_t child = started.pid;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return cancelled();
    if (!WIFEXITED(status)) return cancelled();
    // pkexec: 126 when the request was dismissed or refused, 127 when nobody
    // could ask (no agent) or it couldn't run.
    const int code = WEXITSTATUS(status);
    if (code == 126 || code == 127) return cancelled();
    return code;
}
