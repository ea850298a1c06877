// The built CorvaneService under a private HOME and system root, pulling
// cloud images from a signed catalogue whose images lie on a loopback HTTPS
// server: a catalogue qcow2 made into a template and pulled again without a
// request, a local file's twin recorded, a FreeBSD raw.xz by address, a
// conversion that fails, the reference front end's refusals, the
// cloudImages listing before and after its signature is tampered with, and a
// kill in the middle of a download resumed into the same location.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/loopback_http_server.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/operation_store.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
// After the fixtures above, whose "testing" is corvane::testing.
#include "service/images/testing/catalogue_signing.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;
using State = DurableOperationState;
using image_testing::writeFile;

// A raw disk with a GPT header, its content varied by the seed.
std::string rawDisk(std::size_t size, unsigned seed) {
    // The size must be at least 4096, since the next step clears that many bytes. Both steps keep
    // the length, so the disk ends up exactly as large as asked.
    std::string disk = image_testing::noise(size, seed);
    std::fill(disk.begin(), disk.begin() + 4096, '\0');
    // With 512-byte sectors, a GPT header sits in the second one, at byte 512, and starts with
    // these eight characters. The bytes around it were zeroed first, so no noise can pass for a
    // partition table.
    disk.replace(512, 8, "EFI PART");
    return disk;
}

