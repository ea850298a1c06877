/*
 * Writes disk content either to a new ASIF image through its attached raw device or to a plain
 * file descriptor. For the ASIF case the constructor creates the image, attaches it with diskutil
 * and opens the device; write sends whole 4,096-byte units straight out and keeps partly covered
 * ones in memory; finish writes those, syncs, closes and ejects. Without a successful finish the
 * kept units are lost, since abort, which the destructor also calls, drops them and force-ejects.
 * Failures of diskutil all pass through runDiskutil, which sorts exhausted resources from other
 * errors.
 */
#include "service/images/disk_image_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/utf8.h"
#include "models/disks/disk_image_service.h"
#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/foundation/tools.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// The step for every device write. It is a multiple of both possible block sizes, 512 and 4,096,
// so aligned units suit either.
constexpr std::uint64_t kUnit = 4096;

std::string systemText(int code) { return std::strerror(code); }

std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The whole-disk names of the attach output's entities, in order.
std::vector<std::string> deviceEntries(const std::string& output) {
    // Stays null when the output can't be parsed, so the pointer is what gets checked.
    plist_t root = nullptr;
    plist_from_memory(output.data(), static_cast<uint32_t>(output.size()), &root);
    if (!root) throw SinkError::attachFailed("unexpected output from diskutil");
    // Frees the whole tree on each way out, including the throws below. The nodes fetched from it
    // belong to the root and must not be freed on their own.
    struct Free {
        plist_t node;
        ~Free() { plist_free(node); }
    } owner{root};
    if (plist_get_node_type(root) != PLIST_DICT || plist_dict_get_size(root) == 0)
        throw SinkError::attachFailed("unexpected output from diskutil");
    plist_t entities = plist_dict_get_item(root, "system-entities");
    if (!entities || plist_get_node_type(entities) != PLIST_ARRAY)
        throw SinkError::attachFailed("unexpected output from diskutil");
    // Slices such as disk4s1 end up in this list next to the whole disk; attach picks between
    // them.
    std::vector<std::string> names;
    const uint32_t count = plist_array_get_size(entities);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t entity = plist_array_get_item(entities, i);
        if (plist_get_node_type(entity) != PLIST_DICT) throw SinkError::attachFailed("unexpected output from diskutil");
        // Entities that are empty or have no device entry are skipped, while one of the wrong type
        // counts as broken output and throws.
        if (plist_dict_get_size(entity) == 0) continue;
        plist_t entry = plist_dict_get_item(entity, "dev-entry");
        if (!entry || plist_get_node_type(entry) != PLIST_STRING) continue;
        char* value = nullptr;
        // Hands back an allocated copy, which is released once the string has been taken.
        plist_get_string_val(entry, &value);
        std::string name = value ? value : "";
        std::free(value);
        // Turns "/dev/disk4" into "disk4", the form that attach returns and detach passes on.
        for (std::size_t at; (at = name.find("/dev/")) != std::string::npos;) name.erase(at, 5);
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

// The base is initialised first and copies the text into the full message, so moving the text into
// text_ afterwards is fine. Keeping it without the prefix lets detach wrap it again without
// repeating the first prefix.
SinkError::SinkError(SinkErrorCode code, std::string prefix, std::string text)
    : platform::Error(std::string(kSinkErrorDomain), static_cast<long>(code), prefix + text), text_(std::move(text)) {}

SinkError SinkError::attachFailed(const std::string& text) {
    return {SinkErrorCode::attachFailed, "Couldn't attach the new disk image: ", text};
}
SinkError SinkError::writeFailed(const std::string& text) {
    return {SinkErrorCode::writeFailed, "Couldn't write the disk image: ", text};
}
SinkError SinkError::detachFailed(const std::string& text) {
    return {SinkErrorCode::detachFailed, "Couldn't detach the disk image: ", text};
}

std::string runDiskutil(const std::vector<std::string>& arguments) {
    const auto result = platform::runProcess(platform::toolPath("/usr/sbin/diskutil"), arguments);
    if (result.exitStatus == 0) return result.standardOutput;
    // Prefers standard error and falls back to standard output when that is empty.
    const std::string& bytes = result.standardError.empty() ? result.standardOutput : result.standardError;
    // Bytes that aren't valid UTF-8 are dropped as a whole, and the message then names the exit
    // status instead.
    std::string message = isValidUTF8(bytes) ? trimmed(bytes) : std::string();
    // Asked before the fallback text is put in, so it judges what diskutil itself said.
    if (auto exhausted = DiskImageService::explainResourceExhaustion(message))
        throw DiskImageResourcesExhausted(*exhausted);
    if (message.empty()) message = "diskutil exited " + std::to_string(result.exitStatus);
    // Used whatever the subcommand was; detach catches it and turns it into detachFailed.
    throw SinkError::attachFailed(message);
}

AttachedASIFSink::AttachedASIFSink(fs::path url, std::uint64_t size, std::uint32_t sectorSize)
    : url_(std::move(url)), size_(size) {
    // Only 4,096 is taken as given; any other value, 0 included, means 512. A 2 MiB image then has
    // 4,096 blocks of 512 bytes.
    const std::uint32_t blockSize = sectorSize == 4096 ? 4096 : 512;
    try {
        platform::DiskImage::create(url_, size_ / blockSize, blockSize);
    } catch (const std::exception& error) {
        // A failed creation leaves whatever is at url_ alone. The file is deleted only in the
        // second block, once create has succeeded.
        if (auto exhausted = DiskImageService::describeError(error)) throw DiskImageResourcesExhausted(*exhausted);
        throw;
    }
    try {
        // Stored before the device is opened, so that abort knows what to eject if the open fails.
        device_ = attach(url_, {}, false);
        // The "r" selects the raw character device: disk4 becomes /dev/rdisk4.
        const std::string path = "/dev/r" + *device_;
        fd_ = platform::rawDeviceOpen(path, O_WRONLY);
        if (fd_ < 0) throw SinkError::attachFailed(path + ": " + systemText(errno));
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws, so the clean-up is
        // called here. It ejects first, then the image file is removed.
        abort();
        // The overload with an error code keeps a failed removal from replacing the error that is
        // rethrown.
        std::error_code ignored;
        fs::remove(url_, ignored);
        throw;
    }
}

AttachedASIFSink::~AttachedASIFSink() { abort(); }

// Looks at the last range that starts at or before the unit. Ends are exclusive: with 0 to 8,192
// written, unit 4,096 counts as written and unit 8,192 doesn't. Ranges cover whole units, so
// testing the first byte settles it for all 4,096.
bool AttachedASIFSink::wasWritten(std::uint64_t unit) const {
    auto after = written_.upper_bound(unit);
    if (after == written_.begin()) return false;
    return std::prev(after)->second > unit;
}

// A unit written whole before and now only partly: its other bytes come from
// the device, so the staged unit doesn't put zeros over them.
void AttachedASIFSink::readBack(std::uint64_t unit, std::vector<std::uint8_t>& buffer) {
    const std::string path = "/dev/r" + device_.value_or("");
    // Needs a descriptor of its own, because fd_ is open for writing only.
    const int fd = platform::rawDeviceOpen(path, O_RDONLY);
    if (fd < 0) throw SinkError::writeFailed(path + ": " + systemText(errno));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = platform::rawDeviceRead(fd, buffer.data() + done, buffer.size() - done, unit + done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the device ended too early. It is reported as EIO, as going on
        // would loop forever, and the code is saved before the close can change errno.
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            platform::rawDeviceClose(fd);
            throw SinkError::writeFailed(systemText(code));
        }
        done += static_cast<std::size_t>(n);
    }
    platform::rawDeviceClose(fd);
}

