// The `/usr/bin/pgrep` stand-in for `pgrep -fl <pattern>` (also -f, -l,
// -lf): the processes of the calling user whose full command line (its
// arguments joined by blanks) matches the extended regular expression, one
// "<pid> <full command line>" line each (with -l; only the pid without it).
// Debian's pgrep prints just the process name with -l, where the callers read
// the whole command line. A process counts as the caller's user's when it
// runs with the caller's uid and HOME, the way the platform layer tells users
// apart (per-user sockets and files live under HOME), so tests that each run
// under a HOME of their own never see each other's processes. Exits 0 when something matched, 1 when nothing
// did, 2 on a usage error or a pattern that doesn't compile.
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/tools/arguments/tool_arguments.h"

namespace fs = std::filesystem;


int main(int argc, char** argv) {
    const auto parsed = corvane::tools::parsePgrepArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* failure = std::get_if<corvane::tools::UsageFailure>(&parsed)) {
        std::fputs(failure->message.c_str(), stderr);
        return failure->status;
    }
    const auto& [full, list, pattern] = std::get<corvane::tools::PgrepOptions>(parsed);
    regex_t expression;
    if (::regcomp(&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        std::fprintf(stderr, "pgrep: invalid pattern\n");
        return 2;
    }
    const char* ownHome = std::getenv("HOME");
    const std::string home = ownHome ? ownHome : "";
    const pid_t self = ::getpid();
    const uid_t uid = ::getuid();
    bool matched = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size() || pid == self) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
        if (corvane::platform::processHomeDirectory(pid) != home) continue;
        std::string line = corvane::platform::tryReadFile(entry.path() / "cmdline").value_or("");
        if (line.empty()) continue;  // kernel threads and zombies
        if (line.back() == '\0') line.pop_back();
        for (char& c : line)
            if (c == '\0') c = ' ';
        std::string subject = line;
        if (!full) {
            subject = corvane::platform::tryReadFile(entry.path() / "comm").value_or("");
            subject = subject.substr(0, subject.find('\n'));
        }
        if (::regexec(&expression, subject.c_str(), 0, nullptr, 0) != 0) continue;
        matched = true;
        if (list) std::printf("%d %s\n", pid, full ? line.c_str() : subject.c_str());
        else std::printf("%d\n", pid);
    }
    ::regfree(&expression);
    return matched ? 0 : 1;
}
