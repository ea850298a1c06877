/*
 * Compares the development VM card's plain values with fixed expectations, then writes and runs
 * the Terminal script for real. The DevCard tests build a record with devVM, change its state,
 * report, folders or disk layers in place, and need no library or event loop. The TerminalScript
 * tests take the fixture's library, a temporary folder and a recorder that stands in for the
 * workspace. That recorder is set through a free function and outlives a test unless it is reset,
 * so both tests put an empty one back before their checks.
 */
#include "app/detail/dev_vm_card.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/testsupport/library_test_fixture.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/workspace.h"

namespace corvane::app {
namespace {

using namespace library_testing;
using S = runtime::VMRuntimeState;
using Mark = DevCardSetupRow::Mark;

// The cloud-init section is what makes the record a development VM. The id comes from the
// fixture's VM 1, which is why the tests expect the short id 9f1c2b7a, the same as for
// idNumber(1).
LibraryRecord devVM(S state, std::optional<ContainerRuntime> runtime = ContainerRuntime::docker)
{
    auto record = vm(1, state, "Ubuntu Dev");
    CloudInitConfig cloudInit;
    cloudInit.username = "dev";
    cloudInit.containerRuntime = runtime;
    record.config.cloudInit = cloudInit;
    return record;
}

// Sets the state alone; errors and log tail stay at their defaults until a test fills in the one
// it looks at.
AgentProvisioningStatus report(std::string state)
{
    AgentProvisioningStatus status;
    status.state = std::move(state);
    return status;
}

TEST(DevCard, ShortIDAndCommands)
{
    auto record = devVM(S::running);
    EXPECT_EQ(shortVMID(record.config.id), "9f1c2b7a");
    const auto content = devCardContent(record, false);
    // Asserted, not just expected: the next lines index the first command, which would be
    // undefined on an empty vector.
    ASSERT_EQ(content.commands.size(), 1u);
    EXPECT_EQ(content.commands[0].command, "tarn shell 9f1c2b7a");
    EXPECT_EQ(content.commands[0].help, "Opens a shell in the VM (starts it and waits for setup if needed)");
    // The tool has no docker or kubeconfig command: whatever the runtime, the
    // card copies only the shell's.
    for (const auto runtime : {ContainerRuntime::docker, ContainerRuntime::k3s, ContainerRuntime::containerd,
                               ContainerRuntime::podman}) {
        auto vm = devVM(S::running, runtime);
        // A uid in the section adds no second row either.
        vm.config.cloudInit->uid = 1000;
        const auto commands = devCardContent(vm, false).commands;
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].command, "tarn shell 9f1c2b7a");
    }
}

TEST(DevCard, DetailRows)
{
    auto record = devVM(S::stopped, ContainerRuntime::k3s);
    SharedFolder readOnly;
    readOnly.readOnly = true;
    readOnly.guestPath = "/mnt/src";
    // With no guest path this folder gets no row, so three folders give two rows and the writable
    // one moves up behind the read-only one.
    SharedFolder pathless;
    SharedFolder writable;
    writable.guestPath = "/home/dev/work";
    record.config.sharedFolders = {readOnly, pathless, writable};
    record.config.rosettaShare = true;
    const auto rows = devCardContent(record, false).details;
    const std::vector<DevCardDetailRow> expected{
        {"person", "Account", "dev"},
        {"shippingbox", "Containers", "k3s (Kubernetes)"},
        {"folder", "Shared (read-only)", "/mnt/src"},
        {"folder", "Shared", "/home/dev/work"},
        {"cpu", "Rosetta", "x86-64 Linux programs"},
    };
    // Compares order as well as content: account, containers, folders in the order of the config,
    // then Rosetta.
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(containerRuntimeName(ContainerRuntime::containerd), "containerd + nerdctl");
    EXPECT_EQ(containerRuntimeName(ContainerRuntime::podman), "Podman");
}

