#include "service/core/dev_ssh_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/bytes.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/digests.h"

namespace corvane::service::DevSSHConfig {

namespace fs = std::filesystem;

namespace {

bool isASCIIAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lowerCased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

bool hostOrder(const Host& a, const Host& b) {
    const auto left = lowerCased(a.name), right = lowerCased(b.name);
    if (left != right) return left < right;
    return a.id.string() < b.id.string();
}

std::map<std::string, std::string> hostAliases(std::vector<Host> hosts) {
    std::sort(hosts.begin(), hosts.end(), hostOrder);
    std::set<std::string> taken;
    std::map<std::string, std::string> aliases;
    for (const auto& host : hosts) {
        auto alias = CloudInitConfig::sanitizedHostname(host.name) + ".corvane";
        if (!taken.insert(alias).second) alias = host.id.lowercaseString().substr(0, 8) + ".corvane";
        aliases[host.id.string()] = alias;
    }
    return aliases;
}

// Whether a known_hosts name field names `alias`: the alias itself, or the
// hashed form ssh writes with HashKnownHosts ("|1|" base64 salt "|" base64
// HMAC-SHA1 of the name under the salt).
bool namesAlias(std::string_view field, std::string_view alias) {
    if (field == alias) return true;
    if (!field.starts_with("|1|")) return false;
    const std::string_view rest = field.substr(3);
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = base64Decode(rest.substr(0, bar));
    const auto hash = base64Decode(rest.substr(bar + 1));
    if (!salt || !hash || salt->size() != 20 || hash->size() != 20) return false;
    return security::hmacSHA1(*salt, alias) == *hash;
}

// The lines of `previous` that ssh added for the host whose key alias is
// `alias`, each as "<name field> <type> <base64 body>", in file order.
std::vector<std::string> learnedLines(std::string_view previous, std::string_view alias) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start < previous.size() && kept.size() < kMaxLearnedLinesPerHost) {
        std::size_t end = previous.find('\n', start);
        if (end == std::string_view::npos) end = previous.size();
        std::string_view line = previous.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank == 0) continue;
        const std::string_view field = line.substr(0, blank);
        // Markers (@revoked, @cert-authority) and patterns are the user's
        // own writing, not a key ssh learned for one of our hosts.
        if (!namesAlias(field, alias)) continue;
        const auto key = knownHostsKey(line.substr(blank + 1));
        if (!key) continue;
        std::string normalised = std::string(field) + " " + *key;
        if (std::find(kept.begin(), kept.end(), normalised) == kept.end()) kept.push_back(std::move(normalised));
    }
    return kept;
}

}  // namespace

bool hasInvalidNameCharacter(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        return !(isASCIIAlnum(c) || c == '-' || c == '.' || c == '_');
    });
}

bool isValidAccountName(std::string_view name) {
    // Only ASCII passes the character rule, so bytes count scalars here.
    if (name.empty() || name.size() > 64) return false;
    if (!(isASCIIAlnum(name.front()) || name.front() == '_')) return false;
    return !hasInvalidNameCharacter(name);
}

std::string quoted(std::string_view value) {
    if (value.find_first_of(" \"'") == std::string_view::npos) return std::string(value);
    std::string result = "\"";
    for (char c : value) {
        if (c == '"') result += '\\';
        result += c;
    }
    return result + "\"";
}

