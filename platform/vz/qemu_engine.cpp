#include "platform/vz/qemu_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/diskimages/nbd_server.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/mux/serial_mux.h"
#include "platform/vz/qemu_input.h"
#include "platform/vz/qemu_shares.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using State = VirtualMachineState;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The descriptors qemu inherits, by number.
constexpr int kQMPFD = 3, kSerialFD = 4, kAgentFD = 5, kShareFD = 6, kFirstDiskFD = 7;
// virtiofsd's listening socket, by number.
constexpr int kShareDaemonFD = 3;
constexpr const char* kShareDaemon = "/usr/lib/qemu/virtiofsd";
constexpr std::size_t kKeptErrorBytes = 4096;
// What the agent channel's socket pair may hold each way (the system caps it
// at net.core.wmem_max).
constexpr int kAgentChannelBuffer = 4 << 20;
constexpr std::string_view kStateFDName = "corvane-state";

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

// The last lines qemu wrote on its standard error, for an error's reason.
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

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

// A binary PPM (P6, 8-bit) as RGBA.
std::optional<FrameBuffer> readPPM(const fs::path& path)
{
    auto bytes = platform::tryReadFile(path, 64 << 20);
    if (!bytes || bytes->size() < 2 || bytes->compare(0, 2, "P6") != 0) return std::nullopt;
    std::size_t at = 2;
    long fields[3] = {0, 0, 0};
    for (long& field : fields) {
        while (at < bytes->size() && (std::isspace(static_cast<unsigned char>((*bytes)[at])) || (*bytes)[at] == '#')) {
            if ((*bytes)[at] == '#') at = bytes->find('\n', at);
            if (at == std::string::npos) return std::nullopt;
            ++at;
        }
        std::size_t digits = at;
        while (digits < bytes->size() && std::isdigit(static_cast<unsigned char>((*bytes)[digits]))) ++digits;
        if (digits == at) return std::nullopt;
        field = std::stol(bytes->substr(at, digits - at));
        at = digits;
    }
    ++at;  // the one white-space byte before the pixels
    const long width = fields[0], height = fields[1];
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || fields[2] != 255) return std::nullopt;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (bytes->size() < at + pixels * 3) return std::nullopt;
    FrameBuffer frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.rgba.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        frame.rgba[i * 4] = static_cast<std::uint8_t>((*bytes)[at + i * 3]);
        frame.rgba[i * 4 + 1] = static_cast<std::uint8_t>((*bytes)[at + i * 3 + 1]);
        frame.rgba[i * 4 + 2] = static_cast<std::uint8_t>((*bytes)[at + i * 3 + 2]);
        frame.rgba[i * 4 + 3] = 255;
    }
    return frame;
}

}  // namespace

std::optional<fs::path> installedTestGuestFolder()
{
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // <bundle>/Contents/MacOS/<program> → <bundle>/Contents/SharedSupport/CorvaneTestGuest
    fs::path folder = executable.parent_path().parent_path() / "SharedSupport" / "CorvaneTestGuest";
    if (fs::is_directory(folder, error)) return folder;
    // A helper beside the runner bundle (the service's helpers folder).
    folder = executable.parent_path() / "CorvaneVMRunner.app" / "Contents" / "SharedSupport" / "CorvaneTestGuest";
    if (fs::is_directory(folder, error)) return folder;
    return std::nullopt;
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
    bool stopping = false;
    std::string migration;  // the last MIGRATION status
    // qemu migrates a machine once: after that it must run (for a moment)
    // before it migrates again.
    bool savedOnce = false;

    // The secrets share: its daemon, the watch on its folder for the
    // guest's read, and how far the device's unplugging got.
    pid_t sharePid = -1;
    platform::UniqueFd shareWatch;
    std::string shareLastRead;
    bool shareAttached = false, shareReleaseAsked = false, shareGone = false;

    ~Process()
    {
        if (pumpStopWrite) writeAll(pumpStopWrite.get(), "x");
        if (pump.joinable()) pump.join();
        if (channel) channel->stop();
        if (qmp) qmp->close();
        if (pid > 0) ::kill(pid, SIGKILL);
        if (watcher.joinable()) watcher.join();
        endShareDaemon();
        for (auto& disk : disks) disk->stop();
    }

    void endShareDaemon()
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

    std::string lastLines()
    {
        std::lock_guard lock(mutex);
        return lastLinesOf(errors);
    }
};

