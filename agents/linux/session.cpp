/*
 * Prepares the guest from what the secrets share holds and keeps one marked line in /etc/hosts.
 * loadToken mounts that share if needed; applySessionConfig reads session.json from the same
 * folder but doesn't mount it, so it finds nothing until the share is there. The parsed mounts go
 * one by one to mountShare, then a non-empty tag goes to registerRosetta. updateHostAlias stands
 * apart and derives its line from the routing table. Nothing is remembered between calls: mounts,
 * files and the binfmt_misc entry are looked up afresh, so repeated calls skip finished work.
 */
#include "agents/linux/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agents/linux/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace fs = std::filesystem;

namespace {
std::string joinGuest(std::string_view folder, std::string_view name) {
    return std::string(folder) + "/" + std::string(name);
}

// Each entry covers the folder and everything below it. /home isn't listed because folders under
// it are allowed; parseSessionConfig refuses just /home itself.
const std::vector<std::string>& protectedFolders() {
    static const std::vector<std::string> folders{"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc",
                                                  "/run", "/sbin", "/sys", "/usr", "/var"};
    return folders;
}

bool mkdirAll(std::string_view guestPath, fs::perms mode, std::string& error) {
    std::error_code ec;
    const fs::path path = guestSystem().hostPath(guestPath);
    // A folder that already exists keeps its permissions; the mode is for one created here.
    if (fs::is_directory(path, ec)) return true;
    fs::create_directories(path, ec);
    if (ec) {
        error = "mkdir " + std::string(guestPath) + ": " + ec.message();
        return false;
    }
    // Sets the mode on the last folder only, not on parents created along the way. The result
    // isn't checked, so a failed chmod still returns true.
    fs::permissions(path, mode, ec);
    return true;
}
}  // namespace

std::optional<std::string> loadToken(Logger& log, std::chrono::milliseconds pause) {
    auto readToken = []() -> std::optional<std::string> {
        if (const auto text = readGuestFile(joinGuest(kSecretsDir, "token.txt"))) {
            std::string token(trimSpace(*text));
            // A blank file counts as no token, so the caller goes on trying.
            if (!token.empty()) return token;
        }
        return std::nullopt;
    };
    // Five looks with four pauses between them: the default pause adds about four seconds at
    // worst, besides the time the mount commands take.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto token = readToken()) return token;
        if (!isMounted(kSecretsDir)) {
            ensureRunDir();
            const std::string path = guestSystem().hostPath(kSecretsDir);
            // Only an interrupted call is repeated. Any other failure, such as the folder existing
            // already, ends the loop and leaves the mount to succeed or report the problem.
            while (::mkdir(path.c_str(), 0700) != 0 && errno == EINTR) {
            }
            CommandOptions options;
            // Puts mount's error text into result.output, where the log line below picks it up.
            options.combinedOutput = true;
            const auto result = runCommand("mount", {"-t", "virtiofs", std::string(kSecretsTag), std::string(kSecretsDir)}, options);
            if (!result.ok()) log.debug("[Agent] secrets mount: {} {}", *result.error, trimSpace(result.output));
            // The host wrote the token before the guest started: once the
            // share is mounted it is there, and the agent's ports wait for it.
            else if (auto token = readToken()) return token;
        }
        // Only a share that isn't there yet (its device still being probed)
        // is worth the pause.
        if (attempt + 1 < 5) std::this_thread::sleep_for(pause);
    }
    return std::nullopt;
}

SessionConfig parseSessionConfig(std::string_view bytes) {
    SessionConfig config = decodeJSON<SessionConfig>(bytes);
    std::vector<SessionMount> kept;
    for (auto mount : config.mounts) {
        if (mount.tag.empty()) continue;
        // Cleaned before the checks, so "/mnt/../etc" is judged as "/etc" and dropped.
        const std::string path = cleanPath(mount.path);
        if (!startsWith(path, "/") || path == "/" || path == "/home") continue;
        const bool unsafe = std::any_of(protectedFolders().begin(), protectedFolders().end(), [&](const std::string& p) {
            // The added slash keeps the match to whole path components: "/usr/x" is refused,
            // "/usr2" is kept.
            return path == p || startsWith(path, p + "/");
        });
        if (unsafe) continue;
        mount.path = path;
        kept.push_back(std::move(mount));
    }
    // A parent mounted after its child would hide the child. Counting slashes puts /a (1) before
    // /a/b (2) before /a/b/c (3), and equal depths keep their order from the file.
    std::stable_sort(kept.begin(), kept.end(), [](const SessionMount& a, const SessionMount& b) {
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
    });
    config.mounts = std::move(kept);
    return config;
}

