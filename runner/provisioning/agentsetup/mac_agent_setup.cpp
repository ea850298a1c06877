/*
 * Sets up the guest agent in a macOS VM over SSH. run() waits for port 22, gets the runner's key
 * authorised with the account's password, installs the agent with that key, waits for it to
 * connect and last turns password logins off. Steps report failure by throwing MacAgentSetupError;
 * waitForSSH() repeats a step only for the sshUnavailable kind. Clock, pauses, log and connection
 * attempts come through the Context, so a caller can replace them.
 */
#include "runner/provisioning/agentsetup/mac_agent_setup.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "base/date.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "models/config/ssh_key_discovery.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::runner::mac_agent_setup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds only the wait for port 22, not the whole set-up; with pauses of 5 seconds that is at most
// about 240 attempts.
constexpr auto kSetupDeadline = 1200s;
constexpr auto kSSHAttemptPause = 5s;
// Counted afresh for each waitForSSH() call, so authorising the key and installing the agent each
// get their own 300 seconds.
constexpr auto kRetryDeadline = 300s;
constexpr auto kRetryPause = 10s;
constexpr auto kAgentDeadline = 300s;
constexpr auto kAgentPause = 3s;
constexpr std::size_t kOutputTail = 300;

// Guards the two values below, which are shared by the whole process: they describe the latest
// attempt by any thread.
std::mutex gConnectLock;
int gConnectErrno = 0;
std::string gConnectError;

std::string trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The last `count` characters (code points) of UTF-8 text.
std::string lastCharacters(const std::string& text, std::size_t count) {
    // Walks back byte by byte and counts only bytes that aren't UTF-8 continuations (10xxxxxx), so
    // the cut never splits a character. For "aé" and a count of 1 it passes A9 uncounted, counts
    // C3 and returns "é". Text shorter than count comes back whole.
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(start);
}

// Searches from the end, so a long SSH output costs only its last lines. For "a\nb\n\n" it finds
// two empty pieces after the last newlines, then returns "b". Text that is all blank gives an
// empty string.
std::string lastNonEmptyLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t newline = text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string line = trimmed(std::string_view(text).substr(begin, end - begin));
        if (!line.empty()) return line;
        if (newline == std::string::npos) break;
        end = newline;
    }
    return trimmed(text);
}

std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

fs::path knownHostsPath(const fs::path& bundle) { return bundle / ".secrets" / kAgentSetupKnownHosts; }

std::string localHostName() {
    // Zeroed and filled to one byte less than its size, so the name is terminated even if it was
    // cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A Tcl word that reads back as exactly `text`.
std::string tclWord(std::string_view text) {
    std::string word;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '=' || c == ':';
        if (c == '\n') word += "\\n";
        else if (!plain) (word += '\\') += c;
        else word += c;
    }
    // An empty word would vanish from the command line, so it is written as {}.
    return word.empty() ? "{}" : word;
}

std::string expectScript() {
    // Written in order: a literal put before a temporary moves the
    // temporary's bytes up in place, a copy GCC 12 takes for an overflow.
    std::string spawn = "spawn ";
    spawn += tclWord(platform::toolPath(kSSHTool).string());
    // The common options but the known-hosts one, which comes from the
    // environment like everything else that names this VM.
    const auto options = commonSSHOptions({});
    // Stops before the last two elements, the "-o" and the known-hosts value: of the ten elements,
    // indexes 0 to 7 are written. commonSSHOptions() must therefore keep that pair last.
    for (std::size_t i = 0; i + 2 < options.size(); ++i) {
        spawn += ' ';
        spawn += tclWord(options[i]);
    }
    // These variables are left unescaped because Tcl is to fill them in, each as one word even if
    // it holds spaces. Public keys are off so that the password is what gets tried, and a single
    // prompt makes a wrong password fail at once.
    spawn += " -o $knownHosts -o PubkeyAuthentication=no"
             " -o PreferredAuthentications=keyboard-interactive,password"
             " -o NumberOfPasswordPrompts=1 -l $user $host $script";
    // The exit code is the script's only answer to authorizeKey(): 3 for a refused password, 4 for
    // 60 seconds without a match, otherwise the exit status of ssh, which is element 3 of what
    // wait returns. The "--" lets a password start with a dash, and exp_continue keeps waiting
    // after the password is sent.
    return "set timeout 60\n"
           "set user $env(TQ_USER)\n"
           "set host $env(TQ_HOST)\n"
           "set password $env(TQ_PASSWORD)\n"
           "set script $env(TQ_SCRIPT)\n"
           "set knownHosts $env(TQ_KNOWN_HOSTS)\n"
           "unset env(TQ_PASSWORD)\n"
           "unset env(TQ_SCRIPT)\n" +
           spawn +
           "\n"
           "expect {\n"
           "    -re {[Pp]assword:} { send -- \"$password\\r\"; exp_continue }\n"
           "    -re {[Pp]ermission denied} { exit 3 }\n"
           "    timeout { exit 4 }\n"
           "    eof\n"
           "}\n"
           "set result [wait]\n"
           "exit [lindex $result 3]\n";
}

}  // namespace

