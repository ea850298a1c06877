#include "platform/foundation/storage_root_access.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/files.h"

namespace corvane::platform {
namespace fs = std::filesystem;

struct StorageRootAccess::Table {
    Lister lister;
    mutable std::mutex lock;
    std::condition_variable answered;
    std::map<std::string, State> states;
    std::map<std::string, bool> probesInFlight;
    // Failed folders that didn't exist when they were listed.
    std::set<std::string> missingWhenFailed;
};

namespace {

std::string standardized(const fs::path& folder) {
    auto text = folder.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void nameThisThread() {
    // Thread names are cut to 15 bytes here; the tail is the telling part.
    const std::string name = StorageRootAccess::kThreadName;
    ::pthread_setname_np(::pthread_self(), name.substr(name.size() - 15).c_str());
}

}  // namespace

StorageRootAccess::StorageRootAccess(Lister lister, std::chrono::milliseconds wait)
    : table_(std::make_shared<Table>()), wait_(wait) {
    table_->lister = std::move(lister);
}

StorageRootAccess& StorageRootAccess::shared() {
    static StorageRootAccess access;
    return access;
}

void StorageRootAccess::listFolder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (!error)
        for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error))
            if (error) break;
    if (error) throw platform::FileError::fromErrno(error.value(), folder, "list");
}

StorageRootAccess::State StorageRootAccess::probe(const fs::path& folder) {
    const auto path = standardized(folder);
    // A folder that was missing and exists now (the first VM's creation
    // made the default one) is listed again: its failure no longer says
    // anything, and the VMs in it would stay hidden from every scan until
    // the next library request. Only such a folder is looked at here, so
    // a folder that can't be read is never touched outside its probe.
    bool wasMissing = false;
    {
        const std::lock_guard guard(table_->lock);
        wasMissing = table_->missingWhenFailed.contains(path);
    }
    std::error_code ignored;
    if (wasMissing && fs::exists(path, ignored)) {
        const std::lock_guard guard(table_->lock);
        if (const auto found = table_->states.find(path);
            found != table_->states.end() && found->second.kind == State::Kind::failed)
            table_->states.erase(found);
        table_->missingWhenFailed.erase(path);
    }
    std::unique_lock guard(table_->lock);
    const auto settled = [&] {
        const auto found = table_->states.find(path);
        return found != table_->states.end() && found->second.kind != State::Kind::pending;
    };
    if (!settled() && !table_->probesInFlight.contains(path)) {
        table_->probesInFlight[path] = true;
        table_->states[path] = State{};
        std::thread([table = table_, path] {
            nameThisThread();
            State result{State::Kind::cleared, {}};
            bool missing = false;
            try {
                table->lister(path);
            } catch (const std::exception& error) {
                const auto* platformError = dynamic_cast<const platform::Error*>(&error);
                result = State{State::Kind::failed,
                               platformError ? platformError->localizedDescription() : std::string(error.what())};
                std::error_code ignored;
                missing = !fs::exists(path, ignored) && !ignored;
            }
            {
                const std::lock_guard done(table->lock);
                table->states[path] = result;
                table->probesInFlight.erase(path);
                if (missing) table->missingWhenFailed.insert(path);
                else table->missingWhenFailed.erase(path);
            }
            table->answered.notify_all();
        }).detach();
    }
    // The wait gives the lock up until the answer or the time limit.
    table_->answered.wait_for(guard, wait_, settled);
    const auto found = table_->states.find(path);
    return found == table_->states.end() ? State{} : found->second;
}

std::vector<std::string> StorageRootAccess::pendingRoots() const {
    const std::lock_guard guard(table_->lock);
    std::vector<std::string> pending;
    for (const auto& [path, state] : table_->states)
        if (state.kind == State::Kind::pending) pending.push_back(path);
    std::sort(pending.begin(), pending.end());
    return pending;
}

void StorageRootAccess::forgetFailures() {
    const std::lock_guard guard(table_->lock);
    std::erase_if(table_->states, [](const auto& entry) { return entry.second.kind == State::Kind::failed; });
    table_->missingWhenFailed.clear();
}

}  // namespace corvane::platform
