// The built CorvaneService under a private HOME and system root, serving the
// installer requests from a catalogue whose images lie on a loopback HTTPS
// server: fetches by id, alias and the newest release, a request that joins
// a running download, refusals, a failed digest, a cancel, a kill in the
// middle of a download and its resumption, imports and removals, and the start-up
// housekeeping of the installer and runtime caches.
#include <signal.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/operation_store.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
// After the fixtures above, whose "testing" is corvane::testing.
#include "service/images/testing/catalogue_signing.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;
using State = DurableOperationState;
using image_testing::writeFile;

// Sets both the access and the modification time back by whole days of 86400 seconds, so
// age(stale, 15) lands 1,296,000 seconds in the past. Writing to the item afterwards would renew
// its modification time, so call this last. A failed ASSERT here returns from this helper and not
// from the test that called it.
void age(const fs::path& item, int days) {
    const timeval then[2] = {{::time(nullptr) - days * 86400, 0}, {::time(nullptr) - days * 86400, 0}};
    ASSERT_EQ(::utimes(item.c_str(), then), 0);
}

class InstallerProgramTest : public ::testing::Test {
protected:
    // The order matters: the catalogue needs the digest of image_ and the port in the server's
    // base URL, so makeTree comes last. The test CA is put under the system root before any
    // service process starts.
    InstallerProgramTest() {
        corvane::testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot());
        // image_ has to be larger than 2 MiB: a held answer sends the first 1 MiB, and the trickle
        // then runs from there up to half of the image, which would be an empty range for anything
        // smaller.
        image_ = image_testing::restoreImage(home_.home() / "scratch", "14.6", "23G80", "<string>VirtualMac2,1</string>", 3 << 20);
        server_ = std::make_unique<corvane::testing::LoopbackHTTPServer>(
            corvane::testing::LoopbackHTTPServer::Options{},
            [this](const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) { answer(request, out); });
        makeTree();
    }
    // The service goes first, so nothing new is requested while the server winds down. A handler
    // parked on changed_ returns once released_ is set, so that happens before server_ is reset.
    // The reset can't be left to the member destructors: lock_ and changed_ are declared after
    // server_ and would be destroyed before it, while a handler might still be using them.
    ~InstallerProgramTest() override {
        service_.reset();
        {
            const std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
        server_.reset();
    }

    // The first `held_` requests get 1 MiB and then nothing until released, or
    // with `trickle_` a byte at a time.
    void answer(const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) {
        bool hold = false;
        {
            const std::lock_guard guard(lock_);
            // The count is taken down under the lock, so two requests arriving together can't both
            // use up the same hold. With held_ at 1 the first request stalls and the one that
            // resumes it is served normally.
            if (held_ > 0) {
                --held_;
                hold = true;
            }
        }
        if (!hold) return corvane::testing::serveResource(request, out, {image_});
        // The head announces the full size although the body will stop short. When the handler
        // returns, the client therefore sees a transfer that was cut and not a complete file. The
        // ETag is what the resumed request sends back in If-Range.
        out.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(image_.size()));
        out.sendBody(std::string_view(image_).substr(0, 1 << 20));
        std::unique_lock guard(lock_);
        // If released_ is already set the wait returns at once, and the transfer is cut right
        // after its first 1 MiB.
        if (!trickle_) return changed_.wait(guard, [this] { return released_; });
        // A byte every 50 ms, so the client has data in which to notice a cancel.
        for (std::size_t at = 1 << 20; at < image_.size() / 2 && !released_; ++at) {
            guard.unlock();
            // A false from sendBody ends the answer. The guard is unlocked at this point, and its
            // destructor allows for that.
            if (!out.sendBody(std::string_view(image_).substr(at, 1))) return;
            guard.lock();
            changed_.wait_for(guard, 50ms, [this] { return released_; });
        }
    }
    void release() {
        {
            const std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // A copy of the installed tree whose catalogue names the server's files.
    void makeTree() {
        // The catalogue is written into this copy under tree_, which is also where serve() starts
        // the program from, so the service reads these entries.
        const fs::path contents = copyServiceTree(tree_.path());
        const std::string base = server_->baseURL() + "/images/";
        const auto image = [&](const std::string& id, const std::string& name, const std::string& file,
                               std::optional<std::string> digest) {
            Json entry = {{"id", id}, {"name", name}, {"family", "macos"}, {"version", "x"},
                          {"arch", "arm64"},   {"os", "macos"},   {"url", base + file}};
            if (digest) entry["digest"] = *digest;
            return entry;
        };
        // An entry that is in the catalogue but has no "os" and no digest. The refusal test asks
        // for it by its id to show that being listed isn't enough to count as a macOS installer.
        Json ubuntu = image("ubuntu-24.04", "Ubuntu 24.04", "noble.img", std::nullopt);
        ubuntu.erase("os");
        Json sonoma = image("macos-14", "macOS 14.6 (23G80)", "UniversalMac_14.6_23G80_Restore.ipsw",
                            "sha256:" + image_testing::sha256Hex(image_));
        sonoma["aliases"] = Json::array({"sonoma"});
        // answer() hands out image_ whatever path is asked for, so this download arrives whole and
        // then fails its check: the digest here is of other bytes.
        const Json sequoia = image("macos-15", "macOS 15.1 (24B83)", "UniversalMac_15.1_24B83_Restore.ipsw",
                                   "sha256:" + image_testing::sha256Hex("another file"));
        // The text is serialised once, and the same string is both written and signed. Serialising
        // it again with other spacing would give bytes that the signature doesn't cover.
        const std::string catalogue =
            Json{{"version", 1}, {"generatedAt", "2026-06-01T10:00:00Z"}, {"images", Json::array({ubuntu, sonoma, sequoia})}}
                .dump();
        const fs::path folder = contents / "SharedSupport/CloudImageCatalog";
        writeFile(folder / "catalog.json", catalogue);
        writeFile(folder / "catalog.json.sig", service::testing::signWithTestKey(catalogue) + "\n");
        // The newest release the simulated Mac supports is the catalogue's 14.6.
        const Json host = {{"latestRestoreImage",
                            {{"url", server_->baseURL() + "/updates/UniversalMac_14.6_23G80_Restore.ipsw"},
                             {"version", "14.6.0"},
                             {"build", "23G80"}}}};
        writeFile(home_.systemRoot() / "var/db/corvane-vz/host.json", host.dump());
    }

    // Whatever the service should find at start-up, such as seeded caches, has to be in place
    // before this call. It returns after the housekeeping has finished, so a test's own files and
    // checks don't race with it. The ASSERTs leave this function and not the test.
    void serve() {
        service_ = std::make_unique<ServingProcess>(tree_.path() / "Corvane.app/Contents/Helpers/CorvaneService");
        ASSERT_TRUE(waitForControlSocket(30s));
        ASSERT_TRUE(waitUntil([] { return hasMessage("Startup housekeeping finished."); }, 60s));
    }
    // Compares whole messages, so a test has to give the complete text; part of a line doesn't
    // match.
    static bool hasMessage(const std::string& message) {
        const auto messages = serviceLogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // A refusal also prints a JSON reply, so callers look at "ok" and "error" themselves; what
    // fails here is exit status 2. Tests call this from std::async threads too, to keep a request
    // waiting while they act on the service.
    Json send(const CorvaneRequest& request) const {
        const auto result = driver_.send(request);
        EXPECT_NE(result.exitStatus, 2) << result.standardError;
        return parseJSON(result.standardOutput);
    }
    // Every record, finished or live, in the order they were made.
    static std::vector<DurableOperationRecord> records() { return allOperationRecords(); }
    static std::vector<DurableOperationRecord> titled(const std::string& title) {
        std::vector<DurableOperationRecord> matching;
        for (const auto& record : records())
            if (record.title == title) matching.push_back(record);
        return matching;
    }
    fs::path installers() const { return home_.home() / "VMs/Templates/Installers"; }

    // Declared first, so the home is made before the other members and outlives them.
    corvane::testing::TempHome home_;
    corvane::testing::TempDir tree_;
    DriverTree driver_;
    std::string image_;
    std::unique_ptr<corvane::testing::LoopbackHTTPServer> server_;
    std::unique_ptr<ServingProcess> service_;
    // Guards held_, trickle_ and released_, which the tests set on their own thread and the
    // server's handlers read on theirs. Setting released_ under it also means that a handler about
    // to wait can't miss the wake-up.
    std::mutex lock_;
    std::condition_variable changed_;
    // How many of the coming requests are still to be held; at 0 they are served in full.
    int held_ = 0;
    bool trickle_ = false;
    // Never goes back to false, so a request held after a release gets its first 1 MiB and is then
    // cut.
    bool released_ = false;
};

TEST_F(InstallerProgramTest, InstallersAreFetchedByIdAliasAndTheNewestRelease) {
    serve();
    const fs::path file = installers() / "UniversalMac_14.6_23G80_Restore.ipsw";
    // The odd capitals show that the word for the newest release is matched without regard to
    // case.
    for (const char* word : {"macos-14", "sonoma", "LaTeSt"}) {
        const Json reply = send(CorvaneRequest::make<K::fetchMacOSInstaller>({word}));
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        EXPECT_EQ(reply["result"]["catalogID"], "macos-14") << word;
        EXPECT_EQ(reply["result"]["path"], file.string());
    }
    EXPECT_EQ(platform::tryReadFile(file), image_);
    // Three requests but one transfer: the later two are answered from the file that the first one
    // left in the cache.
    EXPECT_EQ(server_->requests().size(), 1u);
    // With no buffer and a size of 0, getxattr returns the length of the value. So 1 means that
    // the attribute is there with a one-byte value; a missing attribute would give -1.
    EXPECT_EQ(::getxattr(file.c_str(), "user.com.halvorn.corvane.installer-pinned", nullptr, 0), 1);
    const auto gets = titled("Get macOS 14.6 (23G80)");
    // A fetch answered from the cache still files a completed record of its own, unlike one that
    // joins a running download.
    ASSERT_EQ(gets.size(), 3u);
    for (const auto& record : gets) {
        EXPECT_EQ(record.state, State::completed);
        EXPECT_EQ(record.fractionCompleted, 1.0);
        // The subject is the catalogue's URL for all three, also for the newest release, whose
        // host entry names a URL under /updates/.
        EXPECT_EQ(record.subject, server_->baseURL() + "/images/UniversalMac_14.6_23G80_Restore.ipsw");
        EXPECT_EQ(record.origin, TaskOrigin::cli);
    }
}

TEST_F(InstallerProgramTest, RefusalsAndAFailedDigest) {
    serve();
    for (const char* word : {"frobnicate", "ubuntu-24.04"}) {
        const Json reply = send(CorvaneRequest::make<K::fetchMacOSInstaller>({word}));
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply["error"], "\"" + std::string(word) + "\" isn't a macOS installer in the catalogue (see: tarn "
                                                            "images).");
    }
    // Both words are turned down before a task is made, so they leave no record. The failed digest
    // below comes after a download has begun and does leave one.
    EXPECT_TRUE(records().empty());
    const Json failed = send(CorvaneRequest::make<K::fetchMacOSInstaller>({"macos-15"}));
    EXPECT_FALSE(failed["ok"].get<bool>());
    const std::string text =
        "UniversalMac_15.1_24B83_Restore.ipsw doesn't match the checksum its vendor published. It may be corrupt or "
        "tampered with; nothing was kept.";
    EXPECT_EQ(failed["error"], text);
    const auto gets = titled("Get macOS 15.1 (24B83)");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].state, State::failed);
    EXPECT_EQ(gets[0].detail, "Failed");
    EXPECT_EQ(gets[0].errorMessage, text);
}

