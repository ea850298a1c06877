#include "service/images/cloud_image_pulls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "service/core/cancelled_operations.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/downloader.h"
#include "service/images/image_import_error.h"
#include "service/images/testing/template_fixture.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;
using State = DurableOperationState;

std::string sha512Hex(std::string_view bytes) {
    return security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha512, bytes));
}

class CloudImagePullTest : public TemplateFixture {
protected:
    CloudImagePullTest() {
        corvane::testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot());
        raw_ = rawGPTDisk(1024 * 1024, false, 3);
        newBuild_ = rawGPTDisk(1024 * 1024, false, 4);
        const fs::path scratch = home_.folder() / "scratch";
        writeFile(scratch / "disk.raw", raw_);
        qemuImg({"convert", "-f", "raw", "-O", "qcow2", (scratch / "disk.raw").string(),
                 (scratch / "noble.qcow2").string()});
        qcow2_ = readWholeFile(scratch / "noble.qcow2");
        freebsdXZ_ = service::testing::xzCompress(rawGPTDisk(1024 * 1024, false, 5));
        server_ = std::make_unique<corvane::testing::LoopbackHTTPServer>(
            corvane::testing::LoopbackHTTPServer::Options{},
            [this](const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) {
                if (cancelOnRequest_)
                    for (const auto& record : store_.activeRecords()) cancelledOperationIDs().insert(record.id);
                if (holdFirst_.exchange(false)) {
                    // Part of the file, then nothing until released.
                    std::string held;
                    {
                        std::lock_guard guard(lock_);
                        held = served_[request.target];
                    }
                    out.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(held.size()));
                    out.sendBody(std::string_view(held).substr(0, held.size() / 2));
                    std::unique_lock guard(lock_);
                    released_.wait(guard, [this] { return release_; });
                    return;
                }
                std::string body;
                {
                    std::lock_guard guard(lock_);
                    const auto found = served_.find(request.target);
                    if (found == served_.end()) {
                        out.sendHead(404, {}, 0);
                        return;
                    }
                    body = found->second;
                }
                corvane::testing::serveResource(request, out, {body});
            });
        serve("/images/noble.qcow2", qcow2_);
        serve("/images/FreeBSD-14.1-RELEASE-arm64.raw.xz", freebsdXZ_);
        serve("/debian/debian-12-arm64.raw", raw_);
        serve("/debian/SHA512SUMS", "");
        serve("/images/big.raw", rawGPTDisk(6 * 1024 * 1024, false, 8));
        store_.setOnChange([this](const DurableOperationRecord& record) {
            if (cancelWhileConverting_ && record.detail && record.detail->starts_with("Converting "))
                cancelledOperationIDs().insert(record.id);
            std::lock_guard guard(lock_);
            if (record.fractionCompleted) fractions_.push_back(*record.fractionCompleted);
        });
        context_.updates = updates_;
        context_.copyTemplate = copier();
        // A cut transfer is taken up again at once.
        downloader_testing::setRetrySleep([](double) {});
    }
    ~CloudImagePullTest() override {
        release();
        server_.reset();
        downloader_testing::setRetrySleep({});
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            release_ = true;
        }
        released_.notify_all();
    }
    // Waits (at most a minute) until the condition holds.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 600; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    void serve(const std::string& path, std::string body) {
        std::lock_guard guard(lock_);
        served_[path] = std::move(body);
    }
    platform::URL url(const std::string& path) const { return *platform::URL::parse(server_->baseURL() + path); }

    CloudImageCatalogEntry noble() const {
        CloudImageCatalogEntry entry;
        entry.id = "ubuntu-24.04";
        entry.name = "Ubuntu 24.04";
        entry.family = "ubuntu";
        entry.version = "24.04";
        entry.arch = "arm64";
        entry.url = server_->baseURL() + "/images/noble.qcow2";
        entry.digest = "sha256:" + sha256Hex(qcow2_);
        return entry;
    }
    CloudImageCatalogEntry debian() const {
        CloudImageCatalogEntry entry;
        entry.id = "debian-12";
        entry.name = "Debian 12";
        entry.family = "debian";
        entry.version = "12";
        entry.arch = "arm64";
        entry.url = server_->baseURL() + "/debian/debian-12-arm64.raw";
        entry.checksumURL = server_->baseURL() + "/debian/SHA512SUMS";
        return entry;
    }
    void publishChecksum(const std::string& bytes) {
        const std::string digest = sha512Hex(bytes);
        serve("/debian/SHA512SUMS", digest + "  debian-12-arm64.raw\n");
    }
    std::size_t requestsFor(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server_->requests()) count += request.target == path;
        return count;
    }
    VMItem pull(const platform::URL& source, const std::optional<CloudImageCatalogEntry>& entry, std::size_t at = 0) {
        return runCloudImagePull(context_, source, entry, folders_[at]);
    }

    std::string raw_, newBuild_, qcow2_, freebsdXZ_;
    std::unique_ptr<corvane::testing::LoopbackHTTPServer> server_;
    std::mutex lock_;
    std::map<std::string, std::string> served_;
    std::vector<double> fractions_;
    std::shared_ptr<OperationUpdates> updates_ = std::make_shared<OperationUpdates>(store_);
    CloudImagePullContext context_;
    std::atomic<bool> cancelOnRequest_ = false;
    std::atomic<bool> cancelWhileConverting_ = false;
    std::atomic<bool> holdFirst_ = false;
    std::condition_variable released_;
    bool release_ = false;
};

