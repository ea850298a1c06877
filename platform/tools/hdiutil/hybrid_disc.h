// Reading a hybrid disc image back: the ISO 9660 and Joliet volume
// descriptors and root folders, and the HFS+ volume's catalog (volume name,
// entries of the root folder, the folder the Finder opens). The `hdiutil`
// stand-in uses it to set the HFS+ volume name after writing; tests use it
// to check what a guest would see. Only what those two need is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tools {

struct DiscEntry {
    std::string name;  // ISO names without their ";1" version
    bool isDirectory = false;
    std::uint32_t extent = 0;  // first 2048-byte sector
    std::uint32_t size = 0;
};

class HybridDisc {
public:
    // Takes the whole image. Nothing is checked until a call needs it.
    explicit HybridDisc(std::string bytes) : bytes_(std::move(bytes)) {}

    const std::string& bytes() const { return bytes_; }

    // Volume names, trimmed of their padding; none without such a descriptor.
    std::optional<std::string> isoVolumeName() const;
    std::optional<std::string> jolietVolumeName() const;

    // Entries of the root folder ("." and ".." left out); empty when the
    // view is missing. `folder` names a subfolder of the root instead.
    std::vector<DiscEntry> isoEntries(const std::string& folder = {}) const;
    std::vector<DiscEntry> jolietEntries(const std::string& folder = {}) const;
    // A file's bytes as a view records them.
    std::string contents(const DiscEntry& entry) const;

    // HFS+: whether there is a volume; its name (the root folder's name);
    // the names of the root's entries; the folder id the Finder opens on
    // mount (0 when none; the root folder is 2).
    bool hasHFS() const;
    std::optional<std::string> hfsVolumeName() const;
    std::vector<std::string> hfsRootNames() const;
    std::uint32_t hfsOpenFolderID() const;

private:
    std::string bytes_;
};

// Renames the HFS+ volume in place: the root folder's catalog record and
// its thread record (and index keys that copy the record's key). The names
// must have the same length in UTF-16 units, so no record changes size.
// Throws std::runtime_error with one sentence when the image has no HFS+
// volume named `from` or the lengths differ.
void renameHFSVolume(std::string& image, const std::string& from, const std::string& to);

// Sets the folder the Finder opens when the volume mounts (the volume
// header's Finder information, in both copies of the header). Throws
// std::runtime_error when the image has no HFS+ volume.
void setHFSOpenFolder(std::string& image, std::uint32_t folderID);

}  // namespace corvane::tools