TEST_F(InstallerProgramTest, ASecondRequestJoinsTheRunningDownloadWithoutARecord) {
    {
        const std::lock_guard guard(lock_);
        held_ = 1;
    }
    serve();
    auto first = std::async(std::launch::async, [&] { return send(CorvaneRequest::make<K::fetchMacOSInstaller>({"macos-14"})); });
    // The second request has to arrive while the first is running. Had the download finished by
    // then, it would be a fetch from the cache and file a second record, and the count at the end
    // would be 2.
    ASSERT_TRUE(waitUntil([&] { return !OperationStore().activeRecords().empty(); }, 30s));
    auto second = std::async(std::launch::async, [&] { return send(CorvaneRequest::make<K::fetchMacOSInstaller>({"sonoma"})); });
    // The joining request is waiting on the file once its request is in.
    std::this_thread::sleep_for(1s);
    // The held transfer is cut; the downloader resumes it from 1 MiB.
    release();
    const Json one = first.get(), two = second.get();
    ASSERT_TRUE(one["ok"].get<bool>()) << one.dump();
    ASSERT_TRUE(two["ok"].get<bool>()) << two.dump();
    EXPECT_EQ(one["result"]["path"], two["result"]["path"]);
    EXPECT_EQ(titled("Get macOS 14.6 (23G80)").size(), 1u);
}

