#include "service/dispatch/library_replies.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/stored_password.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/dispatch/task.h"
#include "service/core/config_store.h"
#include "service/core/control_server.h"
#include "service/core/library_scan_cache.h"
#include "service/dispatch/vm_summary.h"

extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

VMConfig configNamed(const std::string& name, int cpus = 2) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.cpuCount = cpus;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    return config;
}

// Runs a shell script in a child process and waits for it.
int runScript(const std::string& script) {
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class LibraryRepliesTest : public ::testing::Test {
protected:
    fs::path putBundle(const std::string& folderName, const VMConfig& config) {
        const fs::path bundle = root_ / folderName;
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        return bundle;
    }

    static std::vector<std::string> names(const LibraryPayload& payload) {
        std::vector<std::string> found;
        for (const auto& vm : payload.vms) found.push_back(vm.name);
        return found;
    }

    static LibraryCounts counts() { return ControlServerSeams::standard().countLibrary().value(); }

    testing::TempHome home_;
    fs::path root_ = home_.home() / "VMs";
    VMSummarySources sources_;
};

// What another program does to the library between two requests shows in
// the second reply: an edit in place (same file, same length), a bundle
// added and a bundle removed; status counts the same.
TEST_F(LibraryRepliesTest, ChangesByAnotherProcessShowInTheNextReply) {
    const VMConfig edited = configNamed("Edit-me", 2);
    const fs::path editedBundle = putBundle("edited.corvane", edited);
    const fs::path removedBundle = putBundle("removed.corvane", configNamed("Removed"));
    putBundle("kept.corvane", configNamed("Kept"));
    putBundle("broken.corvane", configNamed("Broken"));

    const LibraryPayload first = handleLibrary(sources_, false);
    ASSERT_EQ(names(first), (std::vector<std::string>{"Broken", "Edit-me", "Kept", "Removed"}));
    EXPECT_EQ(counts().vms, 4);
    EXPECT_EQ(counts().invalid, 0);

    // The new texts, for the child to copy into place.
    VMConfig changed = edited;
    changed.name = "Was-edit";
    changed.cpuCount = 6;
    Json withExtra = changed.toJSON();
    withExtra["addedByHand"] = true;
    const std::string changedText = writeJSON(withExtra, JSONStyle::pretty);
    const fs::path staging = home_.home() / "staging";
    fs::create_directories(staging);
    std::ofstream(staging / "changed.json", std::ios::binary) << changedText;
    std::ofstream(staging / "added.json", std::ios::binary) << writeVMConfigJSON(configNamed("Added"));

    const std::string script =
        // In place: the same file, so only its contents and times change.
        "cat " + quoted(staging / "changed.json") + " > " + quoted(editedBundle / "config.json") +
        " && rm -rf " + quoted(removedBundle) +
        " && mkdir " + quoted(root_ / "added.corvane") +
        " && cp " + quoted(staging / "added.json") + " " + quoted(root_ / "added.corvane" / "config.json") +
        " && printf 'not json' > " + quoted(root_ / "broken.corvane" / "config.json");
    ASSERT_EQ(runScript(script), 0);

    const LibraryPayload second = handleLibrary(sources_, false);
    ASSERT_EQ(names(second), (std::vector<std::string>{"Added", "Kept", "Was-edit"}));
    const VMSummaryPayload& summary = second.vms[2];
    EXPECT_EQ(summary.id, edited.id.string());
    EXPECT_EQ(summary.cpuCount, 6);
    ASSERT_TRUE(summary.config);
    const Json config = summary.config->toJSON();
    EXPECT_EQ(config.at("name"), "Was-edit");
    EXPECT_EQ(config.at("addedByHand"), true) << "the reply carries the file as stored";
    ASSERT_EQ(second.loadErrors.size(), 1u);
    EXPECT_EQ(second.loadErrors[0].bundlePath, (root_ / "broken.corvane").string());
    EXPECT_EQ(second.skippedCount, 1);
    EXPECT_EQ(counts().vms, 3);
    EXPECT_EQ(counts().invalid, 1);
}

// An unchanged library answers a later request with the reply kept from
// its generation, without a making; a configuration written through the
// store, or a bundle added, gives the next request a new reply.
TEST_F(LibraryRepliesTest, AnUnchangedLibraryAnswersFromTheKeptReply) {
    using namespace std::chrono_literals;
    const VMConfig edited = configNamed("Alpha", 2);
    const fs::path editedBundle = putBundle("alpha.corvane", edited);
    putBundle("beta.corvane", configNamed("Beta"));
    // A folder's stamps prove nothing while they are younger than the
    // coarsest file system clock: the library is a generation only once
    // they have settled.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kStampSettleNS) + 100ms);

    ControlServer server(ControlServerSeams::standard());
    std::atomic<int> makings = 0;
    auto request = [&] {
        auto make = [&] {
            ++makings;
            return encodeSuccessResponse(handleLibrary(summarySourcesOf(server), false));
        };
        return dispatch::runUntilReady(sharedLibraryResponse(server, false, make), 30s);
    };
    const auto cpusOf = [](const CorvaneResponse& response, const std::string& name) {
        for (const auto& vm : response.decodeResult<LibraryPayload>().vms)
            if (vm.name == name) return static_cast<int>(vm.cpuCount);
        return -1;
    };

    // The generation lasts as long as the scan cache trusts its record
    // (two seconds from the scan): a pair of requests that took longer on a
    // busy machine tells nothing, and is tried again.
    bool told = false;
    for (int attempt = 0; attempt < 5 && !told; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        const int before = makings.load();
        const CorvaneResponse first = request();
        const CorvaneResponse second = request();
        if (std::chrono::steady_clock::now() - started >= 1500ms) continue;
        told = true;
        EXPECT_EQ(makings.load(), before + 1) << "the second request made no reply";
        EXPECT_EQ(second.resultData->data, first.resultData->data);
        EXPECT_EQ(cpusOf(second, "Alpha"), 2);
    }
    ASSERT_TRUE(told) << "no pair of requests within the record's trust on this machine";

    // Written through the store: the cache hears of it, so the generation
    // changes at once.
    VMConfig changed = edited;
    changed.cpuCount = 6;
    ConfigStore::shared().save(changed, editedBundle / "config.json");
    int before = makings.load();
    EXPECT_EQ(cpusOf(request(), "Alpha"), 6);
    EXPECT_EQ(makings.load(), before + 1);

    // A bundle added changes the location folder's stamps.
    putBundle("gamma.corvane", configNamed("Gamma", 3));
    before = makings.load();
    EXPECT_EQ(cpusOf(request(), "Gamma"), 3);
    EXPECT_EQ(makings.load(), before + 1);
    // Its folder unsettled, the library is no generation yet: each request
    // makes its reply.
    before = makings.load();
    EXPECT_EQ(cpusOf(request(), "Gamma"), 3);
    EXPECT_EQ(makings.load(), before + 1);
}

// A VM suspended or resumed by another program between two requests shows
// its new state in the second reply.
TEST_F(LibraryRepliesTest, ASavedStateMadeOrRemovedBetweenRequestsShows) {
    const fs::path bundle = putBundle("vm.corvane", configNamed("Sleeper"));
    ASSERT_EQ(handleLibrary(sources_, false).vms.at(0).state, "stopped");
    ASSERT_EQ(runScript("mkdir " + quoted(bundle / "state.vzsave")), 0);
    EXPECT_EQ(handleLibrary(sources_, false).vms.at(0).state, "suspended");
    EXPECT_EQ(handleList(sources_).at(0).state, "suspended");
    ASSERT_EQ(runScript("rmdir " + quoted(bundle / "state.vzsave")), 0);
    EXPECT_EQ(handleLibrary(sources_, false).vms.at(0).state, "stopped");
}

// The set-up password stays out of every reply, also when the reply's
// configuration comes from what an earlier request made.
TEST_F(LibraryRepliesTest, RepeatedRepliesCarryTheStoredConfigurationWithoutThePassword) {
    VMConfig mac = configNamed("Mac");
    mac.os = OSKind::macOS;
    MacProvisioningConfig provisioning;
    provisioning.fullName = "Developer";
    provisioning.username = "dev";
    provisioning.password = "hunter2";
    mac.macProvisioning = provisioning;
    Json document = mac.toJSON();
    ASSERT_EQ(document.at("macProvisioning").at("password"), "hunter2");
    document["futureKey"] = 7;
    fs::create_directories(root_ / "mac.corvane");
    platform::writeFileAtomically(root_ / "mac.corvane" / "config.json", writeJSON(document, JSONStyle::pretty));

    for (int round = 0; round < 2; ++round) {
        const LibraryPayload payload = handleLibrary(sources_, round == 1);
        ASSERT_EQ(payload.vms.size(), 1u);
        ASSERT_TRUE(payload.vms[0].config);
        const Json config = payload.vms[0].config->toJSON();
        EXPECT_EQ(config.at("futureKey"), 7) << "round " << round;
        ASSERT_TRUE(config.contains("macProvisioning")) << "round " << round;
        // The stand-in in its place, not removed: the application decodes
        // the account and knows a password is stored.
        EXPECT_EQ(config.at("macProvisioning").at("password"), std::string(kStoredPasswordStandIn)) << "round " << round;
        EXPECT_EQ(config.dump().find("hunter2"), std::string::npos) << "round " << round;
        const auto decoded = fromJSON<VMConfig>(config);
        ASSERT_TRUE(decoded.macProvisioning) << "round " << round;
        EXPECT_EQ(decoded.macProvisioning->username, "dev") << "round " << round;
        EXPECT_EQ(config.at("macProvisioning").at("username"), "dev") << "round " << round;
        EXPECT_EQ(payload.vms[0].snapshots.has_value(), round == 1);
    }
}

// A linked clone's readers are found once for the library; each owner's
// reclaimable bytes still count only the layers no clone reads.
TEST_F(LibraryRepliesTest, ReclaimableLayersCountOnlyLayersNoCloneReads) {
    VMConfig base = configNamed("Base");
    base.isTemplate = true;
    DiskLayerStack baseStack;
    baseStack.bases = {DiskLayerRef{std::nullopt, "layer-0.img", std::nullopt},
                       DiskLayerRef{base.id, "layer-1.img", std::nullopt}};
    baseStack.overlayFileName = "overlay.img";
    base.bootDiskLayers = baseStack;
    const fs::path baseBundle = putBundle("base.corvane", base);
    for (const char* layer : {"layer-0.img", "layer-1.img"}) {
        std::ofstream(baseBundle / layer, std::ios::binary) << std::string(64 * 1024, 'x');
    }

    VMConfig clone = configNamed("Clone");
    DiskLayerStack cloneStack;
    cloneStack.bases = {DiskLayerRef{base.id, "layer-0.img", std::nullopt}};
    cloneStack.overlayFileName = "overlay.img";
    cloneStack.parentVMID = base.id;
    clone.bootDiskLayers = cloneStack;
    putBundle("clone.corvane", clone);

    const LibraryPayload payload = handleLibrary(sources_, false);
    ASSERT_EQ(names(payload), (std::vector<std::string>{"Base", "Clone"}));
    struct stat info {};
    ASSERT_EQ(::stat((baseBundle / "layer-1.img").c_str(), &info), 0);
    ASSERT_TRUE(payload.vms[0].reclaimableLayerBytes);
    EXPECT_EQ(*payload.vms[0].reclaimableLayerBytes, static_cast<std::uint64_t>(info.st_blocks) * 512)
        << "layer-0 is read by the clone; only layer-1 is reclaimable";
    EXPECT_EQ(payload.vms[1].diskLayers, 2);
    EXPECT_FALSE(payload.vms[1].reclaimableLayerBytes);

    const auto list = handleList(sources_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].reclaimableLayerBytes, payload.vms[0].reclaimableLayerBytes);
}

}  // namespace
}  // namespace corvane::service
