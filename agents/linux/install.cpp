/*
 * Puts the agent's binary, service definition and configuration in place, takes them away again,
 * and replaces the binary from a labelled disc. install runs a fixed sequence: options, root
 * check, binary, link, configuration, then the branch for the init system detectInit reports. A
 * required step that fails is named on standard error and ends the run with status 1, leaving the
 * earlier steps' results in place. updateFromToolsDisc replaces nothing itself: it copies the
 * disc's program to a hidden file and runs that copy with "install". The path constants name
 * places as the guest sees them, and host turns them into the path to open.
 */
#include "agents/linux/install.h"

#include <variant>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/linux/agent_routes.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinary = "/usr/local/bin/corvane-agent";
constexpr std::string_view kSendLink = "/usr/local/bin/corvane-send";
constexpr std::string_view kConfig = "/etc/corvane/agent.conf";
constexpr std::string_view kUnit = "/etc/systemd/system/corvane-agent.service";
constexpr std::string_view kModulesLoad = "/etc/modules-load.d/corvane-vsock.conf";
constexpr std::string_view kOpenRCScript = "/etc/init.d/corvane-agent";
constexpr std::string_view kFormerHome = "/opt/corvane-agent";
// Must differ from kBinary: installBinary returns early when its source is already the installed
// file, so an update copied straight there would never go through the rename.
constexpr std::string_view kUpdateFile = "/usr/local/bin/.corvane-agent.update";

// Opens and unlinks use the mapped path, while most error texts keep the guest's own.
std::string host(std::string_view guest) { return guestSystem().hostPath(guest); }

// A path and what follows it, in one string sized for both: GCC 12 for arm64
// took `std::string(path) + "literal"` for a write past the short-string
// buffer (-Wstringop-overflow).
std::string joined(std::string_view head, std::string_view tail) {
    std::string text;
    text.reserve(head.size() + tail.size());
    text.append(head);
    text.append(tail);
    return text;
}

// Rewrites the file in place. The mode counts only when the open creates the file, and then passes
// through the umask, so a caller that needs exact permissions on an existing file adds a chmod.
void writeFile(std::string_view guestPath, const std::string& content, mode_t mode) {
    const std::string path = host(guestPath);
    // A failure to make the directory isn't checked here: the open below then fails and names the
    // file.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw SystemError::fromErrno("open " + std::string(guestPath));
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close can change errno, so the write's value is taken first.
    const int saved = errno;
    ::close(fd);
    if (!ok) throw SystemError::fromErrno("write " + std::string(guestPath), saved);
}

// Copies from the descriptor's current offset to its end; an empty source gives an empty copy.
// Both descriptors stay the caller's, also when this throws, which is why the callers close them
// in their catch blocks.
void copyInto(int in, int out, const std::string& shownPath) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            // A signal came before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            throw SystemError::fromErrno("read");
        }
        // A write shorter than the block counts as a failure, so a copy that returns holds every
        // byte read.
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) throw SystemError::fromErrno("write " + shownPath);
    }
}

void stepFailed(std::string_view step, std::string_view error) {
    // A string_view need not end in a null byte, so each text goes with its length.
    std::fprintf(stderr, "corvane-agent install: %.*s: %.*s\n", static_cast<int>(step.size()), step.data(),
                 static_cast<int>(error.size()), error.data());
}

// Runs a service-manager command; its failure as "<error>: <output>".
std::optional<std::string> serviceCommand(const std::string& program, const std::vector<std::string>& arguments) {
    CommandOptions options;
    // systemctl and rc-service explain a failure on standard error, which has to land in the
    // output to be reported.
    options.combinedOutput = true;
    const auto result = runCommand(program, arguments, options);
    if (result.ok()) return std::nullopt;
    // For example "exit status 1: Failed to enable unit."; the trim drops the line end, as
    // stepFailed adds its own.
    return *result.error + ": " + std::string(trimSpace(result.output));
}

}  // namespace

// /run/systemd/system exists only while systemd is the running init, so a systemd that is merely
// installed doesn't count. It is asked first and wins when rc-update is there too.
InitSystem detectInit() {
    if (guestIsDirectory("/run/systemd/system")) return InitSystem::systemd;
    if (guestSystem().findProgram("rc-update")) return InitSystem::openRC;
    return InitSystem::none;
}

