/*
 * Lists, sets and removes a macOS VM's NVRAM variables by running a helper process for each
 * operation. A request resolves the VM, passes requireStorage and reaches runOp, which starts the
 * child through runChild and turns its signal, exit status or JSON reply into a sorted list or an
 * error. A read points the child at aux.bin itself; a change points it at a copy, which is renamed
 * over aux.bin once the child has succeeded. The crash marker lives outside the object, since the
 * handlers build a new NVRAMRequests for each request.
 */
#include "service/networking/control/nvram_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "service/core/control_server.h"
#include "service/core/service_error.h"
#include "service/core/shared_handler_routines.h"
#include "service/dispatch/dispatch_table.h"
#include "service/library/configuration_requests.h"


namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// The messages and the log line in runOp spell out 30 seconds as text, so they have to change
// along with this value.
constexpr auto kChildTimeLimit = std::chrono::seconds(30);

constexpr const char* kReadUnsupported = "This version of macOS doesn't let apps read a virtual machine's NVRAM.";
constexpr const char* kChangeUnsupported =
    "This version of macOS doesn't let apps change a virtual machine's NVRAM. Set boot-args inside the guest "
    "instead (Recovery → Terminal → nvram boot-args=…).";

// The signals of a fault inside the private calls; only these say that the
// system's NVRAM access is broken. Any other signal came from outside.
bool isCrashSignal(int signal) {
    static const std::set<int> crashes{SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGTRAP, SIGSYS};
    return crashes.contains(signal);
}

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 by the standard order.
int compareNames(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Leading zeros don't make a number larger.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // With leading zeros skipped, the longer run is the larger number: 9 against 10 is
            // length 1 against 2, so a9 comes first. Nothing is converted to an integer, so a long
            // run can't overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const char x = folded(a[i]), y = folded(b[j]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

struct ChildEnd {
    std::string output;
    int status = 0;  // waitpid's
};

// Runs the child with its output on a pipe and its errors discarded, and
// kills it when it outlasts the time limit. The timer is withdrawn while
// the child is still a zombie, so that it never signals a process that
// reused the id.
ChildEnd runChild(const fs::path& executable, const std::vector<std::string>& arguments) {
    int pipe[2];
    // Close-on-exec keeps both ends out of processes that other threads start meanwhile; a stray
    // write end held there would keep the read loop below from seeing the end of the output.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw platform::Error::posix(errno, "Couldn't start the NVRAM helper.");
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::handed(STDOUT_FILENO, pipe[1]),
                           platform::ChildDescriptor::nullDevice(STDERR_FILENO)};
    std::vector<std::string> argv{executable.string(), "nvram-op"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const platform::SpawnResult started = platform::spawnChild(executable, argv, options);
    const int spawned = started.error;
    const pid_t pid = started.pid;
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        throw platform::Error::posix(spawned, "Couldn't start the NVRAM helper " + executable.string() + ".");
    }
    // Armed after the spawn, because it needs the process id. It runs on a queue while this thread
    // blocks in read or waitid.
    const dispatch::ScheduledWork kill =
        dispatch::asyncAfter(dispatch::Queue::global(), kChildTimeLimit, [pid] { killNVRAMChild(pid); });

    ChildEnd end;
    char buffer[4096];
    for (;;) {
        // The output is drained before the wait: a child with more to say than the pipe holds
        // would block in its write and never exit.
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n > 0) {
            end.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe[0]);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    kill.cancel();
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

std::string joined(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto it = begin; it != end; ++it) text += (text.empty() ? "" : " ") + *it;
    return text;
}

}  // namespace

// A strict order, as std::sort needs: distinct names never tie. a01 and a1 compare equal as
// numbers, so the byte comparison puts a01 first, as it does B before b.
bool nvramNameLess(std::string_view a, std::string_view b) {
    const int order = compareNames(a, b);
    // Names equal but for case still need an order of their own.
    return order != 0 ? order < 0 : a < b;
}

fs::path nvramChildExecutable() { return ControlServer::helpersFolder() / "CorvaneService"; }