TEST_F(CloudImagePullTest, ACatalogueImageIsFetchedConvertedAndItsDownloadRemoved) {
    const VMItem made = pull(url("/images/noble.qcow2"), noble());
    EXPECT_EQ(made.bundleURL, folders_[0] / "Templates" / "Ubuntu-24-04.corvane");
    ASSERT_TRUE(made.config.cloudImage);
    const CloudImageSource& source = *made.config.cloudImage;
    EXPECT_EQ(source.digest, sha256Hex(qcow2_));
    EXPECT_EQ(source.catalogID, "ubuntu-24.04");
    EXPECT_EQ(source.sourceURL, noble().url);
    EXPECT_EQ(source.sourceFileName, "noble.qcow2");
    EXPECT_EQ(source.vendorDigest, noble().digest);
    EXPECT_EQ(source.contentDigest, "sha256:" + sha256Hex(raw_));
    EXPECT_EQ(source.virtualSize, raw_.size());
    EXPECT_FALSE(source.guestOS);
    EXPECT_EQ(source.sha512, sha512Hex(qcow2_));
    EXPECT_EQ(imageContent({made.bundleURL / "disk.asif"}), raw_);
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));

    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Get Ubuntu 24.04");
    EXPECT_EQ(all[0].kind, DurableOperationKind::imagePull);
    EXPECT_EQ(all[0].state, State::completed);
    EXPECT_EQ(all[0].detail, noble().url);
    EXPECT_EQ(all[0].subject, noble().url);
    EXPECT_EQ(all[0].fractionCompleted, 1.0);
    EXPECT_EQ(all[0].origin, TaskOrigin::gui);
    // The fetch ends at 0.6; the conversion takes the rest.
    ASSERT_FALSE(fractions_.empty());
    EXPECT_NE(std::find(fractions_.begin(), fractions_.end(), 0.6), fractions_.end());
    for (std::size_t i = 1; i < fractions_.size(); ++i) EXPECT_LE(fractions_[i - 1], fractions_[i]);

    // Again: the same template, no request, no record, no log line.
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(pull(url("/images/noble.qcow2"), noble()).config.id, made.config.id);
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(logLines("(same file)").empty());
    EXPECT_TRUE(logLines("Joining").empty());
}

