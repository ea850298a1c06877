#include "platform/vz/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/pipe_write.h"
#include "platform/diskimages/nbd_server.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/socket_peer.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/firmware_store.h"
#include "platform/vz/identity.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/mux/serial_mux.h"
#include "platform/vz/qemu_input.h"
#include "platform/vz/qemu_run_folder.h"
#include "platform/vz/qemu_shares.h"
#include "platform/vz/qmp_client.h"
#include "platform/vz/socket_device.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using State = VirtualMachineState;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The descriptors qemu inherits, by number.
constexpr int kQMPFD = 3, kSerialFD = 4, kAgentFD = 5, kShareFD = 6, kFirstDiskFD = 7;
// The descriptor set of the firmware's variable flash.
constexpr int kFlashSet = 1000;
// The network devices' taps, by device index from here (clear of the
// disks', the flash's and the folder shares' numbers).
constexpr int kFirstTapFD = 200;
constexpr std::size_t kKeptErrorBytes = 4096;
// What the agent channel's socket pair may hold each way (the system caps it
// at net.core.wmem_max).
constexpr int kAgentChannelBuffer = 4 << 20;

std::optional<fs::path> findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

struct DescriptorPair {
    platform::UniqueFd ours, child;
};

// A connected stream pair: our end and qemu's.
DescriptorPair channelPair()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw platform::Error::posix(errno, "The virtual machine's channels couldn't be made.", "Close some programs and try again.");
    return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

// qemu's standard output and error: our reading end and its writing end.
DescriptorPair errorPipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw platform::Error::posix(errno, "The virtual machine's channels couldn't be made.", "Close some programs and try again.");
    return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

