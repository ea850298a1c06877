// The cloud-image actions against the built CorvaneService: a copy of the
// installed tree under a private HOME and system root holds the service, the
// signed catalogue and, as the application's program, a driver that runs one
// action of the library and prints what the library holds afterwards. The
// service is ended by its pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

extern char** environ;

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so each one gets its own bundle, HOME and service
// process. The two temporary directories are members, so they exist before SetUp and go only after
// TearDown has ended the service.
class CloudImageService : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path built = corvane::testing::builtAppBundle() / "Contents";
        contents_ = tree_.path() / "Corvane.app/Contents";
        // copy_file doesn't make parent directories, so both must exist before the copies below.
        // SharedSupport needs no such step, as the recursive copy creates it.
        fs::create_directories(contents_ / "Helpers");
        fs::create_directories(contents_ / "MacOS");
        fs::copy_file(built / "Info.plist", contents_ / "Info.plist");
        fs::copy_file(built / "Helpers/CorvaneService-Info.plist", contents_ / "Helpers/CorvaneService-Info.plist");
        // The error_code overload keeps a failed link from throwing. A hard link can't cross file
        // systems, so a temporary directory on another volume takes the copy instead.
        std::error_code linkError;
        fs::create_hard_link(built / "Helpers/CorvaneService", contents_ / "Helpers/CorvaneService", linkError);
        if (linkError) fs::copy_file(built / "Helpers/CorvaneService", contents_ / "Helpers/CorvaneService");
        fs::copy(built / "SharedSupport", contents_ / "SharedSupport", fs::copy_options::recursive);
        // The driver takes the place of the application's program, and run() starts it from there.
        fs::copy_file(CORVANE_CLOUD_IMAGE_DRIVER, contents_ / "MacOS/Corvane");
        ::chmod((contents_ / "MacOS/Corvane").c_str(), 0755);

        const std::string program = (contents_ / "Helpers/CorvaneService").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 1 is redirected, so the service's standard output stays out of the test
        // log while its standard error still shows.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns the error number itself, so 0 is the success value.
        ASSERT_EQ(::posix_spawn(&service_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Serving once the library's list comes back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A successful spawn only means the process exists. Each turn runs the driver once more,
        // and output without a "catalog: " line counts as not serving yet.
        while (run({"list"}).find("catalog: ") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service never answered";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    void TearDown() override
    {
        // Without a child the pid is still -1, and kill(-1) would signal every process this user
        // may signal.
        if (service_ <= 0) return;
        ::kill(service_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and reaps it once it has ended. The
        // blocking wait is therefore needed only after SIGKILL.
        while (::waitpid(service_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(service_, SIGKILL);
                ::waitpid(service_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The driver's output lines.
    std::string run(const std::vector<std::string>& arguments) const
    {
        return platform::runProcess(contents_ / "MacOS/Corvane", arguments).standardOutput;
    }
    // Collects the text after each "error: " up to the line's end, in output order.
    static std::vector<std::string> errorsIn(const std::string& output)
    {
        std::vector<std::string> errors;
        std::size_t at = 0;
        while ((at = output.find("error: ", at)) != std::string::npos) {
            const auto end = output.find('\n', at);
            // 7 is the length of "error: ". For "error: no\n" at 0 the newline is at 9, so 9 - 0 -
            // 7 = 2 characters, "no", are taken.
            errors.push_back(output.substr(at + 7, end - at - 7));
            // On a last line without a newline this is npos, from which find returns npos again
            // and the loop ends.
            at = end;
        }
        return errors;
    }

    corvane::testing::TempHome home_;
    corvane::testing::TempDir tree_;
    fs::path contents_;
    pid_t service_ = -1;
};

TEST_F(CloudImageService, TheListCarriesTheSignedCatalogue)
{
    const auto output = run({"list"});
    EXPECT_TRUE(errorsIn(output).empty()) << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
    // The catalogue's size isn't pinned, only that it isn't empty.
    EXPECT_EQ(output.find("entries: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("templates: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("pulling: 0\n"), std::string::npos) << output;
}

TEST_F(CloudImageService, RefusalsShowTheServicesTextAndTheListIsStillAskedAgain)
{
    const fs::path notes = home_.home() / "notes.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // driver reads it.
    std::ofstream(notes) << "not an installer";
    auto output = run({"add", notes.string()});
    EXPECT_EQ(errorsIn(output),
              std::vector<std::string>{"notes.txt isn't a macOS installer; those are .ipsw restore images."})
        << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
    EXPECT_NE(output.find("pulling: 0\n"), std::string::npos) << output;

    // A random id matches nothing in the fresh library, so trim and flatten are both refused.
    const UUID missing = UUID::random();
    output = run({"trim", missing.string()});
    EXPECT_EQ(errorsIn(output), std::vector<std::string>{"No VM or template matches \"" + missing.string() + "\"."})
        << output;
    EXPECT_NE(output.find("trimmed: none\n"), std::string::npos) << output;

    output = run({"flatten", missing.string()});
    // An ASSERT, because the next line indexes the first error.
    ASSERT_EQ(errorsIn(output).size(), 1u) << output;
    // The error must be something other than this general text.
    EXPECT_NE(errorsIn(output)[0], "Couldn't flatten the disk.");
    // A flatten doesn't ask for the list.
    EXPECT_EQ(output.find("catalog: "), std::string::npos) << output;

    output = run({"delete", "UniversalMac_0.0_Missing_Restore.ipsw"});
    EXPECT_EQ(errorsIn(output).size(), 1u) << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane::app