NVRAMRequests::NVRAMRequests(LibraryContext context, fs::path serviceExecutable)
    : context_(std::move(context)), executable_(std::move(serviceExecutable)) {}

fs::path NVRAMRequests::requireStorage(const VMItem& vm) const {
    if (vm.config.os != OSKind::macOS)
        throw ServiceError::usage("NVRAM variables are a macOS guest's; " + inQuotes(vm.config.name) + " runs Linux.");
    requireLinkedBasesStopped(context_, vm, "Changing NVRAM");
    const fs::path storage = vm.bundleURL / "aux.bin";
    std::error_code error;
    if (!fs::exists(storage, error))
        throw ServiceError::notFound(inQuotes(vm.config.name) + " has no auxiliary storage yet; install macOS first.");
    return storage;
}

// The child's end is judged in a fixed order: a signal first, then an error in the reply, then the
// exit status, and last the variables.
std::vector<NVRAMVariable> NVRAMRequests::runOp(const std::vector<std::string>& arguments) const {
    // {path, list} has two entries and is a read; {path, remove, name} has three and {path, set,
    // name, value} four, so both are changes. The flag picks just the wording of errors.
    const bool change = arguments.size() > 2;
    const std::string what = change ? "change" : "read";
    if (nvramUnsupported()) throw ServiceError::usage(change ? kChangeUnsupported : kReadUnsupported);

    const ChildEnd end = runChild(executable_, arguments);
    if (WIFSIGNALED(end.status)) {
        const int signal = WTERMSIG(end.status);
        if (signal == SIGKILL) {
            context_.writeLog("nvram-op " + joined(arguments.begin() + 1, arguments.end()) +
                              " didn't finish in 30 s; killed it.");
            throw ServiceError::socket("The NVRAM " + what +
                                       " didn't finish within 30 seconds and was stopped. Try again; if it keeps "
                                       "happening, the VM's auxiliary storage may be damaged.");
        }
        if (!isCrashSignal(signal))
            throw ServiceError::socket("The NVRAM " + what + " was stopped (signal " + std::to_string(signal) +
                                       "). Try again.");
        context_.writeLog("nvram-op crashed (signal " + std::to_string(signal) +
                          "); NVRAM editing is off until macOS is updated.");
        // Set before the throw, so that this request and the later ones get the same refusal.
        markNVRAMUnsupported();
        throw ServiceError::usage(change ? kChangeUnsupported : kReadUnsupported);
    }
    const int status = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1;
    // With exceptions off, bad or empty output parses to a discarded value, which the next line
    // turns into an empty object. Exit 0 without a usable reply is thus a success with no
    // variables.
    nlohmann::json reply = nlohmann::json::parse(end.output, nullptr, false);
    if (!reply.is_object()) reply = nlohmann::json::object();
    // An error text from the child wins over its exit status, even over 0, and reaches the caller
    // unaltered.
    if (const auto error = reply.find("error"); error != reply.end() && error->is_string())
        throw ServiceError::usage(error->get<std::string>());
    if (status != 0)
        throw ServiceError::socket("The NVRAM " + what + " failed (helper exit " + std::to_string(status) + ").");
    std::vector<NVRAMVariable> list;
    const auto variables = reply.find("variables");
    if (variables == reply.end() || !variables->is_object()) return list;
    for (const auto& [name, value] : variables->items()) {
        // One value that isn't a string voids the whole list: with a as text and b as the number
        // 1, a is dropped too.
        if (!value.is_string()) return {};
        list.push_back(NVRAMVariable{name, value.get<std::string>()});
    }
    // The JSON object iterates in byte order, which would put B before a9.
    std::sort(list.begin(), list.end(),
              [](const NVRAMVariable& a, const NVRAMVariable& b) { return nvramNameLess(a.name, b.name); });
    return list;
}

NVRAMVariablesPayload NVRAMRequests::variables(const std::string& vmID) const {
    const VMItem vm = context_.resolve(vmID);
    const fs::path storage = requireStorage(vm);
    return NVRAMVariablesPayload{vmIDOf(vm.config), runOp({storage.string(), "list"})};
}