Context defaultContext(std::function<void(const std::string&)> log) {
    Context context;
    context.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    context.now = [] { return Clock::now(); };
    context.log = std::move(log);
    context.home = platform::homeDirectory();
    // Gives 0 for a connection and an errno value otherwise; run() reads EPERM and EHOSTUNREACH
    // from it as a sign of blocked access to the local network.
    context.connect = [](const std::string& address, int port) {
        if (canConnect(address, port)) return 0;
        // An address that doesn't resolve leaves no errno of its own.
        return lastConnectErrno() == 0 ? EADDRNOTAVAIL : lastConnectErrno();
    };
    return context;
}

// The harness tests compare these step texts word for word, so a change in wording has to be made
// there too.
std::string waitingForSSHText(const std::string& vmName) { return "Waiting for " + vmName + " to answer on SSH"; }
std::string authorisingText(const std::string& vmName) { return "Authorising Corvane's SSH key in " + vmName; }
std::string installingText(const std::string& vmName) { return "Installing the Corvane agent in " + vmName; }
std::string waitingForAgentText(const std::string& vmName) {
    return "Waiting for the agent in " + vmName + " to connect";
}
std::string keysOnlyText(const std::string& vmName) { return "Allowing SSH into " + vmName + " with keys only"; }

bool canConnect(const std::string& address, int port) {
    addrinfo hints{};
    // Takes only a numeric address: a host name fails here without a DNS lookup that could stall
    // the wait.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &results) != 0 || results == nullptr) {
        if (results != nullptr) ::freeaddrinfo(results);
        return false;
    }
    bool connected = false;
    int failure = 0;
    const int fd = ::socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
    if (fd < 0) {
        failure = errno;
    } else {
        // Linux applies the send limit to connect() as well, so there an address that doesn't
        // answer costs 3 seconds and not the system's much longer timeout.
        const timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected = ::connect(fd, results->ai_addr, results->ai_addrlen) == 0;
        // Read at once, as the close() that follows may change errno.
        if (!connected) failure = errno;
        ::close(fd);
    }
    ::freeaddrinfo(results);
    std::lock_guard guard(gConnectLock);
    gConnectErrno = connected ? 0 : failure;
    // A success resets the number but leaves the last failure's text in place.
    if (!connected) gConnectError = std::strerror(failure);
    return connected;
}

int lastConnectErrno() {
    std::lock_guard guard(gConnectLock);
    return gConnectErrno;
}

std::string lastConnectError() {
    std::lock_guard guard(gConnectLock);
    return gConnectError;
}

fs::path runnerKeyPath(const fs::path& home) { return home / ".corvane" / "ssh" / "id_ed25519"; }

// accept-new records a host key seen for the first time and refuses one that has changed. The
// alias files the key under one name, so a guest whose address changes is still recognised. ssh
// splits the known-hosts value at spaces, hence the quotes around a path that may hold some. That
// pair stays last because expectScript() leaves off the final two elements.
std::vector<std::string> commonSSHOptions(const fs::path& knownHosts) {
    return {"-o", "StrictHostKeyChecking=accept-new", "-o", "HostKeyAlias=corvane-guest", "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=15", "-o", "UserKnownHostsFile=\"" + knownHosts.string() + "\""};
}

// Runs one command with the runner's key and nothing else: IdentitiesOnly keeps the agent's other
// keys out, and BatchMode makes ssh fail where it would otherwise prompt. The status is the remote
// command's own, or 255 when ssh itself failed. If ssh can't be started the status is 1, which the
// callers treat as final and don't retry.
SSHOutcome runSSH(const std::string& address, const std::string& user, const fs::path& knownHosts,
                  const std::string& command, const std::optional<std::string>& input, const Context& context) {
    std::vector<std::string> arguments = commonSSHOptions(knownHosts);
    for (const std::string& argument :
         {std::string("-i"), runnerKeyPath(context.home).string(), std::string("-o"), std::string("IdentitiesOnly=yes"),
          std::string("-o"), std::string("BatchMode=yes"), std::string("-l"), user, address, command})
        arguments.push_back(argument);
    platform::ProcessOptions options;
    options.errorOutput = platform::ProcessOptions::ErrorOutput::joined;
    options.input = input;
    try {
        const auto outcome = platform::runProcess(platform::toolPath(kSSHTool), arguments, options);
        return {outcome.exitStatus, repairedUTF8(outcome.standardOutput)};
    } catch (const std::exception& launch) {
        return {1, launch.what()};
    }
}

