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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/profiles.h"
#include "platform/vz/vz_testing.h"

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
    // Main queue: a USB mass-storage device plugged into, or pulled from,
    // the running qemu's xHCI controller (`usb-storage`, hot-plugged with
    // device_add and device_del). The completion runs on the main queue.
    void attachUSB(std::shared_ptr<USBDevice> device, Completion completion);
    void detachUSB(std::shared_ptr<USBDevice> device, Completion completion);
    // Off the main queue: whether the guest printed its ready line within
    // `limit` (false at once when qemu ends first).
    bool waitUntilGuestReady(std::chrono::milliseconds limit);
    // The processor time qemu's threads consumed so far, and waited for;
    // none while no qemu runs.
    std::optional<testing::QEMUProcessorTime> processorTime();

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
    void prepareFirmware(Process& process);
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
    // For the qemu being started: each network device's tap descriptor
    // number in qemu (-1: user networking).
    std::vector<int> networkTapFDs_;
    // How each network device is attached, said once per machine.
    std::set<std::string> networkNotesLogged_;

    // The USB sticks qemu holds, by device: its qemu device id, and what was
    // added for it (its block node and descriptor set; none for a disc the
    // machine started with, whose drive goes with its device).
    struct PluggedUSB {
        std::string device;
        std::string node;
        int descriptorSet = -1;
        std::unique_ptr<platform::NBDServer> export_;
    };
    std::map<std::shared_ptr<USBDevice>, std::shared_ptr<PluggedUSB>> plugged_;
    int nextUSB_ = 0;
    // Main queue, once running: the discs the machine started with join its
    // first USB controller's devices.
    void adoptStartedUSB();
    // Main queue, once qemu is gone: its USB sticks leave the controllers.
    void releaseUSB();

    std::optional<FrameBuffer> lastFrame_;
    std::chrono::steady_clock::time_point lastFrameTime_{};
};

// qemu's screendump, a binary PPM (P6, 8-bit, at most 8192 pixels a side), as
// RGBA; none for anything else, a damaged or short file among them.
std::optional<FrameBuffer> decodePPM(std::string_view bytes);

}  // namespace corvane::vz
