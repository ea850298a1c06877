// The QEMU engine's directory shares: each one's virtiofsd, and the guest
// letting go of the secrets share's device before a save.
#include "platform/vz/qemu_process.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/qemu_shares.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
using namespace std::chrono_literals;

// virtiofsd on a socket bound in the run folder and connected at once, so
// neither it nor qemu is given a path of it, and nothing is left to find
// there: the name goes as soon as qemu's end is connected. Returns qemu's
// end; none (said in the log) when the daemon can't be started.
platform::UniqueFd QEMUEngine::startShareDaemon(Process& process, const MappedShare& share, int errorFD)
{
    auto fail = [&](const std::string& why) {
        if (share.secrets && !shareNoteLogged_) {
            shareNoteLogged_ = true;
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice,
                                "The guest agent's secrets share isn't mapped: " + why +
                                "; the guest agent starts without its session token.");
        } else if (!share.secrets) {
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice,
                                "The shared folder \"" + share.tag + "\" isn't mapped into the guest: " + why + ".");
        }
        return platform::UniqueFd();
    };
    platform::UniqueFd folder(::open(runFolder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    platform::UniqueFd connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!folder || !listening || !connected) return fail(std::string("its socket couldn't be made (") + std::strerror(errno) + ")");
    // Named through the folder's descriptor: a long TMPDIR still fits.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = fmt::format("/proc/self/fd/{}/share.sock", folder.get());
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool made = ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(listening.get(), 1) == 0 &&
                      ::connect(connected.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int saved = errno;
    ::unlinkat(folder.get(), "share.sock", 0);
    if (!made) return fail(std::string("its socket couldn't be made (") + std::strerror(saved) + ")");

    // Started on the main thread, as qemu is: it ends with the program, and
    // also ends when qemu does.
    const auto started = startShareDaemonProcess(shareDaemonArguments(kShareDaemon, share, kShareDaemonFD), share, listening.get(), errorFD);
    if (started.pid < 0) return fail(std::string(kShareDaemon) + " couldn't be started (" + std::strerror(started.error) + ")");
    if (!share.secrets) {
        std::lock_guard lock(process.mutex);
        process.folderSharePids.push_back(started.pid);
        return connected;
    }
    // The guest's first read of the share's last file tells it has what its
    // agent needs from it.
    platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch && ::inotify_add_watch(watch.get(), share.folder.c_str(), IN_ACCESS) < 0) watch.reset();
    std::lock_guard lock(process.mutex);
    process.sharePid = started.pid;
    process.shareWatch = std::move(watch);
    process.shareLastRead = share.lastRead;
    process.shareAttached = true;
    return connected;
}

// Asks the guest to let go of the share device (it does so some seconds
// later, as a PCIe slot's button press goes); once only, as a second press
// would call the first off.
void QEMUEngine::releaseShare(Process& process)
{
    {
        std::lock_guard lock(process.mutex);
        if (!process.shareAttached || process.shareReleaseAsked || process.shareGone) return;
        process.shareReleaseAsked = true;
    }
    try {
        process.qmp->execute("device_del", {{"id", std::string(kShareDeviceID)}});
    } catch (const platform::Error&) {
        std::lock_guard lock(process.mutex);
        process.shareReleaseAsked = false;
    }
}

// qemu can't save a machine with the share device, and a paused guest can't
// let go of it: the guest runs until it did. Returns why it didn't.
std::optional<std::string> QEMUEngine::letGoOfShare(Process& process)
{
    {
        std::lock_guard lock(process.mutex);
        if (!process.shareAttached) return std::nullopt;
    }
    bool gone;
    {
        std::lock_guard lock(process.mutex);
        gone = process.shareGone;
    }
    if (!gone) {
        try {
            process.qmp->execute("cont");
            releaseShare(process);
            {
                std::unique_lock lock(process.mutex);
                gone = process.changed.wait_for(lock, 30s, [&] { return process.shareGone || process.exited; }) && process.shareGone;
            }
            process.qmp->execute("stop");
        } catch (const platform::Error& failure) {
            return failure.localizedDescription();
        }
    }
    if (!gone) return "The guest didn't let go of its secrets share within 30 seconds.";
    process.endShareDaemon();
    return std::nullopt;
}

}  // namespace corvane::vz
