// The cloud-image actions against the built CorvaneService: a copy of the
// installed tree under a private HOME and system root holds the service, the
// signed catalogue and, as the application's program, a driver that runs one
// action of the library and prints what the library holds afterwards. The
// service is ended by its pid.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testsupport/installed_copy.h"
#include "base/uuid.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace end_to_end_testing;

// Starts the built service once per test and runs the driver as a separate process for each
// command, judging only the text it prints. SetUp assembles the tree, spawns the service and
// repeats the list command until a catalogue line appears, so the test bodies can count on an
// answering service. Each driver run has a library of its own, so nothing but the service and the
// files under the temporary home carries over from one command to the next.
class CloudImageService : public ::testing::Test {
protected:
    void SetUp() override
    {
        contents_ = InstalledCopy(tree_.path() / "Corvane.app")
                        .withService()
                        .withSharedSupport()
                        .withApplication(CORVANE_CLOUD_IMAGE_DRIVER)
                        .contents();

        service_ = std::make_unique<SpawnedProcess>(
            contents_ / "Helpers/CorvaneService", std::vector<std::string>{},
            SpawnOptions{.output = fs::path("/dev/null"), .standardErrorToOutput = false});
        // Stops here if the process couldn't be spawned, instead of polling for an answer that
        // can't come.
        ASSERT_EQ(service_->spawnError(), 0);
        // Serving once the library's list comes back.
        const bool answered = waitUntil([&] { return run({"list"}).find("catalog: ") != std::string::npos; });
        ASSERT_TRUE(answered) << "the service never answered";
    }
    void TearDown() override
    {
        // Also runs when SetUp failed, possibly before the service was created, hence the check.
        if (service_) service_->terminate(std::chrono::seconds(20));
    }

    // The driver's output lines.
    std::string run(const std::vector<std::string>& arguments) const
    {
        return platform::runProcess(contents_ / "MacOS/Corvane", arguments).standardOutput;
    }
    static std::vector<std::string> errorsIn(const std::string& output)
    {
        std::vector<std::string> errors;
        std::size_t at = 0;
        while ((at = output.find("error: ", at)) != std::string::npos) {
            const auto end = output.find('\n', at);
            // Skips the 7 characters of "error: " and stops before the newline: for "error:
            // busy\n" at 0 the end is 11, and 4 characters from 7 give "busy".
            errors.push_back(output.substr(at + 7, end - at - 7));
            at = end;
        }
        return errors;
    }

    // Declared first, so HOME is redirected before the service is spawned and outlasts the process
    // object.
    corvane::testing::TempHome home_;
    corvane::testing::TempDir tree_;
    fs::path contents_;
    std::unique_ptr<SpawnedProcess> service_;
};

TEST_F(CloudImageService, TheListCarriesTheSignedCatalogue)
{
    const auto output = run({"list"});
    EXPECT_TRUE(errorsIn(output).empty()) << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
    // Not finding a zero count means that the catalogue holds at least one entry.
    EXPECT_EQ(output.find("entries: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("templates: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("pulling: 0\n"), std::string::npos) << output;
}

TEST_F(CloudImageService, RefusalsShowTheServicesTextAndTheListIsStillAskedAgain)
{
    // The file really exists, so the refusal is about its kind and not about a missing path.
    const fs::path notes = home_.home() / "notes.txt";
    std::ofstream(notes) << "not an installer";
    auto output = run({"add", notes.string()});
    EXPECT_EQ(errorsIn(output),
              std::vector<std::string>{"notes.txt isn't a macOS installer; those are .ipsw restore images."})
        << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
    EXPECT_NE(output.find("pulling: 0\n"), std::string::npos) << output;

    const UUID missing = UUID::random();
    output = run({"trim", missing.string()});
    EXPECT_EQ(errorsIn(output), std::vector<std::string>{"No VM or template matches \"" + missing.string() + "\"."})
        << output;
    EXPECT_NE(output.find("trimmed: none\n"), std::string::npos) << output;

    output = run({"flatten", missing.string()});
    ASSERT_EQ(errorsIn(output).size(), 1u) << output;
    // The fixed text appears only when the service sends none, so any other text must have come
    // from the service.
    EXPECT_NE(errorsIn(output)[0], "Couldn't flatten the disk.");
    // A flatten doesn't ask for the list.
    EXPECT_EQ(output.find("catalog: "), std::string::npos) << output;

    output = run({"delete", "UniversalMac_0.0_Missing_Restore.ipsw"});
    EXPECT_EQ(errorsIn(output).size(), 1u) << output;
    EXPECT_NE(output.find("catalog: bundled\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane::app