// install compares this text as a whole with the unit on disk, so any edit, even to a comment
// line, makes an early install reload the manager. The "-" before /sbin/modprobe lets the service
// start although modprobe fails.
std::string systemdUnit() {
    return "[Unit]\n"
           "Description=Corvane guest agent\n"
           "Documentation=https://corvane.app/docs/guest-tools\n"
           "# Only meaningful inside a Virtualization.framework guest.\n"
           "ConditionVirtualization=vm\n"
           "After=local-fs.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStartPre=-/sbin/modprobe vmw_vsock_virtio_transport\n"
           "ExecStart=/usr/local/bin/corvane-agent run\n"
           "Restart=always\n"
           "RestartSec=2\n"
           "# Root: it mounts the secrets share, sets the clock, trims filesystems and\n"
           "# delivers received files into users' homes.\n"
           "User=root\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// "|| true" does what the "-" does in the systemd unit: a failing start_pre would keep the service
// from starting. The tabs and line ends are part of the script.
std::string openRCScript() {
    return "#!/sbin/openrc-run\n"
           "name=\"Corvane guest agent\"\n"
           "description=\"Clipboard, file transfer, port forwarding and status for Corvane\"\n"
           "command=\"/usr/local/bin/corvane-agent\"\n"
           "command_args=\"run\"\n"
           "supervisor=\"supervise-daemon\"\n"
           "respawn_delay=2\n"
           "output_log=\"/var/log/corvane-agent.log\"\n"
           "error_log=\"/var/log/corvane-agent.log\"\n"
           "\n"
           "depend() {\n"
           "\tneed localmount\n"
           "\tafter bootmisc\n"
           "}\n"
           "\n"
           "start_pre() {\n"
           "\tmodprobe vmw_vsock_virtio_transport 2>/dev/null || true\n"
           "}\n";
}

// The binary may be running: opening it for writing would then fail with ETXTBSY, while a rename
// leaves the running process its old file and never shows a half-written one under the final name.
void installBinary(const std::string& hostSource) {
    char resolved[PATH_MAX];
    // realpath fails for a path that doesn't exist; the text as given is kept then, and the open
    // below reports it.
    const std::string source = ::realpath(hostSource.c_str(), resolved) != nullptr ? resolved : hostSource;
    char target[PATH_MAX];
    const std::string binary = host(kBinary);
    // Nothing to copy when the installed binary installs itself, also when started through a link:
    // corvane-send resolves to corvane-agent. The second comparison covers a target whose own path
    // runs through a link.
    if (source == binary || (::realpath(binary.c_str(), target) != nullptr && source == target)) return;
    std::error_code ec;
    fs::create_directories(host("/usr/local/bin"), ec);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw SystemError::fromErrno("open " + source);
    // Beside the target, since rename works only within one filesystem.
    const std::string fresh = binary + ".new";
    const int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        throw SystemError::fromErrno("open " + std::string(kBinary) + ".new", saved);
    }
    try {
        copyInto(in, out, joined(kBinary, ".new"));
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlink(fresh.c_str());
        throw;
    }
    ::close(in);
    // Some filesystems report a failed write only at close, so this is checked before the old
    // binary is replaced.
    if (::close(out) != 0) {
        const int saved = errno;
        ::unlink(fresh.c_str());
        throw SystemError::fromErrno("close", saved);
    }
    ::chmod(fresh.c_str(), 0755);
    // The mode was set just before, because the one given to open is cut by the umask and ignored
    // for a ".new" left from an earlier run. The file thus appears under its final name already
    // executable.
    if (::rename(fresh.c_str(), binary.c_str()) != 0) throw SystemError::fromErrno("rename");
}

// Copies to a file that only its owner can read or run. Throws SystemError, which
// updateFromToolsDisc takes as a reason to try the next folder name.
void copyExecutable(const std::string& hostSource, const std::string& hostDestination) {
    // Only a regular file is taken, never through a link.
    const int in = ::open(hostSource.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) throw SystemError::fromErrno("open " + hostSource);
    struct stat st{};
    // Checked on the open descriptor rather than the path, so what is tested is what gets read.
    // O_NONBLOCK keeps the open from hanging on a FIFO before this test, and is cleared again for
    // the copy.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        throw SystemError("not a regular file: " + hostSource);
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    ::unlink(hostDestination.c_str());
    // The old file was unlinked first, so this creates a new one and the 0700 takes effect.
    const int out = ::open(hostDestination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        throw SystemError::fromErrno("open " + hostDestination, saved);
    }
    try {
        copyInto(in, out, hostDestination);
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlink(hostDestination.c_str());
        throw;
    }
    ::close(in);
    if (::close(out) != 0) throw SystemError::fromErrno("close");
}

