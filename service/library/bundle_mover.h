// Moving a VM's bundle into another storage location. The copy is built in
// a ".corvane.tmp" work folder beside its final name and enters the
// destination by one rename; the old bundle then goes to the Trash. Before
// that rename the old bundle is marked with the new bundle's path, so a
// crash between the rename and the Trash is settled at the next start
// (settleInterruptedMoves) and the library never keeps two bundles of one
// VM. A warm move suspends the VM first and starts it again from the new
// place, where it resumes its saved session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
struct VMMoveRequest;

inline constexpr double kMoveSuspendTimeoutSeconds = 120;
inline constexpr double kMoveReleaseWaitSeconds = 15;
inline constexpr double kMoveReleaseProbeSeconds = 0.25;

// The file in an old bundle that names the bundle it was moved to.
inline constexpr std::string_view kMoveMarkerName = ".moved-to";

// What the mover reaches of the rest of the service. Members left empty
// take the real routine, except `startVM`, which a warm move needs.
struct BundleMoveSeams {
    // The VM's record while a live runner serves it (RunnerRegistry).
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
    // One command to a runner; answers its reply object or throws the
    // runner client's error (RunnerClient::sendAsync).
    std::function<asio::awaitable<Json>(const RunnerRecord&, const std::string& command, double timeoutSeconds)>
        sendCommand;
    // Starts the VM as the start request does (not headless, not in
    // recovery). Blocking; throws the start error.
    std::function<void(const std::string& vmID)> startVM;
    // Called with a step's label before each step of the file work ("copy",
    // "mark", "rename", "trash", "finish"); an exception it throws counts as
    // that step failing. Absent on every request path. (The crash point
    // "move <label>" ends the process there; platform/foundation/crash_points.h.)
    std::function<void(std::string_view step)> injectFault;
};

// Moves the request's VM into moveDestinationFolder(request) under a free
// bundle name and answers the "migrated" VMMutationPayload as JSON. A warm
// move of a VM with a live runner suspends it first and waits up to 15 s
// for the runner to let go; every warm move ends by starting the VM at the
// new place. Throws the runner's, the file system's or the Trash's error
// (the old bundle then stays as it was and nothing is left at the
// destination), the "did not release its files" refusal, or the "couldn't
// be resumed there" error after a finished move.
asio::awaitable<Json> moveBundleToLocation(const BundleMoveSeams& seams, const VMMoveRequest& request);

// The blocking file work of a move: copies `bundle` to `temporary`, marks
// `bundle` with `destination`, renames `temporary` to `destination` (never
// over an existing entry) and moves `bundle` to the Trash, where it keeps no
// mark. When the Trash fails, the new bundle and the mark are removed again
// and the Trash's error is thrown; any other failure removes `temporary`
// (and the mark) and throws, leaving `bundle` as it was.
void moveBundleFiles(const std::filesystem::path& bundle, const std::filesystem::path& temporary,
                     const std::filesystem::path& destination,
                     const std::function<void(std::string_view step)>& injectFault = {});

// The bundle a move mark in `bundle` names; none when there is no readable mark.
std::optional<std::filesystem::path> moveMarkOf(const std::filesystem::path& bundle);

// For each bundle in the roots and their "Templates" folders that carries a
// move mark: when the bundle it names holds the same VM, the marked bundle
// goes to the Trash without its mark (unless a runner holds its lock);
// otherwise the mark is removed. Answers how many bundles went to the Trash. Never throws.
int settleInterruptedMoves(const std::vector<std::filesystem::path>& roots);

// The mover of the program's migrateVM rows: the registry, the runner
// client, and a warm move's start made through `table`'s start request.
// `table` must outlive the mover.
std::function<asio::awaitable<Json>(ControlServer&, const VMMoveRequest&)> bundleMoverFor(DispatchTable& table);

}  // namespace corvane::service
