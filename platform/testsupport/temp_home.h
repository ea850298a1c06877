// Test fixtures shared by every test program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testing {

// A fresh temporary folder, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points HOME and CORVANE_SYSTEM_ROOT at fresh temporary folders for the
// fixture's lifetime, so tests never touch the real user's files. The system
// root holds a default guest profile of the simulated machine
// (var/db/corvane-vz/guests/default.json), so a test's Linux VMs boot in
// 0.2 s unless the test writes a profile of its own. At the end
// it first ends, by pid, every process still running that was started with
// this HOME (a service, runner or worker a test left behind), then removes
// the folders.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& systemRoot() const { return root_.path(); }
    // "$HOME/Library/Application Support/Corvane", created.
    std::filesystem::path supportDirectory() const;

private:
    TempDir home_;
    TempDir root_;
    std::optional<std::string> savedHome_, savedRoot_, savedData_;
};

// The build folder (CTest sets CORVANE_TEST_BINARY_DIR), for tests that run
// built programs such as the stand-in tools.
std::filesystem::path testBinaryDirectory();

// The installed tree in the build folder.
std::filesystem::path builtAppBundle();

}  // namespace corvane::testing