// Replaces the whole file with one line and writes the account as it is. The caller has to check
// the name, since a line break in it would add a second setting: install passes a name that
// lookupGuestUser found or isAccountName accepted.
void writeConfig(const std::string& account) {
    std::error_code ec;
    fs::create_directories(host("/etc/corvane"), ec);
    ::chmod(host("/etc/corvane").c_str(), 0755);
    writeFile(kConfig, "user=" + account + "\n", 0644);
}

// Reads the file and looks up the account on each call, so an account made after the install is
// found without touching the configuration. Gives nullopt for a missing file, no user line or an
// unknown account.
std::optional<GuestUser> configuredUser() {
    const auto text = readGuestFile(kConfig);
    if (!text) return std::nullopt;
    for (const auto& raw : split(*text, '\n')) {
        const std::string_view line = trimSpace(raw);
        const std::size_t eq = line.find('=');
        // The line is trimmed but the key is not: "  user=alice  " matches, while "user = alice"
        // has the key "user " and is passed over.
        if (eq == std::string_view::npos || line.substr(0, eq) != "user") continue;
        // The first user line decides, even when its account is unknown.
        return lookupGuestUser(trimSpace(line.substr(eq + 1)));
    }
    return std::nullopt;
}

// For files shared with others, where existing lines must stay. A missing file reads as empty and
// is created. The line must come without surrounding spaces, because it is compared with trimmed
// ones.
void ensureLine(std::string_view guestFile, std::string_view line) {
    const std::string old = readGuestFile(guestFile).value_or("");
    for (const auto& existing : split(old, '\n'))
        if (trimSpace(existing) == line) return;
    const int fd = ::open(host(guestFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text;
    // "loop" without a line end would otherwise run into the new text; with this the file becomes
    // "loop", then the new line.
    if (!old.empty() && old.back() != '\n') text += "\n";
    text += std::string(line) + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

bool isAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || c == '_';
        const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
        // Digits, "-" and "." pass only after the first character: "1digit" and "-dash" fail at i
        // == 0, "a.b-c_1" passes. A line break is in neither set, so an accepted name stays on one
        // line of the configuration.
        if (!letter && (i == 0 || !later)) return false;
    }
    return true;
}

// Changes nothing outside its result, so install can refuse bad options before any step. "-early"
// takes no value ("-early=true" is refused as not defined), and a repeated -user keeps the last
// one.
std::variant<InstallOptions, std::string> readInstallOptions(const std::vector<std::string>& arguments) {
    static constexpr std::string_view kUsage =
        "Usage of install:\n  -early\n    \tinstalling from the guest's early boot: start the service without waiting for it\n"
        "  -user string\n    \taccount received files are delivered to when no desktop session is active\n";
    InstallOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view a = arguments[i];
        // The longer prefix goes first: "--user" also starts with "-", and losing just one would
        // leave "-user", which matches nothing below.
        if (startsWith(a, "--")) a.remove_prefix(2);
        else if (startsWith(a, "-")) a.remove_prefix(1);
        else return "install: unexpected argument " + quoteText(arguments[i]) + "\n" + std::string(kUsage);
        if (a == "early") {
            options.early = true;
        } else if (a == "user") {
            if (i + 1 >= arguments.size()) return "flag needs an argument: -user\n" + std::string(kUsage);
            // The next argument is taken whatever it looks like: "-user -early" gives the user
            // "-early" and leaves early unset.
            options.user = arguments[++i];
        } else if (startsWith(a, "user=")) {
            options.user = std::string(a.substr(5));
        } else {
            return "flag provided but not defined: -" + std::string(a) + "\n" + std::string(kUsage);
        }
    }
    return options;
}

