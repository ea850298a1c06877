// What the application's end-to-end tests share. The built service answers
// only the programs of its own tree, so such a test makes a copy of the
// installed tree under its temporary folders, places a program of its own
// there as the application, and often runs this very test program again from
// it. Around that: programs started and ended by their pids, waits for what
// they do, the VM bundles they find, and the end of the launchd stand-in's
// jobs a run left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"

namespace corvane::app::end_to_end_testing {

// Whether `done` became true before `limit` ran out; asks every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether the service of this HOME serves within `limit`: its socket is there
// and its log says its start-up housekeeping finished, so a runner started
// now reports to a service that knows the library.
bool waitUntilServiceServes(std::chrono::milliseconds limit = std::chrono::seconds(60));
// The service's log of this HOME, for a failure's text.
std::string serviceLogText();

// This test program's own executable.
std::filesystem::path thisTestProgram();

// A copy of the installed tree's bundle at `bundle` (".../Corvane.app") with
// its Info.plist, and the parts a test asks for. Programs are hard-linked
// where the file system allows it (copied where not), property lists and
// SharedSupport copied, resources linked. The files stay with the folder the
// test made it in.
class InstalledCopy {
public:
    explicit InstalledCopy(std::filesystem::path bundle);

    const std::filesystem::path& bundle() const { return bundle_; }
    std::filesystem::path contents() const { return bundle_ / "Contents"; }
    // Contents/Helpers/CorvaneService, Contents/MacOS/Corvane and the fake
    // runner's Contents/MacOS/CorvaneVMRunner.
    std::filesystem::path serviceProgram() const;
    std::filesystem::path applicationProgram() const;
    std::filesystem::path runnerProgram() const;

    // The built service with its property list.
    InstalledCopy& withService();
    // `program` as the application's executable.
    InstalledCopy& withApplication(const std::filesystem::path& program = thisTestProgram());
    // `program` in place of the VM runner, with the runner bundle's property
    // list, so the service takes its reports, and its window module.
    InstalledCopy& withRunner(const std::filesystem::path& program);
    // Links to the built stand-in tools (Resources/platform-tools).
    InstalledCopy& withTools();
    // Links to everything in Resources: the agreement, the icons, the tools.
    InstalledCopy& withResources();
    // The launch agent's and the launch daemon's property lists.
    InstalledCopy& withLaunchdPropertyLists();
    // The signed catalogue and whatever else SharedSupport holds.
    InstalledCopy& withSharedSupport();

private:
    std::filesystem::path bundle_;
};

// How a SpawnedProcess starts: "NAME=value" entries that win over this
// process's environment, and a file for its standard output (and error,
// unless told otherwise) in place of this process's own.
struct SpawnOptions {
    std::vector<std::string> environment;
    std::optional<std::filesystem::path> output;
    bool standardErrorToOutput = true;
};

// A program started with `arguments`; SIGKILL ends it by its pid if it still
// runs when this object goes.
class SpawnedProcess {
public:
    explicit SpawnedProcess(const std::filesystem::path& program, std::vector<std::string> arguments = {},
                            SpawnOptions options = {});
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // posix_spawn's answer: 0 when the program started.
    int spawnError() const { return spawnError_; }
    bool started() const { return spawnError_ == 0 && pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for it to end; its wait status (-1 when it never started).
    int wait();
    // Its wait status if it ends within `limit`; nothing while it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; whether it ended on the first.
    bool terminate(std::chrono::milliseconds grace);
    // SIGKILL, then reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    int spawnError_ = -1;
    std::optional<int> status_;
};

// Whether this process is a test program run again inside a copy.
bool runsInsideCopy();

// Inside a copy: HOME and CORVANE_SYSTEM_ROOT become those of the test that
// started the run (the test main gave this process fresh ones). Outside, it
// changes nothing.
void adoptOuterHome();

// What a run of the test program inside a copy did.
struct InsideRun {
    bool started = false;
    // Whether it ended within the limit (it was killed otherwise).
    bool ended = false;
    int status = -1;
    // What it printed, when it printed to a file.
    std::string output;
    // When it was killed: its threads' stacks just before, where the
    // machine has gdb to read them (empty otherwise).
    std::string stacks;
};

// Runs `program` (a copy's Contents/MacOS/Corvane placed from this test
// program) with "--gtest_filter=<filter>", marked as inside the copy and told
// this process's HOME and system root. Its output goes to `output` when one
// is given, to this process's own otherwise; it is killed when it hasn't
// ended within `limit`.
InsideRun runInsideCopy(const std::filesystem::path& program, const std::string& filter,
                        const std::optional<std::filesystem::path>& output = std::nullopt,
                        std::chrono::milliseconds limit = std::chrono::seconds(180));

// What a run of this program's tests inside a copy, beside the copy's
// service and a fake runner, did.
struct ServedInsideRun {
    bool serving = false;
    bool runnerStarted = false;
    InsideRun inside;
    // The service's log when it didn't serve.
    std::string serviceLog;
    // Why the run failed, with what it printed; nothing when its one test passed.
    std::optional<std::string> failure() const;
};
// Starts the copy's service and waits for it to serve, starts the fake runner
// `fakeRunner` for the VM `vm` at `bundle` (startFakeRunner), runs this
// program's tests `filter` inside the copy with their output in `output`,
// then ends the runner and the service by their pids.
ServedInsideRun runBesideServiceAndRunner(const InstalledCopy& copy, const std::filesystem::path& fakeRunner,
                                          const std::filesystem::path& home, const UUID& vm,
                                          const std::filesystem::path& bundle, const std::string& filter,
                                          const std::filesystem::path& output);

// A VM bundle at `bundle` holding the config.json of a VM named `name` with
// `id`, and `extraKeys` set over its own keys; answers its configuration.
VMConfig writeVMBundle(const std::filesystem::path& bundle, const std::string& name,
                       const Json& extraKeys = Json::object(), const UUID& id = UUID::random());
// The same as "<name>.corvane" in the default storage location.
VMConfig writeVM(const std::string& name, const Json& extraKeys = Json::object(), const UUID& id = UUID::random());

// "busy.corvane" in the default storage location: a Linux VM named "busy"
// with `id` and a small disk, whose fake runner reports it running and takes
// two minutes over a snapshot, so a snapshot task on it stays running until
// it is cancelled. Answers the bundle.
std::filesystem::path writeBusyVM(const UUID& id);
// The fake runner `program` for the VM `id` at `bundle`, as the service finds
// a runner already running: started from a copy in `home`, without a window.
std::unique_ptr<SpawnedProcess> startFakeRunner(const std::filesystem::path& program, const std::filesystem::path& home,
                                                const UUID& id, const std::filesystem::path& bundle);

// Ends, by their pids, the jobs the launchd stand-in of this HOME runs (the
// service a setup started) and the stand-in itself, and waits for them.
void endLaunchdJobsOfThisHome();

// The runners started for this HOME (their command line names it).
std::vector<pid_t> runnersUnder(const std::filesystem::path& home);

}  // namespace corvane::app::end_to_end_testing
