// The card of a Linux development VM (one with a cloud-init section) as
// plain values: how far its first-boot set-up has come, its account,
// containers, shared folders and Rosetta, the `tarn` commands to copy, and
// the action bar with its Terminal script, trim and flatten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/library_record.h"

namespace corvane::app {

inline constexpr std::string_view kDevCardTitle = "Linux Dev VM";
inline constexpr std::string_view kFreeingSpaceText = "Freeing unused space\u2026";
inline constexpr std::string_view kFlatteningText = "Flattening the disk\u2026";
// The command-line tool inside the application bundle.
inline constexpr std::string_view kBundledToolPath = "Contents/Helpers/corvane";

// The first 8 characters of the VM's id in lower case.
std::string shortVMID(const UUID& id);
std::string containerRuntimeName(ContainerRuntime runtime);

struct DevCardDetailRow {
    std::string symbol;
    std::string label;
    std::string value;
    friend bool operator==(const DevCardDetailRow&, const DevCardDetailRow&) = default;
};
struct DevCardCommandRow {
    std::string command;
    std::string help;
    friend bool operator==(const DevCardCommandRow&, const DevCardCommandRow&) = default;
};

// The set-up state row.
struct DevCardSetupRow {
    enum class Mark { spinner, checkmark, warning, clock };
    Mark mark = Mark::clock;
    std::string text;
    std::optional<std::string> trailingDetail;  // "running": the report's detail (empty when none)
    bool showsLogButton = false;                // "error" with a log tail
    bool secondaryText = false;                 // the clock row's text is secondary
};
DevCardSetupRow devCardSetupRow(const LibraryRecord& record);
// The lines of a failed set-up: the last three log lines that the guest's
// set-up steps marked, else the report's errors.
std::vector<std::string> reportedProblemLines(const AgentProvisioningStatus& status);

struct DevCardContent {
    DevCardSetupRow setup;
    std::vector<std::string> problemLines;     // only for "error"
    bool showsLog = false;                     // "error", a log tail and Show Log pressed
    std::vector<DevCardDetailRow> details;     // account, containers, shared folders, Rosetta
    std::vector<DevCardCommandRow> commands;   // the shell hint, then the container hint
};
DevCardContent devCardContent(const LibraryRecord& record, bool showLog);

// The action bar's buttons as they stand for the record.
struct DevCardButton {
    std::string title;
    std::string help;
    bool enabled = true;
    friend bool operator==(const DevCardButton&, const DevCardButton&) = default;
};
std::vector<DevCardButton> devCardButtons(const LibraryRecord& record);

// The Terminal script: removes itself, then runs the bundle's tool with
// `shell` and the VM's full id in lower case.
std::string singleQuoted(std::string_view text);
std::string shellScript(const std::filesystem::path& tool, const UUID& vmID);
// "corvane-shell-<short id>.command" in `folder`.
std::filesystem::path shellScriptPath(const std::filesystem::path& folder, const UUID& vmID);
// Writes the script atomically with mode 0700 and asks the workspace to open
// it; a failure is shown as "Couldn't open Terminal: …" and nothing opens.
void openShellInTerminal(VMLibrary& library, const UUID& vmID, const std::filesystem::path& bundle,
                         const std::filesystem::path& temporaryFolder);

// A command row's copy: the general pasteboard cleared, then the text alone.
void copyToPasteboard(const std::string& command);

// "Released <bytes in the file style> back to the Mac."
std::string freedSpaceText(std::int64_t bytes);

// The card's action state: the running action's text and the last outcome.
struct DevCardActionState {
    std::optional<std::string> working;
    std::optional<std::string> result;
};
// Each writes the state as it goes and calls `changed` after each write.
asio::awaitable<void> freeUnusedSpace(VMLibrary& library, UUID vmID, std::shared_ptr<DevCardActionState> state,
                                      std::function<void()> changed);
asio::awaitable<void> flattenBootDisk(VMLibrary& library, UUID vmID, std::shared_ptr<DevCardActionState> state,
                                      std::function<void()> changed);

}  // namespace corvane::app
