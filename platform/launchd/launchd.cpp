/*
 * Keeps launch jobs as property lists on disk and starts and stops them through a per-user
 * supervisor or, for one installed service, the user's systemd manager. Registering copies a
 * bundled list, its program made absolute, into the registrations folder; lookups read the lists
 * afresh, so the files are the shared state. Starting first finds the registered job, then tries
 * the systemd unit and falls back to one-line requests over the supervisor's socket, launching the
 * supervisor when nobody answers. Unregistering stops the job before its list is removed. The
 * open-at-login item is separate: a desktop autostart entry compared by its text.
 */
#include "platform/launchd/launchd.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/login_items.h"
#include "platform/launchd/session_environment.h"


namespace corvane::launchd {

namespace fs = std::filesystem;
using platform::Error;
using Json = nlohmann::json;

namespace {

// Builds the errors of the service-management domain: the enum's number becomes the error code,
// which is what callers and tests compare.
Error managementError(ServiceManagementErrorCode code, std::string description, std::string suggestion,
                      std::optional<std::string> reason = std::nullopt) {
    return Error(std::string(kServiceManagementErrorDomain), static_cast<long>(code), std::move(description),
                 {.failureReason = std::move(reason), .recoverySuggestion = std::move(suggestion)});
}

// Takes the strings of a list and drops the rest: ["a", 3, "b"] gives "a" and "b". A value that
// isn't a list gives an empty result instead of an error.
std::vector<std::string> textList(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Frees a whole property-list tree from its root. Nodes put into a dictionary or array belong to
// that parent, so just the root is held in a PlistPtr; holding a child in one too would free it
// twice.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The caller takes over the array returned here and has to put it into a tree that gets freed.
plist_t textArray(const std::vector<std::string>& items) {
    plist_t array = plist_new_array();
    for (const auto& item : items) plist_array_append_item(array, plist_new_string(item.c_str()));
    return array;
}

}  // namespace

// The label is the one required key: an unreadable file, or one with a missing or empty label,
// throws invalidPlist. Other keys that are missing leave their fields at the defaults.
JobDescription JobDescription::read(const fs::path& file) {
    auto info = platform::readInfoPropertyList(file);
    auto label = info ? platform::infoText(*info, "Label") : std::nullopt;
    if (!label || label->empty())
        throw managementError(ServiceManagementErrorCode::invalidPlist,
                              "The launch job \"" + file.filename().string() + "\" couldn't be read.",
                              "Reinstall Corvane, then try again.", file.string());
    JobDescription job;
    job.label = *label;
    if (auto it = info->find("ProgramArguments"); it != info->end()) job.programArguments = textList(it->second);
    // A list may name its program by "Program" alone; it then becomes the single argument, so
    // later code needs to look just at programArguments. When both keys are there,
    // "ProgramArguments" wins.
    if (job.programArguments.empty()) {
        if (auto program = platform::infoText(*info, "Program")) job.programArguments = {*program};
    }
    job.bundleProgram = platform::infoText(*info, "BundleProgram");
    // The service names are the keys of this dictionary; their values aren't looked at.
    if (auto it = info->find("MachServices"); it != info->end() && it->second.is_object())
        for (const auto& [name, value] : it->second.items()) job.machServices.push_back(name);
    // Two forms end in one flag. A boolean is taken as it is; a dictionary sets the flag when it
    // holds SuccessfulExit = false, so {SuccessfulExit: true} or a dictionary without that key
    // gives false.
    if (auto it = info->find("KeepAlive"); it != info->end()) {
        if (it->second.is_boolean()) {
            job.keepAliveAfterFailure = it->second.get<bool>();
        } else if (it->second.is_object()) {
            auto successful = it->second.find("SuccessfulExit");
            job.keepAliveAfterFailure = successful != it->second.end() && successful->is_boolean() && !successful->get<bool>();
        }
    }
    if (auto it = info->find("RunAtLoad"); it != info->end() && it->second.is_boolean()) job.runAtLoad = it->second.get<bool>();
    job.standardOutPath = platform::infoText(*info, "StandardOutPath");
    job.standardErrorPath = platform::infoText(*info, "StandardErrorPath");
    if (auto it = info->find("AssociatedBundleIdentifiers"); it != info->end())
        job.associatedBundleIdentifiers = textList(it->second);
    return job;
}

// Writes the fields back under the keys read() looks for. Empty lists, unset values and false
// flags leave their key out, and dictionaries and arrays made on the way pass to the root, which
// frees them.
void JobDescription::write(const fs::path& file) const {
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "Label", plist_new_string(label.c_str()));
    if (!programArguments.empty()) plist_dict_set_item(dict.get(), "ProgramArguments", textArray(programArguments));
    if (bundleProgram) plist_dict_set_item(dict.get(), "BundleProgram", plist_new_string(bundleProgram->c_str()));
    if (!machServices.empty()) {
        plist_t services = plist_new_dict();
        for (const auto& name : machServices) plist_dict_set_item(services, name.c_str(), plist_new_bool(1));
        plist_dict_set_item(dict.get(), "MachServices", services);
    }
    // The flag is written in the dictionary form even if it was read from a plain boolean; read()
    // turns SuccessfulExit = false into true again, so the field survives the round trip.
    if (keepAliveAfterFailure) {
        plist_t keepAlive = plist_new_dict();
        plist_dict_set_item(keepAlive, "SuccessfulExit", plist_new_bool(0));
        plist_dict_set_item(dict.get(), "KeepAlive", keepAlive);
    }
    if (runAtLoad) plist_dict_set_item(dict.get(), "RunAtLoad", plist_new_bool(1));
    if (standardOutPath) plist_dict_set_item(dict.get(), "StandardOutPath", plist_new_string(standardOutPath->c_str()));
    if (standardErrorPath)
        plist_dict_set_item(dict.get(), "StandardErrorPath", plist_new_string(standardErrorPath->c_str()));
    if (!associatedBundleIdentifiers.empty())
        plist_dict_set_item(dict.get(), "AssociatedBundleIdentifiers", textArray(associatedBundleIdentifiers));
    // The library allocates the XML text, so it is copied into a string and released with free()
    // before the file work below, which may throw.
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.get(), &xml, &length);
    std::string text(xml, length);
    std::free(xml);
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, text, 0644);
}