TEST_F(InstallerProgramTest, ACancelledDownloadEndsCancelledAndKeepsItsPartial) {
    {
        const std::lock_guard guard(lock_);
        held_ = 1;
        // Set together with held_ and before serve(), so the first request already finds both.
        trickle_ = true;
    }
    serve();
    auto fetch = std::async(std::launch::async, [&] { return send(CorvaneRequest::make<K::fetchMacOSInstaller>({"macos-14"})); });
    ASSERT_TRUE(waitUntil([&] { return !OperationStore().activeRecords().empty(); }, 30s));
    // The wait above makes front() valid, and the single fetch is the one task running, so this is
    // its id.
    const UUID id = OperationStore().activeRecords().front().id;
    const Json cancel = send(CorvaneRequest::make<K::cancelOperation>({id.string()}));
    ASSERT_TRUE(cancel["ok"].get<bool>()) << cancel.dump();
    const Json reply = fetch.get();
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["error"], "Cancelled. What was downloaded so far is kept for next time.");
    const auto gets = titled("Get macOS 14.6 (23G80)");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].state, State::cancelled);
    EXPECT_EQ(gets[0].detail, "Cancelled");
    // The partial stays in the Downloads folder, and nothing appears under the final name, where
    // it could be taken for a complete installer.
    EXPECT_TRUE(fs::exists(installers() / "Downloads/UniversalMac_14.6_23G80_Restore.ipsw.partial"));
    EXPECT_FALSE(fs::exists(installers() / "UniversalMac_14.6_23G80_Restore.ipsw"));
}

