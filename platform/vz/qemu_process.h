// Private to platform/vz: one run of qemu for the QEMU engine (qemu_engine.h),
// with what it holds: its monitor, console, agent channel, disk exports and
// the secrets share's daemon. The engine's operations are in
// qemu_engine.cpp; how qemu is started and fed (its arguments, the share's
// daemon, the console's pump) in qemu_process.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/identity.h"
#include "platform/vz/qemu_engine.h"

namespace corvane::platform {
class NBDServer;
}

namespace corvane::vz {

class QEMUInputSender;

// The shares' daemon, and its listening socket's number in it.
inline constexpr const char* kShareDaemon = "/usr/lib/qemu/virtiofsd";
inline constexpr int kShareDaemonFD = 3;

namespace mux {
class Mux;
}

struct QEMUEngine::Process {
    pid_t pid = -1;
    std::unique_ptr<QMPClient> qmp;
    // The keyboard's and pointer's sender, made at the first input; it goes
    // before the monitor it uses.
    std::unique_ptr<QEMUInputSender> input;
    platform::UniqueFd serial;
    std::unique_ptr<mux::Mux> channel;
    std::vector<std::unique_ptr<platform::NBDServer>> disks;
    // The taps of the network devices on a vmnet network, held while qemu
    // runs (qemu has its own copies of their descriptors); a port goes
    // with its process.
    std::vector<std::shared_ptr<vmnet::PortTap>> taps;

    std::thread pump;
    platform::UniqueFd pumpStopRead, pumpStopWrite;
    std::thread watcher;

    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool exited = false;
    int status = 0;
    std::string errors;  // qemu's standard error, the last bytes
    bool guestShutdown = false;
    // The monitor's reader reached the monitor's end: every event qemu
    // sent (its SHUTDOWN among them) has been handed over.
    bool monitorEnded = false;
    bool stopping = false;
    std::string migration;  // the last MIGRATION status
    // The ids of devices qemu reported deleted (DEVICE_DELETED), for the
    // unplugs waiting on them.
    std::set<std::string> deletedDevices;
    // qemu migrates a machine once: after that it must run (for a moment)
    // before it migrates again.
    bool savedOnce = false;

    // The firmware's variable flash while qemu runs (a file already removed:
    // read-write and read-only, as qemu opens it), and the machine's store it
    // is kept in (none: the store isn't kept) with the image it started from.
    platform::UniqueFd flash, flashReadOnly;
    std::shared_ptr<EFIVariableStore> variableStore;
    EFIFirmwareImage flashImage = EFIFirmwareImage::none;

    // The secrets share: its daemon, the watch on its folder for the
    // guest's read, and how far the device's unplugging got.
    pid_t sharePid = -1;
    platform::UniqueFd shareWatch;
    std::string shareLastRead;
    bool shareAttached = false, shareReleaseAsked = false, shareGone = false;
    // The shared folders' daemons: the guest keeps the folders while it
    // runs, so with any of them the machine can't be saved.
    std::vector<pid_t> folderSharePids;

    Process();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void endShareDaemon();
    void endFolderShareDaemons();
    // Writes the firmware's flash back into the machine's store (after qemu
    // ended, or while it is paused for a save); a failure goes to the log.
    void keepFirmware();
    // qemu's last lines on its standard error, for an error's reason.
    std::string lastLines();
    // How qemu ended, in an error's reason (qemuEndReason of errors.h);
    // once it has exited.
    std::string endReason();
    // endReason() once qemu has exited, waiting up to `limit` for it; nothing
    // when it still runs then.
    std::optional<std::string> endReasonWithin(std::chrono::milliseconds limit);
};

// Removes the folder of the disks' listening sockets once qemu has opened
// every disk (its monitor answered).
void forgetDiskSockets(const std::filesystem::path& folder);

// The last lines of `text` (qemu's standard error), joined by spaces.
std::string lastLinesOf(const std::string& text);

}  // namespace corvane::vz
