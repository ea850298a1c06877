#include "app/testsupport/installed_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/launchd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"

extern char** environ;

namespace corvane::app::end_to_end_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The run inside a copy is marked, and carries the outer test's folders, in
// these variables.
constexpr const char* kInsideVariable = "CORVANE_END_TO_END_INSIDE";
constexpr const char* kHomeVariable = "CORVANE_END_TO_END_HOME";
constexpr const char* kRootVariable = "CORVANE_END_TO_END_SYSTEM_ROOT";

fs::path builtContents() { return corvane::testing::builtAppBundle() / "Contents"; }

// A hard link where the file system allows one: the copy's programs are the
// built ones, and placing them costs nothing.
void place(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    std::error_code error;
    // The error code keeps a refused link, such as one across file systems, from throwing, so the
    // copy below can take over. When `to` already exists both fail and copy_file throws, so a
    // program can be placed only once per copy. A symbolic link wouldn't do: /proc/self/exe would
    // then name the built file instead of the copy's.
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to);
}

void copyFile(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
}

// Only the top level is made of links: `to` is a real folder and each entry in it points into the
// built tree. An entry that already exists makes create_symlink throw, so withTools and
// withResources can't both be used on one copy, as each provides Resources/platform-tools.
void linkEntries(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        fs::create_symlink(entry.path(), to / entry.path().filename());
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // The steady clock keeps the limit right when the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts, and a limit of zero still asks once.
    return done();
}

std::string serviceLogText()
{
    // The placeholder doesn't contain the line waitUntilServiceServes looks for, so a missing log
    // reads as a service that isn't ready yet.
    return platform::tryReadFile(platform::corvaneSupportDirectory() / "logs/CorvaneService.log")
        .value_or("(no service log)");
}

bool waitUntilServiceServes(std::chrono::milliseconds limit)
{
    return waitUntil(
        [] {
            return fs::exists(xpc::serviceSocketPath(kControlServiceName)) &&
                   serviceLogText().find("Startup housekeeping finished.") != std::string::npos;
        },
        limit);
}

// The link gives the path the program was started by, so inside a copy this is the copy's
// Contents/MacOS/Corvane, even though the file is a hard link to the built one.
fs::path thisTestProgram() { return fs::read_symlink("/proc/self/exe"); }

// ---- The copy of the installed tree ----------------------------------------------------

InstalledCopy::InstalledCopy(fs::path bundle) : bundle_(std::move(bundle))
{
    // This also creates Contents, which withSharedSupport relies on.
    copyFile(builtContents() / "Info.plist", contents() / "Info.plist");
}

fs::path InstalledCopy::serviceProgram() const { return contents() / "Helpers/CorvaneService"; }

fs::path InstalledCopy::applicationProgram() const { return contents() / "MacOS/Corvane"; }

fs::path InstalledCopy::runnerProgram() const
{
    return contents() / "Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
}

InstalledCopy& InstalledCopy::withService()
{
    copyFile(builtContents() / "Helpers/CorvaneService-Info.plist", contents() / "Helpers/CorvaneService-Info.plist");
    place(builtContents() / "Helpers/CorvaneService", serviceProgram());
    return *this;
}

InstalledCopy& InstalledCopy::withApplication(const fs::path& program)
{
    place(program, applicationProgram());
    return *this;
}

InstalledCopy& InstalledCopy::withRunner(const fs::path& program)
{
    const fs::path runner = "Helpers/CorvaneVMRunner.app/Contents";
    copyFile(builtContents() / runner / "Info.plist", contents() / runner / "Info.plist");
    place(program, runnerProgram());
    // The window module, which the runner loads from beside its executable
    // when it first shows a window.
    const fs::path module = runner / "PlugIns/CorvaneVMRunnerWindow.so";
    place(builtContents() / module, contents() / module);
    return *this;
}

InstalledCopy& InstalledCopy::withTools()
{
    linkEntries(builtContents() / "Resources/platform-tools", contents() / "Resources/platform-tools");
    return *this;
}

InstalledCopy& InstalledCopy::withResources()
{
    linkEntries(builtContents() / "Resources", contents() / "Resources");
    return *this;
}

InstalledCopy& InstalledCopy::withLaunchdPropertyLists()
{
    for (const char* file : {"Library/LaunchAgents/com.halvorn.corvane.service.plist",
                             "Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist"})
        copyFile(builtContents() / file, contents() / file);
    return *this;
}

InstalledCopy& InstalledCopy::withSharedSupport()
{
    // A recursive copy creates SharedSupport itself but not its parents. Without an overwrite
    // option a second call throws on the first file it finds in place.
    fs::copy(builtContents() / "SharedSupport", contents() / "SharedSupport", fs::copy_options::recursive);
    return *this;
}

// ---- Programs started and ended by their pids ------------------------------------------