TEST_F(CloudImagePullTest, ATemplateInAnotherLocationIsCopiedWithoutADownload) {
    const VMItem made = pull(url("/images/noble.qcow2"), noble());
    const std::size_t before = server_->requests().size();
    const VMItem copy = pull(url("/images/noble.qcow2"), noble(), 2);
    EXPECT_EQ(copy.bundleURL.parent_path(), folders_[2] / "Templates");
    EXPECT_NE(copy.config.id, made.config.id);
    EXPECT_EQ(copies_, 1);
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(CloudImagePullTest, ATwinMadeFromTheSameFileIsRecorded) {
    // A template made from a local copy of the same file: no address, no vendor digest.
    CloudImageSource local;
    local.digest = sha256Hex(qcow2_);
    local.sourceFileName = "my-copy.qcow2";
    local.sha512 = sha512Hex(qcow2_);
    std::string upper = sha256Hex(qcow2_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    local.vendorDigest = "SHA256:" + upper;
    const fs::path file = home_.folder() / "my-copy.qcow2";
    writeFile(file, qcow2_);
    const VMItem twin = makeCloudImageTemplate(file, "Mine", local, folders_[1], {});

    const VMItem found = pull(url("/images/noble.qcow2"), noble(), 1);
    EXPECT_EQ(found.config.id, twin.config.id);
    EXPECT_EQ(server_->requests().size(), 0u);
    EXPECT_TRUE(records().empty());
    ASSERT_TRUE(found.config.cloudImage);
    EXPECT_EQ(found.config.cloudImage->sourceURL, noble().url);
    EXPECT_EQ(found.config.cloudImage->catalogID, "ubuntu-24.04");
    EXPECT_EQ(found.config.cloudImage->vendorDigest, noble().digest);
    EXPECT_EQ(found.config.cloudImage->sourceFileName, "my-copy.qcow2");
    const auto lines = logLines("Template \"");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Template \"Mine\" is ubuntu-24.04 (same file); recorded.");
}

TEST_F(CloudImagePullTest, AChecksumListThatNamesANewBuildDownloadsIt) {
    publishChecksum(raw_);
    const VMItem first = pull(url("/debian/debian-12-arm64.raw"), debian());
    EXPECT_EQ(first.config.cloudImage->vendorDigest, "sha512:" + sha512Hex(raw_));

    // The same address now serves a new build, and its list says so.
    serve("/debian/debian-12-arm64.raw", newBuild_);
    publishChecksum(newBuild_);
    const VMItem second = pull(url("/debian/debian-12-arm64.raw"), debian());
    EXPECT_NE(second.config.id, first.config.id);
    EXPECT_EQ(imageContent({second.bundleURL / "disk.asif"}), newBuild_);
    EXPECT_EQ(templates().size(), 2u);
    EXPECT_EQ(second.config.name, datedTemplateName("Debian 12", Date::now()));
}

TEST_F(CloudImagePullTest, AnUnreachableChecksumListUsesTheBuildAlreadyHere) {
    serve("/debian/SHA512SUMS", "nothing about that file\n");
    EXPECT_EQ(errorText([&] { pull(url("/debian/debian-12-arm64.raw"), debian()); }).rfind(
                  "Couldn't read the vendor's checksum for debian-12-arm64.raw: ", 0),
              0u);
    EXPECT_TRUE(records().empty());

    publishChecksum(raw_);
    const VMItem made = pull(url("/debian/debian-12-arm64.raw"), debian());
    serve("/debian/SHA512SUMS", "nothing about that file\n");
    const VMItem again = pull(url("/debian/debian-12-arm64.raw"), debian(), 1);
    EXPECT_EQ(again.bundleURL.parent_path(), folders_[1] / "Templates");
    EXPECT_EQ(copies_, 1);
    const auto lines = logLines("debian-12: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("; using the build already here.")) << lines[0];
    EXPECT_NE(made.config.id, again.config.id);
}

TEST_F(CloudImagePullTest, AFreeBSDAddressGivesTheHintAndIsUnpacked) {
    const VMItem made = pull(url("/images/FreeBSD-14.1-RELEASE-arm64.raw.xz"), std::nullopt);
    ASSERT_TRUE(made.config.cloudImage);
    EXPECT_EQ(made.config.cloudImage->guestOS, "freebsd");
    EXPECT_EQ(made.config.iconName, "freebsd");
    EXPECT_EQ(made.config.name, "FreeBSD-14.1-RELEASE-arm64");
    EXPECT_FALSE(made.config.cloudImage->catalogID);
    EXPECT_FALSE(made.config.cloudImage->vendorDigest);
    EXPECT_EQ(made.config.cloudImage->digest, sha256Hex(freebsdXZ_));
    EXPECT_EQ(records().at(0).title, "Get FreeBSD-14.1-RELEASE-arm64");
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));
}