// createMacOSVM over the installer cache: two requests for one catalogue
// installer share its one download, and each makes its VM after it. This
// tree has no runner to install with, so neither installation starts and
// each VM stays in the library without macOS.
TEST_F(InstallerProgramTest, TwoMacOSVMsOfOneInstallerShareItsDownloadAndStayWithoutTheirInstallation) {
    {
        const std::lock_guard guard(lock_);
        held_ = 1;
    }
    serve();
    const auto create = [&](const std::string& installer, const std::string& name) {
        MacOSVMRequest request;
        request.installer = installer;
        request.name = name;
        return send(CorvaneRequest::make<K::createMacOSVM>({request}));
    };
    auto first = std::async(std::launch::async, [&] { return create("macos-14", "First"); });
    ASSERT_TRUE(waitUntil([&] { return !OperationStore().activeRecords().empty(); }, 30s));
    auto second = std::async(std::launch::async, [&] { return create("sonoma", "Second"); });
    std::this_thread::sleep_for(1s);
    release();
    const Json one = first.get(), two = second.get();
    // Both requests fail at the installation step, after the shared download, so the download's
    // own record is still completed and both bundles exist.
    EXPECT_NE(one["error"].get<std::string>().find("CorvaneVMRunner is not bundled"), std::string::npos) << one.dump();
    EXPECT_NE(two["error"].get<std::string>().find("CorvaneVMRunner is not bundled"), std::string::npos) << two.dump();
    const auto gets = titled("Get macOS 14.6 (23G80)");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].state, State::completed);
    EXPECT_TRUE(fs::exists(home_.home() / "VMs/First.corvane/config.json"));
    EXPECT_TRUE(fs::exists(home_.home() / "VMs/Second.corvane/config.json"));
}

TEST_F(InstallerProgramTest, ACancelledInstallerDownloadMakesNoMacOSVM) {
    {
        const std::lock_guard guard(lock_);
        held_ = 1;
        trickle_ = true;
    }
    serve();
    MacOSVMRequest request;
    request.installer = "macos-14";
    request.name = "Never";
    auto create = std::async(std::launch::async, [&] { return send(CorvaneRequest::make<K::createMacOSVM>({request})); });
    ASSERT_TRUE(waitUntil([&] { return !OperationStore().activeRecords().empty(); }, 30s));
    const UUID id = OperationStore().activeRecords().front().id;
    // The cancel is aimed at the download's task, yet it ends the waiting create request as well.
    // The bundle is made after the download, so there is none to clear away.
    ASSERT_TRUE(send(CorvaneRequest::make<K::cancelOperation>({id.string()}))["ok"].get<bool>());
    const Json reply = create.get();
    EXPECT_FALSE(reply["ok"].get<bool>());
    const auto gets = titled("Get macOS 14.6 (23G80)");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].state, State::cancelled);
    EXPECT_EQ(gets[0].detail, "Cancelled");
    EXPECT_FALSE(fs::exists(home_.home() / "VMs/Never.corvane"));
}

