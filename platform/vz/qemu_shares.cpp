/*
 * Decides which directory shares of a configuration reach the guest, writes the qemu and virtiofsd
 * command lines for them, and forks the daemons. shareRefusal comes first: it fills the list of
 * mapped shares and words the reasons for the rest. The caller then puts the number of qemu's
 * socket end in each entry, which shareArguments prints. For each share, shareDaemonArguments and
 * startShareDaemonProcess must agree on the descriptor the daemon listens on. Nothing is kept
 * between calls; the MappedShare entries carry it all.
 */
#include "platform/vz/qemu_shares.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace corvane::vz {
namespace fs = std::filesystem;

namespace {

// A value inside virtiofsd's "-o a=b,c=d": a comma or backslash is escaped.
std::string daemonOptionValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // The backslash goes before the character, so "a,b" becomes "a\,b". qemu's own options
        // double the comma instead, so the two helpers can't be swapped.
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string qemuOptionValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == ',') out.push_back(',');
    }
    return out;
}

// The first device with the tag wins. The pointer is into the configuration's own list, so it
// holds only while that list is unchanged.
const DirectorySharingDeviceConfiguration* secretsShare(const VirtualMachineConfiguration& configuration)
{
    for (const auto& device : configuration.directorySharingDevices)
        if (device.tag == kAgentSecretsShareTag) return &device;
    return nullptr;
}

// The user and the daemon's path are parameters, so each outcome can be had without being root or
// having virtiofsd installed. A refusal never stops the shares after it from being looked at.
std::optional<std::string> shareRefusal(const VirtualMachineConfiguration& configuration, const fs::path& daemon, uid_t user,
                                        std::vector<MappedShare>& mapped)
{
    // Callers may pass a list they used before; old entries would otherwise be started again.
    mapped.clear();
    std::vector<std::string> sentences;
    // Why no share can be served here at all, none when one can.
    std::optional<std::string> unserved;
    // Found once for all shares, but used only after a share's own shape was checked, so a share
    // that isn't a single folder is refused for that even when the user isn't root.
    if (user != 0) unserved = fmt::format("virtiofsd needs root and this program runs as user {}", user);
    else if (::access(daemon.c_str(), X_OK) != 0) unserved = daemon.string() + " isn't installed (qemu-system-common has it)";

    if (const auto* device = secretsShare(configuration)) {
        const std::string without = "; the guest agent starts without its session token.";
        // With an error code the file system calls return false instead of throwing, so an
        // unreadable path becomes a refusal.
        std::error_code error;
        const auto& share = device->share;
        if (share.kind != DirectoryShare::Kind::single || !share.directory) {
            sentences.push_back("The guest agent's secrets share isn't mapped: it isn't a single folder" + without);
        } else if (unserved) {
            sentences.push_back("The guest agent's secrets share isn't mapped: " + *unserved + without);
        } else if (!fs::is_directory(share.directory->url, error)) {
            sentences.push_back("The guest agent's secrets share isn't mapped: its folder " + share.directory->url.string() +
                                " isn't there" + without);
        } else {
            // session.json is preferred when it exists at this moment, and the choice isn't made
            // again later: the file must be written before this call to count.
            const fs::path folder = share.directory->url;
            mapped.push_back(MappedShare{device->tag, folder, share.directory->readOnly, true,
                                         fs::exists(folder / "session.json", error) ? "session.json" : "token.txt",
                                         std::string(kShareDeviceID)});
        }
    }
    // Holds the tags of mapped folders only. If the first "projects" is refused because its folder
    // is gone, a second "projects" can still be mapped.
    std::vector<std::string> tags;
    for (const auto& device : configuration.directorySharingDevices) {
        // Handled above, so that it comes first in the list wherever the configuration has it.
        if (device.tag == kAgentSecretsShareTag) continue;
        const auto& share = device.share;
        if (share.kind == DirectoryShare::Kind::rosetta) {
            sentences.push_back("The Rosetta share isn't mapped into the guest: the QEMU engine has no Rosetta.");
            continue;
        }
        const std::string refused = "The shared folder \"" + device.tag + "\" isn't mapped into the guest: ";
        std::error_code error;
        if (share.kind != DirectoryShare::Kind::single || !share.directory) {
            sentences.push_back(refused + "it isn't a single folder.");
        } else if (device.tag.empty() || device.tag.size() > kMaxShareTagBytes) {
            sentences.push_back(refused + fmt::format("its tag must have 1 to {} bytes.", kMaxShareTagBytes));
        } else if (std::find(tags.begin(), tags.end(), device.tag) != tags.end()) {
            sentences.push_back(refused + "another shared folder has the same tag.");
        } else if (unserved) {
            sentences.push_back(refused + *unserved + ".");
        } else if (!fs::is_directory(share.directory->url, error)) {
            sentences.push_back(refused + "its folder " + share.directory->url.string() + " isn't there.");
        } else {
            tags.push_back(device.tag);
            // The tag was pushed just before, so numbers start at 1 and refused shares use none:
            // with "gone" refused, "reference" after it is folder-share1.
            mapped.push_back(MappedShare{device.tag, share.directory->url, share.directory->readOnly, false, {},
                                         fmt::format("folder-share{}", tags.size())});
        }
    }
    if (sentences.empty()) return std::nullopt;
    std::string text;
    for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
    return text;
}