void applySessionConfig(Logger& log) {
    const auto bytes = readGuestFile(joinGuest(kSecretsDir, "session.json"));
    if (!bytes) return;
    SessionConfig config;
    // Decoding comes before any mounting, so an unreadable file changes nothing in the guest.
    try {
        config = parseSessionConfig(*bytes);
    } catch (const std::exception& e) {
        log.warn("[Session] unreadable {}: {}", "session.json", e.what());
        return;
    }
    // Must follow the parsed order, parents first. mountShare logs its own failures, so one bad
    // share doesn't stop the rest.
    for (const auto& mount : config.mounts) mountShare(mount.tag, mount.path, mount.readOnly, log);
    if (!config.rosettaTag.empty()) registerRosetta(config.rosettaTag, log);
}

void mountShare(const std::string& tag, const std::string& path, bool readOnly, Logger& log) {
    // Whatever is mounted at the path counts, even under another tag.
    if (isMounted(path)) return;
    std::string error;
    if (!mkdirAll(path, fs::perms(0755), error)) {
        log.warn("[Session] can't create {} for share {}: {}", path, tag, error);
        return;
    }
    std::vector<std::string> arguments{"-t", "virtiofs"};
    if (readOnly) {
        arguments.push_back("-o");
        arguments.push_back("ro");
    }
    arguments.push_back(tag);
    arguments.push_back(path);
    CommandOptions options;
    options.combinedOutput = true;
    const auto result = runCommand("mount", arguments, options);
    if (!result.ok()) {
        log.warn("[Session] mounting share {} at {} failed: {} {}", tag, path, *result.error, trimSpace(result.output));
    } else {
        log.info("[Session] mounted {} at {} ({})", tag, path, readOnly ? "read-only" : "read-write");
    }
}

// Builds a binfmt_misc line, :name:type:offset:magic:mask:interpreter:flags, with the offset left
// empty for the start of the file. The kernel compares only the bits set in the mask. The F flag
// makes it open the interpreter at registration, so the Rosetta share must be mounted before this
// line is written.
std::string rosettaRegistration() {
    static constexpr unsigned char kMagic[20] = {0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3e, 0x00};
    static constexpr unsigned char kMask[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xfe, 0x00, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff};
    auto escaped = [](const unsigned char* bytes, bool lettersOfELF) {
        std::string text;
        for (int i = 0; i < 20; ++i) {
            // These three bytes are written as plain letters, the others as a backslash, x and two
            // hex digits for the kernel to unescape. The magic text is thus 17 * 4 + 3 = 71
            // characters and the mask 20 * 4 = 80.
            if (lettersOfELF && i >= 1 && i <= 3) {
                text += static_cast<char>(bytes[i]);
            } else {
                text += "\\x" + hexString(&bytes[i], 1);
            }
        }
        return text;
    };
    return ":rosetta:M::" + escaped(kMagic, true) + ":" + escaped(kMask, false) + ":" +
           joinGuest(kRosettaDir, "rosetta") + ":OCF";
}

void registerRosetta(const std::string& tag, Logger& log) {
    // The kernel shows a registered entry as a file named after the line's first field, so this
    // file means the work is done.
    if (guestPathExists(joinGuest(kBinfmtDir, "rosetta"))) return;
    if (contains(guestSystem().kernelRelease(), "uek")) {
        log.warn("[Session] Rosetta doesn't run on Oracle's UEK kernel; boot the Red Hat compatible kernel to run x86-64 programs");
        return;
    }
    CommandOptions combined;
    combined.combinedOutput = true;
    if (!isMounted(kRosettaDir)) {
        ensureRunDir();
        std::string error;
        // An error here isn't logged; the mount below fails without the folder and gives the
        // warning.
        mkdirAll(kRosettaDir, fs::perms(0755), error);
        bool mounted = false;
        // Looks only for the file's presence, not its value, so a permissive SELinux gets the
        // labelled mount too.
        if (guestPathExists("/sys/fs/selinux/enforce")) {
            const auto labelled = runCommand("mount", {"-t", "virtiofs", "-o", "ro,context=system_u:object_r:container_ro_file_t:s0",
                                                       tag, std::string(kRosettaDir)}, combined);
            mounted = labelled.ok();
            if (!mounted)
                log.debug("[Session] labelled Rosetta mount failed ({} {}); mounting unlabelled", *labelled.error,
                          trimSpace(labelled.output));
        }
        // Reached without SELinux as well as after a failed labelled mount.
        if (!mounted) {
            const auto plain = runCommand("mount", {"-t", "virtiofs", "-o", "ro", tag, std::string(kRosettaDir)}, combined);
            if (!plain.ok()) {
                log.warn("[Session] mounting Rosetta failed: {} {}", *plain.error, trimSpace(plain.output));
                return;
            }
        }
    }
    const std::string registerPath = joinGuest(kBinfmtDir, "register");
    // The register file appears once binfmt_misc is mounted. Both commands' results are ignored
    // because the open below shows whether they worked.
    if (!guestPathExists(registerPath)) {
        runCommand("modprobe", {"binfmt_misc"});
        runCommand("mount", {"-t", "binfmt_misc", "binfmt_misc", std::string(kBinfmtDir)});
    }
    const int fd = ::open(guestSystem().hostPath(registerPath).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log.warn("[Session] binfmt_misc unavailable; Rosetta not registered: {}", errnoText(errno));
        return;
    }
    const std::string line = rosettaRegistration();
    // The kernel takes each write as a complete registration, so the line goes out in one call and
    // a short write counts as failure.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        log.warn("[Session] registering Rosetta failed: {}", errnoText(errno));
    } else {
        log.info("[Session] Rosetta registered for x86-64 binaries");
    }
    ::close(fd);
}