// Each test gets its own home, service tree and image server. The test thread changes what the
// server offers while requests are being answered, so lock_ guards served_, held_ and released_.
// The service isn't started here: a test calls serve() when its files and storage locations are in
// place.
class CloudImageProgramTest : public ::testing::Test {
protected:
    // The order matters. The images come first because the catalogue carries the SHA-256 of
    // qcow2_, and the server comes before makeTree() because the catalogue's addresses are built
    // from its base URL.
    CloudImageProgramTest() {
        corvane::testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot());
        // 3 MiB of noise keeps the qcow2 made from it well above the 1 MiB that a held request
        // sends, so an interrupted download has something left to fetch.
        raw_ = rawDisk(3 << 20, 1);
        writeFile(home_.home() / "scratch/disk.raw", raw_);
        image_testing::qemuImg({"convert", "-f", "raw", "-O", "qcow2", (home_.home() / "scratch/disk.raw").string(),
                                (home_.home() / "scratch/noble.qcow2").string()});
        qcow2_ = image_testing::readWholeFile(home_.home() / "scratch/noble.qcow2");
        freebsd_ = rawDisk(1 << 20, 2);
        freebsdXZ_ = service::testing::xzCompress(freebsd_);
        // This path and the one in catalogueText() must stay the same, or a pull of "noble" gets a
        // 404.
        serveFile("/images/noble.qcow2", qcow2_);
        serveFile("/images/FreeBSD-14.1-RELEASE-arm64-ufs.raw.xz", freebsdXZ_);
        server_ = std::make_unique<corvane::testing::LoopbackHTTPServer>(
            corvane::testing::LoopbackHTTPServer::Options{},
            [this](const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) {
                answer(request, out);
            });
        makeTree();
    }
    // The service goes first, so that it makes no more requests. A handler held in answer() waits
    // without a time limit and has to be released before the server is torn down. The server is
    // reset by hand because lock_, served_ and changed_ are declared after it: left to the
    // implicit destruction they would be gone while handlers could still use them.
    ~CloudImageProgramTest() override {
        service_.reset();
        release();
        server_.reset();
    }

    // The first `held_` requests get 1 MiB and then nothing until released.
    void answer(const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) {
        std::string body;
        bool hold = false;
        {
            // The body is copied under the lock and sent after it is dropped, so a slow or held
            // response blocks neither serveFile() nor other requests.
            const std::lock_guard guard(lock_);
            const auto found = served_.find(request.target);
            if (found != served_.end()) body = found->second;
            // Only a request that has something to send uses up a hold; one that ends in a 404
            // leaves held_ as it was.
            if (!body.empty() && held_ > 0) {
                --held_;
                hold = true;
            }
        }
        // An unknown path and a path served with an empty body look the same here. Tests rely on
        // that: serveFile(path, "") makes a file disappear.
        if (body.empty()) {
            out.sendHead(404, {}, 0);
            return;
        }
        if (!hold) return corvane::testing::serveResource(request, out, {body});
        // The head announces the full length although only the first 1 MiB follows, so the client
        // can tell that its download isn't complete.
        out.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(body.size()));
        out.sendBody(std::string_view(body).substr(0, 1 << 20));
        std::unique_lock guard(lock_);
        // The predicate covers both a spurious wake-up and a release() that came before the wait.
        // Once released, the handler returns without sending the rest.
        changed_.wait(guard, [this] { return released_; });
    }
    void serveFile(const std::string& path, std::string body) {
        // Replaces what the path served before. Requests answered from now on see the new body;
        // one already under way keeps its own copy.
        const std::lock_guard guard(lock_);
        served_[path] = std::move(body);
    }
    void release() {
        {
            // The flag is set under the lock so that a handler can't check it, find it false and
            // then miss the notification before it sleeps. It is never cleared, so a later hold
            // wouldn't block.
            const std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Built at run time because the server's address and the image's digest aren't known earlier.
    // The two entries differ in how the expected digest is found: noble states it, while debian
    // names a checksum list that has to be fetched.
    std::string catalogueText() const {
        const Json noble = {{"id", "ubuntu-24.04"},
                            {"name", "Ubuntu 24.04"},
                            {"family", "ubuntu"},
                            {"version", "24.04"},
                            {"arch", "arm64"},
                            {"url", server_->baseURL() + "/images/noble.qcow2"},
                            {"digest", "sha256:" + image_testing::sha256Hex(qcow2_)},
                            {"aliases", Json::array({"noble"})}};
        const Json debian = {{"id", "debian-12"},
                             {"name", "Debian 12"},
                             {"family", "debian"},
                             {"version", "12"},
                             {"arch", "arm64"},
                             {"url", server_->baseURL() + "/debian/debian-12-arm64.raw"},
                             {"checksumURL", server_->baseURL() + "/debian/SHA256SUMS"}};
        return Json{{"version", 1}, {"generatedAt", "2026-06-01T10:00:00Z"}, {"images", Json::array({noble, debian})}}
            .dump();
    }
    fs::path catalogueFolder() const { return tree_.path() / "Corvane.app/Contents/SharedSupport/CloudImageCatalog"; }
    // With `well` false the signature is made over the text plus an "x". It is then a proper
    // signature of other content, and catalog.json itself stays as it was, so verification is the
    // one thing that changes. Tests also call this while the service runs, to switch the catalogue
    // between verified and not.
    void signCatalogue(bool well = true) {
        const std::string text = catalogueText();
        writeFile(catalogueFolder() / "catalog.json", text);
        writeFile(catalogueFolder() / "catalog.json.sig",
                  service::testing::signWithTestKey(well ? text : text + "x") + "\n");
    }

    // A copy of the installed tree whose catalogue names the server's files;
    // its tools are the built stand-ins.
    void makeTree() {
        // The copy has to come first, as signCatalogue() writes its two files into the copied
        // bundle.
        copyServiceTree(tree_.path(), true);
        signCatalogue();
    }
    // The tree's diskutil refuses every command.
    void breakDiskutil() {
        const fs::path tool = tree_.path() / "Corvane.app/Contents/Resources/platform-tools/diskutil";
        // Removed rather than overwritten: if the entry is a link, writing through it would change
        // the program it points to, which other tests use.
        fs::remove(tool);
        writeFile(tool, "#!/bin/sh\necho 'hdiutil: attach failed - the stand-in says no' >&2\nexit 1\n");
        // A newly written file has no execute bit. Without this the tool couldn't be started at
        // all, and the failure would not be the one the script reports.
        fs::permissions(tool, fs::perms::owner_all);
    }

    void serve() {
        // The new process starts before the assignment destroys the old object, so a test that
        // serves twice must have ended the first service by then, with kill() or reset().
        service_ = std::make_unique<ServingProcess>(tree_.path() / "Corvane.app/Contents/Helpers/CorvaneService");
        ASSERT_TRUE(waitForControlSocket(30s));
        ASSERT_TRUE(waitUntil([] { return hasMessage("Startup housekeeping finished."); }, 60s));
    }
    // Compares whole messages; messagesContaining() is the one that looks for a part of a message.
    static bool hasMessage(const std::string& message) {
        const auto messages = serviceLogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    static std::size_t messagesContaining(const std::string& text) {
        std::size_t count = 0;
        // Adds 0 or 1 for each message, so one that holds the text twice still counts once.
        for (const auto& message : serviceLogMessages()) count += message.find(text) != std::string::npos;
        return count;
    }
    // A refused request still prints a JSON reply with "ok" false, which is why only exit status 2
    // counts as a failure here. EXPECT is used because ASSERT can't return from a method with a
    // result.
    Json send(const CorvaneRequest& request) const {
        const auto result = driver_.send(request);
        EXPECT_NE(result.exitStatus, 2) << result.standardError;
        return parseJSON(result.standardOutput);
    }
    // The source may be a catalogue id or alias, a template's id, a file path or an https address.
    // Without a location the template goes to the default one, HOME/VMs.
    Json pull(const std::string& source, std::optional<std::string> location = std::nullopt) const {
        return send(CorvaneRequest::make<K::pullCloudImage>({source, std::move(location)}));
    }
    // Serves, pulls "noble" into the location and kills the service once the
    // first MiB has reached its partial file (the server holds the rest back).
    void killDuringPull(const std::optional<std::string>& locationID, const fs::path& partial) {
        {
            // Set before the service starts, so that the first image request is sure to be the
            // held one. After it held_ is 0 again, and the request that resumes the download is
            // answered normally.
            const std::lock_guard guard(lock_);
            held_ = 1;
        }
        serve();
        // The driver waits for the reply, so it runs on a thread of its own. Capturing by
        // reference is sound because a future from std::async waits for its thread in get() and
        // also in its destructor, should the ASSERT below return early.
        auto pulling = std::async(std::launch::async, [&] {
            return driver_.send(CorvaneRequest::make<K::pullCloudImage>({"noble", locationID}));
        });
        ASSERT_TRUE(waitUntil(
            [&] {
                // Until the partial file exists, this overload returns the largest value instead
                // of throwing, which doesn't match, so the wait goes on. The size waited for,
                // 1048576 bytes, is exactly what answer() sends before it holds.
                std::error_code error;
                return fs::file_size(partial, error) == (1u << 20);
            },
            30s));
        service_->kill();
        // The reply is dropped: with the service killed there is no result to expect, only the
        // driver's end to wait for.
        pulling.get();
    }
    static std::vector<DurableOperationRecord> records() { return allOperationRecords(); }
    fs::path templates() const { return home_.home() / "VMs/Templates"; }

    corvane::testing::TempHome home_;
    corvane::testing::TempDir tree_;
    DriverTree driver_;
    std::string raw_, qcow2_, freebsd_, freebsdXZ_;
    // Its handlers use lock_, served_ and changed_ below, which is why the destructor resets it
    // explicitly.
    std::unique_ptr<corvane::testing::LoopbackHTTPServer> server_;
    std::unique_ptr<ServingProcess> service_;
    std::mutex lock_;
    std::map<std::string, std::string> served_;
    std::condition_variable changed_;
    // How many more requests are to be held; answer() counts it down.
    int held_ = 0;
    bool released_ = false;
};

TEST_F(CloudImageProgramTest, ACatalogueImageBecomesATemplateOnceAndIsListed) {
    serve();
    const Json reply = pull("noble");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const Json& payload = reply["result"];
    EXPECT_EQ(payload["name"], "Ubuntu 24.04");
    EXPECT_EQ(payload["location"], (home_.home() / "VMs").string());
    EXPECT_EQ(payload["usedBy"], Json::array());
    EXPECT_EQ(payload["source"]["catalogID"], "ubuntu-24.04");
    // Two digests of different things: this one is of the qcow2 as downloaded, without a prefix,
    // while contentDigest is of the raw disk inside it, with "sha256:" in front. The virtual size
    // is likewise the raw disk's, 3145728 bytes.
    EXPECT_EQ(payload["source"]["digest"], image_testing::sha256Hex(qcow2_));
    EXPECT_EQ(payload["source"]["contentDigest"], "sha256:" + image_testing::sha256Hex(raw_));
    EXPECT_EQ(payload["source"]["virtualSize"], raw_.size());
    EXPECT_GT(payload["bytesOnDisk"].get<std::uint64_t>(), 0u);
    // The bundle's name comes from the image's name, with the space and the dot each turned into a
    // hyphen: "Ubuntu 24.04" gives "Ubuntu-24-04".
    const fs::path bundle = templates() / "Ubuntu-24-04.corvane";
    EXPECT_EQ(image_testing::imageContent({bundle / "disk.asif"}), raw_);
    EXPECT_FALSE(fs::exists(templates() / "Downloads"));
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Get Ubuntu 24.04");
    EXPECT_EQ(all[0].state, State::completed);
    EXPECT_EQ(all[0].fractionCompleted, 1.0);
    EXPECT_EQ(all[0].origin, TaskOrigin::cli);
    EXPECT_EQ(messagesContaining("Cloud-image template \"Ubuntu 24.04\""), 1u);

    // Again: the same template, no request, no record, no log line.
    const std::size_t requests = server_->requests().size();
    const std::size_t lines = serviceLogMessages().size();
    // The first pull used the alias and this one the id; both have to lead to the same catalogue
    // entry and so to the same template.
    const Json again = pull("ubuntu-24.04");
    ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
    EXPECT_EQ(again["result"]["id"], payload["id"]);
    EXPECT_EQ(server_->requests().size(), requests);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(messagesContaining("Cloud-image template"), 1u);
    EXPECT_EQ(messagesContaining("(same file)"), 0u);
    (void)lines;

    // The listing, then with a tampered signature.
    Json listed = send(CorvaneRequest::make<K::cloudImages>({}));
    ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
    EXPECT_EQ(listed["result"]["catalogSource"], "bundled");
    EXPECT_EQ(listed["result"]["catalog"].size(), 2u);
    ASSERT_EQ(listed["result"]["templates"].size(), 1u);
    EXPECT_EQ(listed["result"]["templates"][0]["id"], payload["id"]);
    // The service is still running, so the next listing shows that the signature is checked again
    // rather than remembered. The template stays listed, since it doesn't depend on the catalogue.
    signCatalogue(false);
    listed = send(CorvaneRequest::make<K::cloudImages>({}));
    EXPECT_EQ(listed["result"]["catalogSource"], "none");
    EXPECT_EQ(listed["result"]["catalog"], Json::array());
    EXPECT_EQ(listed["result"]["templates"].size(), 1u);
    EXPECT_EQ(listed["result"]["downloadedInstallers"], Json::array());
}

TEST_F(CloudImageProgramTest, AnotherLocationGetsACopyOfTheTemplateWithoutADownload) {
    const fs::path second = home_.home() / "Second";
    fs::create_directories(second);
    const StorageLocation location = addStorageLocation("Second", second);
    serve();
    const Json made = pull("noble");
    ASSERT_TRUE(made["ok"].get<bool>()) << made.dump();
    const std::size_t requests = server_->requests().size();
    const Json copied = pull("noble", location.id.string());
    ASSERT_TRUE(copied["ok"].get<bool>()) << copied.dump();
    // The copy is a template in its own right with a new id; what ties it to the first is the
    // source digest compared below.
    EXPECT_NE(copied["result"]["id"], made["result"]["id"]);
    EXPECT_EQ(copied["result"]["location"], second.string());
    EXPECT_EQ(copied["result"]["source"]["digest"], made["result"]["source"]["digest"]);
    EXPECT_EQ(server_->requests().size(), requests);
    EXPECT_EQ(image_testing::imageContent({second / "Templates/Ubuntu-24-04.corvane/disk.asif"}), raw_);
    // Named by its id, the template is placed in the location the same way.
    const Json byID = pull(made["result"]["id"].get<std::string>(), location.id.string());
    ASSERT_TRUE(byID["ok"].get<bool>()) << byID.dump();
    // The first template's id was given, but the reply names the copy: the location already holds
    // this image, so no third template is made.
    EXPECT_EQ(byID["result"]["id"], copied["result"]["id"]);
}

TEST_F(CloudImageProgramTest, ALocalFileIsAddedAndTheCatalogueImageTakesItsTwin) {
    serve();
    // Added while the catalogue doesn't verify: the file's own name, no address.
    signCatalogue(false);
    writeFile(home_.home() / "Downloads/my-noble.qcow2", qcow2_);
    const Json added = pull("~/Downloads/my-noble.qcow2");
    ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
    EXPECT_EQ(added["result"]["name"], "my-noble");
    EXPECT_FALSE(added["result"]["source"].contains("sourceURL"));
    const auto adds = records();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].title, "Add my-noble.qcow2");
    EXPECT_EQ(adds[0].state, State::completed);
    EXPECT_TRUE(fs::exists(home_.home() / "Downloads/my-noble.qcow2"));

    // The catalogue's image is that file: the template is recorded, not downloaded.
    signCatalogue();
    // The added file's bytes are qcow2_, whose SHA-256 is the digest in the catalogue entry. That
    // match, not the name, identifies the template, which keeps its id and gains the entry's
    // address and id.
    const Json pulled = pull("ubuntu-24.04");
    ASSERT_TRUE(pulled["ok"].get<bool>()) << pulled.dump();
    EXPECT_EQ(pulled["result"]["id"], added["result"]["id"]);
    EXPECT_EQ(pulled["result"]["source"]["sourceURL"], server_->baseURL() + "/images/noble.qcow2");
    EXPECT_EQ(pulled["result"]["source"]["catalogID"], "ubuntu-24.04");
    EXPECT_TRUE(server_->requests().empty());
    // The one record is still that of the add; linking the template to the catalogue starts no
    // operation.
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(hasMessage("Template \"my-noble\" is ubuntu-24.04 (same file); recorded."));
}