std::vector<std::string> shareArguments(const VirtualMachineConfiguration& configuration, const std::vector<MappedShare>& mapped)
{
    std::vector<std::string> args;
    // Depends on the configuration and not on what was mapped, so the slot is there even when the
    // secrets share was refused.
    if (secretsShare(configuration)) args = {"-device", fmt::format("pcie-root-port,id={},chassis=1", kShareSlotID)};
    if (mapped.empty()) return args;
    // The -machine option must name the same id as the memory object, or the guest's memory
    // wouldn't be the shared one. The size is in MiB: 512 << 20 bytes gives 512M.
    args.insert(args.end(),
                {"-object", fmt::format("memory-backend-memfd,id=mach-virt.ram,size={}M,share=on", configuration.memorySize >> 20),
                 "-machine", "memory-backend=mach-virt.ram"});
    for (const auto& share : mapped) {
        const std::string chardev = share.secrets ? "share0" : share.deviceID;
        // A chardev comes before the device that names it. Only the secrets share is put on the
        // root port, from which it can be unplugged by its device id while the guest runs; the
        // folders stay on the default bus.
        args.insert(args.end(), {"-chardev", fmt::format("socket,id={},fd={}", chardev, share.descriptor), "-device",
                                 fmt::format("vhost-user-fs-pci,{}chardev={},tag={},id={}",
                                             share.secrets ? fmt::format("bus={},", kShareSlotID) : std::string(), chardev,
                                             qemuOptionValue(share.tag), share.deviceID)});
    }
    return args;
}

// `fd` is the number as the daemon sees it, which is 3 in startShareDaemonProcess, and not the
// caller's own number for the socket.
std::vector<std::string> shareDaemonArguments(const fs::path& daemon, const MappedShare& share, int fd)
{
    return {daemon.string(), fmt::format("--fd={}", fd), "-o", "source=" + daemonOptionValue(share.folder.string()), "-o",
            "sandbox=chroot", "-o", "log_level=err"};
}

}  // namespace corvane::vz

namespace corvane::vz {

// A pipe that closes on exec tells the parent how it went: a failing step writes its errno there,
// while a successful exec closes the write end and the read ends with nothing. The call therefore
// blocks until the child has got that far.
ShareDaemonStart startShareDaemonProcess(const std::vector<std::string>& arguments, const MappedShare& share, int listening,
                                         int output)
{
    // Everything the child needs is made before the fork: after it, only
    // system calls.
    std::vector<char*> argv;
    // Another thread may hold the allocator's lock at the fork, and the child would wait for it
    // forever, so it must not build strings or vectors. The pointers stay good as long as
    // `arguments` does.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string folder = share.folder.string();
    const bool readOnly = share.readOnly;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Kept before the closes, which may change errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {-1, error};
    }
    if (pid == 0) {
        // Every descriptor kept is first moved above the numbers the child
        // is given, so none is overwritten before it is used.
        const int reportFD = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        if (reportFD < 0) ::_exit(127);
        auto fail = [reportFD] {
            // Read before the write can change it. An int is far below the size a pipe writes in
            // one piece, so the parent never sees half of it.
            const int error = errno;
            [[maybe_unused]] auto n = ::write(reportFD, &error, sizeof error);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        // The parent may have ended before prctl took effect, and then no signal would ever come;
        // a changed parent pid shows that.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        // The signal mask outlasts an exec, so signals blocked in the calling thread would stay
        // blocked in the daemon.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A namespace of its own, whose mounts never reach the host's.
        if (::unshare(CLONE_NEWNS) != 0) fail();
        // Where the host's mounts are shared, the new namespace's copies are too, and the bind
        // mount below would show up on the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail();
        if (readOnly) {
            if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail();
            // The first bind call ignores the read-only flag, so it takes this second, remounting
            // call.
            if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) fail();
        }
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int socket = ::fcntl(listening, F_DUPFD_CLOEXEC, 10);
        const int log = ::fcntl(output, F_DUPFD_CLOEXEC, 10);
        if (null < 0 || socket < 0 || log < 0) fail();
        // Copies made by dup2 don't close at the exec, so the log on 1 and 2 and the socket on 3
        // last into the daemon.
        if (::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 || ::dup2(socket, 3) < 0) fail();
        // The rest closes at the exec (the report too, which tells it worked).
        ::close_range(4, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        fail();
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
        // The failed child has exited or is about to; waiting for it here leaves no zombie, as the
        // caller gets no pid to wait for.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, error ? error : EIO};
    }
    // The daemon is left running and unwaited for: its pid is the caller's to end and reap.
    return {pid, 0};
}

}  // namespace corvane::vz