// Returns the public keys to authorise, the runner's own first. A key pair is made only when the
// private key is missing, so later set-ups use the same one.
std::vector<std::string> ensureOwnKey(const Context& context) {
    const fs::path key = runnerKeyPath(context.home);
    fs::path publicKey = key;
    publicKey += ".pub";
    std::error_code error;
    if (!fs::exists(key, error)) {
        const fs::path folder = key.parent_path();
        if (!fs::is_directory(folder, error)) {
            fs::create_directories(folder, error);
            if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");
        }
        ::chmod(folder.c_str(), 0700);
        const std::string host = localHostName();
        platform::ProcessOptions options;
        options.discardOutput = true;
        options.errorOutput = platform::ProcessOptions::ErrorOutput::discarded;
        const auto made = platform::runProcess(
            platform::toolPath(kSSHKeygenTool),
            {"-q", "-t", "ed25519", "-N", "", "-C", "corvane@" + (host.empty() ? std::string("mac") : host), "-f",
             key.string()},
            options);
        if (made.exitStatus != 0) throw MacAgentSetupError::failed("ssh-keygen couldn't make Corvane's key.");
    }
    std::optional<std::string> text;
    try {
        text = platform::tryReadFile(publicKey);
    } catch (const std::exception&) {
    }
    // A missing file, one that can't be read, invalid UTF-8 and blank content all end as an empty
    // line and so in the same error.
    const std::string line = text && isValidUTF8(*text) ? trimmed(*text) : std::string();
    if (line.empty()) throw MacAgentSetupError::failed("Corvane's public key at " + publicKey.string() + " is unreadable.");
    std::vector<std::string> lines{line};
    // The user's own keys are added after it, without repeats, so that the guest accepts them once
    // passwords are off.
    for (const auto& found : discoverSSHKeys(context.home, true))
        if (std::find(lines.begin(), lines.end(), found.line) == lines.end()) lines.push_back(found.line);
    return lines;
}