// Reads the text of /proc/net/route, whose first line is the column header; the columns used are
// destination and gateway, both in hex.
std::string defaultGateway(std::string_view routeTable) {
    const auto lines = split(routeTable, '\n');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = fields(lines[i]);
        // An all-zero destination marks a default route.
        if (parts.size() < 3 || parts[1] != "00000000" || parts[2].size() != 8) continue;
        unsigned bytes[4];
        bool valid = true;
        for (int k = 0; k < 4 && valid; ++k) {
            unsigned value = 0;
            for (int d = 0; d < 2; ++d) {
                const char c = parts[2][2 * k + d];
                int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                if (v < 0) valid = false;
                // A bad digit counts as zero just to finish the pair; the whole line is then
                // skipped.
                value = value * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
            }
            bytes[k] = value;
        }
        if (!valid) continue;
        // A default route without a gateway is passed over, so a later one can still supply the
        // address.
        if ((bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0) continue;
        // The hex text has the lowest byte first: 0140A8C0 gives 1, 64, 168, 192 and is read
        // backwards as 192.168.64.1.
        return std::to_string(bytes[3]) + "." + std::to_string(bytes[2]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[0]);
    }
    return {};
}

std::string withHostAlias(std::string_view hosts, std::string_view gateway) {
    while (!hosts.empty() && hosts.back() == '\n') hosts.remove_suffix(1);
    // Drops every line ending in the marker, so old or duplicate aliases go and other lines keep
    // their order. Empty input still yields one empty line, which puts a newline before the alias.
    std::vector<std::string> kept;
    for (auto& line : split(hosts, '\n'))
        if (!endsWith(line, kHostAliasMarker)) kept.push_back(std::move(line));
    // With no gateway the alias is removed and not replaced.
    if (!gateway.empty())
        kept.push_back(std::string(gateway) + "\t" + std::string(kHostAliasPrimary) + " " +
                       std::string(kHostAliasSecondary) + " " + std::string(kHostAliasMarker));
    return join(kept, "\n") + "\n";
}

void updateHostAlias(Logger& log) {
    const auto route = readGuestFile("/proc/net/route");
    const auto hosts = readGuestFile("/etc/hosts");
    if (!route || !hosts) return;
    const std::string next = withHostAlias(*hosts, defaultGateway(*route));
    // Avoids a rewrite, and a new inode, when the line is already right.
    if (next == *hosts) return;
    const std::string path = guestSystem().hostPath("/etc/hosts");
    auto fail = [&](int code) { log.warn("[Agent] couldn't update {} in /etc/hosts: {}", kHostAliasPrimary, errnoText(code)); };
    if (isMounted("/etc/hosts")) {
        // A file mounted over /etc/hosts cannot be renamed onto; it is
        // rewritten where it is.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail(errno);
        const bool ok = ::write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
        // Saved at once because close may change errno.
        const int saved = errno;
        ::close(fd);
        if (!ok) fail(saved);
        return;
    }
    // Elsewhere a reader sees the old file or the new one, never a part.
    struct stat st{};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // In the same folder as the target, since rename can't cross file systems.
    const std::string temporary = guestSystem().hostPath("/etc/.hosts.corvane-agent");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(errno);
    bool ok = ::write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
    int saved = errno;
    // The rename brings in a new inode, so the old file's mode and owner are copied to it first. A
    // failed chown is tolerated.
    if (ok && existed) {
        ::fchmod(fd, st.st_mode & 07777);
        [[maybe_unused]] int owned = ::fchown(fd, st.st_uid, st.st_gid);
    }
    // Flushed before the rename, so a crash can't leave the new name on unwritten data.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        saved = errno;
    }
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // On failure the old hosts file is still in place and only the temporary one is removed.
    if (!ok) {
        ::unlink(temporary.c_str());
        fail(saved);
    }
}

}  // namespace corvane::agent
