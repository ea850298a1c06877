#include "platform/diskimages/raw_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFirstDiskNumber = 4;

// What the raw devices of an attachment read and write in this process: the
// attachment's stack itself (the image, with its shadows above it when
// read-only), opened once and shared by the attachment's descriptors, so
// data goes straight between the caller and the image, never through a copy.
struct Backing {
    explicit Backing(DiskImageStack opened) : stack(std::move(opened)) {}
    DiskImageStack stack;
};

// A device file's identity: a new attachment under an old name is a new file.
using DeviceKey = std::pair<dev_t, ino_t>;

struct OpenDevice {
    std::uint32_t blockSize = 1;
    std::uint64_t size = 0;  // the disk's, as its record gives it
    int access = O_RDONLY;
    std::shared_ptr<Backing> backing;  // none for a plain file
    DeviceKey key{};
};

std::mutex& openDevicesLock() {
    static std::mutex lock;
    return lock;
}
std::map<int, OpenDevice>& openDevices() {
    static std::map<int, OpenDevice> devices;
    return devices;
}
std::map<DeviceKey, std::weak_ptr<Backing>>& backings() {
    static std::map<DeviceKey, std::weak_ptr<Backing>> opened;
    return opened;
}

std::string bareName(std::string_view name) {
    if (name.starts_with("/dev/")) name.remove_prefix(5);
    if (name.starts_with("rdisk")) name.remove_prefix(1);
    return std::string(name);
}

bool isDiskName(const std::string& name) {
    if (name.size() <= 4 || !name.starts_with("disk")) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path recordPath(const std::string& name) { return diskAttachmentsDirectory() / (name + ".json"); }
fs::path devicePath(const std::string& name) { return diskAttachmentsDirectory() / ("r" + name); }

[[noreturn]] void fail(const std::string& sentence) { throw std::runtime_error(sentence); }

// Serialises attaches and ejects of every process.
class AttachLock {
public:
    AttachLock() {
        fs::create_directories(diskAttachmentsDirectory());
        fd_.reset(::open((diskAttachmentsDirectory() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_) fail("Couldn't lock the disk attachments: " + std::string(std::strerror(errno)) + ".");
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }

private:
    UniqueFd fd_;
};

nlohmann::json toJSON(const AttachedDisk& disk) {
    nlohmann::json shadows = nlohmann::json::array();
    for (const auto& shadow : disk.shadows) shadows.push_back(shadow.string());
    return {{"image", disk.image.string()}, {"shadows", shadows},     {"readOnly", disk.readOnly},
            {"blockSize", disk.blockSize},  {"size", disk.size},      {"pid", disk.pid}};
}

std::optional<AttachedDisk> readRecord(const std::string& name) {
    const std::optional<std::string> text = tryReadFile(recordPath(name));
    if (!text) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(*text);
        AttachedDisk disk;
        disk.name = name;
        disk.image = json.at("image").get<std::string>();
        for (const auto& shadow : json.at("shadows")) disk.shadows.emplace_back(shadow.get<std::string>());
        disk.readOnly = json.at("readOnly").get<bool>();
        disk.blockSize = json.at("blockSize").get<std::uint32_t>();
        disk.size = json.at("size").get<std::uint64_t>();
        disk.pid = json.at("pid").get<pid_t>();
        return disk;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<AttachedDisk> allAttachments() {
    std::vector<AttachedDisk> disks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(diskAttachmentsDirectory(), error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".json")) continue;
        if (auto disk = readRecord(file.substr(0, file.size() - 5))) disks.push_back(std::move(*disk));
    }
    return disks;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// Whether any live process other than this one holds `device` open.
bool heldOpen(const fs::path& device) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool held = false;
    const std::string self = std::to_string(::getpid());
    while (!held) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd.path(), linkError);
            if (!linkError && target == device) {
                held = true;
                break;
            }
        }
    }
    ::closedir(proc);
    return held;
}

}  // namespace

fs::path diskAttachmentsDirectory() { return systemPath("/var/run/corvane-disks"); }

std::optional<AttachedDisk> attachedDisk(std::string_view name) {
    const std::string bare = bareName(name);
    if (!isDiskName(bare)) return std::nullopt;
    return readRecord(bare);
}