QEMUEngine::QEMUEngine(std::weak_ptr<VirtualMachine> machine, QEMUGuest guest)
    : machine_(std::move(machine)), guest_(std::move(guest))
{
    if (guest_.kernel.empty() || guest_.initramfs.empty() || !guest_.commandLine) {
        if (auto folder = installedTestGuestFolder()) {
            if (guest_.kernel.empty()) guest_.kernel = (*folder / "vmlinuz").string();
            if (guest_.initramfs.empty()) guest_.initramfs = (*folder / "initramfs.cpio.gz").string();
            if (!guest_.commandLine) {
                auto text = platform::tryReadFile(*folder / "cmdline", 4096);
                if (text) {
                    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
                    guest_.commandLine = *text;
                }
            }
        }
    }
    worker_ = std::thread([this] { workLoop(); });
}

QEMUEngine::~QEMUEngine()
{
    {
        std::lock_guard lock(workMutex_);
        workerStopping_ = true;
    }
    workReady_.notify_all();
    if (process_) {
        if (process_->qmp) process_->qmp->close();
        if (process_->pid > 0) ::kill(process_->pid, SIGKILL);
        std::lock_guard lock(process_->mutex);
        process_->exited = true;
        process_->changed.notify_all();
    }
    worker_.join();
    process_.reset();
    if (!runFolder_.empty()) {
        std::error_code ignored;
        fs::remove_all(runFolder_, ignored);
    }
}

namespace {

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

}  // namespace

void QEMUEngine::work(std::function<void()> job)
{
    {
        std::lock_guard lock(workMutex_);
        jobs_.push_back(std::move(job));
    }
    workReady_.notify_one();
}