SpawnedProcess::SpawnedProcess(const fs::path& program, std::vector<std::string> arguments, SpawnOptions options)
{
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    // argv points into the strings of `words`, so it is filled only once `words` is complete: a
    // later insertion could move the strings and leave the pointers dangling. The same holds for
    // `variables` and envp below.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The first of two entries of a name is the one a program reads.
    std::vector<std::string> variables = std::move(options.environment);
    for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (options.output) {
        // The child carries out the actions in the order they were added, so standard output must
        // be opened before it is duplicated onto standard error. Both then share one file offset
        // and don't overwrite each other. O_TRUNC empties what an earlier run left.
        posix_spawn_file_actions_addopen(&files, 1, options.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (options.standardErrorToOutput) posix_spawn_file_actions_adddup2(&files, 1, 2);
    }
    posix_spawnattr_t attributes;
    platform::initChildSpawnAttributes(&attributes);
    // posix_spawn returns its error instead of setting errno, and takes the path as given, without
    // searching PATH.
    spawnError_ = ::posix_spawn(&pid_, words[0].c_str(), &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    // After a failure the pid is unspecified. -1 is what the other methods test for, and they
    // must: ::kill with -1 would signal every process this user may signal.
    if (spawnError_ != 0) pid_ = -1;
}

SpawnedProcess::~SpawnedProcess() { kill(); }

int SpawnedProcess::wait()
{
    // A child can be reaped only once, and its pid may then go to another process, so the status
    // is kept and later calls answer from it. This wait has no limit.
    if (!status_ && pid_ > 0) {
        int status = -1;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
    return status_.value_or(-1);
}

std::optional<int> SpawnedProcess::waitFor(std::chrono::milliseconds limit)
{
    if (!status_ && pid_ > 0) {
        int status = -1;
        // With WNOHANG waitpid answers 0 while the child runs and its pid once it is reaped.
        // waitUntil returns on the first true, so waitpid isn't asked again after that.
        if (waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) status_ = status;
    }
    // A program that never started answers -1, not nothing, because nothing means "still running"
    // to callers.
    if (pid_ <= 0) return -1;
    return status_;
}

bool SpawnedProcess::terminate(std::chrono::milliseconds grace)
{
    if (pid_ <= 0 || status_) return true;
    ::kill(pid_, SIGTERM);
    // This tests whether there is a status, not its value: an exit status of 0 counts as ended
    // too.
    if (waitFor(grace)) return true;
    kill();
    return false;
}

void SpawnedProcess::kill()
{
    // Once the child is reaped its pid may belong to an unrelated process, so no signal is sent.
    // This also makes repeated calls, and the destructor after an explicit kill, harmless.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    wait();
}

// ---- This test program again, inside a copy --------------------------------------------

bool runsInsideCopy() { return std::getenv(kInsideVariable) != nullptr; }

void adoptOuterHome()
{
    const char* home = std::getenv(kHomeVariable);
    const char* root = std::getenv(kRootVariable);
    // runInsideCopy passes a variable the outer test lacks as an empty string, which is not null
    // here, so it is adopted as empty.
    if (!runsInsideCopy() || !home || !root) return;
    ::setenv("HOME", home, 1);
    ::setenv("CORVANE_SYSTEM_ROOT", root, 1);
}

namespace {

// Where each thread of a process that doesn't end waits, so that a hang
// says where it is; gdb reads them when the machine has it.
std::string threadStacksOf(pid_t pid)
{
    const fs::path gdb = "/usr/bin/gdb";
    std::error_code error;
    if (!fs::exists(gdb, error)) return {};
    // -batch makes gdb detach and exit after the command, -nx skips its start-up files, and each
    // stack is cut at 30 frames.
    const platform::ProcessResult result = platform::runProcess(
        gdb, {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"});
    return result.standardOutput;
}

}  // namespace

InsideRun runInsideCopy(const fs::path& program, const std::string& filter, const std::optional<fs::path>& output,
                        std::chrono::milliseconds limit)
{
    const char* home = std::getenv("HOME");
    const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
    SpawnedProcess inside(program, {"--gtest_filter=" + filter},
                          {.environment = {std::string(kInsideVariable) + "=1",
                                           std::string(kHomeVariable) + "=" + (home ? home : ""),
                                           std::string(kRootVariable) + "=" + (root ? root : "")},
                           .output = output});
    InsideRun run;
    run.started = inside.started();
    if (run.started) {
        const auto status = inside.waitFor(limit);
        run.ended = status.has_value();
        if (!run.ended) {
            // The stacks have to be read before the kill, while the threads still exist.
            run.stacks = threadStacksOf(inside.pid());
            inside.kill();
        }
        // The child is already reaped on both paths, so this returns the kept status. After a kill
        // that is a status for which WIFEXITED is false.
        run.status = inside.wait();
    }
    // Read only after the process ended, so the text is complete.
    if (output) run.output = platform::tryReadFile(*output).value_or("");
    return run;
}

// ---- VM bundles --------------------------------------------------------------------------

std::optional<std::string> ServedInsideRun::failure() const
{
    // The checks follow the order of the steps in runBesideServiceAndRunner. A step that failed
    // leaves the later fields at their defaults, so the first failing check is the one that tells
    // the cause.
    if (!serving) return "the service didn't serve within a minute; its log:\n" + serviceLog;
    if (!runnerStarted) return std::string("the fake runner didn't start");
    if (!inside.started) return std::string("the run inside the copy didn't start");
    if (!inside.ended) return "the run inside the copy didn't end:\n" + inside.output + "\nIts threads:\n" + inside.stacks;
    if (!WIFEXITED(inside.status) || WEXITSTATUS(inside.status) != 0)
        return "the run inside the copy failed:\n" + inside.output;
    // A filter that matches no test still exits with 0 and prints "0 tests.", so the exit status
    // alone isn't enough. Two passed tests print "2 tests." and count as a failure here as well.
    if (inside.output.find("[  PASSED  ] 1 test.") == std::string::npos)
        return "the run inside the copy passed no test:\n" + inside.output;
    return std::nullopt;
}

ServedInsideRun runBesideServiceAndRunner(const InstalledCopy& copy, const fs::path& fakeRunner, const fs::path& home,
                                          const UUID& vm, const fs::path& bundle, const std::string& filter,
                                          const fs::path& output)
{
    ServedInsideRun run;
    SpawnedProcess service(copy.serviceProgram());
    run.serving = service.started() && waitUntilServiceServes();
    if (!run.serving) {
        run.serviceLog = serviceLogText();
        // `service` is killed by its destructor on this early return.
        return run;
    }
    // Started only once the service serves, since the runner reports to it.
    const auto runner = startFakeRunner(fakeRunner, home, vm, bundle);
    run.runnerStarted = runner->started();
    if (run.runnerStarted) run.inside = runInsideCopy(copy.applicationProgram(), filter, output);
    runner->kill();
    service.kill();
    return run;
}

VMConfig writeVMBundle(const fs::path& bundle, const std::string& name, const Json& extraKeys, const UUID& id)
{
    VMConfig config;
    config.id = id;
    config.name = name;
    fs::create_directories(bundle);
    Json document = parseJSON(writeVMConfigJSON(config));
    // Keys are replaced whole, not merged, and only in the file: with {"name": "x"} in `extraKeys`
    // the file says "x", while the returned configuration keeps `name`.
    for (const auto& [key, value] : extraKeys.items()) document[key] = value;
    platform::writeFileAtomically(bundle / "config.json", writeJSON(document, JSONStyle::pretty));
    return config;
}

fs::path writeBusyVM(const UUID& id)
{
    VMConfig config;
    config.id = id;
    config.name = "busy";
    config.os = OSKind::linux;
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "busy.corvane";
    fs::create_directories(bundle);
    platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
    platform::writeFileAtomically(bundle / "disk.img", "busy disk");
    platform::writeFileAtomically(bundle / "fake-runner.json",
                                  R"({"state": "running", "announce": false, "snapshot": {"delayMs": 120000}})");
    return bundle;
}

std::unique_ptr<SpawnedProcess> startFakeRunner(const fs::path& program, const fs::path& home, const UUID& id,
                                                const fs::path& bundle)
{
    // runnersUnder recognizes a runner by this executable name and by `home` in its command line,
    // which the path of this copy puts there as the first argument.
    const fs::path copy = home / "CorvaneVMRunner";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    return std::make_unique<SpawnedProcess>(
        copy, std::vector<std::string>{"run", "--vm-id", id.string(), "--bundle-path", bundle.string(), "--show-window", "0"});
}

VMConfig writeVM(const std::string& name, const Json& extraKeys, const UUID& id)
{
    return writeVMBundle(StorageLocationStore::defaultLocationURL() / (name + ".corvane"), name, extraKeys, id);
}

// ---- The launchd stand-in ----------------------------------------------------------------

void endLaunchdJobsOfThisHome()
{
    const auto state = platform::tryReadFile(launchd::supervisorStateDirectory() / "state.json");
    if (!state) return;
    // With exceptions turned off, a half-written or broken file parses to a discarded value, which
    // isn't an object, so the function leaves quietly.
    const Json json = Json::parse(*state, nullptr, false);
    if (!json.is_object()) return;
    std::vector<pid_t> pids;
    if (json.contains("services") && json["services"].is_object())
        for (const auto& [label, pid] : json["services"].items())
            if (pid.is_number_integer()) pids.push_back(pid.get<pid_t>());
    if (json.contains("pid") && json["pid"].is_number_integer()) pids.push_back(json["pid"].get<pid_t>());
    for (const pid_t pid : pids)
        if (pid > 0) ::kill(pid, SIGKILL);
    // Polled, since waitpid works only for this process's own children. Each pid gets up to 10
    // seconds, and running out of them isn't reported.
    for (const pid_t pid : pids) waitUntil([&] { return !platform::processIsRunning(pid); }, 10s);
}

std::vector<pid_t> runnersUnder(const fs::path& home)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        // A process that has ended meanwhile, or whose link may not be read, gives an empty path
        // and is passed over.
        if (fs::read_symlink(entry.path() / "exe", linkError).filename() != "CorvaneVMRunner") continue;
        // The arguments are separated by NUL bytes, which the string keeps, so the search below
        // covers all of them.
        const auto commandLine = platform::tryReadFile(entry.path() / "cmdline").value_or("");
        if (commandLine.find(home.string()) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace corvane::app::end_to_end_testing