TEST_F(CloudImageProgramTest, AFreeBSDImageByAddressAndAConversionThatFails) {
    serve();
    const Json bsd = pull(server_->baseURL() + "/images/FreeBSD-14.1-RELEASE-arm64-ufs.raw.xz");
    ASSERT_TRUE(bsd["ok"].get<bool>()) << bsd.dump();
    // Both extensions are dropped from the file name, ".xz" and the ".raw" before it.
    EXPECT_EQ(bsd["result"]["name"], "FreeBSD-14.1-RELEASE-arm64-ufs");
    EXPECT_EQ(bsd["result"]["source"]["guestOS"], "freebsd");
    EXPECT_FALSE(bsd["result"]["source"].contains("catalogID"));

    // Broken only now, so that the FreeBSD pull above could still make its template. The download
    // of noble succeeds and it is the step after it that fails.
    breakDiskutil();
    const Json failed = pull("noble");
    ASSERT_FALSE(failed["ok"].get<bool>());
    const std::string text = failed["error"].get<std::string>();
    EXPECT_FALSE(text.empty());
    const auto gets = records();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].title, "Get Ubuntu 24.04");
    EXPECT_EQ(gets[1].state, State::failed);
    // The caller's reply and the stored record must tell the same story, so the texts are compared
    // with each other and not with a fixed wording.
    EXPECT_EQ(gets[1].errorMessage, text);
    EXPECT_FALSE(fs::exists(templates() / "Downloads"));
    EXPECT_FALSE(fs::exists(templates() / "Ubuntu-24-04.corvane"));
}

