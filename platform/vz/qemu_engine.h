// Private to platform/vz: the engine that runs a machine's guest for real in
// qemu-system-aarch64, behind the same VirtualMachine. The machine keeps its
// state table; the engine maps each operation onto qemu (see the README):
// start spawns qemu and waits for the guest's ready line, pause/resume are
// QMP stop/cont, save and restore migrate through a descriptor passed with
// getfd, the serial port and the agent channel are socket pairs whose other
// ends qemu inherits. No path ever reaches a shell.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/profiles.h"

namespace corvane::platform {
class NBDServer;
}

namespace corvane::vz {

namespace mux {
class Mux;
}
class QMPClient;
struct MappedShare;

class QEMUEngine {
public:
    QEMUEngine(std::weak_ptr<VirtualMachine> machine, QEMUGuest guest);
    ~QEMUEngine();

    // Main queue; the machine checked the state and moved it on.
    void start(Completion completion);
    void pause(Completion completion);
    void resume(Completion completion);
    void stop(Completion completion);
    void requestStop();
    void saveState(const std::filesystem::path& path, std::string header, Completion completion);
    // The header was checked already; `offset` is where qemu's stream starts.
    void restoreState(const std::filesystem::path& path, std::uint64_t offset, Completion completion);
    // The guest's screen, at most ten pictures a second; none while it can't be read.
    std::optional<FrameBuffer> frame();
    // The balloon's new target, in bytes.
    void setBalloonTarget(std::uint64_t bytes);
    // The keyboard's and pointer's events, sent in order off the main queue.
    void sendInput(std::vector<InputEvent> events);
    // The monitor's answer to a query without arguments; none while no qemu
    // runs or when it refuses (tests read the guest's side with it).
    std::optional<nlohmann::json> query(const std::string& command);

    struct Process;

private:
    // Work off the main queue, one item at a time.
    void work(std::function<void()> job);
    void workLoop();
    void transition(const char* command, const char* operation, VirtualMachineState during, VirtualMachineState after,
                    VirtualMachineState before, Completion completion);
    // Spawns qemu; throws a platform error when it can't.
    void spawn(bool incoming);
    // Spawns qemu for a start or a restore; when it can't, the machine reads
    // error, `completion` gets the reason and the answer is false.
    bool spawnOrFail(bool incoming, Completion& completion);
    void startPumps();
    void onExit(int status, std::string lastLines);
    void finish(Completion completion, std::optional<platform::Error> error);
    void finishLaunch(VirtualMachineState during, VirtualMachineState after, const char* operation,
                      std::optional<platform::Error> error, Completion completion);
    // A VZ error about qemu; `reason` (qemuEndReason, or qemu's own words)
    // becomes its failure reason.
    platform::Error qemuError(std::string description, std::string reason) const;
    std::vector<std::string> arguments(const std::vector<MappedShare>& shares);
    void killProcess();
    platform::UniqueFd startShareDaemon(Process& process, const MappedShare& share, int errorFD);
    void releaseShare(Process& process);
    std::optional<std::string> letGoOfShare(Process& process);

    std::weak_ptr<VirtualMachine> machine_;
    QEMUGuest guest_;
    std::filesystem::path runFolder_;

    std::thread worker_;
    std::mutex workMutex_;
    std::condition_variable workReady_;
    std::deque<std::function<void()>> jobs_;
    bool workerStopping_ = false;

    std::shared_ptr<Process> process_;
    // The note that shares aren't mapped goes to the log once per machine.
    bool shareNoteLogged_ = false;

    std::optional<FrameBuffer> lastFrame_;
    std::chrono::steady_clock::time_point lastFrameTime_{};
};

// The installed tree's test guest folder for this program (beside the
// runner bundle's guest tools), none when the program isn't in a bundle.
std::optional<std::filesystem::path> installedTestGuestFolder();

}  // namespace corvane::vz
