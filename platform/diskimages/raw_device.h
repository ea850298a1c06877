// Attached disks and their raw devices. An image attached with
// `diskutil image attach` becomes a whole disk "diskN": a record and a raw
// device file "rdiskN" (an empty sparse file of the disk's size, which only
// marks who holds the disk open) under <system root>/var/run/corvane-disks.
// The path "/dev/r<name>" resolves through this layer, whose calls read and
// write the attachment's stack itself (writes go straight into the image),
// and refuse offsets and lengths that are not multiples of the disk's block
// size with EINVAL, as a raw disk does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// <system root>/var/run/corvane-disks.
std::filesystem::path diskAttachmentsDirectory();

struct AttachedDisk {
    std::string name;  // disk4
    std::filesystem::path image;
    std::vector<std::filesystem::path> shadows;
    bool readOnly = false;
    std::uint32_t blockSize = 512;
    std::uint64_t size = 0;
    pid_t pid = 0;  // the process that asked for the attachment
};

// The attachment called `name` ("disk4", "/dev/disk4" or "/dev/rdisk4"), if any.
std::optional<AttachedDisk> attachedDisk(std::string_view name);

// Attaches one of our images (with shadow images stacked above it in order
// when read-only) as the first free diskN, N from 4, and answers the name.
// Throws std::runtime_error with one sentence: the image already attached
// read-write, a missing shadow, a file that isn't one of our images.
std::string attachDiskImage(const std::filesystem::path& image, const std::vector<std::filesystem::path>& shadows,
                            bool readOnly);

// Ejects `name`: a read-write attachment's image is flushed to storage
// first. Throws std::runtime_error: an unknown name, or "<name> is busy."
// when a live process holds the device open and `force` is not set.
void ejectDisk(std::string_view name, bool force);

// Raw-device calls. `devicePath` is "/dev/r<name>" (or "/dev/<name>"); any
// other path is opened as a plain file without alignment rules. They answer
// as the system calls do: -1 with errno on failure. The descriptors of one
// attachment in this process share one open stack; the image of a
// read-write attachment is open for writing (locked) while any is open, so
// opening it from a second process fails with EBUSY. A write of all-zero
// blocks the image holds no data for leaves them holes; a read or write
// that reaches past the disk's end is cut short at the end.
int rawDeviceOpen(std::string_view devicePath, int flags);  // O_RDONLY or O_WRONLY
ssize_t rawDeviceRead(int fd, void* buffer, std::size_t length, std::uint64_t offset);
ssize_t rawDeviceWrite(int fd, const void* buffer, std::size_t length, std::uint64_t offset);
int rawDeviceFullSync(int fd);  // the full flush to permanent storage
int rawDeviceClose(int fd);
// Where data may lie at or after `from`: the next data offset of the device,
// or its end when only a hole follows (nothing past the end is a hole). A
// device that can't tell answers `from`: data everywhere.
std::optional<std::uint64_t> rawDeviceNextData(int fd, std::uint64_t from);

}  // namespace corvane::platform
