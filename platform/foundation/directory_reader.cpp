/*
 * Lists an open folder batch by batch: getdents64 fills the reader's buffer with raw entries, and
 * each name is then looked up relative to the same descriptor. The kernel keeps the read position
 * in that descriptor, so successive calls carry on where the last one ended. Regular files are
 * also opened for a moment to measure their private bytes.
 */
#include "platform/foundation/directory_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/foundation/file_copy.h"

namespace corvane::platform {

namespace {

std::atomic<bool> gBulkReadsFail{false};

// The private bytes of one regular file of the open folder.
std::optional<std::int64_t> privateBytesAt(int folder, const char* name)
{
    // The name may have been replaced since its status was read: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer.
    UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) return std::nullopt;
    const auto size = privateFileSize(file.get());
    if (!size) return std::nullopt;
    return static_cast<std::int64_t>(*size);
}

}  // namespace

DirectoryReader::DirectoryReader(UniqueFd folder) : folder_(std::move(folder)), buffer_(kBufferBytes, 0) {}

std::optional<DirectoryReader> DirectoryReader::open(const std::filesystem::path& folder)
{
    UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) return std::nullopt;
    return DirectoryReader(std::move(descriptor));
}

std::optional<std::vector<DirectoryItem>> DirectoryReader::nextBatch()
{
    if (gBulkReadsFail.load()) {
        errno = EIO;
        return std::nullopt;
    }
    const ssize_t count = ::getdents64(folder_.get(), buffer_.data(), buffer_.size());
    if (count < 0) return std::nullopt;
    std::vector<DirectoryItem> items;
    for (ssize_t offset = 0; offset < count;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + offset);
        // A record of length zero would never move the offset on, and the loop would not end.
        if (entry->d_reclen == 0) break;
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat info {};
        if (::fstatat(folder_.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirectoryItem item;
        item.name = name;
        if (S_ISREG(info.st_mode)) {
            item.type = DirectoryItem::Type::regularFile;
            item.apparentBytes = static_cast<std::int64_t>(info.st_size);
            // st_blocks counts units of 512 bytes, whatever block size the file system uses.
            item.allocatedBytes = static_cast<std::int64_t>(info.st_blocks) * 512;
            item.privateBytes = privateBytesAt(folder_.get(), name);
        } else if (S_ISDIR(info.st_mode)) {
            // Anything else, links included, keeps the type other and sizes of zero.
            item.type = DirectoryItem::Type::directory;
        }
        items.push_back(std::move(item));
    }
    return items;
}

namespace directory_reader_testing {
void setBulkReadsFail(bool fail) { gBulkReadsFail.store(fail); }
}  // namespace directory_reader_testing

}  // namespace corvane::platform