TEST_F(InstallerProgramTest, AKilledServiceResumesItsDownloadAsANewTask) {
    {
        const std::lock_guard guard(lock_);
        held_ = 1;
    }
    serve();
    // Uses the driver directly and not send(): the service is killed before it can reply, so
    // neither the exit status nor the output can be held to what send() expects.
    auto fetching =
        std::async(std::launch::async, [&] { return driver_.send(CorvaneRequest::make<K::fetchMacOSInstaller>({"macos-14"})); });
    const fs::path partial = installers() / "Downloads/UniversalMac_14.6_23G80_Restore.ipsw.partial";
    ASSERT_TRUE(waitUntil(
        [&] {
            std::error_code error;
            // While the file doesn't exist, file_size reports through the error code and returns
            // the largest value, so the comparison is just false. Equality can be waited for
            // because the held answer sends exactly 1 MiB and then stops, which fixes the offset
            // of the resumption at 1048576.
            return fs::file_size(partial, error) == (1u << 20);
        },
        30s));
    service_->kill();
    fetching.get();
    // The killed process couldn't finish its record, so it is still listed as active. Its id is
    // kept to tell the old task from the new one.
    const UUID interrupted = OperationStore().activeRecords().at(0).id;

    // Starts a second process over the same home. held_ is 0 by now, so its request is served
    // normally, while the first handler stays parked until the fixture is torn down.
    serve();
    EXPECT_TRUE(waitUntil([] { return hasMessage("Resuming \"Get macOS 14.6 (23G80)\" after the restart (installer macos-14)."); }, 30s));
    // Both conditions are needed: there are two records as soon as the new task begins, but the
    // resumption is over when neither is active. The lambda that collects the log runs only if the
    // wait fails.
    ASSERT_TRUE(waitUntil([&] { return titled("Get macOS 14.6 (23G80)").size() == 2 && OperationStore().activeRecords().empty(); },
                          60s)) << [] {
        std::string lines;
        for (const auto& message : serviceLogMessages()) lines += message + "\n";
        return lines;
    }();
    const auto gets = titled("Get macOS 14.6 (23G80)");
    const auto& old = gets[0].id == interrupted ? gets[0] : gets[1];
    const auto& resumed = gets[0].id == interrupted ? gets[1] : gets[0];
    EXPECT_EQ(old.state, State::failed);
    EXPECT_EQ(old.detail, "Interrupted by a CorvaneService restart; resumed as a new task");
    EXPECT_EQ(old.errorMessage, "CorvaneService restarted while this was running. The download carries on in a new task.");
    EXPECT_EQ(resumed.state, State::completed);
    EXPECT_EQ(platform::tryReadFile(installers() / "UniversalMac_14.6_23G80_Restore.ipsw"), image_);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The range starts at the first byte the partial lacks: it holds bytes 0 to 1048575. If-Range
    // asks for the rest on condition that the ETag still matches; otherwise a server sends the
    // whole file, and old and new bytes aren't mixed.
    EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    EXPECT_TRUE(hasMessage("Resuming UniversalMac_14.6_23G80_Restore.ipsw from 1 MiB."));
}