void QEMUEngine::workLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(workMutex_);
            workReady_.wait(lock, [&] { return workerStopping_ || !jobs_.empty(); });
            if (workerStopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

platform::Error QEMUEngine::qemuError(std::string description, const std::string& lastLines) const
{
    platform::Error::Details details{.recoverySuggestion = "Check the virtual machine's settings, then start it again."};
    if (!lastLines.empty()) details.failureReason = "qemu said: " + lastLines;
    return vzError(VZErrorCode::internalError, std::move(description), std::move(details));
}

// Runs `completion` on the main queue, after the state change the caller made.
void QEMUEngine::finish(Completion completion, std::optional<platform::Error> error)
{
    detail::complete(std::move(completion), std::move(error));
}

std::vector<std::string> QEMUEngine::arguments(const MappedShare* share)
{
    auto machine = machine_.lock();
    const auto& configuration = machine->configuration();
    std::vector<std::string> args = {
        guest_.program, "-M", "virt", "-cpu", guest_.cpuModel,
        "-smp", std::to_string(configuration.cpuCount),
        "-m", std::to_string(configuration.memorySize / (1024 * 1024)) + "M",
        "-nodefaults", "-no-reboot", "-display", "none", "-no-user-config",
        "-kernel", guest_.kernel, "-initrd", guest_.initramfs, "-append", guest_.commandLine.value_or(""),
        "-chardev", fmt::format("socket,id=qmp,fd={}", kQMPFD), "-mon", "chardev=qmp,mode=control",
        "-chardev", fmt::format("socket,id=serial0,fd={}", kSerialFD), "-serial", "chardev:serial0",
    };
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
    const auto shares = shareArguments(configuration, share, kShareFD);
    args.insert(args.end(), shares.begin(), shares.end());
    std::size_t index = 0;
    for (const auto& device : configuration.networkDevices) {
        // No route out of the machine and no port opened on the host.
        args.insert(args.end(), {"-netdev", fmt::format("user,id=net{},restrict=on", index), "-device",
                                 fmt::format("virtio-net-pci,netdev=net{},mac={},romfile=", index, device.macAddress.string())});
        ++index;
    }
    return args;
}

void QEMUEngine::spawn(bool incoming)
{
    auto machine = machine_.lock();
    auto& impl = machine->impl();
    const auto program = findProgram(guest_.program);
    if (!program) {
        throw vzError(VZErrorCode::internalError, "The virtual machine can't start because " + guest_.program + " isn't installed.",
                      {.recoverySuggestion = "Install qemu-system-arm (scripts/install-deps.sh does), then start the virtual machine again.",
                       .underlyingErrors = {platform::Error::posix(ENOENT, "No program named " + guest_.program + " was found.")}});
    }
    for (const auto& [what, file] : {std::pair<std::string, std::string>{"kernel", guest_.kernel}, {"initramfs", guest_.initramfs}}) {
        if (file.empty() || ::access(file.c_str(), R_OK) != 0) {
            throw vzError(VZErrorCode::internalError, "The virtual machine can't start because its Linux " + what + " is missing.",
                          {.failureReason = file.empty() ? "No test guest is installed." : "No readable file at " + file + ".",
                           .recoverySuggestion = "Build the installed tree again (scripts/guest-image.sh assembles the test guest), then start the virtual machine again."});
        }
    }
    if (runFolder_.empty() || !fs::exists(runFolder_)) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-qemu-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw platform::FileError::fromErrno(errno, pattern, "create");
        runFolder_ = pattern;
    }

    auto process = std::make_shared<Process>();
    int qmpPair[2], serialPair[2], agentPair[2], errorPipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmpPair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serialPair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, agentPair) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw platform::Error::posix(errno, "The virtual machine's channels couldn't be made.", "Close some programs and try again.");
    }
    platform::UniqueFd qmpChild(qmpPair[1]), serialChild(serialPair[1]), agentChild(agentPair[1]), errorChild(errorPipe[1]);
    // The agent channel's bytes wait in the sender's buffer of a socket
    // pair. qemu writes what the guest's port hands it in one go or, where
    // the buffer is full, stops taking the guest's buffers until our end has
    // read (a turn of its main loop): a larger buffer each way (4 MiB where
    // the system allows it) keeps that for when we fall behind.
    for (const int end : {agentPair[0], agentPair[1]}) {
        const int size = kAgentChannelBuffer;
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    platform::UniqueFd errorRead(errorPipe[0]);
    process->serial.reset(serialPair[0]);

    // A restored machine never maps its share: the saved one had let go of it.
    std::optional<MappedShare> share;
    platform::UniqueFd shareChild;
    if (!incoming) {
        const auto refusal = shareRefusal(impl.configuration, kShareDaemon, ::geteuid(), share);
        if (refusal && !shareNoteLogged_) {
            shareNoteLogged_ = true;
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice, *refusal);
        }
        if (share) shareChild = startShareDaemon(*process, *share, errorChild.get());
        if (!shareChild) share.reset();
    }

    std::vector<std::string> args = arguments(share ? &*share : nullptr);
    // Disks: raw files by descriptor, our images through an NBD export.
    std::vector<platform::UniqueFd> diskFDs;
    std::size_t diskIndex = 0;
    for (const auto& device : impl.configuration.storageDevices) {
        const auto& attachment = device.attachment;
        if (!attachment) continue;
        const std::string id = fmt::format("disk{}", diskIndex);
        std::string drive;
        std::shared_ptr<platform::DiskImageStack> stack = attachment->stack();
        if (!stack && platform::DiskImage::looksLikeDiskImage(attachment->path())) {
            for (const auto& image : impl.openedImages) {
                if (image->path() == attachment->path()) stack = std::make_shared<platform::DiskImageStack>(image);
            }
            if (!stack) stack = std::make_shared<platform::DiskImageStack>(platform::DiskImage::open(attachment->path(), platform::DiskImageAccess::readOnly));
        }
        if (stack) {
            auto server = std::make_unique<platform::NBDServer>(stack, runFolder_ / (id + ".sock"), id);
            drive = "file=" + qemuOptionValue(server->uri()) + ",format=raw";
            process->disks.push_back(std::move(server));
        } else {
            // qemu takes from the set the descriptor whose access mode it
            // asks for: it probes read-only, then writes read-write.
            for (int mode : {O_RDONLY, O_RDWR}) {
                if (mode == O_RDWR && attachment->isReadOnly()) continue;
                const int fd = ::open(attachment->path().c_str(), mode | O_CLOEXEC);
                if (fd < 0) throw platform::FileError::fromErrno(errno, attachment->path(), "open");
                diskFDs.emplace_back(fd);
                const int target = kFirstDiskFD + static_cast<int>(diskFDs.size()) - 1;
                args.insert(args.end(), {"-add-fd", fmt::format("fd={},set={}", target, diskIndex + 1)});
            }
            drive = fmt::format("file=/dev/fdset/{},format=raw,discard=unmap", diskIndex + 1);
        }
        if (attachment->isReadOnly()) drive += ",readonly=on";
        args.insert(args.end(), {"-drive", drive + ",if=none,id=" + id, "-device", "virtio-blk-pci,drive=" + id});
        ++diskIndex;
    }
    // The keyboard and the pointer come last: a state saved before machines
    // had them finds every one of its devices where it left it.
    const auto input = inputDeviceArguments(impl.configuration);
    args.insert(args.end(), input.begin(), input.end());
    if (incoming) args.insert(args.end(), {"-incoming", "defer"});
    args.front() = program->string();

    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, errorChild.get()),
                           platform::ChildDescriptor::handed(STDERR_FILENO, errorChild.get()),
                           platform::ChildDescriptor::handed(kQMPFD, qmpChild.get()),
                           platform::ChildDescriptor::handed(kSerialFD, serialChild.get()),
                           platform::ChildDescriptor::handed(kAgentFD, agentChild.get())};
    if (shareChild) options.descriptors.push_back(platform::ChildDescriptor::handed(kShareFD, shareChild.get()));
    for (std::size_t i = 0; i < diskFDs.size(); ++i)
        options.descriptors.push_back(platform::ChildDescriptor::handed(kFirstDiskFD + static_cast<int>(i), diskFDs[i].get()));
    // Started on the main thread, which lives as long as the program: qemu
    // gets SIGKILL when the program ends in any way, also by kill -9.
    options.endWithParent = true;
    const platform::SpawnResult started = platform::spawnChild(*program, args, options);
    if (!started)
        throw platform::Error::posix(started.error, "qemu couldn't be started.", "Close some programs and try again.");
    const pid_t pid = started.pid;
    process->pid = pid;
    errorChild.reset();

    Process* raw = process.get();
    std::weak_ptr<VirtualMachine> weak = machine_;
    process->watcher = std::thread([raw, weak, errorFD = errorRead.release(), pid] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(errorFD, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            std::lock_guard lock(raw->mutex);
            raw->errors.append(buffer, static_cast<std::size_t>(n));
            if (raw->errors.size() > kKeptErrorBytes) raw->errors.erase(0, raw->errors.size() - kKeptErrorBytes);
        }
        ::close(errorFD);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string lines;
        {
            std::lock_guard lock(raw->mutex);
            raw->exited = true;
            raw->status = status;
            raw->pid = -1;
            lines = lastLinesOf(raw->errors);
        }
        raw->changed.notify_all();
        dispatch::Queue::main().post([weak, status, lines] {
            if (auto machine = weak.lock()) {
                if (auto* engine = machine->impl().qemu.get()) engine->onExit(status, lines);
            }
        });
    });

    process->qmp = std::make_unique<QMPClient>(qmpPair[0]);
    process->qmp->onEvent([raw](const std::string& event, const Json& data) {
        std::lock_guard lock(raw->mutex);
        if (event == "SHUTDOWN") raw->guestShutdown = data.value("guest", false);
        if (event == "MIGRATION") raw->migration = data.value("status", std::string());
        if (event == "DEVICE_DELETED" && data.value("device", std::string()) == kShareDeviceID) raw->shareGone = true;
        raw->changed.notify_all();
    });
    if (!impl.configuration.socketDevices.empty() && impl.endpointFolder) {
        mux::Mux::Options options;
        options.role = mux::Mux::Role::host;
        options.endpointFolder = *impl.endpointFolder;
        process->channel = std::make_unique<mux::Mux>(agentPair[0], std::move(options));
        process->channel->start();
    } else {
        ::close(agentPair[0]);
    }
    process_ = std::move(process);
    startPumps();
}