NVRAMVariablesPayload NVRAMRequests::setVariable(const std::string& vmID, const std::string& rawName,
                                                 const std::optional<std::string>& value) const {
    const VMItem vm = context_.resolve(vmID);
    // Just spaces and tabs are trimmed, so a line break at either end stays and is refused below.
    // For a space, a tab, boot-args and two spaces, first is 2 and the last kept index 10, giving
    // 10 - 2 + 1 = 9 characters.
    const auto first = rawName.find_first_not_of(" \t");
    const std::string name =
        first == std::string::npos ? std::string() : rawName.substr(first, rawName.find_last_not_of(" \t") - first + 1);
    const bool hasSpace = std::any_of(name.begin(), name.end(), [](unsigned char c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    });
    // Non-ASCII line and paragraph separators and spaces count too.
    const bool hasWideSpace = name.find("\u2028") != std::string::npos || name.find("\u2029") != std::string::npos ||
                              name.find("\u00A0") != std::string::npos || name.find("\u0085") != std::string::npos;
    if (name.empty() || hasSpace || hasWideSpace || name.find('=') != std::string::npos)
        throw ServiceError::usage("An NVRAM variable name has no spaces or '='.");
    const fs::path storage = requireStorage(vm);
    // runOp asks this too, but only after the copy would have been made.
    if (nvramUnsupported()) throw ServiceError::usage(kChangeUnsupported);

    // In the same folder as aux.bin, so that the rename stays within one file system and can
    // replace it in one step.
    const fs::path workingCopy = vm.bundleURL / kNVRAMWorkingCopyName;
    std::error_code ignored;
    fs::remove(workingCopy, ignored);
    try {
        platform::copyFile(storage, workingCopy);
    } catch (const platform::FileError& error) {
        throw platform::Error::posix(static_cast<int>(error.code()), "Couldn't copy " + inQuotes(vm.config.name) +
                                                        "'s auxiliary storage to change it. Check the disk and try again.");
    }

    std::vector<NVRAMVariable> list;
    try {
        // An empty string is still a value and makes a set; only an absent one removes.
        list = value ? runOp({workingCopy.string(), "set", name, *value}) : runOp({workingCopy.string(), "remove", name});
    } catch (...) {
        fs::remove(workingCopy, ignored);
        throw;
    }
    // The point where the change takes effect; up to here aux.bin has only been read.
    if (::rename(workingCopy.c_str(), storage.c_str()) != 0) {
        // Saved first, since the removal may overwrite errno.
        const int code = errno;
        fs::remove(workingCopy, ignored);
        throw ServiceError::socket("Couldn't save the NVRAM change (" + std::string(std::strerror(code)) +
                                   "); the VM's NVRAM is unchanged.");
    }
    // Recorded after the rename, so a failed change leaves no entry. The name is filed, the value
    // isn't.
    recordSettingsActivity(context_, vmIDOf(vm.config),
                           (value ? "Set NVRAM variable " : "Removed NVRAM variable ") + name);
    return NVRAMVariablesPayload{vmIDOf(vm.config), std::move(list)};
}

namespace {

NVRAMRequests requestsFor(ControlServer& server) {
    LibraryContext context = LibraryContext::standard(&server.operationStore());
    // The server's own install check replaces the standard one only when it is set. The lambda
    // holds the server by reference, which is enough since the context lives for one request.
    if (auto installing = server.seams().installInProgress)
        context.installInProgress = [&server, installing](const std::string& vmID) {
            return installing(server, vmID);
        };
    return NVRAMRequests(std::move(context), nvramChildExecutable());
}

}  // namespace

void installNVRAMHandlers(DispatchTable& table) {
    table.install(RequestKind::nvramVariables, [](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<RequestKind::nvramVariables>();
        return encodeSuccessResponse(requestsFor(server).variables(arguments.vmID));
    });
    table.install(RequestKind::setNVRAMVariable, [](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<RequestKind::setNVRAMVariable>();
        return encodeSuccessResponse(requestsFor(server).setVariable(arguments.vmID, arguments.name, arguments.value));
    });
}

}  // namespace corvane::service
