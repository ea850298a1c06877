/*
 * Runs addCloudImage with seams that only note their arguments and answer a fixed item, so what is
 * checked is where a reference is sent, not a download or a conversion. The fixture signs its own
 * catalogue with a test key, and add() passes the current seams_ with root_ as the storage
 * location. Tests then compare the noted calls with the operation records: a reference refused at
 * the outset leaves both empty, while a local disk image leaves a record whose last state tells
 * how the import ended. Two tests put their own seam in place of the fixture's, to measure overlap
 * and to throw.
 */
#include "service/library/cloud_image_pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/foundation/files.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/catalogue.h"
#include "service/images/image_import_error.h"
#include "service/library/library_test_fixture.h"
// After the fixture, whose "testing" is the platform test support.
#include "service/images/testing/catalogue_signing.h"

namespace corvane::service {
namespace {

using namespace library_testing;
namespace fs = std::filesystem;

// add() reads seams_ at the call, so a test may replace one seam after construction while the
// others keep noting.
class CloudImagePullTest : public LibraryTest {
protected:
    CloudImagePullTest() {
        updates_ = std::make_shared<OperationUpdates>(operations_);
        catalogueFolder_ = home_.home() / "catalogue";
        fs::create_directories(catalogueFolder_);
        catalogue_testing::setCatalogDirectoryOverride(catalogueFolder_);
        catalogue_testing::setPublicKeyOverride(service::testing::testPublicKey());
        // Notes one line per pull. The entry id and " new" appear only when they were passed, so
        // comparing one string covers the address, the entry, forNewVM and the folder.
        seams_.runCloudImagePull = [this](const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry,
                                          bool forNewVM, const fs::path& folder) {
            pulls_.push_back(url.absoluteString() + (entry ? " entry " + entry->id : "") +
                             (forNewVM ? " new" : "") + " @" + folder.string());
            return made_;
        };
        seams_.templateFromImageFile = [this](const fs::path& file, const fs::path&, const ImageProgressStep& step) {
            step("Checking " + file.filename().string(), 0.5);
            imports_.push_back(file.string());
            return made_;
        };
        seams_.templateInLocation = [this](const VMItem& item, const fs::path& folder) {
            placed_.push_back(item.config.name + " @" + folder.string());
            return item;
        };
        // Can follow the lambdas: they capture this and read made_ only when called.
        made_.config.name = "made";
    }
    // The overrides are set through free functions, not members, so without this reset they would
    // outlast the fixture and point a later test at this one's folder and key.
    ~CloudImagePullTest() override {
        catalogue_testing::setCatalogDirectoryOverride({});
        catalogue_testing::setPublicKeyOverride({});
    }

    // imagesJSON is the inside of the images array: entries joined by commas, without the
    // brackets.
    void writeCatalogue(const std::string& imagesJSON) {
        const std::string bytes =
            R"({"version":1,"generatedAt":"2026-01-01T00:00:00Z","images":[)" + imagesJSON + "]}";
        platform::writeFileAtomically(catalogueFolder_ / "catalog.json", bytes);
        // Signed over the very bytes written above, wrapper included; signing another rendering of
        // the same JSON would not match the file.
        platform::writeFileAtomically(catalogueFolder_ / "catalog.json.sig", service::testing::signWithTestKey(bytes));
    }

    VMItem add(const std::string& reference, bool forNewVM = false) {
        return addCloudImage(context_, updates_, seams_, reference, root_, forNewVM);
    }

    // The last state of each record with that title, in the order they began.
    std::vector<DurableOperationRecord> finalRecordsTitled(const std::string& title) {
        // Several records may share an id, one for each stored state. A later one replaces the
        // earlier in place, so A running, B running, A completed gives A completed, B running.
        std::vector<DurableOperationRecord> last;
        for (const auto& record : records()) {
            if (record.title != title) continue;
            auto same = std::find_if(last.begin(), last.end(), [&](const auto& r) { return r.id == record.id; });
            if (same == last.end())
                last.push_back(record);
            else
                *same = record;
        }
        return last;
    }