// Neither writer raises SIGPIPE when the other end is gone (qemu ended, the
// console's reader went): the write fails instead, whatever the program
// does with the signal.
void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = writeWithoutSIGPIPE(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Copies the firmware's own variable store into the flash file `fd`, leaving
// its zero blocks as holes. False when it can't be read or written.
bool copyFirmwareTemplate(const std::string& from, int fd)
{
    platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return false;
    std::string chunk(1 << 20, '\0');
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::read(source.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        if (data.find_first_not_of('\0') != std::string_view::npos) {
            for (std::size_t at = 0; at < data.size();) {
                const ssize_t w = ::pwrite(fd, data.data() + at, data.size() - at, offset + static_cast<off_t>(at));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                at += static_cast<std::size_t>(w);
            }
        }
        offset += n;
    }
    return ::ftruncate(fd, offset) == 0;
}

platform::Error notInstalled(const std::string& what, const std::string& package, const std::string& missing)
{
    return vzError(VZErrorCode::internalError,
                   "The virtual machine can't start because " + what + " isn't installed: install Debian's " + package + " package.",
                   {.recoverySuggestion = "Install " + package + " (scripts/install-deps.sh does), then start the virtual machine again.",
                    .underlyingErrors = {platform::Error::posix(ENOENT, missing)}});
}

// The console's bytes to whoever reads them: a reader that doesn't keep up
// loses what it can't take, and the guest, whose console is read whatever
// happens here, never waits for it. A reader that took nothing for a second
// is `stuck`: until it takes bytes again, what comes is dropped at once.
void writeOrDrop(int fd, std::string_view bytes, bool& stuck)
{
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, stuck ? 0 : 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(p.revents & POLLOUT)) {
            stuck = true;
            return;
        }
        stuck = false;
        // A pipe with room takes PIPE_BUF bytes without blocking.
        const ssize_t n = writeWithoutSIGPIPE(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void QEMUEngine::Process::keepFirmware()
{
    if (!variableStore || !flash) return;
    try {
        variableStore->keepFirmwareImage(flash.get(), flashImage);
    } catch (const platform::Error& error) {
        platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::error,
                            "The EFI variables of the virtual machine couldn't be kept in " + variableStore->path().string() + ": " +
                                error.localizedDescription());
    }
}

// qemu opens every disk, connecting to its socket, before its monitor first
// answers; from then on the listening sockets serve no one. Removing them
// then means a runner that ends without tearing its machine down (an exit,
// kill -9) leaves nothing behind in the temporary folder.
void forgetDiskSockets(const fs::path& folder)
{
    if (folder.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::string lastLinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += lines[i];
    }
    return out;
}

QEMUEngine::Process::Process() = default;

QEMUEngine::Process::~Process()
{
    if (pumpStopWrite) writeAll(pumpStopWrite.get(), "x");
    if (pump.joinable()) pump.join();
    if (channel) channel->stop();
    if (qmp) qmp->close();
    pid_t running;
    {
        // The watcher sets it to -1 once it reaped qemu, whose number may
        // then be another program's.
        std::lock_guard lock(mutex);
        running = pid;
    }
    if (running > 0) ::kill(running, SIGKILL);
    if (watcher.joinable()) watcher.join();
    else if (running > 0) {
        // Started, but the start failed before its watcher ran: reaped here.
        while (::waitpid(running, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The monitor's reader calls back into this process's mutex: it ends
    // here, before the members it uses go.
    input.reset();
    qmp.reset();
    endShareDaemon();
    endFolderShareDaemons();
    for (auto& disk : disks) disk->stop();
}

void QEMUEngine::Process::endShareDaemon()
{
    pid_t daemon;
    {
        std::lock_guard lock(mutex);
        daemon = std::exchange(sharePid, -1);
    }
    if (daemon <= 0) return;
    ::kill(daemon, SIGKILL);
    while (::waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void QEMUEngine::Process::endFolderShareDaemons()
{
    std::vector<pid_t> daemons;
    {
        std::lock_guard lock(mutex);
        daemons.swap(folderSharePids);
    }
    for (const pid_t daemon : daemons) {
        ::kill(daemon, SIGKILL);
        while (::waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string QEMUEngine::Process::lastLines()
{
    std::lock_guard lock(mutex);
    return lastLinesOf(errors);
}

std::string QEMUEngine::Process::endReason()
{
    std::lock_guard lock(mutex);
    return qemuEndReason(status, lastLinesOf(errors));
}

std::optional<std::string> QEMUEngine::Process::endReasonWithin(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return exited; })) return std::nullopt;
    return qemuEndReason(status, lastLinesOf(errors));
}

std::vector<std::string> QEMUEngine::arguments(const std::vector<MappedShare>& shares)
{
    auto machine = machine_.lock();
    const auto& configuration = machine->configuration();
    std::vector<std::string> args = {
        guest_.program, "-M", "virt", "-cpu", guest_.cpuModel,
        "-smp", std::to_string(configuration.cpuCount),
        "-m", std::to_string(configuration.memorySize / (1024 * 1024)) + "M",
        "-nodefaults", "-no-reboot", "-display", "none", "-no-user-config",
        "-chardev", fmt::format("socket,id=qmp,fd={}", kQMPFD), "-mon", "chardev=qmp,mode=control",
        "-chardev", fmt::format("socket,id=serial0,fd={}", kSerialFD), "-serial", "chardev:serial0",
    };
    if (!guest_.kernel.empty()) {
        args.insert(args.end(), {"-kernel", guest_.kernel, "-initrd", guest_.initramfs, "-append", guest_.commandLine.value_or("")});
    } else {
        // The firmware's code is read-only; its variables are the run's flash.
        args.insert(args.end(), {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemuOptionValue(guest_.firmware),
                                 // Only our descriptors reach the removed file: qemu's own lock
                                 // between its two would refuse the guest's run after a save.
                                 "-drive", fmt::format("if=pflash,format=raw,unit=1,file=/dev/fdset/{},file.locking=off", kFlashSet)});
    }
    if (!configuration.socketDevices.empty()) {
        args.insert(args.end(), {"-device", "virtio-serial-pci", "-chardev", fmt::format("socket,id=agent,fd={}", kAgentFD),
                                 "-device", "virtserialport,chardev=agent,name=org.corvane.agent"});
    }
    for (const auto& device : configuration.graphicsDevices) {
        std::string gpu = "virtio-gpu-pci";
        if (!device.displays.empty()) {
            gpu += fmt::format(",xres={},yres={}", device.displays.front().widthInPixels, device.displays.front().heightInPixels);
        }
        args.insert(args.end(), {"-device", gpu});
        break;
    }
    if (!configuration.memoryBalloonDevices.empty()) args.insert(args.end(), {"-device", "virtio-balloon-pci,id=balloon0"});
    const auto shareDevices = shareArguments(configuration, shares);
    args.insert(args.end(), shareDevices.begin(), shareDevices.end());
    std::size_t index = 0;
    for (const auto& device : configuration.networkDevices) {
        // A vmnet network's port is its tap on the network's bridge, a
        // bridged attachment's its tap on the host interface's bridge; NAT
        // (and either where no fabric runs) has user networking: no route out of the machine and no port opened on the host.
        const int tapFD = index < networkTapFDs_.size() ? networkTapFDs_[index] : -1;
        const std::string netdev = tapFD >= 0 ? fmt::format("tap,id=net{},fd={}", index, tapFD)
                                              : fmt::format("user,id=net{},restrict=on", index);
        args.insert(args.end(), {"-netdev", netdev, "-device",
                                 fmt::format("virtio-net-pci,netdev=net{},mac={},romfile=", index, device.macAddress.string())});
        ++index;
    }
    return args;
}

// The firmware's variable flash for this run: the machine's store expanded
// into the run folder, or, for a store never booted (or one whose Secure Boot
// setting changed since), the firmware's own store of that setting.
void QEMUEngine::prepareFirmware(Process& process)
{
    auto machine = machine_.lock();
    const auto& loader = machine->impl().configuration.bootLoader;
    process.variableStore = loader ? loader->variableStore : nullptr;
    bool secureBoot = false;
    if (process.variableStore) {
        try {
            secureBoot = process.variableStore->isSecureBootEnabled();
        } catch (const platform::Error&) {
            // A store that doesn't read starts afresh, Secure Boot off.
        }
    }
    const EFIFirmwareImage wanted = secureBoot ? EFIFirmwareImage::defaultKeys : EFIFirmwareImage::blank;
    const std::string& from = secureBoot ? guest_.firmwareSecureBootVariables : guest_.firmwareVariables;
    // Made and opened in the run folder, and gone from it at once: only the
    // descriptors hold it, so nothing of it is left behind however the
    // program ends.
    const fs::path path = runFolder_ / "efi-vars.fd";
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw platform::FileError::fromErrno(errno, path, "create");
    platform::UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int openError = errno;
    ::unlink(path.c_str());
    if (!readOnly) throw platform::FileError::fromErrno(openError, path, "open");
    EFIFirmwareImage image = process.variableStore ? process.variableStore->writeFirmwareImage(fd.get()) : EFIFirmwareImage::none;
    if (image == wanted && secureBoot) {
        // A store that lost its keys or its SecureBootEnable (a power-off while
        // the firmware rewrote it, a file damaged on disk) would have the
        // firmware boot any loader: it starts again from the store of the
        // default keys, the guest's own variables lost with it.
        if (const auto check = detail::checkFirmwareStore(fd.get()); !check.enforcesSecureBoot) {
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice,
                                "The firmware's variables in " + process.variableStore->path().string() +
                                    " no longer enforce Secure Boot (" + check.missing +
                                    "): the default Secure Boot keys are enrolled again from " + from + ".");
            image = EFIFirmwareImage::none;
        }
    }
    if (image != wanted) {
        if (::ftruncate(fd.get(), 0) != 0 || !copyFirmwareTemplate(from, fd.get())) {
            throw notInstalled(secureBoot ? "the arm64 EFI firmware's Secure Boot variables (" + from + ")"
                                          : "the arm64 EFI firmware's variables (" + from + ")",
                               "qemu-efi-aarch64", "No readable file at " + from + ".");
        }
        // A machine whose settings say Secure Boot never runs without it.
        if (const auto check = secureBoot ? detail::checkFirmwareStore(fd.get()) : detail::FirmwareStoreCheck{true, {}};
            !check.enforcesSecureBoot) {
            throw vzError(VZErrorCode::internalError,
                          "The virtual machine can't start with Secure Boot because the arm64 EFI firmware's Secure Boot "
                          "variables (" + from + ") hold no keys to enforce it.",
                          {.failureReason = "The file's store: " + check.missing + ".",
                           .recoverySuggestion = "Reinstall Debian's qemu-efi-aarch64 package, or turn Secure Boot off in the "
                                                 "virtual machine's settings, then start it again."});
        }
        image = wanted;
    }
    process.flashImage = image;
    process.flash = std::move(fd);
    process.flashReadOnly = std::move(readOnly);
}

void QEMUEngine::spawn(bool incoming)
{
    auto machine = machine_.lock();
    auto& impl = machine->impl();
    const auto program = findProgram(guest_.program);
    if (!program) throw notInstalled(guest_.program, "qemu-system-arm", "No program named " + guest_.program + " was found.");
    const bool direct = !guest_.kernel.empty();
    if (direct) {
        for (const auto& [what, file] : {std::pair<std::string, std::string>{"kernel", guest_.kernel}, {"initramfs", guest_.initramfs}}) {
            if (file.empty() || ::access(file.c_str(), R_OK) != 0) {
                throw vzError(VZErrorCode::internalError, "The virtual machine can't start because its Linux " + what + " is missing.",
                              {.failureReason = file.empty() ? "No " + what + " is named." : "No readable file at " + file + ".",
                               .recoverySuggestion = "Build the installed tree again (scripts/guest-image.sh assembles the test guest), then start the virtual machine again."});
            }
        }
    } else if (::access(guest_.firmware.c_str(), R_OK) != 0) {
        throw notInstalled("the arm64 EFI firmware (" + guest_.firmware + ")", "qemu-efi-aarch64", "No readable file at " + guest_.firmware + ".");
    }
    if (runFolder_.empty() || !fs::exists(runFolder_)) runFolder_ = makeQEMURunFolder();

    auto process = std::make_shared<Process>();
    if (!direct) prepareFirmware(*process);
    // Every descriptor made here is owned from the moment it exists, so a
    // start that fails at any later step (a disk that can't be opened, qemu
    // that can't be executed) closes them all.
    auto [qmpOurs, qmpChild] = channelPair();
    auto [serialOurs, serialChild] = channelPair();
    auto [agentOurs, agentChild] = channelPair();
    auto [errorRead, errorChild] = errorPipe();
    // The agent channel's bytes wait in the sender's buffer of a socket
    // pair. qemu writes what the guest's port hands it in one go or, where
    // the buffer is full, stops taking the guest's buffers until our end has
    // read (a turn of its main loop): a larger buffer each way (4 MiB where
    // the system allows it) keeps that for when we fall behind.
    for (const int end : {agentOurs.get(), agentChild.get()}) {
        const int size = kAgentChannelBuffer;
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    process->serial = std::move(serialOurs);

    // A restored machine never maps its shares: the saved one had let go of
    // its secrets share and had no shared folder mapped.
    std::vector<MappedShare> shares;
    std::vector<platform::UniqueFd> shareChildren;
    if (!incoming) {
        const auto refusal = shareRefusal(impl.configuration, kShareDaemon, ::geteuid(), shares);
        if (refusal && !shareNoteLogged_) {
            shareNoteLogged_ = true;
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice, *refusal);
        }
        int next = kFirstFolderShareFD;
        for (auto share = shares.begin(); share != shares.end();) {
            auto child = startShareDaemon(*process, *share, errorChild.get());
            if (!child) {
                share = shares.erase(share);
                continue;
            }
            share->descriptor = share->secrets ? kShareFD : next++;
            shareChildren.push_back(std::move(child));
            ++share;
        }
    }

    // Each vmnet attachment's port: a tap from the network's fabric; a
    // bridged one's: a tap on a bridge holding the host interface; or user
    // networking where there is no fabric here (said once per machine).
    // Where the fabric runs, a port it couldn't give fails the start: the
    // guest is never put on another network than the one it was given.
    const auto portRefused = [](std::size_t i, const std::string& mac, const std::string& what, const std::string& reason) {
        return vzError(VZErrorCode::networkError,
                       fmt::format("The virtual machine can't start because network device {} ({}) couldn't {}.", i, mac, what),
                       {.failureReason = reason,
                        .recoverySuggestion = "Start the virtual machine again in a moment; if it keeps failing, see the "
                                              "network fabric's log (vmnetd.log) for why it refused."});
    };
    networkTapFDs_.assign(impl.configuration.networkDevices.size(), -1);
    for (std::size_t i = 0; i < impl.configuration.networkDevices.size(); ++i) {
        const auto& device = impl.configuration.networkDevices[i];
        const auto& attachment = device.attachment;
        std::string note;
        if (attachment && attachment->kind == NetworkDeviceAttachment::Kind::vmnet && attachment->network) {
            auto opening = attachment->network->openPortTap(device.macAddress.string());
            if (opening.tap) {
                networkTapFDs_[i] = kFirstTapFD + static_cast<int>(i);
                note = fmt::format("Network device {} ({}) is a port of {}: its tap is on the network's bridge.", i,
                                   device.macAddress.string(), opening.tap->bridge());
                process->taps.push_back(std::move(opening.tap));
            } else if (vmnet::fabricAvailable()) {
                throw portRefused(i, device.macAddress.string(), "join its network", opening.reason);
            } else {
                note = fmt::format("Network device {} ({}) uses user networking: {}", i, device.macAddress.string(), opening.reason);
            }
        } else if (attachment && attachment->kind == NetworkDeviceAttachment::Kind::bridged && attachment->interface) {
            const std::string& interface = attachment->interface->identifier;
            auto opening = vmnet::openBridgedPortTap(interface, device.macAddress.string());
            if (opening.tap) {
                networkTapFDs_[i] = kFirstTapFD + static_cast<int>(i);
                note = fmt::format("Network device {} ({}) is bridged to {}: its tap is on {}.", i, device.macAddress.string(),
                                   interface, opening.tap->bridge());
                process->taps.push_back(std::move(opening.tap));
            } else if (vmnet::fabricAvailable()) {
                throw portRefused(i, device.macAddress.string(), "be bridged to " + interface, opening.reason);
            } else {
                note = fmt::format("Network device {} ({}) bridged to {} uses user networking: {}", i, device.macAddress.string(),
                                   interface, opening.reason);
            }
        } else {
            note = fmt::format("Network device {} ({}) uses user networking, with no route out of the machine.", i,
                               device.macAddress.string());
        }
        if (networkNotesLogged_.insert(note).second)
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice, note);
    }
    std::vector<std::string> args = arguments(shares);
    // Disks: raw files by descriptor, our images through an NBD export.
    std::vector<platform::UniqueFd> diskFDs;
    std::vector<std::string> usbDisks;
    std::size_t diskIndex = 0;
    for (const auto& device : impl.configuration.storageDevices) {
        const auto& attachment = device.attachment;
        if (!attachment) continue;
        const std::string id = fmt::format("disk{}", diskIndex);
        std::string drive;
        std::shared_ptr<platform::DiskImageStack> stack = attachment->stack();
        if (!stack && attachment->isDiskImage()) {
            for (const auto& image : impl.openedImages) {
                if (image->path() == attachment->path()) stack = std::make_shared<platform::DiskImageStack>(image);
            }
            if (!stack) stack = std::make_shared<platform::DiskImageStack>(platform::DiskImage::open(attachment->path(), platform::DiskImageAccess::readOnly));
        }
        if (stack) {
            auto server = std::make_unique<platform::NBDServer>(stack, runFolder_ / (id + ".sock"), id);
            // Trims reach the export, which offers them, as a raw disk's reach its file.
            drive = "file=" + qemuOptionValue(server->uri()) + ",format=raw,discard=unmap";
            process->disks.push_back(std::move(server));
        } else {
            // qemu takes from the set the descriptor whose access mode it
            // asks for: it probes read-only, then writes read-write.
            for (int mode : {O_RDONLY, O_RDWR}) {
                if (mode == O_RDWR && attachment->isReadOnly()) continue;
                platform::UniqueFd fd(::open(attachment->path().c_str(), mode | O_CLOEXEC));
                if (!fd) throw platform::FileError::fromErrno(errno, attachment->path(), "open");
                diskFDs.push_back(std::move(fd));
                const int target = kFirstDiskFD + static_cast<int>(diskFDs.size()) - 1;
                args.insert(args.end(), {"-add-fd", fmt::format("fd={},set={}", target, diskIndex + 1)});
            }
            // The attachment holds the file's lock for the machine; qemu's own,
            // between the two descriptors of its set, would refuse to take the
            // disk up again after a save (a second save's "cont").
            drive = fmt::format("file=/dev/fdset/{},format=raw,discard=unmap,file.locking=off", diskIndex + 1);
        }
        if (attachment->isReadOnly()) drive += ",readonly=on";
        args.insert(args.end(), {"-drive", drive + ",if=none,id=" + id});
        // The firmware boots the boot disk first, then an installer disc.
        std::string bootIndex;
        if (!direct && diskIndex == 0) bootIndex = ",bootindex=0";
        if (device.kind == StorageDeviceConfiguration::Kind::usbMassStorage) {
            if (!direct) bootIndex = fmt::format(",bootindex={}", diskIndex + 1);
            usbDisks.push_back("usb-storage,bus=usb0.0,drive=" + id + ",id=" + id + "-device,removable=on" + bootIndex);
        } else {
            args.insert(args.end(), {"-device", "virtio-blk-pci,drive=" + id + bootIndex});
        }
        ++diskIndex;
    }
    // The keyboard and the pointer come last: a state saved before machines
    // had them finds every one of its devices where it left it.
    const auto input = inputDeviceArguments(impl.configuration);
    args.insert(args.end(), input.begin(), input.end());
    // The USB controller last of all, so the devices of a state saved
    // without it keep their slots; mass storage (an installer disc) on it.
    if (!impl.configuration.usbControllers.empty() || !usbDisks.empty()) {
        args.insert(args.end(), {"-device", "qemu-xhci,id=usb0"});
        for (const auto& disk : usbDisks) args.insert(args.end(), {"-device", disk});
    }
    if (incoming) args.insert(args.end(), {"-incoming", "defer"});
    args.front() = program->string();

    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, errorChild.get()),
                           platform::ChildDescriptor::handed(STDERR_FILENO, errorChild.get()),
                           platform::ChildDescriptor::handed(kQMPFD, qmpChild.get()),
                           platform::ChildDescriptor::handed(kSerialFD, serialChild.get()),
                           platform::ChildDescriptor::handed(kAgentFD, agentChild.get())};
    for (std::size_t i = 0; i < shares.size(); ++i)
        options.descriptors.push_back(platform::ChildDescriptor::handed(shares[i].descriptor, shareChildren[i].get()));
    for (std::size_t i = 0; i < diskFDs.size(); ++i)
        options.descriptors.push_back(platform::ChildDescriptor::handed(kFirstDiskFD + static_cast<int>(i), diskFDs[i].get()));
    for (std::size_t i = 0, tap = 0; i < networkTapFDs_.size(); ++i) {
        if (networkTapFDs_[i] < 0) continue;
        options.descriptors.push_back(platform::ChildDescriptor::handed(networkTapFDs_[i], process->taps[tap++]->fd()));
    }
    if (process->flash) {
        const int first = kFirstDiskFD + static_cast<int>(diskFDs.size());
        options.descriptors.push_back(platform::ChildDescriptor::handed(first, process->flashReadOnly.get()));
        options.descriptors.push_back(platform::ChildDescriptor::handed(first + 1, process->flash.get()));
        args.insert(args.end(), {"-add-fd", fmt::format("fd={},set={}", first, kFlashSet), "-add-fd",
                                 fmt::format("fd={},set={}", first + 1, kFlashSet)});
    }
    // Started on the main thread, which lives as long as the program: qemu
    // gets SIGKILL when the program ends in any way, also by kill -9.
    options.endWithParent = true;
    const platform::SpawnResult started = platform::spawnChild(*program, args, options);
    if (!started)
        throw platform::Error::posix(started.error, "qemu couldn't be started.", "Close some programs and try again.");
    const pid_t pid = started.pid;
    process->pid = pid;
    // Only qemu holds its ends now: its exit ends the monitor and the console.
    errorChild.reset();
    process->flashReadOnly.reset();
    qmpChild.reset();
    serialChild.reset();
    agentChild.reset();

    Process* raw = process.get();
    process->qmp = std::make_unique<QMPClient>(qmpOurs.get());
    qmpOurs.release();  // the client's now
    process->qmp->onEvent([raw](const std::string& event, const Json& data) {
        // Read by kind: a field of another kind counts as missing, so no
        // event qemu words oddly throws on the monitor's reader.
        auto text = [&](const char* key) {
            const auto it = data.find(key);
            return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::lock_guard lock(raw->mutex);
        if (event == "SHUTDOWN") {
            const auto guest = data.find("guest");
            raw->guestShutdown = guest != data.end() && guest->is_boolean() && guest->get<bool>();
        }
        if (event == "MIGRATION") raw->migration = text("status");
        if (event == "DEVICE_DELETED" && text("device") == kShareDeviceID) raw->shareGone = true;
        if (event == "DEVICE_DELETED" && raw->deletedDevices.size() < 1024) {
            if (auto device = text("device"); !device.empty()) raw->deletedDevices.insert(device);
        }
        raw->changed.notify_all();
    });
    process->qmp->onClosed([raw](const std::string&) {
        std::lock_guard lock(raw->mutex);
        raw->monitorEnded = true;
        raw->changed.notify_all();
    });
    // Read from now on, so the monitor's end always comes (see the watcher).
    process->qmp->start();
    std::weak_ptr<VirtualMachine> weak = machine_;
    process->watcher = std::thread([raw, weak, errorEnd = std::move(errorRead), pid]() mutable {
        char buffer[4096];
        for (ssize_t n; (n = ::read(errorEnd.get(), buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            std::lock_guard lock(raw->mutex);
            raw->errors.append(buffer, static_cast<std::size_t>(n));
            if (raw->errors.size() > kKeptErrorBytes) raw->errors.erase(0, raw->errors.size() - kKeptErrorBytes);
        }
        errorEnd.reset();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            // Reaped: its number may be another program's from now on.
            std::lock_guard lock(raw->mutex);
            raw->pid = -1;
        }
        // What the firmware wrote stays with the machine, however qemu ended.
        raw->keepFirmware();
        std::string lines;
        {
            // How qemu ended is judged only once the monitor's reader has
            // read up to the monitor's end: a qemu that prints the guest's
            // SHUTDOWN and exits at once must not read as a crash because
            // its exit was seen before the event was read. qemu's end closes
            // its monitor, so the wait is short; its bound only guards
            // against a child of qemu that kept the monitor open.
            std::unique_lock lock(raw->mutex);
            raw->changed.wait_for(lock, 10s, [&] { return raw->monitorEnded; });
            raw->exited = true;
            raw->status = status;
            lines = lastLinesOf(raw->errors);
        }
        raw->changed.notify_all();
        dispatch::Queue::main().post([weak, status, lines] {
            if (auto machine = weak.lock()) {
                if (auto* engine = machine->impl().qemu.get()) engine->onExit(status, lines);
            }
        });
    });

    if (!impl.configuration.socketDevices.empty() && impl.endpointFolder) {
        mux::Mux::Options options;
        options.role = mux::Mux::Role::host;
        options.endpointFolder = *impl.endpointFolder;
        options.ports = {std::begin(kServedGuestPorts), std::end(kServedGuestPorts)};
        const auto& c = impl.configuration;
        options.name = c.label.empty() ? c.vmID : fmt::format("\"{}\" ({})", c.label, c.vmID);
        options.log = [](const std::string& line) {
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::warning, line);
        };
        // The endpoints lead into the guest (its agent's API, tunnels, push
        // stream): a process that may override the folder's mode reaches
        // them all the same, so the peer is asked of the system.
        options.acceptPeer = [name = options.name](int fd, std::uint32_t port) {
            if (platform::socketPeerIsOwnUserOrRoot(fd)) return true;
            const auto uid = platform::socketPeerUserID(fd);
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::warning,
                                fmt::format("Refused a connection to guest port {} of {} from user {}: only this user and root reach the guest.",
                                            port, name, uid ? std::to_string(*uid) : std::string("unknown")));
            return false;
        };
        process->channel = std::make_unique<mux::Mux>(agentOurs.get(), std::move(options));
        agentOurs.release();  // the channel's now
        process->channel->start();
    }
    process_ = std::move(process);
    startPumps();
}

// The serial port: qemu's console to the configuration's writing handle (the
// ready line noticed on the way), the reading handle to qemu's console.
void QEMUEngine::startPumps()
{
    auto machine = machine_.lock();
    const auto* port = machine->impl().serial();
    const int in = port && port->reading && port->reading->valid() ? port->reading->get() : -1;
    const int out = port && port->writing && port->writing->valid() ? port->writing->get() : -1;
    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
    process_->pumpStopRead.reset(stopPipe[0]);
    process_->pumpStopWrite.reset(stopPipe[1]);
    Process* raw = process_.get();
    const std::string readyLine = guest_.readyLine;
    std::weak_ptr<Process> weak = process_;
    std::weak_ptr<VirtualMachine> owner = machine_;
    raw->pump = std::thread([this, raw, weak, owner, in, out, readyLine, serial = raw->serial.get(), stop = stopPipe[0],
                             shareWatch = raw->shareWatch.get(), lastRead = raw->shareLastRead] {
        std::string line;
        bool ready = false;
        // The firmware's refusal of a boot loader is told once a run, and so
        // is its hand-over to a boot option that came before any refusal.
        bool refusalTold = false;
        bool handOverTold = false;
        bool readerStuck = false;
        char buffer[65536];
        int input = in;
        int watch = shareWatch;
        for (;;) {
            pollfd fds[4] = {{serial, POLLIN, 0}, {stop, POLLIN, 0}, {input, POLLIN, 0}, {watch, POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (watch >= 0 && fds[3].revents) {
                alignas(inotify_event) char events[4096];
                const ssize_t n = ::read(watch, events, sizeof events);
                for (ssize_t at = 0; n > 0 && at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len > 0 && lastRead == event->name) {
                        watch = -1;
                        work([this, weak] {
                            if (auto process = weak.lock()) releaseShare(*process);
                        });
                        break;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (fds[0].revents) {
                const ssize_t n = ::read(serial, buffer, sizeof buffer);
                if (n <= 0) return;
                const std::string_view bytes(buffer, static_cast<std::size_t>(n));
                if (out >= 0) writeOrDrop(out, bytes, readerStuck);
                if (!ready) {
                    for (char c : bytes) {
                        if (c != '\n') {
                            if (line.size() < 4096) line.push_back(c);
                            continue;
                        }
                        if (!refusalTold) {
                            if (auto refusal = firmwareBootRefusal(line)) {
                                refusalTold = true;
                                handOverTold = true;
                                platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::error,
                                                    refusal->localizedDescription() + " The firmware said: " + line);
                                dispatch::Queue::main().post([owner, error = std::move(*refusal)] {
                                    if (auto machine = owner.lock()) {
                                        machine->impl().toDelegate([error](VirtualMachineDelegate& delegate, VirtualMachine& m) {
                                            delegate.guestBootWasRefused(m, error);
                                        });
                                    }
                                });
                            }
                        }
                        if (!handOverTold && firmwareStartedBootOption(line)) {
                            handOverTold = true;
                            dispatch::Queue::main().post([owner] {
                                if (auto machine = owner.lock()) {
                                    machine->impl().toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& m) {
                                        delegate.guestBootWasHandedOver(m);
                                    });
                                }
                            });
                        }
                        if (line.rfind(readyLine, 0) == 0) {
                            ready = true;
                            std::lock_guard lock(raw->mutex);
                            raw->ready = true;
                            raw->changed.notify_all();
                            break;
                        }
                        line.clear();
                    }
                }
            }
            if (input >= 0 && fds[2].revents) {
                const ssize_t n = ::read(input, buffer, sizeof buffer);
                if (n <= 0) {
                    input = -1;  // the console's other end closed: the guest keeps running
                    continue;
                }
                writeAll(serial, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
    });
}

}  // namespace corvane::vz
