/*
 * Checks what the service plans for an interrupted download, what its sweep of old downloads
 * removes and how a restart reports failure. A plan is drawn from three things the fixture
 * controls: the record's address, the signed catalogue and the partial files in three registered
 * locations. The restart tests skip that step and hand over a finished plan, with an empty
 * catalogue in the context. Failures of a restart are read back from the service log in the
 * temporary home, since no exception reaches the caller.
 */
#include "service/images/image_service.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/image_test_files.h"
#include "service/core/operation_store.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/catalogue.h"
#include "service/images/installer_cache.h"
#include "service/images/testing/catalogue_signing.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using K = InterruptedDownload::Kind;
using namespace image_testing;

// The signature covers these exact bytes, line breaks included, so the same string has to be
// signed and written to disk. The two addresses are the ones the plan cases below must match.
const std::string kCatalogue = R"({"version":1,"generatedAt":"2026-06-01T10:00:00Z","images":[
{"id":"macos-15","name":"macOS 15.1","family":"macos","version":"15.1","arch":"arm64","os":"macos",
 "url":"https://updates.test/UniversalMac_15.1_24B83_Restore.ipsw"},
{"id":"ubuntu-24.04","name":"Ubuntu 24.04","family":"ubuntu","version":"24.04","arch":"arm64",
 "url":"https://images.test/noble.img"}]})";

// Three storage locations, and the signed catalogue above.
class ImageServiceTest : public ::testing::Test {
protected:
    // The signature is made with the test key, so the matching public key has to be in force
    // before a catalogue is loaded.
    ImageServiceTest() {
        for (const char* name : {"One", "Two", "Three"}) folders_.push_back(home_.home() / name);
        ids_ = registerLocations(folders_);
        catalogue_testing::setPublicKeyOverride(service::testing::testPublicKey());
        catalogue_testing::setCatalogDirectoryOverride(catalogueFolder_.path());
        writeCatalogue(service::testing::signWithTestKey(kCatalogue) + "\n");
    }
    // The overrides outlive the fixture object, so they are cleared here; otherwise a later test
    // in this process would look for its catalogue in a deleted folder.
    ~ImageServiceTest() override {
        catalogue_testing::setCatalogDirectoryOverride({});
        catalogue_testing::setPublicKeyOverride({});
    }
    // Takes the signature separately so that a test can spoil it while the catalogue itself stays
    // intact.
    void writeCatalogue(const std::string& signature) {
        writeFile(catalogueFolder_.path() / "catalog.json", kCatalogue);
        writeFile(catalogueFolder_.path() / "catalog.json.sig", signature);
    }
    // Builds a record as a cut-off download leaves it, with its state still running. The subject
    // is the address being fetched, or nothing.
    static DurableOperationRecord pull(std::optional<std::string> subject) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.kind = DurableOperationKind::imagePull;
        record.state = DurableOperationState::running;
        record.title = "Get something";
        record.subject = std::move(subject);
        return record;
    }
    // Cuts each matching line at the first match, dropping whatever the log puts before it, so
    // that tests can compare whole messages. A log that doesn't exist gives an empty list.
    std::vector<std::string> logLines(std::string_view containing) const {
        std::vector<std::string> lines;
        std::ifstream in(serviceLogsFolderURL() / "CorvaneService.log");
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(containing); at != std::string::npos) lines.push_back(line.substr(at));
        return lines;
    }

    corvane::testing::TempHome home_;
    corvane::testing::TempDir catalogueFolder_;
    std::vector<fs::path> folders_;
    // Runs parallel to `folders_`: `ids_[1]` is the location whose folder is `folders_[1]`.
    std::vector<std::string> ids_;
};

TEST_F(ImageServiceTest, TheResumePlanOfAnInterruptedDownload) {
    struct Case {
        std::optional<std::string> subject;
        std::optional<InterruptedDownload> plan;
    };
    // noble.img is partly there in the second and third locations, and the plan must name the
    // second, the earlier one registered. other.img lies only in the third, and fresh.img nowhere,
    // which leaves its plan without a location.
    writeFile(folders_[1] / "Templates/Downloads/noble.img.partial", "p");
    writeFile(folders_[2] / "Templates/Downloads/noble.img.partial", "p");
    writeFile(folders_[2] / "Templates/Downloads/other.img.partial", "p");
    // A bare catalogue id and a file address give no plan. The address with IMAGES in capitals
    // misses the catalogue entry, so the address itself becomes the name, yet its partial file is
    // still found by the file name noble.img.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"ubuntu-24.04", std::nullopt},
        {"file:///tmp/a.img", std::nullopt},
        {"https://updates.test/UniversalMac_15.1_24B83_Restore.ipsw",
         InterruptedDownload{K::installerFromCatalogue, "macos-15", {}}},
        {"https://images.test/noble.img", InterruptedDownload{K::cloudImage, "ubuntu-24.04", ids_[1]}},
        {"https://IMAGES.test/noble.img", InterruptedDownload{K::cloudImage, "https://IMAGES.test/noble.img", ids_[1]}},
        {"https://mirror.test/x/other.img",
         InterruptedDownload{K::cloudImage, "https://mirror.test/x/other.img", ids_[2]}},
        {"http://mirror.test/x/fresh.img", InterruptedDownload{K::cloudImage, "http://mirror.test/x/fresh.img", {}}},
        {"https://mirror.test/Custom.ipsw",
         InterruptedDownload{K::installerReference, "https://mirror.test/Custom.ipsw", {}}},
    };
    for (const Case& c : cases) {
        const auto plan = imagePullResumePlan(pull(c.subject));
        // Stops the test on a mismatch, because the lines below dereference both plans.
        ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.subject.value_or("(none)");
        if (!plan) continue;
        EXPECT_EQ(plan->kind, c.plan->kind) << *c.subject;
        EXPECT_EQ(plan->name, c.plan->name) << *c.subject;
        EXPECT_EQ(plan->locationID, c.plan->locationID) << *c.subject;
    }
}

