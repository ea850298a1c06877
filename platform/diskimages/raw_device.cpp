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
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFirstDiskNumber = 4;

// The block size of each raw device this process has open.
std::mutex& openDevicesLock() {
    static std::mutex lock;
    return lock;
}
std::map<int, std::uint32_t>& openDevices() {
    static std::map<int, std::uint32_t> devices;
    return devices;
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

void pwriteAll(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Couldn't write the disk's device: " + std::string(std::strerror(errno)) + ".");
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

bool allZero(const std::uint8_t* data, std::size_t length) {
    return std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; });
}

// Data moves between an image and its device in runs of this many bytes
// at most: one read and one write per run, not per block.
constexpr std::size_t kRunBytes = 4u << 20;

void preadAll(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Couldn't read the disk's device: " + std::string(std::strerror(errno)) + ".");
        if (n == 0) {
            std::memset(data, 0, length);  // past the device's end: zeros
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Calls `write(first, count)` for each run of blocks of `blocks` (count
// blocks at `buffer` from block `first`) that `keep` keeps, neighbours
// together.
template <class Keep, class Write>
void forEachKeptRun(std::uint64_t first, std::uint64_t count, const Keep& keep, const Write& write) {
    for (std::uint64_t i = 0; i < count;) {
        if (!keep(i)) {
            ++i;
            continue;
        }
        std::uint64_t end = i + 1;
        while (end < count && keep(end)) ++end;
        write(first + i, i, end - i);
        i = end;
    }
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
        // Only blocks some layer holds can be other than zero; the rest stays
        // a hole, and so do zero blocks. Neighbouring blocks go together: one
        // read of the stack and one write of the device per run.
        std::vector<std::uint64_t> blocks;
        for (const auto& layer : stack.layers())
            layer->forEachAllocatedBlock([&](std::uint64_t block) {
                if (block < stack.blockCount()) blocks.push_back(block);
            });
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        const std::uint32_t bs = disk.blockSize;
        const std::uint64_t runBlocks = std::max<std::uint64_t>(kRunBytes / bs, 1);
        std::vector<std::uint8_t> buffer(runBlocks * bs);
        for (std::size_t at = 0; at < blocks.size();) {
            std::size_t end = at + 1;
            while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1 && end - at < runBlocks) ++end;
            const std::uint64_t first = blocks[at], count = end - at;
            stack.readBlocks(first, std::span(buffer.data(), count * bs));
            forEachKeptRun(
                first, count, [&](std::uint64_t i) { return !allZero(buffer.data() + i * bs, bs); },
                [&](std::uint64_t block, std::uint64_t i, std::uint64_t n) {
                    pwriteAll(fd.get(), buffer.data() + i * bs, n * bs, block * bs);
                });
            at = end;
        }
        if (fd.close() != 0) fail("Couldn't write the disk's device: " + std::string(std::strerror(errno)) + ".");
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
        UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) fail("Couldn't read the disk's device: " + std::string(std::strerror(errno)) + ".");
        auto image = DiskImage::open(disk->image, DiskImageAccess::readWrite);
        const std::uint32_t bs = image->blockSize();
        // Blocks the image holds already: a zero block there must overwrite them.
        std::vector<std::uint64_t> held;
        image->forEachAllocatedBlock([&](std::uint64_t b) { held.push_back(b); });
        const std::uint64_t runBlocks = std::max<std::uint64_t>(kRunBytes / bs, 1);
        std::vector<std::uint8_t> buffer(runBlocks * bs);
        const off_t end = static_cast<off_t>(std::min(image->size(), disk->size));
        off_t at = 0;
        // The device's data, extent by extent, in runs of up to 4 MiB: one
        // read of the device, and one write of the image per run of blocks
        // to store (zero blocks the image doesn't hold stay holes).
        while (at < end) {
            const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
            if (data < 0 || data >= end) break;
            off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
            std::uint64_t block = static_cast<std::uint64_t>(data) / bs;
            const std::uint64_t stop = (static_cast<std::uint64_t>(hole) + bs - 1) / bs;
            while (block < stop) {
                const std::uint64_t count = std::min(runBlocks, stop - block);
                preadAll(fd.get(), buffer.data(), count * bs, block * bs);
                forEachKeptRun(
                    block, count,
                    [&](std::uint64_t i) {
                        return !allZero(buffer.data() + i * bs, bs) ||
                               std::binary_search(held.begin(), held.end(), block + i);
                    },
                    [&](std::uint64_t first, std::uint64_t i, std::uint64_t n) {
                        image->writeBlocks(first, std::span<const std::uint8_t>(buffer.data() + i * bs, n * bs));
                    });
                block += count;
            }
            at = static_cast<off_t>(stop * bs);
        }
        image->flush();
    }
    std::error_code ignored;
    fs::remove(device, ignored);
    fs::remove(recordPath(disk->name), ignored);
}

int rawDeviceOpen(std::string_view path, int flags) {
    std::uint32_t blockSize = 1;
    fs::path file(path);
    if (path.starts_with("/dev/")) {
        const auto disk = attachedDisk(path);
        if (!disk) {
            errno = ENOENT;
            return -1;
        }
        if (disk->readOnly && (flags & O_ACCMODE) != O_RDONLY) {
            errno = EROFS;
            return -1;
        }
        blockSize = disk->blockSize;
        file = devicePath(disk->name);
    }
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard lock(openDevicesLock());
    openDevices()[fd] = blockSize;
    return fd;
}

namespace {
bool aligned(int fd, std::size_t length, std::uint64_t offset) {
    std::lock_guard lock(openDevicesLock());
    const auto found = openDevices().find(fd);
    const std::uint64_t bs = found == openDevices().end() ? 1 : found->second;
    return length % bs == 0 && offset % bs == 0;
}
}  // namespace

ssize_t rawDeviceRead(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    if (!aligned(fd, length, offset)) {
        errno = EINVAL;
        return -1;
    }
    return ::pread(fd, buffer, length, static_cast<off_t>(offset));
}

ssize_t rawDeviceWrite(int fd, const void* buffer, std::size_t length, std::uint64_t offset) {
    if (!aligned(fd, length, offset)) {
        errno = EINVAL;
        return -1;
    }
    return ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
}

int rawDeviceFullSync(int fd) { return ::fsync(fd); }

int rawDeviceClose(int fd) {
    {
        std::lock_guard lock(openDevicesLock());
        openDevices().erase(fd);
    }
    return ::close(fd);
}

std::optional<std::uint64_t> rawDeviceNextData(int fd, std::uint64_t from) {
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data >= 0) return static_cast<std::uint64_t>(data);
    struct stat info{};
    if (errno != ENXIO || ::fstat(fd, &info) != 0) return from;
    // Only a hole up to the device's end: what lies past the end is read
    // (and found missing) by the caller.
    return std::max<std::uint64_t>(from, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace corvane::platform