void AttachedASIFSink::noteWritten(std::uint64_t start, std::uint64_t end) {
    // Ranges are kept merged; copies write in increasing order, so this
    // stays a handful of entries.
    auto it = written_.upper_bound(start);
    // Touching ranges are joined as well as overlapping ones: with 0 to 4,096 noted, adding 4,096
    // to 8,192 leaves the single entry 0 to 8,192.
    if (it != written_.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
        it = written_.erase(it);
    }
    // The grown range may now reach later entries; each one it meets is absorbed and can push the
    // end further.
    while (it != written_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = written_.erase(it);
    }
    written_.emplace(start, end);
}

void AttachedASIFSink::writeAligned(const std::uint8_t* bytes, std::size_t length, std::uint64_t offset) {
    // Noted before the loop, so a run that fails midway still counts as written, and a later
    // partial write reads the device instead of assuming zeros.
    noteWritten(offset, offset + length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = platform::rawDeviceWrite(fd_, bytes + done, length - done, offset + done);
        // An interrupted call is repeated, and a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SinkError::writeFailed(systemText(errno));
        done += static_cast<std::size_t>(n);
    }
}

void AttachedASIFSink::write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.empty()) return;
    // After finish or abort there is no descriptor, so a late write fails here with the text for
    // EBADF.
    if (fd_ < 0) throw SinkError::writeFailed(systemText(EBADF));
    // The shortcut requires that nothing is staged. An older staged unit inside this range would
    // otherwise survive and overwrite the new bytes at finish.
    if (offset % kUnit == 0 && bytes.size() % kUnit == 0 && staged_.empty()) {
        writeAligned(bytes.data(), bytes.size(), offset);
        return;
    }
    // Units wholly inside the range go out directly; a unit the range only
    // partly covers is staged (zero where nothing was written) and goes out
    // whole at finish, so a later write into the same unit keeps these bytes.
    const std::uint64_t end = offset + bytes.size();
    // Rounds the start up and the end down. For 10,000 bytes at offset 1,000 the end is 11,000, so
    // 4,096 to 8,192 goes out directly, while 1,000 to 4,096 and 8,192 to 11,000 are staged.
    const std::uint64_t firstWhole = (offset + kUnit - 1) / kUnit * kUnit;
    const std::uint64_t lastWhole = end / kUnit * kUnit;
    // Copies one piece into its staged unit. The piece must not cross a unit boundary, or the copy
    // would run past the 4,096-byte buffer; an empty piece does nothing.
    const auto stage = [&](std::uint64_t from, std::uint64_t to) {
        if (from >= to) return;
        const std::uint64_t unit = from / kUnit * kUnit;
        auto& buffer = staged_[unit];
        // An empty buffer was just created by the lookup. A unit staged earlier keeps its bytes
        // and is only overlaid.
        if (buffer.empty()) {
            buffer.assign(kUnit, 0);
            if (wasWritten(unit)) readBack(unit, buffer);
        }
        std::memcpy(buffer.data() + (from - unit), bytes.data() + (from - offset), to - from);
    };
    if (firstWhole >= lastWhole) {
        // Within one unit, or across the boundary of two.
        const std::uint64_t boundary = std::min(end, (offset / kUnit + 1) * kUnit);
        // 100 bytes at offset 4,050 split at 4,096 into 46 and 54 bytes. When the range ends
        // inside its first unit, the boundary is the end itself and the second call gets an empty
        // piece.
        stage(offset, boundary);
        stage(boundary, end);
    } else {
        stage(offset, firstWhole);
        for (auto it = staged_.lower_bound(firstWhole); it != staged_.end() && it->first < lastWhole;)
            it = staged_.erase(it);  // overwritten whole
        writeAligned(bytes.data() + (firstWhole - offset), lastWhole - firstWhole, firstWhole);
        stage(lastWhole, end);
    }
}

