/*
 * Probes each root on a thread of its own, then collects the answers in the order the roots were
 * given, so the result and the log lines follow that order and not which probe ends first.
 */
#include "service/core/cleared_roots.h"

#include <future>

namespace corvane::service {

namespace fs = std::filesystem;
using platform::StorageRootAccess;

std::vector<fs::path> clearedStorageRoots(const std::vector<fs::path>& roots,
                                          const std::function<void(const std::string&)>& log,
                                          StorageRootAccess& access) {
    std::vector<std::future<StorageRootAccess::State>> probes;
    probes.reserve(roots.size());
    // std::launch::async forces a thread for each root; a deferred call would run inside get()
    // below, one root after another, and the waits would add up.
    for (const fs::path& root : roots)
        probes.push_back(std::async(std::launch::async, [&access, root] { return access.probe(root); }));
    std::vector<fs::path> cleared;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const StorageRootAccess::State state = probes[i].get();
        if (state.kind == StorageRootAccess::State::Kind::cleared) {
            cleared.push_back(roots[i]);
        } else if (state.kind == StorageRootAccess::State::Kind::pending && log) {
            log("The storage location " + roots[i].string() +
                " doesn't answer yet; what an earlier run left unfinished there is tidied at a later start.");
        }
    }
    return cleared;
}

}  // namespace corvane::service
