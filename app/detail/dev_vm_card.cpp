/*
 * Turns a VM's record into the texts, rows and buttons of its card, and carries out the card's
 * actions. The functions that build content read the record and change nothing, so they can be
 * called again after every change. Opening a shell goes through a small script written to a
 * temporary folder and handed to the workspace. The two disk actions are coroutines that report
 * through a shared state: they mark it as working, call changed, await the library's work, clear
 * the mark and call changed again.
 */
#include "app/detail/dev_vm_card.h"

#include <sys/stat.h>

#include <system_error>

#include "app/library/cloud_image_actions.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/workspace.h"

namespace corvane::app {

namespace {

// Matched against the start of a log line, case included, so the same words further along a line
// don't count.
constexpr std::string_view kProblemPrefixes[] = {"corvane-runtime:", "Corvane:", "corvane-agent install:"};

}  // namespace

// The first group of the UUID, eight hex digits: 1A2B3C4D-… gives "1a2b3c4d". Two VMs could in
// principle share it.
std::string shortVMID(const UUID& id) { return id.lowercaseString().substr(0, 8); }

std::string containerRuntimeName(ContainerRuntime runtime)
{
    switch (runtime) {
    case ContainerRuntime::containerd: return "containerd + nerdctl";
    case ContainerRuntime::docker: return "Docker Engine";
    case ContainerRuntime::podman: return "Podman";
    case ContainerRuntime::k3s: return "k3s (Kubernetes)";
    }
    // Reached for a value outside the enumeration. The switch has no default, so a compiler can
    // warn when a new runtime is added without a name.
    return {};
}

DevCardSetupRow devCardSetupRow(const LibraryRecord& record)
{
    DevCardSetupRow row;
    const auto& report = record.provisioning;
    // A missing report becomes an empty string and ends in the last branch together with unknown
    // states. The branches that read the report need a non-empty state, and so a report.
    const std::string state = report ? report->state : std::string();
    if (state == "running") {
        row.mark = DevCardSetupRow::Mark::spinner;
        row.text = "Setting up (cloud-init)";
        row.trailingDetail = report->detail.value_or("");
    } else if (state == "done") {
        row.mark = DevCardSetupRow::Mark::checkmark;
        row.text = "Set up";
    } else if (state == "error") {
        row.mark = DevCardSetupRow::Mark::warning;
        row.text = "Setup reported errors";
        row.showsLogButton = report->logTail.has_value();
    } else {
        row.mark = DevCardSetupRow::Mark::clock;
        row.text = record.state == runtime::VMRuntimeState::running ? "Waiting for the guest agent"
                                                                    : "Sets itself up on first start";
        row.secondaryText = true;
    }
    return row;
}

// Prefers the marked lines of the log and falls back to the status's own error list when there are
// none, which may itself be empty.
std::vector<std::string> reportedProblemLines(const AgentProvisioningStatus& status)
{
    std::vector<std::string> marked;
    if (status.logTail) {
        std::string_view rest(*status.logTail);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // Without a newline, end is npos and substr takes all that is left; the next line then
            // empties rest, which ends the loop after an unterminated last line.
            const auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            for (const auto prefix : kProblemPrefixes)
                if (line.starts_with(prefix)) {
                    marked.emplace_back(line);
                    // One match is enough; going on could add the same line twice.
                    break;
                }
        }
    }
    if (marked.empty()) return status.errors.value_or(std::vector<std::string>{});
    // Keeps the latest three in their order: of five marked lines the first two are dropped.
    if (marked.size() > 3) marked.erase(marked.begin(), marked.end() - 3);
    return marked;
}

DevCardContent devCardContent(const LibraryRecord& record, bool showLog)
{
    DevCardContent content;
    content.setup = devCardSetupRow(record);
    const bool failed = record.provisioning && record.provisioning->state == "error";
    if (failed) {
        content.problemLines = reportedProblemLines(*record.provisioning);
        // A request to show the log counts only after a failed setup whose report has a log;
        // otherwise the flag isn't set here.
        content.showsLog = showLog && record.provisioning->logTail.has_value();
    }
    const auto& config = record.config;
    const auto& cloudInit = config.cloudInit;
    if (cloudInit) {
        content.details.push_back({"person", "Account", cloudInit->username});
        if (cloudInit->containerRuntime)
            content.details.push_back({"shippingbox", "Containers", containerRuntimeName(*cloudInit->containerRuntime)});
    }
    for (const auto& folder : config.sharedFolders)
        if (folder.guestPath)
            content.details.push_back({"folder", folder.readOnly ? "Shared (read-only)" : "Shared", *folder.guestPath});
    if (config.rosettaShare) content.details.push_back({"cpu", "Rosetta", "x86-64 Linux programs"});

    const auto id = shortVMID(config.id);
    // Only what the command-line tool does: it has no docker or kubeconfig
    // command, so the card offers none to copy.
    content.commands.push_back({"tarn shell " + id, "Opens a shell in the VM (starts it and waits for setup if needed)"});
    return content;
}

