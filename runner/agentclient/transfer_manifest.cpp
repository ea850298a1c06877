/*
 * Turns a list of paths into flat entries named from each path's last component, then sorts them
 * so that a folder precedes what lies below it. Kinds and sizes are read from the file system as
 * the entries are gathered, so later changes on disk don't show in the result. The title of a
 * single item uses the same naming rule as its entry.
 */
#include "runner/agentclient/transfer_manifest.h"

#include <algorithm>

namespace corvane::agent {

namespace {

// Counts non-empty components, so doubled or trailing slashes add nothing: "a//b/" has depth 2.
std::size_t depthOf(const std::string& relativeName)
{
    std::size_t depth = 0;
    bool inComponent = false;
    for (char c : relativeName) {
        if (c == '/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++depth;
        }
    }
    return depth;
}

std::string lastComponent(const std::filesystem::path& url)
{
    auto name = url.filename();
    if (name.empty()) name = url.parent_path().filename();  // "folder/" names the folder
    return name.string();
}

}  // namespace

void sortInManifestOrder(std::vector<TransferManifestEntry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto depthA = depthOf(a.relativeName), depthB = depthOf(b.relativeName);
        // Depth outranks the name: "z" (1) sorts before "a/b" (2), which is what puts a parent
        // ahead of its children.
        if (depthA != depthB) return depthA < depthB;
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        return a.relativeName < b.relativeName;
    });
}

std::vector<TransferManifestEntry> TransferManifestEntry::collect(const std::vector<std::filesystem::path>& urls)
{
    namespace fs = std::filesystem;
    std::vector<TransferManifestEntry> entries;
    for (const auto& url : urls) {
        const std::string name = lastComponent(url);
        // `status` follows links, so a link to a folder given here is walked as a folder.
        if (!fs::is_directory(fs::status(url))) {
            // Throws for an item that isn't there or can't be read.
            const auto size = fs::file_size(url);
            entries.push_back({url, name, static_cast<std::int64_t>(size), false});
            continue;
        }
        entries.push_back({url, name, 0, true});
        std::error_code cannotList;
        fs::recursive_directory_iterator walk(url, cannotList);
        // Only opening the walk reports through `cannotList`; an error while advancing it throws.
        if (cannotList) continue;  // a folder that can't be listed gives only itself
        for (const auto& item : walk) {
            const std::string below = name + "/" + fs::relative(item.path(), url).generic_string();
            if (item.is_directory())
                entries.push_back({item.path(), below, 0, true});
            else
                entries.push_back({item.path(), below, static_cast<std::int64_t>(item.file_size()), false});
        }
    }
    sortInManifestOrder(entries);
    return entries;
}

std::string transferTitle(const std::vector<std::filesystem::path>& urls)
{
    if (urls.size() == 1) return lastComponent(urls.front());
    // An empty list gives "0 items".
    return std::to_string(urls.size()) + " items";
}

}  // namespace corvane::agent