    std::shared_ptr<OperationUpdates> updates_;
    fs::path catalogueFolder_;
    BoundCloudImageSeams seams_;
    VMItem made_;
    std::vector<std::string> pulls_, imports_, placed_;
};

// The blank reference is quoted back with its spaces, while " Dev " is reported trimmed and
// "~/missing.qcow2" as typed, not as the expanded path.
TEST_F(CloudImagePullTest, ReferencesThatNameNothingAreUnknownImages) {
    EXPECT_EQ(errorOf([&] { add("   "); }),
              "\"   \" isn't a template, an image in the catalogue (see: tarn images), a disk image file, or an https "
              "URL.");
    // A VM of that name exists, but nothing here marks it as a template, so the name alone must
    // not be enough.
    putVM(configNamed("Dev"));
    EXPECT_EQ(errorOf([&] { add(" Dev "); }), ImageImportError::unknownImage("Dev").localizedDescription());
    EXPECT_EQ(errorOf([&] { add("~/missing.qcow2"); }),
              ImageImportError::unknownImage("~/missing.qcow2").localizedDescription());
    EXPECT_EQ(errorOf([&] { add("http://images.example/plain.img"); }),
              ImageImportError::unknownImage("http://images.example/plain.img").localizedDescription());
    EXPECT_EQ(errorOf([&] { add("ftp://images.example/plain.img"); }),
              ImageImportError::unknownImage("ftp://images.example/plain.img").localizedDescription());
    EXPECT_TRUE(pulls_.empty());
    EXPECT_TRUE(records().empty());
}

// The template's bundle lies in a subfolder of the location asked for. The front end doesn't judge
// that itself: it hands the item to templateInLocation and answers what comes back.
TEST_F(CloudImagePullTest, ACloudImageTemplateOfTheLibraryIsPlacedInTheLocation) {
    VMConfig config = configNamed("ubuntu-24.04");
    config.isTemplate = true;
    CloudImageSource source;
    source.digest = std::string(64, 'c');
    source.sourceFileName = "noble.img";
    config.cloudImage = source;
    putVM(config, {}, root_ / "Templates");
    // This seam returns its argument, so the template's own name comes back; "made" would mean
    // that a pull or an import had answered.
    EXPECT_EQ(add("ubuntu-24.04").config.name, "ubuntu-24.04");
    EXPECT_EQ(placed_, std::vector<std::string>{"ubuntu-24.04 @" + root_.string()});
    EXPECT_TRUE(pulls_.empty());
}

// The two entries both have an http address and differ in what counts here: plain-img carries a
// digest and is pulled, nodigest has none and is refused like a typed http address.
TEST_F(CloudImagePullTest, HTTPSAddressesAndCatalogueEntriesArePulledUnderTheirKey) {
    writeCatalogue(R"({"id":"plain-img","name":"Plain","family":"debian","version":"12","arch":"arm64",)"
                   R"("url":"http://images.example/plain.img","digest":"sha256:)" + std::string(64, 'd') + R"("},)"
                   R"({"id":"nodigest","name":"No digest","family":"debian","version":"12","arch":"arm64",)"
                   R"("url":"http://images.example/other.img"})");
    add("https://images.example/a.img", true);
    // Spaces around an id and its letter case don't matter; the noted id is the catalogue's
    // spelling.
    add(" PLAIN-IMG ");
    EXPECT_EQ(errorOf([&] { add("nodigest"); }), ImageImportError::unknownImage("nodigest").localizedDescription());
    // Comparing the whole list also shows that nodigest never reached the seam.
    EXPECT_EQ(pulls_, (std::vector<std::string>{"https://images.example/a.img new @" + root_.string(),
                                                "http://images.example/plain.img entry plain-img @" + root_.string()}));
}

TEST_F(CloudImagePullTest, TwoPullsOfOneAddressIntoOneLocationRunOneAfterTheOther) {
    std::atomic<int> inside{0}, most{0};
    seams_.runCloudImagePull = [&](const platform::URL&, const auto&, bool, const fs::path&) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        // Holds the pull open long enough for the other thread to arrive; without the key lock
        // both would be counted inside at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inside;
        return made_;
    };
    std::thread first([&] { add("https://images.example/same.img"); });
    std::thread second([&] { add("https://images.example/same.img"); });
    first.join();
    second.join();
    // Exactly 1, not at most 1: a value of 0 would mean that the seam never ran.
    EXPECT_EQ(most.load(), 1);
}

// Five bytes of text hold neither a qcow2 magic nor a partition table. The refusal has to come
// before the operation begins, and it names the file without its folder.
TEST_F(CloudImagePullTest, AFileThatIsNoDiskImageMakesNoRecord) {
    const fs::path file = home_.home() / "notes.txt";
    std::ofstream(file) << "hello";
    EXPECT_EQ(errorOf([&] { add(file.string()); }), ImageImportError::notDiskImage("notes.txt").localizedDescription());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(imports_.empty());
}

TEST_F(CloudImagePullTest, ALocalQCOW2FileIsAddedAsOneOperation) {
    const fs::path file = home_.home() / "disk.qcow2.xz";
    {
        std::ofstream out(file, std::ios::binary);
        // The length 8 is needed because the header holds NUL bytes: built from the bare literal,
        // the string would end after the four magic bytes. The last four are the version, 3 in
        // big-endian order.
        out << std::string("QFI\xfb\0\0\0\3", 8) << std::string(4096, '\0');
    }
    // Without the qcow2 magic this name would still be refused; with it the file goes to the import.
    const VMItem made = add("~/disk.qcow2.xz");
    EXPECT_EQ(made.config.name, "made");
    EXPECT_EQ(imports_, std::vector<std::string>{file.string()});
    // The title drops ".xz", while the detail below keeps the full file name and the subject the
    // expanded path.
    const auto adds = finalRecordsTitled("Add disk.qcow2");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].state, DurableOperationState::completed);
    EXPECT_EQ(adds[0].fractionCompleted, 1.0);
    EXPECT_EQ(adds[0].detail, "disk.qcow2.xz");
    EXPECT_EQ(adds[0].subject, file.string());
    EXPECT_EQ(adds[0].kind, DurableOperationKind::imagePull);
}