// Returns 2 for refused options, 1 for a failed step and 0 when done. The binary comes before the
// service, whose definition starts it by path. A later run goes through the same steps again, so
// it can follow one that stopped halfway.
int install(const std::vector<std::string>& arguments) {
    const auto read = readInstallOptions(arguments);
    if (const auto* refusal = std::get_if<std::string>(&read)) {
        std::fputs(refusal->c_str(), stderr);
        return 2;
    }
    const std::string user = std::get<InstallOptions>(read).user;
    const bool early = std::get<InstallOptions>(read).early;
    if (guestSystem().effectiveUID() != 0) {
        std::fputs("corvane-agent install must run as root (try: sudo …)\n", stderr);
        return 1;
    }
    // The source is the running program itself, which is how the copy started by
    // updateFromToolsDisc installs its own bytes.
    const auto self = guestSystem().executablePath();
    if (!self) {
        stepFailed("locating this binary", "readlink /proc/self/exe: no such file or directory");
        return 1;
    }
    try {
        installBinary(*self);
    } catch (const std::exception& e) {
        stepFailed("installing the binary", e.what());
        return 1;
    }
    ::unlink(host(kSendLink).c_str());
    int linked;
    // symlink fails on a name that exists, hence the unlink before. The target is the guest's
    // path, not the mapped one, because the link is followed inside the guest.
    while ((linked = ::symlink(std::string(kBinary).c_str(), host(kSendLink).c_str())) != 0 && errno == EINTR) {
    }
    if (linked != 0) {
        stepFailed("linking corvane-send",
                   "symlink " + std::string(kBinary) + " " + std::string(kSendLink) + ": " + errnoText(errno));
        return 1;
    }
    // Without -user an existing configuration stays as it is.
    if (!user.empty()) {
        // An account that exists is written at once. One that doesn't is kept only for an early
        // install and a well-formed name; otherwise a warning is printed, no configuration is
        // written and the install goes on.
        if (lookupGuestUser(user)) {
            try {
                writeConfig(user);
            } catch (const std::exception& e) {
                stepFailed("writing the agent config", e.what());
                return 1;
            }
        } else if (early && isAccountName(user)) {
            // The boot commands run before cloud-init makes the account: the
            // name is kept, and looked up whenever a file arrives.
            try {
                writeConfig(user);
            } catch (const std::exception& e) {
                stepFailed("writing the agent config", e.what());
                return 1;
            }
            std::fprintf(stderr, "corvane-agent install: no user %s yet; received files go to it once it exists\n",
                         quoteText(user).c_str());
        } else {
            std::fprintf(stderr, "corvane-agent install: no user %s; continuing without a default user\n", quoteText(user).c_str());
        }
    }
    std::error_code ec;
    // A missing folder is no error, and other failures are dropped with ec, so leftovers don't
    // stop the install.
    fs::remove_all(host(kFormerHome), ec);
    switch (detectInit()) {
        case InitSystem::systemd: {
            // Not required: the unit's ExecStartPre loads the module too.
            try {
                writeFile(kModulesLoad, "vmw_vsock_virtio_transport\n", 0644);
            } catch (const std::exception&) {
            }
            // Has to be read before the write below replaces it; the early branch compares it with
            // the new text.
            const auto before = readGuestFile(kUnit);
            try {
                writeFile(kUnit, systemdUnit(), 0644);
            } catch (const std::exception& e) {
                stepFailed("writing the systemd unit", e.what());
                return 1;
            }
            // Early in the boot the manager has never read a unit that wasn't
            // there, and loads it when it is started: a reload (seconds under
            // emulation) is only for a unit whose text changed.
            std::vector<std::vector<std::string>> steps;
            if (!early) {
                // The reload comes first so that the manager acts on the text just written. A
                // restart, unlike a start, also replaces an agent that is already running.
                steps = {{"daemon-reload"}, {"enable", "corvane-agent.service"}, {"restart", "corvane-agent.service"}};
            } else {
                // No earlier unit or the same text means no reload.
                if (before && *before != systemdUnit()) steps.push_back({"daemon-reload"});
                // enable reloads the manager by itself unless told not to.
                steps.push_back({"enable", "--no-reload", "corvane-agent.service"});
                steps.push_back({"restart", "--no-block", "corvane-agent.service"});
            }
            // The first failure ends the list: when enable fails, restart isn't run.
            for (const auto& args : steps) {
                if (const auto failure = serviceCommand("systemctl", args)) {
                    stepFailed("systemctl " + join(args, " "), *failure);
                    return 1;
                }
            }
            break;
        }
        case InitSystem::openRC: {
            // A line is added rather than the file written, as other modules may be listed there.
            ensureLine("/etc/modules", "vmw_vsock_virtio_transport");
            try {
                writeFile(kOpenRCScript, openRCScript(), 0755);
                ::chmod(host(kOpenRCScript).c_str(), 0755);
            } catch (const std::exception& e) {
                stepFailed("writing the OpenRC script", e.what());
                return 1;
            }
            // The result is dropped; the restart below decides the exit status.
            serviceCommand("rc-update", {"add", "corvane-agent", "default"});
            if (const auto failure = serviceCommand("rc-service", {"corvane-agent", "restart"})) {
                stepFailed("rc-service corvane-agent restart", *failure);
                return 1;
            }
            break;
        }
        case InitSystem::none:
            // The binary, link and configuration stay installed, but the status says that nothing
            // will start them.
            std::fputs("corvane-agent install: no systemd or OpenRC found; start `corvane-agent run` from your init system.\n", stderr);
            return 1;
    }
    // With --no-block the restart is merely queued, so the early text speaks of a start to come,
    // not of a running agent.
    std::fputs(early ? "Done. The Corvane guest agent starts with this boot.\n" : "Done. The Corvane guest agent is running.\n",
               stdout);
    std::fflush(stdout);
    return 0;
}