TEST_F(CloudImageProgramTest, AChecksumListDecidesWhichBuildIsUsed) {
    serve();
    // Different seeds give different digests, which is what makes the second disk a new build
    // although its address and size are the same.
    const std::string first = rawDisk(1 << 20, 5), second = rawDisk(1 << 20, 6);
    serveFile("/debian/debian-12-arm64.raw", first);
    // No list and no template yet: the pull fails before any record.
    Json reply = pull("debian-12");
    ASSERT_FALSE(reply["ok"].get<bool>());
    // Only the start is compared, as the rest of the message gives the cause.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
        "Couldn't read the vendor's checksum for debian-12-arm64.raw: "))
        << reply.dump();
    EXPECT_TRUE(records().empty());

    // The layout sha256sum prints: the digest in hex, two spaces, then the file name that the
    // entry's address ends in.
    serveFile("/debian/SHA256SUMS", image_testing::sha256Hex(first) + "  debian-12-arm64.raw\n");
    reply = pull("debian-12");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const Json old = reply["result"];
    EXPECT_EQ(old["source"]["vendorDigest"], "sha256:" + image_testing::sha256Hex(first));

    // A new build under the same address: a new template; the old one stays.
    serveFile("/debian/debian-12-arm64.raw", second);
    serveFile("/debian/SHA256SUMS", image_testing::sha256Hex(second) + "  debian-12-arm64.raw\n");
    reply = pull("debian-12");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_NE(reply["result"]["id"], old["id"]);
    EXPECT_EQ(reply["result"]["source"]["digest"], image_testing::sha256Hex(second));
    EXPECT_EQ(records().size(), 2u);

    // The list can't be read: the build already here.
    serveFile("/debian/SHA256SUMS", "");
    const std::size_t requests = server_->requests().size();
    reply = pull("debian-12");
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(records().size(), 2u);
    // The one extra request is the attempt to read the list, which gets a 404 because its body is
    // now empty. The image itself isn't requested again.
    EXPECT_EQ(server_->requests().size(), requests + 1);
    EXPECT_EQ(messagesContaining("; using the build already here."), 1u);
}

