// The items of a host-to-guest transfer: what the user dropped, folders
// walked into a flat list, ordered so that every folder comes before its
// contents and shallow items before deep ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::agent {

struct TransferManifestEntry {
    std::filesystem::path url;
    // The item's name in the guest, folder names separated by "/".
    std::string relativeName;
    std::int64_t size = 0;  // 0 for folders
    bool isDirectory = false;

    friend bool operator==(const TransferManifestEntry&, const TransferManifestEntry&) = default;

    // The entries of `urls`, in manifest order. Throws
    // std::filesystem::filesystem_error when an item can't be read.
    static std::vector<TransferManifestEntry> collect(const std::vector<std::filesystem::path>& urls);
};

// The manifest order: smaller depth first, then folders before files, then
// the plain text order of the names. Sorts stably.
void sortInManifestOrder(std::vector<TransferManifestEntry>& entries);

// The title of an upload: the name of the one item, or "<N> items".
std::string transferTitle(const std::vector<std::filesystem::path>& urls);

}  // namespace corvane::agent