// Goes on past steps that fail, so it can also clear a partial install; just a missing root right
// gives 1. The /etc/corvane folder stays.
int uninstall() {
    if (guestSystem().effectiveUID() != 0) {
        std::fputs("corvane-agent uninstall must run as root\n", stderr);
        return 1;
    }
    switch (detectInit()) {
        case InitSystem::systemd:
            // Stopped and disabled while the unit file is still there; the reload follows its
            // removal so that the manager drops the unit.
            serviceCommand("systemctl", {"disable", "--now", "corvane-agent.service"});
            ::unlink(host(kUnit).c_str());
            serviceCommand("systemctl", {"daemon-reload"});
            ::unlink(host(kModulesLoad).c_str());
            break;
        case InitSystem::openRC:
            // rc-service works through the script, so the stop comes before the script is deleted.
            serviceCommand("rc-service", {"corvane-agent", "stop"});
            serviceCommand("rc-update", {"del", "corvane-agent", "default"});
            ::unlink(host(kOpenRCScript).c_str());
            break;
        case InitSystem::none:
            break;
    }
    // This may delete the running program's own file; Linux keeps its contents until the process
    // ends.
    for (auto path : {kSendLink, kBinary, kConfig}) ::unlink(host(path).c_str());
    std::error_code ec;
    fs::remove_all(host(kFormerHome), ec);
    // Comes after the service is stopped, since files an agent still held open there would make
    // the umount fail as busy.
    if (isMounted("/run/corvane/secrets")) runCommand("umount", {"/run/corvane/secrets"});
    std::fputs("Corvane guest agent removed.\n", stdout);
    std::fflush(stdout);
    return 0;
}

namespace {

// The disc only when exactly one device carries its label.
std::optional<std::string> findToolsDisc() {
    // This form lists every device with the label, while -L below names a single one, so a second
    // disc can be noticed only here.
    const auto listed = runCommand("blkid", {"-o", "device", "-t", "LABEL=CORVANE_AGENT"}, {std::chrono::seconds(10)});
    const auto devices = fields(listed.output);
    if (listed.ok() && devices.size() > 1) return std::nullopt;
    if (listed.ok() && devices.size() == 1) return devices[0];
    // Reached when the listing failed or was empty.
    const auto located = runCommand("blkid", {"-L", "CORVANE_AGENT"}, {std::chrono::seconds(10)});
    const std::string device(trimSpace(located.output));
    if (located.ok() && !device.empty()) return device;
    if (guestPathExists("/dev/disk/by-label/CORVANE_AGENT")) return std::string("/dev/disk/by-label/CORVANE_AGENT");
    return std::nullopt;
}

// A device the host attached: read-only, and not one a guest user can make
// (loop images, device-mapper, software RAID, network or compressed RAM).
bool trustedDevice(const std::string& guestDevice) {
    char resolved[PATH_MAX];
    // Follows links to the kernel's name: /dev/disk/by-label/CORVANE_AGENT leading to /dev/dm-0
    // gives "dm-0", which the prefixes below refuse. The link's own name would pass them.
    if (::realpath(host(guestDevice).c_str(), resolved) == nullptr) return false;
    const std::string name = baseName(resolved);
    for (const char* kind : {"loop", "dm-", "md", "nbd", "zram"})
        if (startsWith(name, kind)) return false;
    const auto readOnly = readGuestFile("/sys/class/block/" + name + "/ro");
    // A missing "ro" file counts as writable. The trim is for the line end in "1\n".
    return readOnly && trimSpace(*readOnly) == "1";
}

}  // namespace

