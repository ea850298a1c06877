/*
 * Runs the listing against real bundles, catalogue files and installer files written to the
 * fixture's folders. One test fills several locations and checks the whole reply. The other takes
 * the catalogue away in three ways and checks that templates are still reported.
 */
#include "service/images/cloud_images_listing.h"

#include <gtest/gtest.h>

#include "service/core/config_store.h"
#include "service/images/installer_cache.h"
#include "service/images/testing/template_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

// The last part of the macOS URL is the file name the first test writes into the installer folder,
// which is how that file comes to be reported as "macos-15".
const std::string kCatalogue = R"({"version":3,"generatedAt":"2026-06-01T10:00:00Z","images":[
{"id":"macos-15","name":"macOS 15.1","family":"macos","version":"15.1","arch":"arm64","os":"macos",
 "url":"https://updates.test/UniversalMac_15.1_24B83_Restore.ipsw"},
{"id":"ubuntu-24.04","name":"Ubuntu 24.04","family":"ubuntu","version":"24.04","arch":"arm64",
 "url":"https://images.test/noble.img"}]})";

class CloudImagesListingTest : public TemplateFixture {
protected:
    // A bundle with this configuration in `folder`.
    VMConfig put(const fs::path& folder, const std::string& name, bool isTemplate, bool withImage,
                 std::optional<UUID> base = std::nullopt) {
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.macAddress = "02:00:00:00:00:01";
        config.isTemplate = isTemplate;
        if (withImage) {
            CloudImageSource record;
            record.digest = std::string(64, '1');
            record.sourceFileName = "noble.img";
            config.cloudImage = record;
        }
        if (base) {
            DiskLayerStack stack;
            // The same base appears twice in the stack, so a user of a template would be named
            // twice if the reply did not collapse duplicates.
            stack.bases = {DiskLayerRef{*base, "disk.asif"}, DiskLayerRef{*base, "disk.asif"}};
            stack.overlayFileName = "overlay.asif";
            config.bootDiskLayers = stack;
        }
        const fs::path bundle = folder / config.bundleName();
        fs::create_directories(bundle);
        // These 10,000 bytes are the lower bound that the size check on the template relies on.
        writeFile(bundle / "disk.asif", std::string(10'000, 'd'));
        ConfigStore::shared().save(config, bundle / "config.json");
        return config;
    }
};

TEST_F(CloudImagesListingTest, TheCatalogueTemplatesAndInstallersInOneReply) {
    writeCatalogue(kCatalogue);
    const VMConfig cloud = put(folders_[1] / "Templates", "Noble", true, true);
    // This bundle is a template without an image record and the next has a record but is no
    // template. Neither may show up, which is why exactly one template is expected.
    put(folders_[0] / "Templates", "Plain template", true, false);
    put(folders_[0], "A VM with a record", false, true);
    // The three users lie in two locations, neither of them the template's own, so usage has to be
    // gathered across the library. The expected order "Web", "api", "web" is by character code,
    // with capitals before small letters.
    put(folders_[0], "web", false, false, cloud.id);
    put(folders_[2], "Web", false, false, cloud.id);
    put(folders_[2], "api", false, false, cloud.id);
    writeFile(defaultInstallerDirectory() / "UniversalMac_15.1_24B83_Restore.ipsw", "ipsw");
    // No catalogue entry names this file, so it must be listed under its name without the
    // extension and have no catalogue id.
    writeFile(defaultInstallerDirectory() / "Custom_Restore.ipsw", "ipsw");

    const CloudImagesPayload reply = handleCloudImages();
    EXPECT_EQ(reply.catalogSource, "bundled");
    ASSERT_EQ(reply.catalog.size(), 2u);
    EXPECT_EQ(reply.catalog[1].id, "ubuntu-24.04");
    EXPECT_EQ(formatISO8601Plain(reply.catalogDate), "2026-06-01T10:00:00Z");
    ASSERT_EQ(reply.templates.size(), 1u);
    const CloudImageTemplatePayload& noble = reply.templates[0];
    EXPECT_EQ(noble.id, cloud.id.string());
    EXPECT_EQ(noble.name, "Noble");
    // The location is the storage folder itself, not the "Templates" folder inside it.
    EXPECT_EQ(noble.location, folders_[1].string());
    EXPECT_EQ(noble.usedBy, (std::vector<std::string>{"Web", "api", "web"}));
    EXPECT_GE(noble.bytesOnDisk, 10'000u);
    EXPECT_EQ(noble.source, *cloud.cloudImage);
    ASSERT_TRUE(reply.installers);
    ASSERT_EQ(reply.installers->size(), 2u);
    ASSERT_TRUE(reply.downloadedInstallers);
    EXPECT_EQ(*reply.downloadedInstallers, std::vector<std::string>{"macos-15"});
    for (const auto& installer : *reply.installers)
        if (installer.fileName == "Custom_Restore.ipsw") {
            EXPECT_EQ(installer.name, "Custom_Restore");
            EXPECT_FALSE(installer.catalogID);
        }
}

TEST_F(CloudImagesListingTest, WithoutAVerifiedCatalogueTheRestIsStillListed) {
    put(folders_[0] / "Templates", "Noble", true, true);
    // The passes share one folder and build on each other. The first runs before this test writes
    // a catalogue, the second has one written with the false flag, and the third writes a good one
    // again so that the absent signature file is its sole defect.
    for (int variant = 0; variant < 3; ++variant) {
        if (variant == 1) writeCatalogue(kCatalogue, false);  // tampered
        if (variant == 2) {
            writeCatalogue(kCatalogue);
            fs::remove(catalogueFolder_.path() / "catalog.json.sig");
        }
        const CloudImagesPayload reply = handleCloudImages();
        EXPECT_EQ(reply.catalogSource, "none") << variant;
        EXPECT_TRUE(reply.catalog.empty());
        EXPECT_EQ(reply.catalogDate, kNoCatalogDate);
        EXPECT_EQ(reply.templates.size(), 1u);
        ASSERT_TRUE(reply.installers);
        EXPECT_TRUE(reply.installers->empty());
        ASSERT_TRUE(reply.downloadedInstallers);
        EXPECT_TRUE(reply.downloadedInstallers->empty());
    }
}

}  // namespace
}  // namespace corvane::service