TEST_F(CloudImagePullTest, AFailedConversionIsCleanedUpWithItsText) {
    home_.useDiskutilScript("echo 'hdiutil: attach failed - no luck' >&2\nexit 1\n");
    const std::string failure = errorText([&] { pull(url("/images/noble.qcow2"), noble()); });
    EXPECT_NE(failure, "(no failure)");
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, State::failed);
    EXPECT_EQ(all[0].detail, "Failed");
    EXPECT_EQ(all[0].errorMessage, failure);
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));
    EXPECT_TRUE(templates().empty());
}

TEST_F(CloudImagePullTest, ACancelledDownloadEndsCancelled) {
    cancelOnRequest_ = true;
    EXPECT_EQ(errorText([&] { pull(url("/images/noble.qcow2"), noble()); }), ImageImportError::cancelled().what());
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, State::cancelled);
    EXPECT_EQ(all[0].detail, "Cancelled");
    EXPECT_TRUE(templates().empty());
    EXPECT_FALSE(isPullRunningHere(noble().url));
}

TEST_F(CloudImagePullTest, ACancelDuringTheConversionEndsThePullCancelled) {
    cancelWhileConverting_ = true;
    EXPECT_EQ(errorText([&] { pull(url("/images/big.raw"), std::nullopt); }), ImageImportError::cancelled().what());
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, State::cancelled);
    EXPECT_EQ(all[0].detail, "Cancelled");
    EXPECT_TRUE(templates().empty());
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));
    for (const auto& entry : fs::directory_iterator(folders_[0] / "Templates")) ADD_FAILURE() << entry.path();
}

TEST_F(CloudImagePullTest, APullIntoAnotherLocationJoinsTheRunningOneAndPlacesItsTemplate) {
    holdFirst_ = true;
    std::optional<VMItem> first, second;
    std::thread one([&] { first = pull(url("/images/noble.qcow2"), noble(), 0); });
    ASSERT_TRUE(eventually([&] { return !store_.activeRecords().empty(); }));
    std::thread two([&] { second = pull(url("/images/noble.qcow2"), noble(), 1); });
    ASSERT_TRUE(eventually([&] { return !logLines("Joining").empty(); }));
    release();
    one.join();
    two.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->bundleURL.parent_path(), folders_[1] / "Templates");
    EXPECT_EQ(copies_, 1);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(logLines("Joining"),
              std::vector<std::string>{"Joining the download of Ubuntu 24.04 that is already running."});
}