void updateFromToolsDisc(Logger& log, std::string_view currentVersion) {
    ::unlink(host(kUpdateFile).c_str());
    // Without a build number of its own nothing can be newer, so the disc's
    // program is never run as root for nothing.
    if (!buildNumber(currentVersion)) return;
    const auto device = findToolsDisc();
    if (!device || !trustedDevice(*device)) return;
    ensureRunDir();
    // mkdtemp writes the final name over the X's, so the string must be modifiable.
    std::string folderTemplate = host(joined(kRunDir, "/tools-XXXXXX"));
    if (::mkdtemp(folderTemplate.data()) == nullptr) return;
    const std::string hostFolder = folderTemplate;
    // The mount command gets the guest's path, the system calls the host's.
    const std::string folder = guestSystem().guestPathOf(hostFolder).value_or(hostFolder);
    CommandOptions combined;
    combined.combinedOutput = true;
    // norock belongs to ISO 9660; other filesystems refuse it, so a second try goes without it.
    if (!runCommand("mount", {"-o", "ro,norock,nosuid,nodev", *device, folder}, combined).ok()) {
        const auto second = runCommand("mount", {"-o", "ro,nosuid,nodev", *device, folder}, combined);
        if (!second.ok()) {
            log.debug("[Update] can't mount the guest-tools disc: {} {}", *second.error, trimSpace(second.output));
            ::rmdir(hostFolder.c_str());
            return;
        }
    }
    bool copied = false;
    // Without Rock Ridge, names on an ISO 9660 disc can show up in lower case, so both spellings
    // are tried.
    for (const char* name : {"CorvaneGuestLinux", "corvaneguestlinux"}) {
        try {
            copyExecutable(hostFolder + "/" + name + "/corvane-agent", host(kUpdateFile));
            copied = true;
            break;
        } catch (const std::exception&) {
        }
    }
    // The disc is released before anything runs: from here on only the copy is used.
    runCommand("umount", {folder});
    ::rmdir(hostFolder.c_str());
    if (!copied) return;
    auto removeUpdate = [] { ::unlink(host(kUpdateFile).c_str()); };
    const auto version = runCommand(std::string(kUpdateFile), {"version"}, {std::chrono::seconds(10)});
    const auto words = fields(version.output);
    // An output of "CorvaneAgentLinux 27.0.0-50 (protocol 1.0)" has the version as its second
    // word, compared here with the current one, say 27.0.0-43.
    if (!version.ok() || words.size() < 2 || !isNewerBuild(words[1], currentVersion)) return removeUpdate();
    // One marker per version, such as /run/corvane/update-tried-27.0.0-50. It is made before the
    // install runs, so a failed attempt isn't repeated until /run is emptied at the next boot.
    const std::string marker = joined(kRunDir, "/update-tried-") + words[1];
    if (guestPathExists(marker)) return removeUpdate();
    const int fd = ::open(host(marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    log.warn("[Update] updating the Corvane agent from {} to {}, from the guest-tools disc", currentVersion, words[1]);
    // Run without -user, so the configuration stays. A failure is only logged.
    const auto installed = runCommand(std::string(kUpdateFile), {"install"}, combined);
    if (!installed.ok()) log.warn("[Update] installing {} failed: {} {}", words[1], *installed.error, trimSpace(installed.output));
    removeUpdate();
}

}  // namespace corvane::agent
