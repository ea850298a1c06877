// The general pasteboard of a user session, shared by every program of that
// session: kept under "$HOME/.corvane/pasteboard/general/", so a copy made by
// one process is seen by the others. It holds a change count, the ordered
// list of types and one data file per type, named by the type's
// percent-encoding, so any type text can be stored.
//
// Clearing raises the change count by one; setting data for a type does not,
// so one copy by another application (a clear and its types) is one change.
// Every call takes an exclusive flock on the folder's ".lock" for its whole
// read or change, and may come from any thread or process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::pasteboard {

class SessionPasteboard {
public:
    // The pasteboard kept in `folder` (created on the first change).
    explicit SessionPasteboard(std::filesystem::path folder);
    // "$HOME/.corvane/pasteboard/general".
    static SessionPasteboard general();

    std::int64_t changeCount() const;
    // The types in the order they were set since the last clear.
    std::vector<std::string> types() const;
    // The data of `type`; none when the pasteboard holds none.
    std::optional<std::string> data(std::string_view type) const;

    // Removes every type; the change count grows by one. Throws
    // platform::FileError when the folder can't be written.
    void clearContents();
    // Stores `bytes` under `type`, appending the type to the list when it is
    // new. The change count stays. Throws platform::FileError.
    void setData(std::string_view type, std::string_view bytes);

    const std::filesystem::path& folder() const { return folder_; }

    // The file name a type's data is kept under: its percent-encoding, every
    // byte but letters, digits, "-", "." and "_" written "%XX".
    static std::string fileNameForType(std::string_view type);

private:
    std::filesystem::path folder_;
};

}  // namespace corvane::pasteboard