fs::path userLaunchAgentsDirectory() { return platform::homeDirectory() / "Library" / "LaunchAgents"; }
fs::path launchDaemonsDirectory() { return platform::systemPath("/Library/LaunchDaemons"); }

namespace {

// Whether the user's choice for the item is "approval".
bool approvalRequired(std::string_view plistName) {
    return loginItemChoice(plistName).kind == LoginItemChoice::Kind::approval;
}

// Gives the first job that matches, reading the lists from disk on each call. A registration beats
// a plain file with the same label because its folder is read first. A folder that doesn't exist
// counts as empty, since the iterator reports through the error code instead of throwing.
template <class Predicate>
std::optional<JobDescription> findJob(Predicate matches) {
    std::error_code error;
    std::vector<fs::path> files;
    // The facility's registrations first, then the plain files programs wrote.
    // A registration awaiting the user's approval is held: launchd doesn't
    // know it until it is allowed.
    for (const auto& folder : {registrationsDirectory(), userLaunchAgentsDirectory()}) {
        const bool registrations = folder == registrationsDirectory();
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().extension() == ".plist" &&
                !(registrations && approvalRequired(entry.path().filename().string())))
                found.push_back(entry.path());
        // A directory is listed in no particular order. Sorting within the folder makes the same
        // file win each time when two lists carry the same label: "a.plist" before "b.plist".
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    for (const auto& file : files) {
        try {
            auto job = JobDescription::read(file);
            if (matches(job)) return job;
        } catch (const Error&) {
            // an unreadable list is no job, as launchd skips it
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<JobDescription> registeredJob(std::string_view label) {
    return findJob([&](const JobDescription& job) { return job.label == label; });
}

// Matches a list that advertises the name among its services; the job's own label may be a
// different one.
std::optional<JobDescription> registeredJobForMachService(std::string_view serviceName) {
    return findJob([&](const JobDescription& job) {
        return std::find(job.machServices.begin(), job.machServices.end(), serviceName) != job.machServices.end();
    });
}

// ----- Service management ---------------------------------------------------------

namespace {

// Guards the set below, which the test hook changes while other threads may be asking.
std::mutex gApprovalMutex;
// The transparent comparison lets a string_view be looked up without building a string first.
std::set<std::string, std::less<>> gApprovalRequired;

}  // namespace

namespace detail {
bool approvalHookSet(std::string_view plistName) {
    std::lock_guard lock(gApprovalMutex);
    return gApprovalRequired.contains(plistName);
}
}  // namespace detail

// A bundle passed in wins over the one located at run time. Neither may exist; the service can
// still be built, and then reports notFound.
AgentService::AgentService(std::string plistName, std::optional<fs::path> appBundle)
    : plistName_(std::move(plistName)), appBundle_(appBundle ? std::move(appBundle) : platform::locateAppBundle()) {}

// Without a bundle this is a relative path, which would be looked up in the current directory.
// Callers therefore test appBundle_ before they use it.
fs::path AgentService::bundledPlistPath() const {
    const fs::path bundle = appBundle_ ? *appBundle_ : fs::path();
    return bundle / "Contents" / "Library" / "LaunchAgents" / plistName_;
}

fs::path AgentService::userPlistPath() const { return registrationsDirectory() / plistName_; }

// The order of the checks decides the answer: a missing bundled list hides an old registration,
// and a missing registration hides a pending approval.
ServiceStatus AgentService::status() const {
    if (!appBundle_ || !fs::exists(bundledPlistPath())) return ServiceStatus::notFound;
    // Approval is asked for a registration: nothing registered awaits it.
    if (!fs::exists(userPlistPath())) return ServiceStatus::notRegistered;
    if (approvalRequired(plistName_)) return ServiceStatus::requiresApproval;
    return ServiceStatus::enabled;
}

// Every refusal comes before the write, so a registration that is turned down leaves an earlier
// copy as it was. A choice of "approval" isn't refused: the copy is written, status() reports
// requiresApproval, and findJob passes over it until the choice changes.
void AgentService::registerService() const {
    if (!appBundle_ || !fs::exists(bundledPlistPath()))
        throw managementError(ServiceManagementErrorCode::invalidPlist,
                              "The launch agent \"" + plistName_ + "\" isn't part of this copy of Corvane.",
                              "Reinstall Corvane, then try again.");
    JobDescription job = JobDescription::read(bundledPlistPath());
    const auto choice = loginItemChoice(plistName_);
    if (choice.kind == LoginItemChoice::Kind::off)
        throw Error::posix(EPERM, "Operation not permitted",
                           "Turn the item on under Login Items in System Settings, then try again.");
    if (choice.kind == LoginItemChoice::Kind::error)
        throw managementError(ServiceManagementErrorCode::serviceUnavailable, choice.errorText,
                              "Try again later.");
    // The copy lies outside the bundle, so a relative program would lose its meaning there. With
    // no arguments the absolute program becomes the only one; with {"helper", "--verbose"} just
    // the first is replaced and "--verbose" stays. The relative key is then dropped from the copy.
    if (job.programArguments.empty() && job.bundleProgram) job.programArguments = {(*appBundle_ / *job.bundleProgram).string()};
    else if (!job.programArguments.empty() && job.bundleProgram) job.programArguments[0] = (*appBundle_ / *job.bundleProgram).string();
    job.bundleProgram.reset();
    job.write(userPlistPath());
    // The registering program's desktop session is the one its jobs get.
    importSessionEnvironment();
}

namespace {

// How long an unregistration waits for its stopped job to end.
constexpr int kStoppedJobWaitMilliseconds = 10'000;

// Stops the job and waits for its process to end (within the bound above):
// a job shutting down still writes its files, which would land in folders
// the caller removes next (an uninstall found its support folder not empty).
void stopJobAndWait(const std::string& label) {
    // The process handle is opened before the stop is sent. Afterwards the process might be gone
    // and its number given to another one, while an open handle keeps meaning the same process.
    platform::UniqueFd process;
    if (const auto pid = runningJobPid(label))
        process = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    // The stop is sent even if no handle could be had; there is then just nothing to wait on.
    if (!stopJob(label) || !process) return;
    // A process handle becomes readable when its process ends, and that works for processes that
    // aren't children of this one, as here. Running out of time isn't an error: the caller goes on
    // to remove the list.
    pollfd ended{process.get(), POLLIN, 0};
    while (::poll(&ended, 1, kStoppedJobWaitMilliseconds) < 0 && errno == EINTR) {
    }
}

}  // namespace

// The copy has to be on disk until the job has stopped: its label is read from there, and
// userUnitFor looks for the registered job to decide whether systemd or the supervisor runs it.
// Removed first, a job run by systemd would no longer be recognised as such.
void AgentService::unregisterService() const {
    const fs::path copy = userPlistPath();
    if (const auto refusal = unregisterRefusal(plistName_))
        throw managementError(ServiceManagementErrorCode::serviceUnavailable, *refusal, "Try again later.");
    if (!fs::exists(copy))
        throw managementError(ServiceManagementErrorCode::jobNotFound,
                              "The launch agent \"" + plistName_ + "\" isn't registered.",
                              "Register it first, or leave it as it is.");
    try {
        stopJobAndWait(JobDescription::read(copy).label);
    } catch (const Error&) {
        // an unreadable copy is removed all the same
    }
    // A copy that disappeared in the meantime sets no error and counts as removed.
    std::error_code error;
    fs::remove(copy, error);
    if (error)
        throw Error::posix(error.value(), "The launch agent \"" + plistName_ + "\" couldn't be removed.",
                           "Check the permissions of ~/Library/LaunchAgents, then try again.");
}

// ----- The open-at-login item -------------------------------------------------------------

namespace {

constexpr std::string_view kLoginArgument = "--login-item";

// status() compares the file with this text byte for byte. A change to the format, or an
// application at another path, makes an existing entry read as notRegistered until it is
// registered again. The quotes keep a path with spaces in one piece.
std::string autostartEntry(const fs::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=Corvane\nExec=\"" + executable.string() + "\" " +
           std::string(kLoginArgument) + "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

MainAppService::MainAppService(std::optional<fs::path> appBundle)
    : appBundle_(appBundle ? std::move(appBundle) : platform::locateAppBundle()) {}

fs::path MainAppService::autostartEntryPath() const {
    return platform::homeDirectory() / ".config" / "autostart" / "com.halvorn.corvane.desktop";
}

// Only puts the path together; whether a program is there isn't checked.
std::optional<fs::path> MainAppService::executablePath() const {
    if (!appBundle_) return std::nullopt;
    return *appBundle_ / "Contents" / "MacOS" / "Corvane";
}

// Unlike the agent's status, a pending approval is reported even when no entry was ever written,
// because the choice is asked for before the file is read.
ServiceStatus MainAppService::status() const {
    const auto executable = executablePath();
    if (!executable) return ServiceStatus::notFound;
    if (approvalRequired(kApprovalName)) return ServiceStatus::requiresApproval;
    const auto text = platform::tryReadFile(autostartEntryPath());
    return text && *text == autostartEntry(*executable) ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

void MainAppService::registerService() const {
    const auto executable = executablePath();
    if (!executable)
        throw managementError(ServiceManagementErrorCode::invalidPlist,
                              "This copy of Corvane isn't an installed application.",
                              "Install Corvane, then try again.");
    if (approvalRequired(kApprovalName))
        throw managementError(ServiceManagementErrorCode::launchDeniedByUser, "Operation not permitted",
                              "Allow Corvane in the Login Items of System Settings, then try again.");
    // A fresh home may have no autostart folder yet, so it is made before the entry is written. An
    // entry that is already there is replaced.
    const fs::path path = autostartEntryPath();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    platform::writeFileAtomically(path, autostartEntry(*executable));
}

void MainAppService::unregisterService() const {
    const fs::path path = autostartEntryPath();
    std::error_code error;
    // remove() gives false both when it failed and when there was nothing to remove; the error
    // code, set just in the first case, tells the two apart.
    if (!fs::remove(path, error)) {
        if (error)
            throw Error::posix(error.value(), "The login item couldn't be removed.",
                               "Check the permissions of ~/.config/autostart, then try again.");
        throw managementError(ServiceManagementErrorCode::jobNotFound, "The login item isn't registered.",
                              "Turn it on first, or leave it as it is.");
    }
}

// ----- The supervisor's clients ---------------------------------------------------------

fs::path supervisorStateDirectory() { return platform::homeDirectory() / ".corvane" / "launchd"; }

// A Unix socket address holds a short path, and a deep home folder can exceed it. The fallback
// sits in a shared temporary folder, so the user's number is part of it: user 1000 gets
// "corvane-1000/launchd/supervisor.sock" there.
fs::path supervisorSocketPath() {
    fs::path path = supervisorStateDirectory() / "supervisor.sock";
    if (path.string().size() <= platform::kMaxUnixSocketPathBytes) return path;
    return platform::systemPath("/private/tmp") / ("corvane-" + std::to_string(::getuid())) / "launchd" /
           "supervisor.sock";
}

namespace {

Error unavailable(std::string reason) {
    return managementError(ServiceManagementErrorCode::serviceUnavailable,
                           "The launch-agent supervisor couldn't be reached.",
                           "Log out and back in, then try again.", std::move(reason));
}

// One request line, one reply line; none when nobody listens.
std::optional<std::string> askSupervisor(const std::string& request) {
    // No reply covers several cases alike: no socket, nobody listening, a request not sent whole,
    // 30 seconds of silence, or a connection closed before the line was complete. Callers can't
    // tell these apart and treat them all as no supervisor.
    const fs::path path = supervisorSocketPath();
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed and at most its size less one is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::string line = request + "\n";
    // Without MSG_NOSIGNAL, a supervisor that closes the connection at this moment would end the
    // calling program with SIGPIPE instead of making the send fail.
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return std::nullopt;
    std::string reply;
    char buffer[512];
    // A stream may deliver the line in pieces: "ok 43" and then "12\n" have to become "ok 4312".
    // The 30 seconds apply to each wait, not to the whole reply.
    for (;;) {
        pollfd wait{fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, 30'000) <= 0) return std::nullopt;
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.find('\n') != std::string::npos) break;
    }
    auto end = reply.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return reply.substr(0, end);
}

// Starts the supervisor program, which detaches itself; waits until it
// answers.
void launchSupervisor() {
    const fs::path program = platform::toolPath("/sbin/launchd");
    platform::SpawnOptions options;
    // With its streams on the null device the supervisor doesn't hold the caller's terminal or
    // pipes open, and in a session of its own it doesn't get the signals of the caller's terminal.
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                           platform::ChildDescriptor::nullDevice(STDERR_FILENO)};
    options.group = platform::SpawnOptions::Group::newSession;
    const platform::SpawnResult started = platform::spawnChild(program, {program.string(), "--supervise"}, options);
    const pid_t pid = started.pid;
    if (!started) throw unavailable(program.string() + ": " + std::strerror(started.error));
    // The program forks the supervisor and exits at once, so nobody waits
    // for the supervisor itself.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The program's exit doesn't mean that the socket is listening yet, so it is asked every 10
    // milliseconds. Any complete reply line counts as an answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (askSupervisor("ping")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw unavailable("The supervisor didn't answer within 5 seconds.");
}

// Where the package installed CorvaneService's user unit and the user's
// systemd manager runs, the installed service is that unit; everywhere else
// (another copy of the service, no user manager, every test's system root)
// the supervisor runs it.
constexpr std::string_view kServiceLabel = "com.halvorn.corvane.service";
constexpr std::string_view kServiceUserUnit = "corvane-service.service";
// Compared as text with the registered job's first argument, so a copy registered from another
// folder is left to the supervisor.
constexpr std::string_view kInstalledService = "/opt/corvane/Corvane.app/Contents/Helpers/CorvaneService";

// Gives the unit when all the conditions hold, the cheap ones first: the label, the machine's own
// root, a running user manager (its private socket), the unit file, and last the registered job,
// whose lookup reads lists from disk.
std::optional<std::string> userUnitFor(std::string_view label) {
    if (label != kServiceLabel || platform::systemRoot() != fs::path("/")) return std::nullopt;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (runtime == nullptr || *runtime != '/' || !fs::is_socket(fs::path(runtime) / "systemd" / "private", error) ||
        !fs::exists(fs::path("/usr/lib/systemd/user") / std::string(kServiceUserUnit), error))
        return std::nullopt;
    const auto job = registeredJob(label);
    if (!job || job->programArguments.empty() || job->programArguments.front() != kInstalledService) return std::nullopt;
    return std::string(kServiceUserUnit);
}

// A systemctl that can't be run counts the same as one that fails, so callers see one false and
// can turn to the supervisor.
bool userUnitCommand(std::string_view verb, const std::string& unit) {
    try {
        return platform::runProcess("/usr/bin/systemctl", {"--user", std::string(verb), unit}, {}).exitStatus == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<pid_t> userUnitPid(const std::string& unit) {
    try {
        const auto outcome = platform::runProcess("/usr/bin/systemctl", {"--user", "show", "-p", "MainPID", "--value", unit}, {});
        // systemctl prints the number alone, so "4312\n" gives 4312. A unit that isn't running has
        // MainPID 0, and text without a number also parses to 0; the test for more than 1 turns
        // both into none.
        const long pid = outcome.exitStatus == 0 ? std::strtol(outcome.standardOutput.c_str(), nullptr, 10) : 0;
        if (pid > 1) return static_cast<pid_t>(pid);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

pid_t startThroughSupervisor(std::string_view verb, std::string_view label) {
    // Checked before anything is started, so an unknown label, or a registration still awaiting
    // approval, doesn't launch a supervisor for nothing.
    if (!registeredJob(label))
        throw managementError(ServiceManagementErrorCode::jobNotFound,
                              "Could not find service \"" + std::string(label) + "\".",
                              "Register the launch agent first, then try again.");
    // A kickstart from a desktop session gives the jobs that session.
    importSessionEnvironment();
    // The unit's start counts once it also has a pid. If the command fails or no pid shows, the
    // request goes on to the supervisor below.
    if (auto unit = userUnitFor(label)) {
        if (userUnitCommand(verb == "restart" ? "restart" : "start", *unit))
            if (auto pid = userUnitPid(*unit)) return *pid;
    }
    const std::string request = std::string(verb) + " " + std::string(label);
    // A supervisor that is just ending closes without answering: start
    // another one and ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A round asks, launches a supervisor if there was no reply, and asks again, so three
        // rounds send the request up to six times. A launch that fails throws at once and ends the
        // rounds.
        auto reply = askSupervisor(request);
        if (!reply) {
            launchSupervisor();
            reply = askSupervisor(request);
        }
        if (!reply) continue;
        // "ok 4312" gives pid 4312. Any other reply is final and isn't retried: "error no such
        // job" throws with "no such job" as the reason, and an unknown reply is passed on whole.
        if (reply->rfind("ok ", 0) == 0) return static_cast<pid_t>(std::stol(reply->substr(3)));
        throw unavailable(reply->rfind("error ", 0) == 0 ? reply->substr(6) : *reply);
    }
    throw unavailable("The supervisor ended before it answered.");
}

}  // namespace

pid_t startJob(std::string_view label) { return startThroughSupervisor("start", label); }
pid_t restartJob(std::string_view label) { return startThroughSupervisor("restart", label); }

// The unit is stopped just when it has a running process, as the same job may have been started by
// the supervisor after systemd failed. No supervisor is launched to stop something: without one
// the answer is false. "ok" alone is enough here, since no pid is expected.
bool stopJob(std::string_view label) {
    if (auto unit = userUnitFor(label); unit && userUnitPid(*unit)) return userUnitCommand("stop", *unit);
    auto reply = askSupervisor("stop " + std::string(label));
    return reply && reply->rfind("ok", 0) == 0;
}

// Asks in the same order as a start: first the unit, then the supervisor. None means either that
// the job isn't running or that no supervisor answered; this doesn't launch one.
std::optional<pid_t> runningJobPid(std::string_view label) {
    if (auto unit = userUnitFor(label))
        if (auto pid = userUnitPid(*unit)) return pid;
    auto reply = askSupervisor("pid " + std::string(label));
    if (!reply || reply->rfind("ok ", 0) != 0) return std::nullopt;
    return static_cast<pid_t>(std::stol(reply->substr(3)));
}

namespace launchd_testing {
// The setting belongs to the whole process and stays until it is called again with false, so a
// test that sets it has to take it back. Clearing a name that was never set does nothing.
void setRequiresApproval(std::string plistName, bool required) {
    std::lock_guard lock(gApprovalMutex);
    if (required) gApprovalRequired.insert(std::move(plistName));
    else gApprovalRequired.erase(plistName);
}
}  // namespace launchd_testing

}  // namespace corvane::launchd
