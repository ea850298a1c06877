/*
 * Checks both routes of openInWorkspace(): a shell script in the terminal's place writes down its
 * arguments, and a recorder receives the path before a terminal is tried.
 */
#include "platform/ui/models/workspace.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::ui {
namespace {

TEST(Workspace, ACommandFileRunsInATerminal)
{
    corvane::testing::TempDir folder;
    const auto seen = folder.path() / "arguments";
    const auto terminal = folder.path() / "terminal";
    // The script fills a ".part" file and then renames it, so the polling loop below can't read a
    // half-written list.
    platform::writeFileAtomically(terminal, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + ".part'\nmv '" +
                                                seen.string() + ".part' '" + seen.string() + "'\n",
                                  0755);
    platform::setToolOverride(kTerminalTool, terminal);
    openInWorkspace("/tmp/corvane-shell-9f1c2b7a.command");
    std::optional<std::string> arguments;
    // The script runs in a process of its own; 500 tries 10 ms apart give it about five seconds.
    for (int i = 0; i < 500 && !(arguments = platform::tryReadFile(seen)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(arguments, "-e\n/tmp/corvane-shell-9f1c2b7a.command\n");
    platform::setToolOverride(kTerminalTool, {});
}

TEST(Workspace, TheRecorderGetsTheCallInstead)
{
    std::vector<std::string> opened;
    setWorkspaceRecorder({nullptr, [&](const std::string& path) { opened.push_back(path); }});
    openInWorkspace("/tmp/x.command");
    // The recorder's lambda refers to the local `opened`, so it is taken out before the test
    // returns.
    setWorkspaceRecorder({});
    EXPECT_EQ(opened, (std::vector<std::string>{"/tmp/x.command"}));
}

}  // namespace
}  // namespace corvane::ui