std::string attachDiskImage(const fs::path& image, const std::vector<fs::path>& shadows, bool readOnly) {
    if (!DiskImage::looksLikeDiskImage(image))
        fail(image.string() + " isn't a disk image Corvane can attach.");
    for (const auto& shadow : shadows)
        if (!fs::exists(shadow)) fail("The shadow file " + shadow.string() + " doesn't exist.");
    if (!readOnly && !shadows.empty()) fail("Shadow files can only be attached read-only.");

    AttachLock lock;
    for (const auto& other : allAttachments()) {
        if (!sameFile(other.image, image)) continue;
        if (!other.readOnly || !readOnly)
            fail(image.string() + " is already attached as " + other.name + ".");
    }

    std::vector<fs::path> layers{image};
    layers.insert(layers.end(), shadows.begin(), shadows.end());
    DiskImageStack stack = DiskImageStack::open(layers, !readOnly);

    unsigned number = kFirstDiskNumber;
    while (fs::exists(recordPath("disk" + std::to_string(number)))) ++number;
    AttachedDisk disk;
    disk.name = "disk" + std::to_string(number);
    disk.image = fs::absolute(image);
    for (const auto& shadow : shadows) disk.shadows.push_back(fs::absolute(shadow));
    disk.readOnly = readOnly;
    disk.blockSize = stack.blockSize();
    disk.size = stack.size();
    disk.pid = ::getppid();

    const fs::path device = devicePath(disk.name);
    try {
        UniqueFd fd(::open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) fail("Couldn't make the disk's device: " + std::string(std::strerror(errno)) + ".");
        if (::ftruncate(fd.get(), static_cast<off_t>(disk.size)) != 0)
            fail("Couldn't size the disk's device: " + std::string(std::strerror(errno)) + ".");
        // The device only stands for the disk: its reads and writes go
        // through the raw-device calls straight to the stack, so nothing is
        // copied in here and nothing has to be copied back at eject.
        if (fd.close() != 0) fail("Couldn't make the disk's device: " + std::string(std::strerror(errno)) + ".");
        // Written whole, close-on-exec, so neither a reader nor a child of ours
        // meets a half-written record.
        try {
            writeFileAtomically(recordPath(disk.name), toJSON(disk).dump());
        } catch (const std::exception&) {
            fail("Couldn't record the attachment of " + image.string() + ".");
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(device, ignored);
        fs::remove(recordPath(disk.name), ignored);
        throw;
    }
    return disk.name;
}

void ejectDisk(std::string_view name, bool force) {
    AttachLock lock;
    const std::string bare = bareName(name);
    const auto disk = isDiskName(bare) ? readRecord(bare) : std::nullopt;
    if (!disk) fail("There is no attached disk called " + std::string(name) + ".");
    const fs::path device = devicePath(disk->name);
    if (!force && heldOpen(device)) fail(disk->name + " is busy.");

    if (!disk->readOnly) {
        // Its writes are in the image already; they reach storage before
        // the disk is gone.
        UniqueFd image(::open(disk->image.c_str(), O_RDONLY | O_CLOEXEC));
        if (image) ::fsync(image.get());
    }
    std::error_code ignored;
    fs::remove(device, ignored);
    fs::remove(recordPath(disk->name), ignored);
}

namespace {

// The errno value a failed call of the disk-image layer stands for: the
// system's own where the file system failed, so callers still tell a full
// disk from a broken one.
int errnoOf(const std::exception& failure) {
    const auto* error = dynamic_cast<const DiskImageKitError*>(&failure);
    if (!error) return EIO;
    if (error->is(DiskImageErrorCode::busy)) return EBUSY;
    if (error->is(DiskImageErrorCode::fileNotFound)) return ENOENT;
    if (error->is(DiskImageErrorCode::permissionDenied)) return EACCES;
    if (error->is(DiskImageErrorCode::readOnly)) return EROFS;
    if (error->is(DiskImageErrorCode::outOfRange)) return ENOSPC;
    if (const auto& reason = error->failureReason())
        for (const int code : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS, EACCES, EPERM})
            if (*reason == std::strerror(code)) return code;
    return EIO;
}

// The attachment's stack, shared with this process's other descriptors of
// the same device; the image is opened for writing when the attachment is.
std::shared_ptr<Backing> backingOf(const AttachedDisk& disk, const DeviceKey& key) {
    auto& slot = backings()[key];
    if (auto shared = slot.lock()) return shared;
    std::vector<fs::path> layers{disk.image};
    layers.insert(layers.end(), disk.shadows.begin(), disk.shadows.end());
    auto shared = std::make_shared<Backing>(DiskImageStack::open(layers, !disk.readOnly));
    slot = shared;
    return shared;
}

std::optional<OpenDevice> openDevice(int fd) {
    std::lock_guard lock(openDevicesLock());
    const auto found = openDevices().find(fd);
    if (found == openDevices().end()) return std::nullopt;
    return found->second;
}

bool aligned(const std::optional<OpenDevice>& device, std::size_t length, std::uint64_t offset) {
    const std::uint64_t bs = device ? device->blockSize : 1;
    return length % bs == 0 && offset % bs == 0;
}

}  // namespace

