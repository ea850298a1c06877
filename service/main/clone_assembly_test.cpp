// Full clones, linked clones and flattening through the service as
// `CorvaneService serve` assembles it, driven through the server's request
// intake: each answers from the library's handler, a copy and a fork announce
// the new VM with one list event, a flatten announces the flattened VM's
// changed configuration, and each leaves its task-history entries.
#include "service/main/service_assembly.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/xpc_control_endpoint.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace snapshot_testing;
using K = RequestKind;

// Extends the assembled snapshot fixture with an ASIF boot disk for "dev". The constructor
// finishes the configuration and the image before serve() runs, so the service starts on a library
// that is already in its final form.
class CloneAssemblyTest : public main_testing::AssembledSnapshotTest {
protected:
    CloneAssemblyTest() : AssembledSnapshotTest("boot disk") {
        // The override lasts beyond the fixture object, so the destructor sets it back to empty.
        platform::setToolOverride("/usr/sbin/diskutil", testing::builtAppBundle() / "Contents" / "Resources" /
                                                            "platform-tools" / "diskutil");
        // "dev" with an ASIF boot disk, so it can be forked.
        Json document = parseJSON(platform::readFile(vm_.configURL));
        // Edits the configuration as JSON, which leaves its other keys as the base fixture wrote
        // them.
        document["diskFormat"] = "asif";
        platform::writeFileAtomically(vm_.configURL, writeJSON(document, JSONStyle::pretty));
        DiskImageService::createImage(vm_.bundleURL / "disk.asif", 8ull << 20, DiskFormat::asif);
        serve();
    }
    ~CloneAssemblyTest() override { platform::setToolOverride("/usr/sbin/diskutil", {}); }

    // A failed response reports its error text through the expectation and parsing goes on; a
    // response without data yields a null document.
    static Json payloadOf(const CorvaneResponse& response) {
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    // Gives the VM ids in the order of the endpoint's recent events. An event without a VM counts
    // as an empty string, so the size is still the number of events.
    std::vector<std::string> events(const std::string& kind) const {
        std::vector<std::string> found;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            if (event.kind == kind) found.push_back(event.vmID.value_or(""));
        return found;
    }
    std::vector<DurableOperationRecord> recordsOfKind(DurableOperationKind kind) const {
        std::vector<DurableOperationRecord> found;
        for (const auto& record : history())
            if (record.kind == kind) found.push_back(record);
        return found;
    }
};

TEST_F(CloneAssemblyTest, CopyForkAndFlattenAnswerAndAnnounce) {
    const Json copy = payloadOf(run(CorvaneRequest::make<K::cloneVM>({"dev", "copy", std::nullopt, std::nullopt,
                                                                      std::nullopt})));
    EXPECT_EQ(copy["state"], "cloned");
    EXPECT_TRUE(fs::exists(fs::path(copy["bundlePath"].get<std::string>()) / "disk.asif"));
    // The count runs over the whole test: one after the copy, two after the fork. Either request
    // announcing twice would show up here.
    EXPECT_EQ(events("vmListChanged").size(), 1u);
    const auto clones = recordsOfKind(DurableOperationKind::clone);
    ASSERT_EQ(clones.size(), 1u);
    EXPECT_EQ(clones[0].state, DurableOperationState::completed);
    EXPECT_EQ(clones[0].origin, TaskOrigin::cli);

    const Json fork = payloadOf(run(CorvaneRequest::make<K::linkedCloneVM>({"dev", "fork", std::nullopt})));
    EXPECT_EQ(fork["state"], "linkedCloned");
    EXPECT_FALSE(fork.contains("warnings"));
    EXPECT_EQ(events("vmListChanged").size(), 2u);
    const auto forks = recordsOfKind(DurableOperationKind::linkedClone);
    ASSERT_EQ(forks.size(), 1u);
    // The depth counts the layers below the new overlay: "dev" had a single-file disk, so its fork
    // reads one base.
    EXPECT_EQ(forks[0].detail, "Forked from \"dev\" · chain depth 1");

    const std::string forkID = fork["vmID"];
    // Addresses the fork by its id, while the copy and the fork above name their source.
    const Json flat = payloadOf(run(CorvaneRequest::make<K::flattenDisk>({forkID})));
    EXPECT_EQ(flat["state"], "flattened");
    EXPECT_EQ(flat["vmID"], forkID);
    // The whole list is compared, so neither the copy nor the fork may have announced a
    // configuration change before.
    EXPECT_EQ(events("vmConfigChanged"), (std::vector<std::string>{forkID}));
    // A flatten leaves two entries: the task itself, and a storage change that carries the
    // readable title.
    EXPECT_EQ(recordsOfKind(DurableOperationKind::diskFlatten).back().state, DurableOperationState::completed);
    EXPECT_EQ(recordsOfKind(DurableOperationKind::storageChange).back().title, "Flattened the disk of \"fork\"");
    // The reply alone doesn't prove the flatten; the configuration on disk must have stopped
    // naming layers.
    EXPECT_FALSE(parseJSON(platform::readFile(fs::path(fork["bundlePath"].get<std::string>()) / "config.json"))
                     .contains("bootDiskLayers"));

    // A refusal comes back with the handler's own text.
    EXPECT_EQ(run(CorvaneRequest::make<K::flattenDisk>({"copy"})).error, "\"copy\" already has a single-file disk.");
}

}  // namespace
}  // namespace corvane::service