TEST_F(CloudImagePullTest, AJoinedPullThatEndsWithoutATemplateLeavesTheJoinerToDownload) {
    holdFirst_ = true;
    std::string firstFailure;
    std::optional<VMItem> second;
    std::thread one([&] { firstFailure = errorText([&] { pull(url("/images/noble.qcow2"), noble(), 0); }); });
    ASSERT_TRUE(eventually([&] { return !store_.activeRecords().empty(); }));
    const UUID firstID = store_.activeRecords().front().id;
    std::thread two([&] { second = pull(url("/images/noble.qcow2"), noble(), 1); });
    ASSERT_TRUE(eventually([&] { return !logLines("Joining").empty(); }));
    cancelledOperationIDs().insert(firstID);
    release();
    one.join();
    two.join();
    EXPECT_EQ(firstFailure, ImageImportError::cancelled().what());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bundleURL.parent_path(), folders_[1] / "Templates");
    EXPECT_EQ(copies_, 0);
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, State::cancelled);
    EXPECT_EQ(all[1].state, State::completed);
}

TEST_F(CloudImagePullTest, ARecordLeftRunningWithoutItsWorkerHoldsNoPull) {
    // Another pull's record that never got its final write.
    DurableOperationRecord stale;
    stale.id = UUID::random();
    stale.kind = DurableOperationKind::imagePull;
    stale.state = State::running;
    stale.title = "Get Ubuntu 24.04";
    stale.subject = noble().url;
    store_.update(stale);
    const VMItem made = pull(url("/images/noble.qcow2"), noble());
    EXPECT_TRUE(made.config.cloudImage);
    EXPECT_TRUE(logLines("Joining").empty());
}

TEST_F(CloudImagePullTest, AnAddressWithUserInfoIsKeptWithoutIt) {
    const std::string base = server_->baseURL();
    const auto withSecret = platform::URL::parse("https://reader:s3cret@" + base.substr(8) + "/images/noble.qcow2");
    ASSERT_TRUE(withSecret);
    const VMItem made = pull(*withSecret, std::nullopt);
    ASSERT_TRUE(made.config.cloudImage);
    EXPECT_EQ(made.config.cloudImage->sourceURL, base + "/images/noble.qcow2");
    const auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].subject, base + "/images/noble.qcow2");
    EXPECT_EQ(all[0].detail, base + "/images/noble.qcow2");
    EXPECT_EQ(platform::tryReadFile(made.configURL).value_or("").find("s3cret"), std::string::npos);
    // The same address, with or without its user-info, names that template.
    EXPECT_EQ(pull(url("/images/noble.qcow2"), std::nullopt).config.id, made.config.id);
}

TEST_F(CloudImagePullTest, RecordingASourceKeepsWhatIsThere) {
    Json document = Json::parse(R"({"name":"T","cloudImage":{"sourceURL":"https://a.test/x.img","guestOS":"x",
                                    "digest":"d"},"other":1})");
    recordCloudImageSource(document, *platform::URL::parse("https://b.test/y.img"), "cat", "sha256:ab", "freebsd");
    EXPECT_EQ(document, Json::parse(R"({"name":"T","other":1,"cloudImage":{"sourceURL":"https://a.test/x.img",
        "guestOS":"x","digest":"d","catalogID":"cat","vendorDigest":"sha256:ab"}})"));
    Json bare = Json::parse(R"({"cloudImage":7})");
    recordCloudImageSource(bare, *platform::URL::parse("https://user:secret@b.test/y.img"), std::nullopt,
                           std::nullopt, "freebsd");
    EXPECT_EQ(bare, Json::parse(R"({"cloudImage":{"sourceURL":"https://b.test/y.img","guestOS":"freebsd"}})"));
}

TEST_F(CloudImagePullTest, SourcesMatchByAddressOrCatalogueID) {
    CloudImageSource record;
    record.sourceURL = noble().url;
    EXPECT_TRUE(templateSourceMatches(record, url("/images/noble.qcow2"), std::nullopt));
    EXPECT_FALSE(templateSourceMatches(record, url("/images/other.qcow2"), std::nullopt));
    record.catalogID = "ubuntu-24.04";
    EXPECT_TRUE(templateSourceMatches(record, url("/images/other.qcow2"), noble()));
    EXPECT_FALSE(templateSourceMatches(record, url("/images/other.qcow2"), debian()));
}

}  // namespace
}  // namespace corvane::service
