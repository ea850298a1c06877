/*
 * Reads and formats the list of host interfaces that may be bridged. readBridgedInterfaces opens
 * the file, checks the open descriptor, then the path, and parses only after that; a failed check
 * leaves the names empty and puts the reason in distrusted, while a missing file gives neither.
 * Both directions share the name test and the limit, but reading skips a bad name where
 * bridgedInterfacesText refuses the whole list.
 */
#include "platform/netconfig/bridged_interfaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <sstream>

#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/netconfig/netconfig.h"

namespace corvane::netconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

fs::path bridgedInterfacesFile() { return platform::systemPath("/etc/corvane/bridged-interfaces"); }

bool plausibleBridgedInterfaceName(std::string_view name)
{
    // Linux interface names have at most 15 characters. A leading '-' could be taken for an option
    // on a command line.
    if (name.empty() || name.size() >= 16 || name.front() == '-' || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

BridgedInterfaces readBridgedInterfaces()
{
    BridgedInterfaces out;
    const fs::path file = bridgedInterfacesFile();
    // O_NOFOLLOW makes a link in the last place fail with an error other than ENOENT, so it is
    // reported. O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then
    // turns away.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT) out.distrusted = file.string() + " can't be read safely";
        return out;
    }
    struct stat info{};
    // fstat asks about the descriptor that is read below, so replacing the path in between changes
    // nothing. Mode 0644 passes, 0664 doesn't.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0 ||
        info.st_size > static_cast<off_t>(kMaxFileBytes)) {
        out.distrusted = file.string() + " isn't a file only root may change";
        return out;
    }
    if (auto unsafe = firstUnsafePathComponent(file)) {
        out.distrusted = *unsafe + " could be changed by someone who isn't an administrator";
        return out;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::istringstream lines(text);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        // "  eth0  # uplink" becomes "eth0"; a line with only a comment or blanks is skipped.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        const std::string name = line.substr(first, last - first + 1);
        // Bad and repeated names are skipped before the limit is tested, so they don't use up
        // places.
        if (!plausibleBridgedInterfaceName(name) || !seen.insert(name).second) continue;
        if (out.names.size() >= kMaxBridgedInterfaces) break;
        out.names.push_back(name);
    }
    return out;
}

std::optional<std::string> bridgedInterfacesText(const std::vector<std::string>& names)
{
    // The limit counts the names as given, before repeats are folded into one line below.
    if (names.size() > kMaxBridgedInterfaces) return std::nullopt;
    std::string text =
        "# Host interfaces that VMs of users other than root may be bridged to,\n"
        "# one a line; written by Corvane's helper for the network preferences.\n";
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (!plausibleBridgedInterfaceName(name)) return std::nullopt;
        if (seen.insert(name).second) text += name + "\n";
    }
    return text;
}

}  // namespace corvane::netconfig