TEST_F(InstallerProgramTest, ImportsAndRemovals) {
    serve();
    const fs::path mine = home_.home() / "Downloads/UniversalMac_14.6_23G80_Restore.ipsw";
    writeFile(mine, image_);
    writeFile(home_.home() / "Downloads/notes.txt", "n");
    writeFile(home_.home() / "Downloads/Broken.ipsw", "not a zip");
    // One case for each check: the file exists, it has the right extension, and its contents are a
    // restore image. The first expected error also shows that "~" is expanded, since it names the
    // full path.
    const struct {
        std::string path;
        std::string error;
    } refusals[] = {
        {"~/Downloads/none.ipsw", "No file at " + (home_.home() / "Downloads/none.ipsw").string() + "."},
        {"~/Downloads/notes.txt", "notes.txt isn't a macOS installer; those are .ipsw restore images."},
        {"~/Downloads/Broken.ipsw", "Broken.ipsw isn't a macOS restore image (no Restore.plist inside)."},
    };
    for (const auto& refusal : refusals) {
        const Json reply = send(CorvaneRequest::make<K::importMacOSInstaller>({refusal.path}));
        EXPECT_FALSE(reply["ok"].get<bool>());
        EXPECT_EQ(reply["error"], refusal.error);
    }
    const Json imported = send(CorvaneRequest::make<K::importMacOSInstaller>({mine.string()}));
    ASSERT_TRUE(imported["ok"].get<bool>()) << imported.dump();
    const fs::path cached = installers() / mine.filename();
    // The imported file is matched to its catalogue entry, and below it is pinned just as a
    // fetched one is.
    EXPECT_EQ(imported["result"]["catalogID"], "macos-14");
    EXPECT_EQ(imported["result"]["path"], cached.string());
    EXPECT_EQ(::getxattr(cached.c_str(), "user.com.halvorn.corvane.installer-pinned", nullptr, 0), 1);
    // An import leaves two records: a note that the installer was added, under its file name, and
    // the task itself, under the release's name. The broken file's task goes by its file name
    // instead.
    EXPECT_EQ(titled("Added installer UniversalMac_14.6_23G80_Restore.ipsw").size(), 1u);
    EXPECT_EQ(titled("Add macOS 14.6 (23G80)").at(0).state, State::completed);
    EXPECT_EQ(titled("Add Broken.ipsw").at(0).state, State::failed);

    const Json missing = send(CorvaneRequest::make<K::deleteMacOSInstaller>({".hidden.ipsw"}));
    EXPECT_EQ(missing["error"], "No downloaded installer .hidden.ipsw.");
    // Takes the name of a file in the cache, not a path or a catalogue id. The file keeps that
    // name in the Trash.
    const Json removed = send(CorvaneRequest::make<K::deleteMacOSInstaller>({mine.filename().string()}));
    ASSERT_TRUE(removed["ok"].get<bool>()) << removed.dump();
    EXPECT_EQ(removed["result"]["state"], "trashed");
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_TRUE(fs::exists(home_.home() / ".local/share/Trash/files" / mine.filename()));
}

TEST_F(InstallerProgramTest, StartupTidiesTheInstallerAndRuntimeCaches) {
    const fs::path legacy = home_.supportDirectory() / "Installers";
    // The old location for installers. The file is expected to move to the current folder with its
    // contents intact, and the old folder itself to go.
    writeFile(legacy / "U_14.5_X_R.ipsw", "legacy");
    const fs::path stale = home_.home() / "VMs/Templates/Downloads/old.img.partial";
    writeFile(stale, "stale");
    age(stale, 15);
    // Two builds of macOS 15, of which the older should go. The 14.5 file moved from the old
    // folder stays although 15.3 is newer, because the comparison is made within one major
    // version.
    writeFile(installers() / "U_15.1_A_R.ipsw", "old");
    writeFile(installers() / "U_15.3_B_R.ipsw", "new");
    const fs::path runtime = home_.supportDirectory() / "RuntimeCache";
    writeFile(runtime / "nerdctl-full-2.3.0-linux-arm64.tar.gz", "old runtime");
    serve();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(platform::tryReadFile(installers() / "U_14.5_X_R.ipsw"), "legacy");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(installers() / "U_15.1_A_R.ipsw"));
    EXPECT_FALSE(fs::exists(runtime / "nerdctl-full-2.3.0-linux-arm64.tar.gz"));
    EXPECT_TRUE(hasMessage("Installer cache: moved 1 item(s) from " + legacy.string() + " to " + installers().string() + "."));
    // The check above shows that the file has left the cache; this message and the record below
    // show that it went to the Trash. The runtime archive is logged as removed instead.
    EXPECT_TRUE(hasMessage("Installer cache: moved U_15.1_A_R.ipsw to the Trash; a newer build of that macOS version is here."));
    EXPECT_TRUE(hasMessage("Runtime cache: removed nerdctl-full-2.3.0-linux-arm64.tar.gz (no longer used)."));
    EXPECT_EQ(titled("Moved installer U_15.1_A_R.ipsw to the Trash").size(), 1u);
}

}  // namespace
}  // namespace corvane::service