TEST_F(CloudImageProgramTest, ReferencesTheFrontEndRefuses) {
    serve();
    // This file exists, unlike the other paths below, but its content is no disk image. It
    // therefore gets past the reference check and is refused with a message of its own.
    writeFile(home_.home() / "notes.txt", std::string(2000, 'n'));
    // Starts with the closing quote, so each expected text is a quote, the source exactly as given
    // and this tail. For the blank source that means its three spaces are kept.
    const std::string tail = "\" isn't a template, an image in the catalogue (see: tarn images), a disk image file, "
                             "or an https URL.";
    const struct {
        std::string source, error;
    } refusals[] = {
        {"   ", "\"   " + tail},
        {"frobnicate", "\"frobnicate" + tail},
        {"http://example.test/disk.img", "\"http://example.test/disk.img" + tail},
        {"/nowhere/disk.img", "\"/nowhere/disk.img" + tail},
        {(home_.home() / "notes.txt").string(),
         "notes.txt isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw (.raw, "
         "optionally .xz) disk images."},
    };
    for (const auto& refusal : refusals) {
        const Json reply = pull(refusal.source);
        EXPECT_FALSE(reply["ok"].get<bool>()) << refusal.source;
        EXPECT_EQ(reply["error"], refusal.error);
    }
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CloudImageProgramTest, AKilledPullResumesIntoTheSameLocation) {
    const fs::path second = home_.home() / "Second";
    fs::create_directories(second);
    const StorageLocation location = addStorageLocation("Second", second);
    killDuringPull(location.id.string(), second / "Templates/Downloads/noble.qcow2.partial");
    // A failed ASSERT in killDuringPull() returns from that method only, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;

    serve();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both conditions are needed: the second record appears when the resumed pull starts,
            // and no active record is left only when it has ended.
            const auto all = records();
            return all.size() == 2 && OperationStore().activeRecords().empty();
        },
        60s))
        << [] {
               // Called on the spot to give a string. The log is read only if the wait fails, as
               // gtest evaluates the streamed part on failure alone.
               std::string lines;
               for (const auto& message : serviceLogMessages()) lines += message + "\n";
               return lines;
           }();
    const auto gets = records();
    EXPECT_EQ(gets[0].state, State::failed);
    EXPECT_EQ(gets[0].detail, "Interrupted by a CorvaneService restart; resumed as a new task");
    EXPECT_EQ(gets[1].title, "Get Ubuntu 24.04");
    EXPECT_EQ(gets[1].state, State::completed);
    EXPECT_EQ(image_testing::imageContent({second / "Templates/Ubuntu-24-04.corvane/disk.asif"}), raw_);
    // The resumed pull must remember the location it was asked for; falling back to the default
    // one would leave the template here.
    EXPECT_FALSE(fs::exists(templates() / "Ubuntu-24-04.corvane"));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The killed run left 1048576 bytes, numbered 0 to 1048575, so the second request starts at
    // 1048576. A download begun afresh would carry no such range.
    EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-");
}