TEST_F(ImageServiceTest, ADamagedSignatureLeavesOnlyTheAddress) {
    // With this signature the catalogue doesn't count, so the address that gave "macos-15" above
    // is no longer recognised. It is still planned as an installer, under its full address.
    writeCatalogue("not base64 at all\n");
    const auto plan = imagePullResumePlan(pull("https://updates.test/UniversalMac_15.1_24B83_Restore.ipsw"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, K::installerReference);
    EXPECT_EQ(plan->name, "https://updates.test/UniversalMac_15.1_24B83_Restore.ipsw");
}

TEST_F(ImageServiceTest, StaleDownloadsGoFromEveryTemplatesAndInstallerFolder) {
    // Sets both file times back 15 days, which is 1,296,000 seconds. A failed ASSERT leaves only
    // this lambda and not the test, though the test is still marked as failed.
    const auto aged = [](const fs::path& file) {
        const timeval old[2] = {{::time(nullptr) - 15 * 86400, 0}, {::time(nullptr) - 15 * 86400, 0}};
        ASSERT_EQ(::utimes(file.c_str(), old), 0);
    };
    const fs::path oldCloud = folders_[2] / "Templates/Downloads/old.img.partial";
    const fs::path newCloud = folders_[0] / "Templates/Downloads/new.img.partial";
    const fs::path oldInstaller = folders_[1] / "Templates/Installers/Downloads/U_15.1_A_R.ipsw.partial";
    writeFile(oldCloud, "o");
    writeFile(newCloud, "n");
    writeFile(oldInstaller, "o");
    // This file is never aged, yet it must go too: a leftover with such a name isn't spared for
    // being new.
    writeFile(folders_[0] / "Templates/.download-1234", "left by an older build");
    aged(oldCloud);
    aged(oldInstaller);
    removeStaleImageDownloads();
    EXPECT_FALSE(fs::exists(oldCloud));
    EXPECT_FALSE(fs::exists(oldInstaller));
    // The Downloads folder goes along with its last partial file.
    EXPECT_FALSE(fs::exists(folders_[1] / "Templates/Installers/Downloads"));
    EXPECT_TRUE(fs::exists(newCloud));
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates/.download-1234"));
}

TEST_F(ImageServiceTest, AResumeThatFailsIsLoggedOnly) {
    OperationStore store;
    InstallerRequestContext context;
    context.updates = std::make_shared<OperationUpdates>(store);
    context.catalogue = [] { return emptyCatalog(); };
    DurableOperationRecord interrupted = pull("https://images.test/noble.img");
    interrupted.title = "Add Ubuntu 24.04";
    // The catalogue in the context is empty, so this id can't be found. The next call fails for
    // another reason: it is given no `pull`.
    resumeImagePull(context, {K::installerFromCatalogue, "macos-gone", {}}, interrupted);
    resumeImagePull(context, {K::cloudImage, "https://images.test/noble.img", {}}, interrupted);
    const auto lines = logLines("Resuming ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Resuming \"Add Ubuntu 24.04\" failed: \"macos-gone\" isn't a macOS installer in the "
                        "catalogue (see: tarn images).");
    EXPECT_TRUE(lines[1].starts_with("Resuming \"Add Ubuntu 24.04\" failed: This build of CorvaneService can't "
                                     "serve \u201cpullCloudImage\u201d requests yet"))
        << lines[1];
    // Neither failure may leave an operation record behind.
    EXPECT_TRUE(store.loadAll().empty());
}

TEST_F(ImageServiceTest, AResumedCloudImageIsPulledAgainInItsLocation) {
    OperationStore store;
    InstallerRequestContext context;
    context.updates = std::make_shared<OperationUpdates>(store);
    context.catalogue = [] { return emptyCatalog(); };
    std::vector<std::pair<std::string, std::optional<std::string>>> pulls;
    // Notes the call before it throws, so the failing pull is counted as well.
    const CloudImagePullRequest pullAgain = [&](const std::string& source, const std::optional<std::string>& location) {
        pulls.emplace_back(source, location);
        if (source == "broken") throw std::runtime_error("No luck.");
    };
    DurableOperationRecord interrupted = pull("https://images.test/noble.img");
    interrupted.title = "Get Ubuntu 24.04";
    resumeImagePull(context, {K::cloudImage, "ubuntu-24.04", ids_[1]}, interrupted, pullAgain);
    resumeImagePull(context, {K::cloudImage, "broken", {}}, interrupted, pullAgain);
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0], (std::pair<std::string, std::optional<std::string>>{"ubuntu-24.04", ids_[1]}));
    EXPECT_EQ(pulls[1].first, "broken");
    // Exactly one line is expected: the pull that succeeded logs nothing starting with "Resuming
    // ", and the failed one ends with the exception's own text.
    EXPECT_EQ(logLines("Resuming "), std::vector<std::string>{"Resuming \"Get Ubuntu 24.04\" failed: No luck."});
}

}  // namespace
}  // namespace corvane::service
