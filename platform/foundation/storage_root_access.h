// May this process read a storage folder yet? The first listing of a
// protected folder may wait for the user's permission, or be refused, so
// each folder is listed once on a thread of its own and callers wait for
// the answer at most 3 s. A cleared folder stays cleared for the life of
// the process; a failure lasts until `forgetFailures`, so the next library
// request probes the folder again, or, for a folder that was missing, until
// it exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {

class StorageRootAccess {
public:
    struct State {
        enum class Kind { failed, cleared, pending };
        Kind kind = Kind::pending;
        std::string failure;  // the listing's error text, for `failed`
        bool operator==(const State&) const = default;
    };

    // Lists the folder's entries, throwing on failure (the thread waits as
    // long as the listing takes).
    using Lister = std::function<void(const std::filesystem::path&)>;

    static constexpr std::chrono::milliseconds kProbeWait{3000};
    static constexpr const char* kThreadName = "com.halvorn.corvane.service.root-probe";

    explicit StorageRootAccess(Lister lister = listFolder, std::chrono::milliseconds wait = kProbeWait);

    // The one table of the process.
    static StorageRootAccess& shared();

    // The folder's state; starts its probe when it has none, then waits for
    // the answer at most the wait time, never holding the lock meanwhile.
    // "." and ".." components are resolved (symbolic links are not), so
    // both spellings share one entry. Any thread.
    State probe(const std::filesystem::path& folder);

    // Paths whose probe hasn't answered, ascending.
    std::vector<std::string> pendingRoots() const;

    // Drops every failed entry; cleared and pending ones stay.
    void forgetFailures();

    // Lists through the file system; a failure reads "Couldn't list "<path>": <system text>.".
    static void listFolder(const std::filesystem::path& folder);

private:
    struct Table;
    std::shared_ptr<Table> table_;
    std::chrono::milliseconds wait_;
};

}  // namespace corvane::platform