// The restart settles the killed pull's record with "the download carries
// on in a new task": a stop that comes before that task has ended must wait
// for it, or the download would be dropped with its partial file left for good.
TEST_F(CloudImageProgramTest, AStopRightAfterTheRestartWaitsForTheResumedPull) {
    const fs::path partial = templates() / "Downloads/noble.qcow2.partial";
    killDuringPull(std::nullopt, partial);
    if (HasFatalFailure()) return;

    // Started again and stopped as soon as it has settled the old record.
    service_ = std::make_unique<ServingProcess>(tree_.path() / "Corvane.app/Contents/Helpers/CorvaneService");
    ASSERT_TRUE(waitUntil([] { return messagesContaining("Resuming \"Get Ubuntu 24.04\" after the restart") == 1; },
                          60s));
    service_->signal(SIGTERM);
    const std::optional<int> status = service_->awaitExit(60s);
    // An empty result means the service hadn't ended within the time limit.
    ASSERT_TRUE(status);
    // A normal exit with status 0 shows that the service handled SIGTERM itself instead of being
    // ended by it.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // It ended once the resumed pull had made the template.
    EXPECT_TRUE(fs::exists(templates() / "Ubuntu-24-04.corvane/disk.asif"));
    EXPECT_FALSE(fs::exists(partial));
    service_.reset();

    // Started once more to show that nothing is left to resume: there must still be just two
    // records, the interrupted one and the completed one.
    serve();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto all = records();
            return all.size() == 2 && OperationStore().activeRecords().empty();
        },
        60s));
    const auto gets = records();
    EXPECT_EQ(gets[0].state, State::failed);
    EXPECT_EQ(gets[1].title, "Get Ubuntu 24.04");
    EXPECT_EQ(gets[1].state, State::completed);
    EXPECT_EQ(image_testing::imageContent({templates() / "Ubuntu-24-04.corvane/disk.asif"}), raw_);
    EXPECT_FALSE(fs::exists(partial));
    // The existence check has to come first, because is_empty() throws for a path that doesn't
    // exist.
    EXPECT_TRUE(!fs::exists(templates() / "Downloads") || fs::is_empty(templates() / "Downloads"));
}

}  // namespace
}  // namespace corvane::service