TEST(DevCard, SetupRowPerState)
{
    // One record goes through the whole test. Each new report replaces the previous one entirely,
    // so no errors or log lines leak from one step into the next. While there is no report, the
    // VM's own state picks the clock row's text.
    auto record = devVM(S::running);
    EXPECT_EQ(devCardSetupRow(record).text, "Waiting for the guest agent");
    EXPECT_EQ(devCardSetupRow(record).mark, Mark::clock);
    record.state = S::suspended;
    EXPECT_EQ(devCardSetupRow(record).text, "Sets itself up on first start");
    for (const char* other : {"disabled", "absent"}) {
        // Neither report counts as progress, so the row keeps its clock.
        record.provisioning = report(other);
        EXPECT_EQ(devCardSetupRow(record).mark, Mark::clock);
    }
    record.provisioning = report("running");
    auto row = devCardSetupRow(record);
    EXPECT_EQ(row.mark, Mark::spinner);
    EXPECT_EQ(row.text, "Setting up (cloud-init)");
    // The detail is an optional, and an empty optional doesn't equal "". This passes only when the
    // row carries an empty string, as it does for a running set-up without detail.
    EXPECT_EQ(row.trailingDetail, "");
    record.provisioning = report("done");
    // Errors and a log left in a finished report must stay hidden: below, there is no button, no
    // problem line and no log, even with Show Log pressed.
    record.provisioning->errors = std::vector<std::string>{"old"};
    record.provisioning->logTail = "Corvane: old";
    row = devCardSetupRow(record);
    EXPECT_EQ(row.mark, Mark::checkmark);
    EXPECT_EQ(row.text, "Set up");
    EXPECT_FALSE(row.showsLogButton);
    EXPECT_TRUE(devCardContent(record, true).problemLines.empty());
    EXPECT_FALSE(devCardContent(record, true).showsLog);

    record.provisioning = report("error");
    // Errors without a log tail: the problem lines fall back to the report's errors, and since
    // there is no log to show, the button is missing and showLog has no effect.
    record.provisioning->errors = std::vector<std::string>{"package install failed"};
    row = devCardSetupRow(record);
    EXPECT_EQ(row.mark, Mark::warning);
    EXPECT_EQ(row.text, "Setup reported errors");
    EXPECT_FALSE(row.showsLogButton);
    EXPECT_EQ(devCardContent(record, true).problemLines, (std::vector<std::string>{"package install failed"}));
    EXPECT_FALSE(devCardContent(record, true).showsLog);
    // Five of these seven lines carry a set-up mark; "boot" and "noise" don't. The last three
    // marked lines are kept, so "one" and "two" drop out, and the report's own "package install
    // failed" gives way to them.
    record.provisioning->logTail = "boot\nCorvane: one\ncorvane-runtime: two\nnoise\ncorvane-agent install: three\n"
                                   "Corvane: four\ncorvane-runtime: five";
    EXPECT_TRUE(devCardSetupRow(record).showsLogButton);
    EXPECT_EQ(devCardContent(record, false).problemLines,
              (std::vector<std::string>{"corvane-agent install: three", "Corvane: four", "corvane-runtime: five"}));
    EXPECT_TRUE(devCardContent(record, true).showsLog);
    // The problem lines above appear without the button being pressed; the full log needs it.
    EXPECT_FALSE(devCardContent(record, false).showsLog);
}

TEST(DevCard, ActionBar)
{
    auto record = devVM(S::running);
    auto buttons = devCardButtons(record);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].title, "Open in Terminal");
    EXPECT_EQ(buttons[1].title, "Free Unused Space");
    record.state = S::stopped;
    EXPECT_EQ(devCardButtons(record).size(), 1u);  // one disk file of its own
    // A layer stack with a base is what brings the flatten button to a stopped VM.
    record.config.bootDiskLayers = DiskLayerStack{};
    DiskLayerRef base;
    base.fileName = "base.asif";
    record.config.bootDiskLayers->bases.push_back(base);
    // Snapshots leave the button in place but disabled, with the help text giving the reason;
    // clearing them enables it again.
    record.snapshots.resize(2);
    buttons = devCardButtons(record);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1], (DevCardButton{"Flatten Disk", "Delete this VM's snapshots first; they are tied to its layered disk", false}));
    record.snapshots.clear();
    EXPECT_EQ(devCardButtons(record)[1],
              (DevCardButton{"Flatten Disk", "Copies the shared image blocks this VM reads into its own single disk file", true}));
    // The disk is still layered and free of snapshots here, so the missing second button comes
    // from the state alone.
    record.state = S::suspended;
    EXPECT_EQ(devCardButtons(record).size(), 1u);
}