void authorizeKey(const std::vector<std::string>& keys, const std::string& address, const std::string& user,
                  const std::string& password, const fs::path& knownHosts, const Context&) {
    // The umask makes a new .ssh folder 0700 and a new key file 0600. The quoted CORVANE_KEYS
    // delimiter stops the guest's shell from expanding anything inside the keys. Lines are
    // appended, so keys already in the file stay, and a second run would add these again.
    std::string remote = "umask 077; mkdir -p ~/.ssh; cat >> ~/.ssh/authorized_keys <<'CORVANE_KEYS'\n";
    for (std::size_t i = 0; i < keys.size(); ++i) remote += (i == 0 ? "" : "\n") + keys[i];
    remote += "\nCORVANE_KEYS";

    // The password reaches expect only through its environment, which the
    // script clears before ssh starts; the script file holds no secret and
    // is private to this user besides.
    const fs::path script =
        userTemporaryFolder() / ("corvane-authorise-" + UUID::random().string().substr(0, 8) + ".exp");
    // Declared before the file is written, so the script is removed on every way out, including
    // the throws below.
    struct Removal {
        fs::path path;
        ~Removal() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removal{script};
    platform::writeFileAtomically(script, expectScript(), 0600);
    ::chmod(script.c_str(), 0600);

    platform::ProcessOptions options;
    options.errorOutput = platform::ProcessOptions::ErrorOutput::joined;
    options.environment = platform::environmentWith({{"TQ_USER", user},
                                                     {"TQ_HOST", address},
                                                     {"TQ_PASSWORD", password},
                                                     {"TQ_SCRIPT", remote},
                                                     {"TQ_KNOWN_HOSTS", "UserKnownHostsFile=\"" + knownHosts.string() + "\""}});
    const auto outcome = platform::runProcess(platform::toolPath(kExpectTool), {"-f", script.string()}, options);
    const std::string output = lastCharacters(repairedUTF8(outcome.standardOutput), kOutputTail);
    // Codes 3 and 4 come from the expect script and 255 from ssh. Only 255 becomes sshUnavailable,
    // so waitForSSH() doesn't try a refused password again.
    switch (outcome.exitStatus) {
    case 0: return;
    case 3: throw MacAgentSetupError::passwordRefused("permission denied");
    case 4: throw MacAgentSetupError::passwordRefused("no password prompt within a minute");
    case 255: throw MacAgentSetupError::sshUnavailable(output);
    default:
        throw MacAgentSetupError::failed("Couldn't authorise the key (expect exited " +
                                         std::to_string(outcome.exitStatus) + "): " + output);
    }
}

// Sends the whole script as the remote command. A status of 255 is thrown as retryable; the
// script's own codes are final, with what it printed as the message.
void installAgent(const std::string& address, const std::string& user, const fs::path& knownHosts,
                  const Context& context) {
    const auto outcome = runSSH(address, user, knownHosts, agentCopyScript(), std::nullopt, context);
    if (outcome.status == 0) return;
    const std::string output = trimmed(outcome.output);
    if (outcome.status == 255) throw MacAgentSetupError::sshUnavailable(output);
    throw MacAgentSetupError::failed(output);
}

void disablePasswordLogins(const std::string& address, const std::string& user, const std::string& password,
                           const fs::path& knownHosts, const Context& context) {
    // The drop-in is tested with sshd -t as soon as it is written and removed if sshd rejects it,
    // so a bad file can't stay behind and break SSH into the guest. This text is wrapped in single
    // quotes below and so must not contain one.
    const std::string commands =
        "set -e; f=/etc/ssh/sshd_config.d/010-corvane.conf; mkdir -p /etc/ssh/sshd_config.d; "
        "printf \"%s\\n\" \"# Written by Corvane: SSH with keys only. Delete this file to allow passwords again.\" "
        "\"PasswordAuthentication no\" \"KbdInteractiveAuthentication no\" > $f; "
        "chmod 644 $f; /usr/sbin/sshd -t || { rm -f $f; exit 1; }";
    // -S takes the password from standard input, and -k ignores a cached login so that sudo does
    // read that line. The empty prompt keeps sudo's question out of the output used as the error
    // text.
    const std::string command = "sudo -k -S -p '' /bin/sh -c '" + commands + "'";
    const auto outcome = runSSH(address, user, knownHosts, command, password + "\n", context);
    if (outcome.status == 0) return;
    const std::string output = trimmed(outcome.output);
    if (outcome.status == 255) throw MacAgentSetupError::sshUnavailable(output);
    throw MacAgentSetupError::failed(output.empty() ? "sudo exited " + std::to_string(outcome.status) : output);
}

// Runs step until it succeeds. A failure other than sshUnavailable passes straight through;
// sshUnavailable is retried until the deadline passes or the VM stops, and then becomes a plain
// failure. Both are checked only after a failed try, so step runs at least once. As it may run
// several times, it must bear repeating.
void waitForSSH(const std::string& vmName, const std::function<bool()>& isRunning, const std::function<void()>& step,
                const Context& context) {
    const auto deadline = context.now() + kRetryDeadline;
    for (int failures = 1;; ++failures) {
        try {
            step();
            return;
        } catch (const MacAgentSetupError& error) {
            if (error.kind() != MacAgentSetupError::Kind::sshUnavailable) throw;
            if (context.now() >= deadline || !isRunning())
                throw MacAgentSetupError::failed("SSH in " + vmName + " didn't become usable: " + error.text());
            // Logs failures 1, 6, 12, 18 and so on, about one a minute with pauses of 10 seconds.
            if (failures == 1 || failures % 6 == 0)
                context.log("Agent setup for " + quotedName(vmName) + ": SSH isn't ready yet (attempt " +
                            std::to_string(failures) + "): " + lastNonEmptyLine(error.text()));
            context.sleep(kRetryPause);
        }
    }
}

bool doneMarkerExists(const fs::path& bundle) {
    std::error_code error;
    // An error while looking counts as not done, since the error_code overload returns false and
    // doesn't throw.
    return fs::exists(bundle / ".secrets" / kAgentSetupDoneMarker, error);
}

fs::path userTemporaryFolder() {
    // For user 501 the path is /private/tmp/corvane-501, with tmp inside it. The outer folder is
    // made first, so that the inner one is created within a folder already private to the user.
    const fs::path own = platform::systemPath("/private/tmp/corvane-" + std::to_string(::getuid()));
    provisioning::privateSocketDirectoryAt(own);
    return provisioning::privateSocketDirectoryAt(own / "tmp");
}

// Returns whether password logins were turned off; every earlier step that fails throws instead.
// The progress state is "running" throughout and is left so at the end, so recording the outcome
// is up to the caller.
bool run(const MacAgentSetupRequest& request, AgentSetupProgress& progress, const Context& context) {
    const std::string& name = request.vmName;
    progress.set("running", waitingForSSHText(name));
    const auto deadline = context.now() + kSetupDeadline;

    std::string address;
    for (int attempt = 1, blocked = 0;; ++attempt) {
        // Checked first on each round, so a stopped VM ends the wait before another connection
        // attempt.
        if (!request.isRunning())
            throw MacAgentSetupError::failed(
                "The VM stopped before the agent was set up; it's tried again on the next start.");
        const auto found = request.guestAddress();
        // With no address yet the failure is 0, which also resets the count of blocked attempts
        // below.
        const int failure = found ? context.connect(*found, 22) : 0;
        if (found && failure == 0) {
            address = *found;
            break;
        }
        if (failure == EPERM || failure == EHOSTUNREACH) {
            // The fourth such failure in a row throws, about 15 seconds after the first. Any other
            // result starts the count again, so a short network hiccup while the guest boots isn't
            // taken for a missing permission.
            if (blocked == 3)
                throw MacAgentSetupError::failed(
                    "macOS isn't letting Corvane reach the virtual machine over the local network. Allow Corvane "
                    "under System Settings → Privacy & Security → Local Network, then try again.");
            ++blocked;
        } else {
            blocked = 0;
        }
        // Logs attempts 1, 7, 13 and so on, about every 30 seconds of pauses.
        if (attempt % 6 == 1)
            context.log("Agent setup for " + quotedName(name) + ": waiting for SSH (address " +
                        (found ? *found + ", port 22: " + std::strerror(failure) : std::string("unknown")) + ").");
        context.sleep(kSSHAttemptPause);
        if (context.now() >= deadline) throw MacAgentSetupError::noAddress();
    }

    const fs::path knownHosts = knownHostsPath(request.bundle);
    std::error_code ignored;
    fs::create_directories(request.bundle / ".secrets", ignored);
    // A reinstalled guest has a new host key, which accept-new would refuse against the old
    // record, so each set-up starts with an empty one.
    fs::remove(knownHosts, ignored);

    progress.set("running", authorisingText(name));
    const auto keys = ensureOwnKey(context);
    // If the key already works, the password step is skipped and no lines are appended again. Any
    // failure leads to that step, also an SSH server that isn't ready yet, which waitForSSH() then
    // waits for.
    if (runSSH(address, request.username, knownHosts, "true", std::nullopt, context).status != 0)
        waitForSSH(name, request.isRunning, [&] {
            authorizeKey(keys, address, request.username, request.password, knownHosts, context);
        }, context);

    progress.set("running", installingText(name));
    // The install script clears its staging folder first, so it can be run again after a dropped
    // connection.
    waitForSSH(name, request.isRunning, [&] { installAgent(address, request.username, knownHosts, context); },
               context);

    progress.set("running", waitingForAgentText(name));
    const auto agentDeadline = context.now() + kAgentDeadline;
    for (;;) {
        // Asked before the VM's state and the deadline, so an agent that connects at the last
        // moment still counts.
        if (request.isAgentConnected()) break;
        if (!request.isRunning()) throw MacAgentSetupError::failed("The VM stopped before the agent connected.");
        if (context.now() >= agentDeadline)
            throw MacAgentSetupError::failed(
                "The agent was installed and opened but hasn't connected; open Corvane Agent in the guest once (it "
                "registers itself as a login item).");
        context.sleep(kAgentPause);
    }

    progress.set("running", keysOnlyText(name));
    bool keysOnly = true;
    try {
        // Comes last because it closes the way in that authorizeKey() needs: a set-up that failed
        // earlier can still use the password next time. It isn't retried, and a failure costs only
        // the true result, as the agent is already connected.
        disablePasswordLogins(address, request.username, request.password, knownHosts, context);
    } catch (const std::exception& error) {
        context.log("Agent setup for " + quotedName(name) + ": couldn't turn off SSH password logins: " + error.what());
        keysOnly = false;
    }

    fs::create_directories(request.bundle / ".secrets", ignored);
    try {
        // Written even when password logins stayed on. If the marker can't be written the result
        // still stands, but doneMarkerExists() won't report this set-up as done.
        platform::writeFileAtomically(request.bundle / ".secrets" / kAgentSetupDoneMarker,
                                      formatISO8601Plain(Date::now()) + "\n", 0644);
    } catch (const std::exception&) {
    }
    return keysOnly;
}

}  // namespace corvane::runner::mac_agent_setup