void AttachedASIFSink::writeStaged() {
    // Goes out in ascending order of offset, each buffer being exactly one whole unit.
    for (const auto& [unit, buffer] : staged_) writeAligned(buffer.data(), buffer.size(), unit);
    staged_.clear();
}

// The order matters: staged units need the open device, the sync comes before the close, and the
// descriptor is closed before the unforced eject. A second call does nothing, since both fields
// have been cleared.
void AttachedASIFSink::finish() {
    if (fd_ >= 0) {
        writeStaged();
        platform::rawDeviceFullSync(fd_);
        platform::rawDeviceClose(fd_);
        fd_ = -1;
    }
    if (device_) {
        // Throws before the reset below when the eject fails, so device_ stays set and abort can
        // still force it.
        detach(*device_, false);
        device_.reset();
    }
}

// Gives up unfinished content without writing it, and does nothing after a successful finish. The
// image file itself stays where it is.
void AttachedASIFSink::abort() noexcept {
    staged_.clear();
    if (fd_ >= 0) {
        platform::rawDeviceClose(fd_);
        fd_ = -1;
    }
    if (device_) {
        try {
            // Errors are swallowed because one leaving a noexcept function would end the program,
            // and because abort runs during other failures.
            detach(*device_, true);
        } catch (...) {
        }
        device_.reset();
    }
}

std::string AttachedASIFSink::attach(const fs::path& image, const std::vector<fs::path>& shadows, bool readOnly) {
    std::vector<std::string> arguments{"image", "attach", "--plist", "--noMount", "--nobrowse"};
    if (readOnly) arguments.emplace_back("--readOnly");
    arguments.push_back(image.string());
    // Each shadow gets its own flag, in the order given by the caller.
    for (const auto& shadow : shadows) {
        arguments.emplace_back("--shadow");
        arguments.push_back(shadow.string());
    }
    const std::string output = runDiskutil(arguments);
    // The search starts at index 4 to pass over the "s" in "disk" itself. "disk4" has none after
    // that and is the whole disk; "disk4s1" has one and is a slice.
    for (const auto& name : deviceEntries(output))
        if (name.size() <= 4 || name.find('s', 4) == std::string::npos) return name;
    throw SinkError::attachFailed("no device was attached");
}

void AttachedASIFSink::detach(const std::string& device, bool force) {
    std::vector<std::string> arguments{"eject"};
    if (force) arguments.emplace_back("force");
    arguments.push_back(device);
    try {
        runDiskutil(arguments);
    } catch (const DiskImageResourcesExhausted&) {
        // Passed on unchanged, ahead of the broader handlers, so callers can still recognise
        // exhausted resources.
        throw;
    } catch (const SinkError& error) {
        // Takes the bare text, which avoids two prefixes in a row: "Couldn't detach the disk
        // image: disk4: " is followed directly by what diskutil said.
        throw SinkError::detachFailed(device + ": " + error.text());
    } catch (const platform::Error& error) {
        throw SinkError::detachFailed(device + ": " + error.localizedDescription());
    } catch (const std::exception& error) {
        throw SinkError::detachFailed(device + ": " + error.what());
    }
}

void SparseFileSink::write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes at an explicit offset and leaves the descriptor's own position alone. Ranges the
        // caller skips are never touched.
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno != 0 ? errno : EIO;
            throw std::system_error(code, std::generic_category());
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace corvane::service