int rawDeviceOpen(std::string_view path, int flags) {
    std::optional<AttachedDisk> disk;
    fs::path file(path);
    if (path.starts_with("/dev/")) {
        disk = attachedDisk(path);
        if (!disk) {
            errno = ENOENT;
            return -1;
        }
        if (disk->readOnly && (flags & O_ACCMODE) != O_RDONLY) {
            errno = EROFS;
            return -1;
        }
        file = devicePath(disk->name);
    }
    // The device file is opened even when the stack serves the data: an
    // eject sees who holds the disk by it.
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    OpenDevice device;
    device.access = flags & O_ACCMODE;
    std::lock_guard lock(openDevicesLock());
    if (disk) {
        struct stat info{};
        if (::fstat(fd, &info) != 0) {
            const int code = errno;
            ::close(fd);
            errno = code;
            return -1;
        }
        device.blockSize = disk->blockSize;
        device.key = {info.st_dev, info.st_ino};
        try {
            device.backing = backingOf(*disk, device.key);
            device.size = std::min(disk->size, device.backing->stack.size());
        } catch (const std::exception& failure) {
            backings().erase(device.key);
            ::close(fd);
            errno = errnoOf(failure);
            return -1;
        }
    }
    openDevices()[fd] = std::move(device);
    return fd;
}

ssize_t rawDeviceRead(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    const auto device = openDevice(fd);
    if (!aligned(device, length, offset)) {
        errno = EINVAL;
        return -1;
    }
    if (!device || !device->backing) return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (device->access == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    if (offset >= device->size) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, device->size - offset));
    try {
        device->backing->stack.readBlocks(offset / device->blockSize, std::span(static_cast<std::uint8_t*>(buffer), n));
    } catch (const std::exception& failure) {
        errno = errnoOf(failure);
        return -1;
    }
    return static_cast<ssize_t>(n);
}

ssize_t rawDeviceWrite(int fd, const void* buffer, std::size_t length, std::uint64_t offset) {
    const auto device = openDevice(fd);
    if (!aligned(device, length, offset)) {
        errno = EINVAL;
        return -1;
    }
    if (!device || !device->backing) return ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
    if (device->access == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    DiskImage& image = *device->backing->stack.top();
    if (length == 0) return 0;
    if (offset >= device->size) {
        errno = ENOSPC;  // past the disk's end, as a disk answers
        return -1;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, device->size - offset));
    try {
        // Straight into the image, in runs of neighbouring blocks; zeros
        // over blocks without data stay holes.
        image.writeBlocksKeepingHoles(offset / device->blockSize,
                                      std::span(static_cast<const std::uint8_t*>(buffer), n));
    } catch (const std::exception& failure) {
        errno = errnoOf(failure);
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int rawDeviceFullSync(int fd) {
    const auto device = openDevice(fd);
    if (!device || !device->backing) return ::fsync(fd);
    if (device->access == O_RDONLY) return 0;
    try {
        device->backing->stack.flush();
    } catch (const std::exception& failure) {
        errno = errnoOf(failure);
        return -1;
    }
    return 0;
}

int rawDeviceClose(int fd) {
    std::shared_ptr<Backing> last;  // released after the lock: closing the image may take a while
    {
        std::lock_guard lock(openDevicesLock());
        const auto found = openDevices().find(fd);
        if (found != openDevices().end()) {
            last = std::move(found->second.backing);
            if (last && last.use_count() == 1) backings().erase(found->second.key);
            openDevices().erase(found);
        }
    }
    return ::close(fd);
}

std::optional<std::uint64_t> rawDeviceNextData(int fd, std::uint64_t from) {
    const auto device = openDevice(fd);
    if (device && device->backing) {
        // The lowest block any layer may hold data in; past it, zeros.
        const DiskImageStack& stack = device->backing->stack;
        const std::uint64_t size = device->size;
        if (from >= size) return from;
        std::optional<std::uint64_t> next;
        try {
            // Each layer is asked only about the blocks before the best
            // answer so far: an empty stretch of one layer's map past
            // another's data is left unread.
            for (const auto& layer : stack.layers())
                if (const auto block = layer->nextDataBlock(from / device->blockSize,
                                                            next.value_or(std::numeric_limits<std::uint64_t>::max())))
                    next = block;
        } catch (const std::exception&) {
            return from;  // can't tell: data everywhere
        }
        if (!next) return size;
        return std::min(size, std::max(from, *next * device->blockSize));
    }
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data >= 0) return static_cast<std::uint64_t>(data);
    struct stat info{};
    if (errno != ENXIO || ::fstat(fd, &info) != 0) return from;
    // Only a hole up to the device's end: what lies past the end is read
    // (and found missing) by the caller.
    return std::max<std::uint64_t>(from, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace corvane::platform