// virtiofsd on a socket bound in the run folder and connected at once, so
// neither it nor qemu is given a path of it, and nothing is left to find
// there: the name goes as soon as qemu's end is connected. Returns qemu's
// end; none (said in the log) when the daemon can't be started.
platform::UniqueFd QEMUEngine::startShareDaemon(Process& process, const MappedShare& share, int errorFD)
{
    auto fail = [&](const std::string& why) {
        if (!shareNoteLogged_) {
            shareNoteLogged_ = true;
            platform::systemLog("com.halvorn.Corvane", "QEMU", platform::LogLevel::notice,
                                "The guest agent's secrets share isn't mapped: " + why +
                                "; the guest agent starts without its session token.");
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
    raw->pump = std::thread([this, raw, weak, in, out, readyLine, serial = raw->serial.get(), stop = stopPipe[0],
                             shareWatch = raw->shareWatch.get(), lastRead = raw->shareLastRead] {
        std::string line;
        bool ready = false;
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
                if (out >= 0) writeAll(out, bytes);
                if (!ready) {
                    for (char c : bytes) {
                        if (c != '\n') {
                            if (line.size() < 4096) line.push_back(c);
                            continue;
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

void QEMUEngine::killProcess()
{
    if (!process_) return;
    pid_t pid;
    {
        std::lock_guard lock(process_->mutex);
        pid = process_->pid;
        process_->stopping = true;
    }
    if (pid > 0) ::kill(pid, SIGKILL);
}

void QEMUEngine::start(Completion completion)
{
    try {
        spawn(false);
    } catch (const platform::Error& error) {
        process_.reset();
        if (auto machine = machine_.lock()) machine->impl().setState(State::error);
        return finish(std::move(completion), error);
    }
    auto raw = process_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(guest_.bootDeadline);
    const auto seconds = static_cast<long>(guest_.bootDeadline.count());
    work([this, raw, deadline, seconds, folder = runFolder_, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            raw->qmp->connect(20s);
            forgetDiskSockets(folder);
            raw->qmp->execute("migrate-set-capabilities", {{"capabilities", Json::array({{{"capability", "events"}, {"state", true}}})}});
        } catch (const platform::Error& failure) {
            // A monitor that closes at once is qemu refusing its arguments: its own words say why.
            std::unique_lock lock(raw->mutex);
            const bool exited = raw->changed.wait_for(lock, 5s, [&] { return raw->exited; });
            lock.unlock();
            error = exited ? qemuError("qemu ended before the guest finished booting.", raw->lastLines()) : failure;
        }
        bool ready = false;
        if (!error) {
            std::unique_lock lock(raw->mutex);
            raw->changed.wait_until(lock, deadline, [&] { return raw->ready || raw->exited; });
            ready = raw->ready && !raw->exited;
        }
        if (!error && !ready) {
            bool exited;
            {
                std::lock_guard lock(raw->mutex);
                exited = raw->exited;
            }
            if (!exited) {
                ::kill(raw->pid, SIGKILL);
                error = qemuError(fmt::format("The guest didn't finish booting within {} seconds.", seconds), raw->lastLines());
            } else {
                std::unique_lock lock(raw->mutex);
                raw->changed.wait_for(lock, 2s, [&] { return raw->exited; });
                lock.unlock();
                error = qemuError("qemu ended before the guest finished booting.", raw->lastLines());
            }
        }
        dispatch::Queue::main().post([this, weak = machine_, error, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            if (impl.state.load() != State::starting) {
                return finish(std::move(completion), invalidStateError("start", stateName(impl.state.load())));
            }
            if (error) {
                killProcess();
                process_.reset();
                impl.setState(State::error);
                return finish(std::move(completion), error);
            }
            impl.setState(State::running);
            finish(std::move(completion), std::nullopt);
        });
    });
}

// One QMP command for a transition: `during` → `after`, or back to `before`
// with qemu's refusal.
void QEMUEngine::transition(const char* command, const char* operation, State during, State after, State before,
                            Completion completion)
{
    auto raw = process_;
    work([this, raw, command, operation, during, after, before, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            raw->qmp->execute(command);
        } catch (const platform::Error& failure) {
            error = failure;
        }
        dispatch::Queue::main().post([this, weak = machine_, error, operation, during, after, before,
                                      completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            if (impl.state.load() != during) return finish(std::move(completion), invalidStateError(operation, stateName(impl.state.load())));
            impl.setState(error ? before : after);
            finish(std::move(completion), error);
        });
    });
}

void QEMUEngine::pause(Completion completion)
{
    transition("stop", "pause", State::pausing, State::paused, State::running, std::move(completion));
}

void QEMUEngine::resume(Completion completion)
{
    transition("cont", "resume", State::resuming, State::running, State::paused, std::move(completion));
}

void QEMUEngine::stop(Completion completion)
{
    auto raw = process_;
    if (raw) {
        std::lock_guard lock(raw->mutex);
        raw->stopping = true;
    }
    work([this, raw, completion = std::move(completion)]() mutable {
        if (raw) {
            try {
                raw->qmp->execute("quit", nullptr, 5s);
            } catch (const platform::Error&) {
                // A monitor that is gone already: the process is ended below.
            }
            std::unique_lock lock(raw->mutex);
            if (!raw->changed.wait_for(lock, 10s, [&] { return raw->exited; }) && raw->pid > 0) ::kill(raw->pid, SIGKILL);
            raw->changed.wait_for(lock, 10s, [&] { return raw->exited; });
        }
        dispatch::Queue::main().post([this, weak = machine_, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            process_.reset();
            machine->impl().setState(State::stopped);
            finish(std::move(completion), std::nullopt);
        });
    });
}

void QEMUEngine::requestStop()
{
    auto raw = process_;
    if (!raw) return;
    work([raw] {
        try {
            raw->qmp->execute("system_powerdown");
        } catch (const platform::Error&) {
            // The guest may ignore the button; so may a monitor that is gone.
        }
    });
}

void QEMUEngine::onExit(int status, std::string lastLines)
{
    auto machine = machine_.lock();
    if (!machine || !process_) return;
    auto& impl = machine->impl();
    bool stopping, guestShutdown;
    {
        std::lock_guard lock(process_->mutex);
        stopping = process_->stopping;
        guestShutdown = process_->guestShutdown;
    }
    const State state = impl.state.load();
    // Starting, restoring and stopping machines hear of the end from their own operation.
    if (stopping || state == State::starting || state == State::restoring || state == State::stopped || state == State::error) return;
    process_.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && guestShutdown) {
        impl.setState(State::stopping);
        impl.setState(State::stopped);
        impl.toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& m) { delegate.guestDidStop(m); });
        return;
    }
    const std::string how = WIFSIGNALED(status) ? fmt::format("qemu was ended by signal {}.", WTERMSIG(status))
                                                : fmt::format("qemu exited with status {}.", WEXITSTATUS(status));
    auto error = qemuError("The virtual machine stopped unexpectedly.", lastLines.empty() ? how : lastLines);
    impl.setState(State::error);
    impl.toDelegate([error](VirtualMachineDelegate& delegate, VirtualMachine& m) { delegate.didStopWithError(m, error); });
}

void QEMUEngine::saveState(const fs::path& path, std::string header, Completion completion)
{
    auto raw = process_;
    work([this, raw, path, header = std::move(header), completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        auto saveError = [](std::string reason) {
            return vzError(VZErrorCode::save, "The virtual machine's state couldn't be saved.",
                           {.failureReason = std::move(reason), .recoverySuggestion = "Check the virtual machine's folder, then try again."});
        };
        platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) {
            error = errno == ENOSPC ? outOfDiskSpaceError() : saveError(std::string("The file couldn't be made: ") + std::strerror(errno) + ".");
        }
        if (!error) {
            const ssize_t written = ::write(fd.get(), header.data(), header.size());
            if (written != static_cast<ssize_t>(header.size())) error = errno == ENOSPC ? outOfDiskSpaceError() : saveError("The file couldn't be written.");
        }
        if (!error) {
            if (auto reason = letGoOfShare(*raw)) error = saveError(std::move(*reason));
        }
        if (!error) {
            try {
                {
                    std::lock_guard lock(raw->mutex);
                    raw->migration.clear();
                }
                if (raw->savedOnce) {
                    raw->qmp->execute("cont");
                    raw->qmp->execute("stop");
                }
                // qemu caps a migration at 128 MiB/s unless told otherwise.
                raw->qmp->execute("migrate-set-parameters", {{"max-bandwidth", 64ll << 30}});
                raw->qmp->passDescriptor(std::string(kStateFDName), fd.get());
                raw->qmp->execute("migrate", {{"uri", "fd:" + std::string(kStateFDName)}});
                std::unique_lock lock(raw->mutex);
                raw->changed.wait_for(lock, 300s, [&] {
                    return raw->exited || raw->migration == "completed" || raw->migration == "failed" || raw->migration == "cancelled";
                });
                const std::string status = raw->migration;
                if (status == "completed") raw->savedOnce = true;
                lock.unlock();
                if (status != "completed") {
                    std::string reason = "qemu's migration ended as " + (status.empty() ? std::string("nothing") : status) + ".";
                    try {
                        auto info = raw->qmp->execute("query-migrate");
                        if (info.contains("error-desc")) reason = info["error-desc"].get<std::string>();
                    } catch (const platform::Error&) {
                    }
                    struct stat st {};
                    error = reason.find("No space") != std::string::npos ? outOfDiskSpaceError() : saveError(reason);
                    (void)st;
                }
            } catch (const platform::Error& failure) {
                error = saveError(failure.localizedDescription());
            }
        }
        if (!error && ::fsync(fd.get()) != 0) error = errno == ENOSPC ? outOfDiskSpaceError() : saveError("The file couldn't be synchronized.");
        fd.reset();
        dispatch::Queue::main().post([this, weak = machine_, error, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            if (impl.state.load() != State::saving) return finish(std::move(completion), invalidStateError("save its state", stateName(impl.state.load())));
            impl.setState(State::paused);
            finish(std::move(completion), error);
        });
    });
}

void QEMUEngine::restoreState(const fs::path& path, std::uint64_t offset, Completion completion)
{
    try {
        spawn(true);
    } catch (const platform::Error& error) {
        process_.reset();
        if (auto machine = machine_.lock()) machine->impl().setState(State::error);
        return finish(std::move(completion), error);
    }
    auto raw = process_;
    work([this, raw, path, offset, folder = runFolder_, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        auto restoreFailure = [&](std::string reason) {
            return vzError(VZErrorCode::restore, "The virtual machine couldn't be restored.",
                           {.failureReason = std::move(reason), .recoverySuggestion = "Start the virtual machine from scratch instead."});
        };
        try {
            raw->qmp->connect(20s);
            forgetDiskSockets(folder);
            raw->qmp->execute("migrate-set-capabilities", {{"capabilities", Json::array({{{"capability", "events"}, {"state", true}}})}});
            platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                error = restoreFailure("The saved state file \"" + path.filename().string() + "\" can't be read.");
            } else {
                raw->qmp->passDescriptor(std::string(kStateFDName), fd.get());
                fd.reset();
                raw->qmp->execute("migrate-incoming", {{"uri", "fd:" + std::string(kStateFDName)}});
                std::unique_lock lock(raw->mutex);
                raw->changed.wait_for(lock, 300s, [&] {
                    return raw->exited || raw->migration == "completed" || raw->migration == "failed";
                });
                const bool done = raw->migration == "completed" && !raw->exited;
                lock.unlock();
                if (!done) {
                    std::unique_lock wait(raw->mutex);
                    raw->changed.wait_for(wait, 2s, [&] { return raw->exited; });
                    wait.unlock();
                    std::string lines = raw->lastLines();
                    error = restoreFailure(lines.empty() ? "qemu couldn't load the saved state." : "qemu said: " + lines);
                }
            }
        } catch (const platform::Error& failure) {
            error = restoreFailure(failure.localizedDescription());
        }
        dispatch::Queue::main().post([this, weak = machine_, error, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            if (impl.state.load() != State::restoring) {
                return finish(std::move(completion), invalidStateError("restore a saved state", stateName(impl.state.load())));
            }
            if (error) {
                killProcess();
                process_.reset();
                impl.setState(State::error);
                return finish(std::move(completion), error);
            }
            impl.setState(State::paused);
            finish(std::move(completion), std::nullopt);
        });
    });
}

std::optional<FrameBuffer> QEMUEngine::frame()
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (lastFrame_ && now - lastFrameTime_ < 100ms) return lastFrame_;
    // A file of its own for each picture, gone as soon as it is read, so
    // nothing of a running guest stays in the temporary folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-screen-XXXXXX.ppm";
    const int fd = ::mkostemps(file.data(), 4, O_CLOEXEC);
    if (fd < 0) return lastFrame_;
    ::close(fd);
    try {
        process_->qmp->execute("screendump", {{"filename", file}}, 5s);
        if (auto picture = readPPM(file)) {
            lastFrame_ = std::move(picture);
            lastFrameTime_ = now;
        }
    } catch (const platform::Error&) {
    }
    ::unlink(file.c_str());
    return lastFrame_;
}

void QEMUEngine::setBalloonTarget(std::uint64_t bytes)
{
    auto raw = process_;
    if (!raw) return;
    work([raw, bytes] {
        try {
            raw->qmp->execute("balloon", {{"value", bytes}});
        } catch (const platform::Error&) {
            // A guest without the balloon driver keeps its memory.
        }
    });
}

void QEMUEngine::sendInput(std::vector<InputEvent> events)
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return;
    if (!process_->input) process_->input = std::make_unique<QEMUInputSender>(*process_->qmp);
    process_->input->send(std::move(events));
}

std::optional<Json> QEMUEngine::query(const std::string& command)
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return std::nullopt;
    try {
        return process_->qmp->execute(command, nullptr, 10s);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

namespace testing {

std::optional<Json> askMonitor(VirtualMachine& machine, const std::string& command)
{
    auto* engine = machine.impl().qemu.get();
    return engine ? engine->query(command) : std::nullopt;
}

}  // namespace testing

}  // namespace corvane::vz