// Opening a terminal is offered in every state. Freeing space needs a running guest, flattening a
// stopped VM with a layered disk, so the two never appear together, and a suspended VM has
// neither.
std::vector<DevCardButton> devCardButtons(const LibraryRecord& record)
{
    std::vector<DevCardButton> buttons{{"Open in Terminal", {}, true}};
    if (record.state == runtime::VMRuntimeState::running) {
        buttons.push_back({"Free Unused Space", "Discards blocks the guest no longer uses, so the disk image shrinks on the Mac", true});
    } else if (record.state == runtime::VMRuntimeState::stopped && record.config.hasLayeredBootDisk()) {
        const bool hasSnapshots = !record.snapshots.empty();
        // With snapshots the button stays in the list but disabled, and its help text says what to
        // do first.
        buttons.push_back({"Flatten Disk",
                           hasSnapshots ? "Delete this VM's snapshots first; they are tied to its layered disk"
                                        : "Copies the shared image blocks this VM reads into its own single disk file",
                           !hasSnapshots});
    }
    return buttons;
}

std::string singleQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string shellScript(const std::filesystem::path& tool, const UUID& vmID)
{
    // The script deletes itself before exec, because exec replaces the shell and no later line
    // would run. The tool's path is quoted since it may contain spaces; the ID is hex digits and
    // hyphens and needs no quotes.
    return "#!/bin/sh\nrm -f \"$0\"\nexec " + singleQuoted(tool.string()) + " shell " + vmID.lowercaseString() + "\n";
}

std::filesystem::path shellScriptPath(const std::filesystem::path& folder, const UUID& vmID)
{
    // The name depends on the VM alone, so opening a shell again reuses the same path.
    return folder / ("corvane-shell-" + shortVMID(vmID) + ".command");
}

void openShellInTerminal(VMLibrary& library, const UUID& vmID, const std::filesystem::path& bundle,
                         const std::filesystem::path& temporaryFolder)
{
    const auto file = shellScriptPath(temporaryFolder, vmID);
    try {
        platform::writeFileAtomically(file, shellScript(bundle / kBundledToolPath, vmID), 0700);
        // The mode is set whatever the umask made of it.
        if (::chmod(file.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), file.string());
    } catch (const std::exception& failure) {
        // A failure is shown to the user and ends here, so the workspace isn't asked to open a
        // script that wasn't completely prepared.
        library.presentError("Couldn't open Terminal: " + std::string(failure.what()));
        return;
    }
    ui::openInWorkspace(file.string());
}

void copyToPasteboard(const std::string& command)
{
    auto& general = pasteboard::Pasteboard::general();
    general.clearContents();
    general.setString(command);
}

std::string freedSpaceText(std::int64_t bytes)
{
    return "Released " + platform::formatByteCount(bytes) + " back to the Mac.";
}

// The ID and the state are taken by value, so they live in the coroutine's frame across the wait;
// the library is a reference and must outlast it.
asio::awaitable<void> freeUnusedSpace(VMLibrary& library, UUID vmID, std::shared_ptr<DevCardActionState> state,
                                      std::function<void()> changed)
{
    state->working.emplace(kFreeingSpaceText);
    // The previous result goes before the first redraw, so it doesn't stand beside the progress
    // text.
    state->result.reset();
    changed();
    const auto freed = co_await trimDisk(library, vmID);
    state->working.reset();
    // Without a figure the result stays empty, and the card just stops showing progress.
    if (freed) state->result = freedSpaceText(*freed);
    changed();
}

asio::awaitable<void> flattenBootDisk(VMLibrary& library, UUID vmID, std::shared_ptr<DevCardActionState> state,
                                      std::function<void()> changed)
{
    state->working.emplace(kFlatteningText);
    state->result.reset();
    changed();
    // Yields no figure to report, so unlike freeing space this leaves the result empty at the end.
    co_await flattenDisk(library, vmID);
    state->working.reset();
    changed();
}

}  // namespace corvane::app