TEST_F(CloudImagePullTest, AFailedOrCancelledImportFinishesItsRecord) {
    const fs::path file = home_.home() / "disk.raw";
    {
        std::ofstream out(file, std::ios::binary);
        std::string bytes(8192, '\0');
        // 0x55 0xAA at offsets 510 and 511 ends the first 512-byte sector as a boot record does,
        // which lets a file of zeros pass as a raw disk.
        bytes[510] = '\x55';
        bytes[511] = '\xAA';
        out << bytes;
    }
    seams_.templateFromImageFile = [](const fs::path&, const fs::path&, const ImageProgressStep&) -> VMItem {
        throw ImageImportError::cancelled();
    };
    // Only that some error comes through is checked here; the second run compares the text.
    EXPECT_NE(errorOf([&] { add(file.string()); }), "");
    seams_.templateFromImageFile = [](const fs::path&, const fs::path&, const ImageProgressStep&) -> VMItem {
        throw ServiceError::usage("The disk broke.");
    };
    EXPECT_EQ(errorOf([&] { add(file.string()); }), "The disk broke.");
    std::vector<DurableOperationState> states;
    for (const auto& record : finalRecordsTitled("Add disk.raw"))
        {
            states.push_back(record.state);
            if (record.state == DurableOperationState::cancelled) {
                EXPECT_EQ(record.detail, "Cancelled");
            }
            if (record.state == DurableOperationState::failed) {
                // The detail carries just the outcome, and the error's own text goes to
                // errorMessage.
                EXPECT_EQ(record.detail, "Failed");
                EXPECT_EQ(record.errorMessage, "The disk broke.");
            }
        }
    std::sort(states.begin(), states.end());
    // Both runs add the same file under the same title, yet stay two records because
    // finalRecordsTitled folds by id.
    EXPECT_EQ(states.size(), 2u);
}

}  // namespace
}  // namespace corvane::service