std::pair<std::string, std::string> render(std::vector<Host> hosts, std::string_view toolPath,
                                           std::string_view previousKnownHosts) {
    if (std::any_of(toolPath.begin(), toolPath.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw std::invalid_argument("The command-line tool's path holds a line break or another "
                                    "control character; move Corvane to a folder without one.");
    std::erase_if(hosts, [](const Host& host) { return !isValidAccountName(host.user); });
    const auto aliases = hostAliases(hosts);
    std::sort(hosts.begin(), hosts.end(), hostOrder);

    std::vector<std::string> lines{
        "# Generated by Corvane \u2014 rewritten whenever VMs change. Don't edit;",
        "# put your own settings in ~/.ssh/config.", ""};
    std::string knownHosts;
    for (const auto& host : hosts) {
        const auto lowerID = host.id.lowercaseString();
        const auto& alias = aliases.at(host.id.string());
        const auto shortAlias = lowerID.substr(0, 8) + ".corvane";
        std::vector<std::string> names{alias};
        if (shortAlias != alias) names.push_back(shortAlias);
        const auto corvaneNames = names;
        for (const auto& name : corvaneNames)
            names.push_back(name.substr(0, name.size() - std::string_view("corvane").size()) + "tarn");
        std::string hostLine = "Host";
        for (const auto& name : names) hostLine += " " + name;
        lines.push_back(hostLine);
        lines.push_back("  HostName " + names.front());
        lines.push_back("  User " + host.user);
        lines.push_back("  ProxyCommand " + quoted(toolPath) + " _proxy " + lowerID + " %p");
        lines.push_back("  HostKeyAlias corvane-" + lowerID);
        lines.push_back("  UserKnownHostsFile ~/.corvane/ssh/known_hosts");
        lines.push_back("  CheckHostIP no");
        lines.push_back("  LogLevel ERROR");
        const auto key = host.hostKey ? knownHostsKey(*host.hostKey) : std::nullopt;
        if (key) {
            lines.push_back("  StrictHostKeyChecking yes");
            lines.push_back("  HostKeyAlgorithms ssh-ed25519");
            knownHosts += "corvane-" + lowerID + " " + *key + "\n";
        } else {
            lines.push_back("  StrictHostKeyChecking accept-new");
            for (const auto& learned : learnedLines(previousKnownHosts, "corvane-" + lowerID))
                knownHosts += learned + "\n";
        }
        lines.push_back("");
    }
    std::string config;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) config += '\n';
        config += lines[i];
    }
    return {config, knownHosts};
}

void write(const std::vector<Host>& hosts, std::string_view toolPath) {
    const auto folder = platform::homeDirectory() / ".corvane" / "ssh";
    if (!fs::is_directory(folder)) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
    const auto config = render(hosts, toolPath).first;
    const std::string shellConfig =
        "# Used by `corvane shell`: Corvane's hosts, then your own settings.\n"
        "Include ~/.corvane/ssh/config\nInclude ~/.ssh/config\n";
    const auto replace = [](const fs::path& path, const std::string& text) {
        if (platform::tryReadFile(path) == text) return;
        platform::writeFileAtomically(path, text, 0600);
        ::chmod(path.c_str(), 0600);
    };
    replace(folder / "config", config);

    // known_hosts as it stands, read through a descriptor kept open: ssh
    // appends what it learns to the file it opened, so a line it adds to the
    // old file while the new one is being written is found there afterwards,
    // and the file is written once more with it.
    const auto knownHostsPath = folder / "known_hosts";
    struct Reading {
        platform::UniqueFd file;
        std::size_t offset = 0;
    };
    // What the file at the path holds now (none when it can't be opened),
    // and the reading of it that finds what is added later.
    const auto openKnownHosts = [&knownHostsPath](Reading& reading) -> std::optional<std::string> {
        reading.file = platform::UniqueFd(::open(knownHostsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        reading.offset = 0;
        if (!reading.file) return std::nullopt;
        return std::string();
    };
    // The bytes added since the last read, up to the size limit.
    const auto readMore = [](Reading& reading) {
        std::string added;
        if (!reading.file) return added;
        char chunk[16 * 1024];
        while (reading.offset <= kMaxKnownHostsBytes) {
            const ssize_t got = ::pread(reading.file.get(), chunk, sizeof chunk, static_cast<off_t>(reading.offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            added.append(chunk, static_cast<std::size_t>(got));
            reading.offset += static_cast<std::size_t>(got);
        }
        return added;
    };
    const auto merged = [&](const std::string& previous) {
        return previous.size() > kMaxKnownHostsBytes ? render(hosts, toolPath).second
                                                     : render(hosts, toolPath, previous).second;
    };
    Reading reading;
    std::optional<std::string> previous = openKnownHosts(reading);
    if (previous) *previous += readMore(reading);
    std::string knownHosts = merged(previous.value_or(""));
    // A few rounds at most: ssh adds a line when it first meets a host.
    for (int round = 0; round < 3 && previous != knownHosts; ++round) {
        platform::writeFileAtomically(knownHostsPath, knownHosts, 0600);
        ::chmod(knownHostsPath.c_str(), 0600);
        const std::string late = readMore(reading);
        if (late.empty()) break;
        // What stands now (what was written, and whatever ssh added to it
        // since), with the lines that reached the old file.
        previous = openKnownHosts(reading);
        if (!previous) break;
        *previous += readMore(reading);
        *previous += late;
        knownHosts = merged(*previous);
    }
    replace(folder / "shell.config", shellConfig);
}

}  // namespace corvane::service::DevSSHConfig