TEST(DevCard, TheTerminalScript)
{
    const auto id = idNumber(1);
    // Nothing can be escaped inside single quotes in a shell, so the quote in It's closes the
    // string, adds an escaped quote and opens a new string: 'It'\''s'.
    EXPECT_EQ(singleQuoted("/Apps/It's Here/Corvane.app"), "'/Apps/It'\\''s Here/Corvane.app'");
    // The removal has to come before exec, which replaces the shell, so that no later line of the
    // script would run.
    EXPECT_EQ(shellScript("/Applications/Corvane.app/Contents/Helpers/corvane", id),
              "#!/bin/sh\nrm -f \"$0\"\nexec '/Applications/Corvane.app/Contents/Helpers/corvane' shell " +
                  id.lowercaseString() + "\n");
    EXPECT_EQ(shellScriptPath("/tmp", id), "/tmp/corvane-shell-9f1c2b7a.command");
    EXPECT_EQ(freedSpaceText(0), "Released 0 bytes back to the Mac.");
    // The units are decimal: 1,500,000,000 / 1,000,000,000 = 1.5 GB.
    EXPECT_EQ(freedSpaceText(1'500'000'000), "Released 1.5 GB back to the Mac.");
}

class TerminalScript : public LibraryTest {};

TEST_F(TerminalScript, WrittenWithMode0700AndOpened)
{
    corvane::testing::TempDir temporary;
    std::vector<std::string> opened;
    // The callback writes to a local vector by reference, so the recorder must be cleared before
    // the test returns.
    ui::setWorkspaceRecorder({nullptr, [&](const std::string& path) { opened.push_back(path); }});
    const std::filesystem::path bundle = "/opt/It's Corvane/Corvane.app";
    const auto id = idNumber(1);
    const auto file = shellScriptPath(temporary.path(), id);
    platform::writeFileAtomically(file, "stale");  // a script not yet run is replaced
    openShellInTerminal(*library, id, bundle, temporary.path());
    ui::setWorkspaceRecorder({});
    EXPECT_EQ(opened, (std::vector<std::string>{file.string()}));
    EXPECT_EQ(platform::tryReadFile(file), "#!/bin/sh\nrm -f \"$0\"\nexec '/opt/It'\\''s Corvane/Corvane.app/Contents/"
                                           "Helpers/corvane' shell " + id.lowercaseString() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits, so the mode must
    // be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The shell reads the quoted path as one word.
    const auto tool = temporary.path() / "It's here" / "Contents/Helpers/corvane";
    std::filesystem::create_directories(tool.parent_path());
    // A small script stands where the bundle's tool would be and prints its first two arguments.
    // It needs the execute bits because the Terminal script starts it with exec.
    platform::writeFileAtomically(tool, "#!/bin/sh\necho \"ran $1 $2\"\n", 0755);
    // The same id and folder give the same path, so this replaces the script checked above.
    openShellInTerminal(*library, id, temporary.path() / "It's here", temporary.path());
    const auto outcome = platform::runProcess("/bin/sh", {file.string()});
    EXPECT_EQ(outcome.standardOutput, "ran shell " + id.lowercaseString() + "\n");
    EXPECT_FALSE(std::filesystem::exists(file));  // it removed itself
}

TEST_F(TerminalScript, AFolderThatCantBeWrittenIsShownAndNothingOpens)
{
    std::vector<std::string> opened;
    ui::setWorkspaceRecorder({nullptr, [&](const std::string& path) { opened.push_back(path); }});
    // The folder doesn't exist, so the write fails before the workspace is asked for anything.
    openShellInTerminal(*library, idNumber(1), "/opt/Corvane.app", "/nonexistent/folder");
    ui::setWorkspaceRecorder({});
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(library->currentError());
    EXPECT_TRUE(library->currentError()->starts_with("Couldn't open Terminal: ")) << *library->currentError();
}

}  // namespace
}  // namespace corvane::app
