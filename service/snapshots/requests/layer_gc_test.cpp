/*
 * Drives the layer collection over VM bundles on disk and compares what it leaves in config.json,
 * the bundle, the log and the task records. A typical test builds a bundle with putLayeredVM,
 * keeps the text of config.json, runs collect and then either calls expectUntouched or examines
 * the rewritten stack. The collection works through the fixture's own library context, so the log
 * lines and records it produces are the ones the helpers read back. These pile up within a test,
 * so loops that compare whole lists clear them before each collection. The later tests go through
 * the run and the start-up step, whose work happens on another thread, and have to wait for it
 * before they look.
 */
#include "service/snapshots/requests/layer_gc.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "service/core/control_server.h"
#include "service/core/keyed_async_lock.h"
#include "service/library/library_test_fixture.h"
#include "service/snapshots/requests/snapshot_requests.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using library_testing::configNamed;
namespace fs = std::filesystem;

// Leaves vmID unset, which means the file lies in the bundle of whichever VM carries the stack.
// layersReadByOthers then takes the reader's own id as the owner, so the same file name in two
// VMs' stacks stands for two different files.
DiskLayerRef ownLayer(const std::string& fileName, std::optional<LayerSeal> seal = std::nullopt) {
    DiskLayerRef layer;
    layer.fileName = fileName;
    layer.seal = seal;
    return layer;
}

// Names a file in another VM's bundle, as a linked clone's stack does. With layerOf(source.id,
// "disk.asif") in a clone, layersReadByOthers finds "disk.asif" for the source and the source's
// base has to stay.
DiskLayerRef layerOf(const UUID& owner, const std::string& fileName) {
    DiskLayerRef layer = ownLayer(fileName);
    layer.vmID = owner;
    return layer;
}

// gc_ starts with only the library filled in. Until a test sets snapshotLayerReads, snapshots are
// read from the bundle through ServiceSnapshotStore, and with configStore null the edits go
// through ConfigStore::shared().
class LayerGCTest : public library_testing::LibraryTest {
protected:
    LayerGCTest() { gc_.library = context_; }

    // A linked-clone source: its stack over `bases` with `overlay` on top,
    // the files of its own bases and its overlay present with some data.
    fs::path putLayeredVM(VMConfig& config, std::vector<DiskLayerRef> bases,
                          const std::string& overlay = "overlay-1a2b3c4d.asif",
                          std::optional<bool> untouched = true) {
        // The stack is also stored in the caller's config, so tests can read the random parentVMID
        // from it afterwards. A collapse changes only config.json on disk; the caller's object
        // keeps the old stack.
        config.bootDiskLayers = DiskLayerStack{std::move(bases), overlay, UUID::random(), untouched};
        const fs::path bundle = putVM(config);
        // Only the VM's own layers with plain names get a file. Writing a name such as
        // "../../precious.asif" would put the file outside the bundle and could overwrite the very
        // one a test checks. The content repeats the layer's name, so a test can tell that the
        // data wasn't replaced.
        for (const auto& base : config.bootDiskLayers->bases)
            if (!base.vmID && isPlainFileName(base.fileName))
                std::ofstream(bundle / base.fileName) << "layer " << base.fileName;
        if (isPlainFileName(overlay)) std::ofstream(bundle / overlay) << "overlay";
        return bundle;
    }

    // A storage location "Offline" whose folder isn't there, as an unmounted
    // disk's would be.
    StorageLocation addOfflineLocation() {
        StorageLocation offline;
        offline.id = UUID::random();
        offline.name = "Offline";
        // Nothing creates this folder here, so the location counts as unavailable. A test makes it
        // available again by creating the folder at the returned url.
        offline.url = home_.home() / "Unmounted";
        StorageLocationStore::mutate(
            [&](StorageLocationRegistry& registry) { registry.locations.push_back(offline); });
        return offline;
    }

    // A snapshot folder whose captured configuration is `captured`.
    static void putSnapshot(const fs::path& bundle, const VMConfig& captured, const std::string& id) {
        // The folder's name and the id in meta.json must be the same text, as a snapshot is
        // deleted by that id and its folder is expected to vanish. What the snapshot reads comes
        // from the stack in capturedConfig, so passing a config without bootDiskLayers gives a
        // snapshot that holds no layer.
        const fs::path folder = bundle / "snapshots" / id;
        fs::create_directories(folder);
        Json meta = {{"id", id},
                     {"vmID", captured.id.string()},
                     {"name", "Before"},
                     {"notes", ""},
                     {"createdAt", "2026-01-02T03:04:05.000Z"},
                     {"includesMemoryState", false},
                     {"sizeBytes", 0},
                     {"capturedConfig", parseJSON(writeVMConfigJSON(captured))}};
        platform::writeFileAtomically(folder / "meta.json", writeJSON(meta));
    }

    // Hands over nothing but the id text: the collection finds the VM by scanning the library. A
    // change made to `config` after putLayeredVM has no effect unless it's written to the bundle
    // too.
    void collect(const VMConfig& config) { collectUnusedLayers(gc_, config.id.string()); }

    // `detail` is "single-file disk" when no base is left, else the number of bases that remain,
    // not counting the new overlay.
    std::string collapsedLine(const std::string& layer, const std::string& vm, const std::string& detail) {
        return "Layer GC: no clone reads " + layer + " of \"" + vm + "\" any more; the VM writes to it again (" +
               detail + ").";
    }

    // Nothing happened to the VM: same config.json, overlay still there,
    // no line, no record.
    void expectUntouched(const fs::path& bundle, const std::string& configBefore, const std::string& overlay) {
        // Compares the raw text, so even a rewrite with equal values but other formatting fails.
        // The log isn't checked here because some callers expect a skip line. The record list must
        // be empty as a whole, so a test that has already collapsed something clears it first.
        EXPECT_EQ(platform::readFile(bundle / "config.json"), configBefore);
        EXPECT_TRUE(fs::exists(bundle / overlay));
        EXPECT_TRUE(records().empty());
    }

    LayerGCContext gc_;
};

// An only base can become the single-file disk just when its name is the one that belongs to the
// disk format: "disk.asif" for asif, "disk.img" for raw. The other three cases have a free base
// too, but no base would remain below it and the name doesn't fit, so the collection stops without
// a word.
TEST_F(LayerGCTest, TheOnlyBaseGoesBackToBeingTheSingleFileDisk) {
    struct Case {
        DiskFormat format;
        std::string base;
        bool collapses;
    };
    const Case cases[] = {
        {DiskFormat::asif, "disk.asif", true},
        {DiskFormat::raw, "disk.img", true},
        {DiskFormat::raw, "disk.asif", false},
        {DiskFormat::asif, "disk.img", false},
        {DiskFormat::asif, "layer-0001.asif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // Base and format together make the name differ in each round, since the earlier rounds'
        // VMs stay in the library. They don't hold back later ones: their bases carry no vmID, so
        // an equal "disk.asif" there is their own file.
        VMConfig config = configNamed("Dev " + c.base + (c.format == DiskFormat::asif ? " asif" : " raw"));
        config.diskFormat = c.format;
        const fs::path bundle = putLayeredVM(config, {ownLayer(c.base)});
        // A key this build doesn't know survives the edit.
        Json document = documentAt(bundle);
        // Added straight to the file and before `before` is taken, so the cases that must not
        // collapse are compared with the text that holds the key.
        document["keyOfALaterBuild"] = Json::array({1, 2});
        platform::writeFileAtomically(bundle / "config.json", writeJSON(document));
        const std::string before = platform::readFile(bundle / "config.json");
        log_.clear();
        records_.clear();

        collect(config);

        if (!c.collapses) {
            expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
            EXPECT_TRUE(logLines().empty());
            continue;
        }
        const Json after = documentAt(bundle);
        EXPECT_FALSE(after.contains("bootDiskLayers"));
        // The collection edits the JSON document itself and takes out the layer entry; encoding a
        // VMConfig anew would drop a key the model doesn't know.
        EXPECT_EQ(after["keyOfALaterBuild"], Json::array({1, 2}));
        EXPECT_FALSE(fs::exists(bundle / "overlay-1a2b3c4d.asif"));
        EXPECT_EQ(platform::readFile(bundle / c.base), "layer " + c.base);  // the data stays put
        EXPECT_EQ(logLines(), std::vector<std::string>{collapsedLine(c.base, config.name, "single-file disk")});

        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        const DurableOperationRecord& record = stored[0];
        EXPECT_EQ(record.kind, DurableOperationKind::storageChange);
        EXPECT_EQ(record.state, DurableOperationState::completed);
        EXPECT_EQ(record.title, "Reclaimed a disk layer of \"" + config.name + "\"");
        EXPECT_EQ(record.detail, std::optional<std::string>("Its last linked clone is gone"));
        EXPECT_EQ(record.vmID, std::optional<std::string>(config.id.string()));
        EXPECT_EQ(record.vmName, std::optional<std::string>(config.name));
        EXPECT_EQ(record.origin, TaskOrigin::gui);
        EXPECT_TRUE(record.isInstantaneous);
        EXPECT_TRUE(record.completedAt.has_value());
        EXPECT_FALSE(record.errorMessage || record.mode || record.fractionCompleted || record.runnerPID ||
                     record.resultID || record.subject);
        // Finished records go to the history, not to an open record file.
        EXPECT_FALSE(operations_.load(record.id).has_value());
    }
}

// With more than one base, the top one turns into the overlay. Three bases "disk.asif",
// "layer-1.asif", "layer-2.asif" become the bases "disk.asif" and "layer-1.asif" under the overlay
// "layer-2.asif", logged as "2 layers below"; two bases leave just "disk.asif" under
// "layer-1.asif".
TEST_F(LayerGCTest, TheTopBaseBecomesTheOverlayAboveTheRemainingBases) {
    struct Case {
        std::size_t bases;
        std::string detail;
    };
    for (const Case& c : {Case{3, "2 layers below"}, Case{2, "1 layers below"}}) {
        SCOPED_TRACE(c.detail);
        VMConfig config = configNamed("Stack of " + std::to_string(c.bases));
        config.diskFormat = DiskFormat::asif;
        const UUID grandparent = UUID::random();
        std::vector<DiskLayerRef> bases;
        // No VM in the library has the grandparent's id, and the collapse goes ahead all the same:
        // the top base has to be the VM's own file, while the ones below may belong to others.
        bases.push_back(layerOf(grandparent, "disk.asif"));
        // The bottom base's seal differs from that of the layers above it, so the comparison
        // further down notices one that is dropped or moved between them.
        bases.back().seal = LayerSeal{1024, 1'700'000'000.5};
        for (std::size_t i = 1; i < c.bases; ++i)
            bases.push_back(ownLayer("layer-" + std::to_string(i) + ".asif", LayerSeal{2048, 1'700'000'100.25}));
        const std::string top = bases.back().fileName;
        const fs::path bundle = putLayeredVM(config, bases);
        const UUID parent = config.bootDiskLayers->parentVMID;
        log_.clear();
        records_.clear();

        collect(config);

        const VMConfig after = configAt(bundle);
        ASSERT_TRUE(after.bootDiskLayers.has_value());
        const DiskLayerStack& stack = *after.bootDiskLayers;
        ASSERT_EQ(stack.bases.size(), c.bases - 1);
        // The bound leaves out the last entry, which is now the overlay: with three bases, the
        // entries 0 and 1 are compared.
        for (std::size_t i = 0; i + 1 < c.bases; ++i) {
            EXPECT_EQ(stack.bases[i].fileName, bases[i].fileName);
            EXPECT_EQ(stack.bases[i].vmID, bases[i].vmID);
            EXPECT_EQ(stack.bases[i].seal, bases[i].seal);
        }
        EXPECT_EQ(stack.overlayFileName, top);
        // The former base holds the VM's data. Were it still marked as untouched, a later
        // collection could take it for an empty overlay and delete it.
        EXPECT_EQ(stack.overlayUntouched, std::optional<bool>(false));
        EXPECT_EQ(stack.parentVMID, parent);
        EXPECT_FALSE(fs::exists(bundle / "overlay-1a2b3c4d.asif"));
        EXPECT_TRUE(fs::exists(bundle / top));
        EXPECT_EQ(logLines(), std::vector<std::string>{collapsedLine(top, config.name, c.detail)});
        EXPECT_EQ(records().size(), 1u);

        // The overlay it writes now is no longer untouched: a second run
        // leaves the VM alone.
        const std::string collapsed = platform::readFile(bundle / "config.json");
        collect(config);
        EXPECT_EQ(platform::readFile(bundle / "config.json"), collapsed);
        EXPECT_EQ(records().size(), 1u);
    }
}

TEST_F(LayerGCTest, ASnapshotThatReadsTheTopBaseKeepsItUntilItIsDeleted) {
    VMConfig config = configNamed("Dev");
    config.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(config, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");
    // The captured config carries the stack that putLayeredVM just stored in `config`, so this
    // snapshot reads "disk.asif". That puts the name into the set of layers still read, and the
    // collapse is declined without a log line.
    putSnapshot(bundle, config, "5E1F0A2B-0000-4000-8000-000000000001");
    // A snapshot from before the fork reads no layer.
    VMConfig single = config;
    single.bootDiskLayers.reset();
    putSnapshot(bundle, single, "5E1F0A2B-0000-4000-8000-000000000002");

    collect(config);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_TRUE(logLines().empty());

    // Deleting the snapshot through its request collects the layer it was
    // the last to read.
    SnapshotRequestContext request;
    request.library = context_;
    // The collection lists the snapshots again when it runs, so the collapse expected below also
    // shows that the request removes the snapshot's folder before it makes this call. The second
    // snapshot is still there and holds nothing back.
    request.collectUnusedLayers = [this](const std::string& vmID) { collectUnusedLayers(gc_, vmID); };
    requests::DeleteSnapshot arguments;
    arguments.selector = "Dev";
    arguments.snapshotID = "5E1F0A2B-0000-4000-8000-000000000001";
    EXPECT_EQ(handleDeleteSnapshot(request, arguments).state, "deleted");
    EXPECT_FALSE(fs::exists(bundle / "snapshots" / "5E1F0A2B-0000-4000-8000-000000000001"));
    EXPECT_FALSE(configAt(bundle).bootDiskLayers.has_value());
    EXPECT_FALSE(fs::exists(bundle / "overlay-1a2b3c4d.asif"));
    EXPECT_EQ(logLines(), std::vector<std::string>{collapsedLine("disk.asif", "Dev", "single-file disk")});
}

TEST_F(LayerGCTest, ALinkedCloneThatReadsTheTopBaseKeepsIt) {
    VMConfig source = configNamed("Source");
    source.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(source, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");
    VMConfig clone = configNamed("Clone");
    clone.diskFormat = DiskFormat::asif;
    // The clone's own overlay is marked as written, which keeps the clone from being a candidate
    // but doesn't matter for its role as a reader: each stack in the library counts, whatever the
    // state of its overlay.
    const fs::path cloneBundle = putLayeredVM(clone, {layerOf(source.id, "disk.asif")}, "overlay-99999999.asif", false);

    collect(source);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_TRUE(logLines().empty());

    // A clone whose own base shares the name reads its own file, not the source's.
    fs::remove_all(cloneBundle);
    VMConfig other = configNamed("Other");
    // This base has no vmID, so it resolves to Other's id rather than the source's, and nothing
    // reads the source's "disk.asif" any longer.
    putLayeredVM(other, {ownLayer("disk.asif")}, "overlay-88888888.asif", false);
    collect(source);
    EXPECT_FALSE(configAt(bundle).bootDiskLayers.has_value());
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(LayerGCTest, ACopyRefusedAsADuplicateStillCountsAsAReader) {
    // A copy of the bundle shares the VM's id; which of the two owns which
    // layer file can't be told apart, so nothing is reclaimed while it's there.
    VMConfig source = configNamed("Source");
    source.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(source, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");
    const fs::path copy = root_ / "Source copy.corvane";
    fs::copy(bundle, copy, fs::copy_options::recursive);
    // The scan accepts one of the two bundles, yet the refused one is still among the readers.
    // layersReadByOthers passes over the first reader with the VM's id as the VM itself and counts
    // the second, whose base without a vmID resolves to that same id. So "disk.asif" is still
    // read, and as this is no failure to see something, no line is logged.
    ASSERT_EQ(context_.scanLibrary().items.size(), 1u);

    collect(source);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_TRUE(logLines().empty());

    fs::remove_all(copy);
    collect(source);
    EXPECT_FALSE(configAt(bundle).bootDiskLayers.has_value());
}

TEST_F(LayerGCTest, WhatCantBeSeenSkipsWithALine) {
    VMConfig config = configNamed("Dev");
    config.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(config, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");

    // An unmounted storage location might hold a clone that reads the layer.
    const StorageLocation offline = addOfflineLocation();
    collect(config);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "Layer GC: skipped \"Dev\": Corvane can't see every VM right now (" +
                              offline.url.string() +
                              " isn't available or can't be read), so it can't tell whether linked clones there "
                              "read this disk."});
    // With the folder there, the scan has no complaint left and the collection gets as far as the
    // snapshots, which the next two parts need.
    fs::create_directories(offline.url);

    // Snapshots that can't be listed might read it too.
    log_.clear();
    // A regular file in the place of the snapshots folder makes the listing fail. A bundle with no
    // "snapshots" entry at all is different: it simply has no snapshots, and other tests here
    // collapse in that state.
    std::ofstream(bundle / "snapshots") << "not a folder";
    collect(config);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_EQ(logLines(), std::vector<std::string>{"Layer GC: skipped \"Dev\": its snapshots couldn't be read."});

    log_.clear();
    // No value means the snapshots couldn't be read, while an empty set would mean they read no
    // layer and would let the collapse go ahead. With this function set, the snapshot store isn't
    // asked.
    gc_.snapshotLayerReads = [](const VMItem&) -> std::optional<std::set<std::string>> { return std::nullopt; };
    fs::remove(bundle / "snapshots");
    collect(config);
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    EXPECT_EQ(logLines(), std::vector<std::string>{"Layer GC: skipped \"Dev\": its snapshots couldn't be read."});
}

TEST_F(LayerGCTest, SilentStopsChangeNothing) {
    struct Case {
        std::string name;
        std::vector<DiskLayerRef> bases;
        std::optional<bool> untouched;
        std::function<void(const VMConfig&, const fs::path&)> arrange;
    };
    const UUID someoneElse = UUID::random();
    // The first four cases end in candidate(): the overlay flag must be exactly true, so an unset
    // one stops like false, and a live runner or a "state.vzsave" stops as well. The last two pass
    // it and end at the decision, because the top base is another VM's file or there is no base to
    // fall back to.
    const Case cases[] = {
        {"written overlay", {ownLayer("disk.asif")}, false, {}},
        {"overlay of unknown state", {ownLayer("disk.asif")}, std::nullopt, {}},
        {"running", {ownLayer("disk.asif")}, true,
         [this](const VMConfig& config, const fs::path&) { running_.insert(config.id.string()); }},
        {"suspended", {ownLayer("disk.asif")}, true,
         [](const VMConfig&, const fs::path& bundle) { std::ofstream(bundle / "state.vzsave") << "memory"; }},
        {"top of another VM", {ownLayer("disk.asif"), layerOf(someoneElse, "layer-1.asif")}, true, {}},
        {"no bases", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VMConfig config = configNamed(c.name);
        config.diskFormat = DiskFormat::asif;
        const fs::path bundle = putLayeredVM(config, c.bases, "overlay-1a2b3c4d.asif", c.untouched);
        if (c.arrange) c.arrange(config, bundle);
        const std::string before = platform::readFile(bundle / "config.json");
        collect(config);
        expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    }
    // A single-file VM and an id nobody has.
    VMConfig single = configNamed("Single");
    const fs::path singleBundle = putVM(single, {"disk.img"});
    const std::string before = platform::readFile(singleBundle / "config.json");
    collect(single);
    collectUnusedLayers(gc_, UUID::random().string());
    EXPECT_EQ(platform::readFile(singleBundle / "config.json"), before);
    // The log isn't cleared between the cases, so this one check covers all of the rounds above as
    // well as the single-file VM and the unknown id.
    EXPECT_TRUE(logLines().empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(LayerGCTest, LayerNamesOutsideTheBundleAreLeftAlone) {
    // An imported or hand-edited config.json must not have the collection
    // delete, or hand the VM, a file outside its bundle.
    const fs::path outside = home_.home() / "precious.asif";
    std::ofstream(outside) << "not ours";
    struct Case {
        std::string name;
        std::vector<DiskLayerRef> bases;
        std::string overlay;
    };
    // The name check comes after the decision to collapse, so each case must be reclaimable apart
    // from its names. That's why the bad base is the top one of two: it's the one to become the
    // overlay. A backslash is an ordinary character in a Linux file name, but isPlainFileName
    // refuses it too.
    const Case cases[] = {
        {"escaping overlay", {ownLayer("disk.asif")}, "../../precious.asif"},
        {"absolute overlay", {ownLayer("disk.asif")}, outside.string()},
        {"overlay with a backslash", {ownLayer("disk.asif")}, "..\\precious.asif"},
        {"escaping top base", {ownLayer("disk.asif"), ownLayer("../../precious.asif")}, "overlay-1a2b3c4d.asif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VMConfig config = configNamed(c.name);
        config.diskFormat = DiskFormat::asif;
        const fs::path bundle = putLayeredVM(config, c.bases, c.overlay);
        const std::string before = platform::readFile(bundle / "config.json");
        log_.clear();
        collect(config);
        EXPECT_EQ(platform::readFile(bundle / "config.json"), before);
        EXPECT_EQ(platform::readFile(outside), "not ours");
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(logLines(), std::vector<std::string>{"Layer GC: skipped \"" + c.name +
                                                       "\": its layer files aren't all plain file names in its "
                                                       "bundle."});
    }
}

// Makes a folder immutable for the scope, so nothing can be written in it.
class ImmutableFolder {
public:
    // Any failure leaves set_ false, and the test then skips. The present flags are read first so
    // that only one bit is added. Linux needs a file system that supports the flag and a process
    // with the privilege to change it.
    explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        // Once this is on, no entry can be created, renamed or removed in the folder, not even by
        // root, which plain permission bits wouldn't stop. Files already in it can still be
        // written in place.
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // The flag has to go again, or the bundle's files couldn't be deleted afterwards. This also
    // runs when the test skips. The flags are read afresh and one bit is cleared, and only if the
    // constructor managed to set it.
    ~ImmutableFolder() {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool set() const { return set_; }

private:
    // Owned by the object and negative when the folder couldn't be opened, in which case there is
    // nothing to close.
    int fd_;
    bool set_ = false;
};

TEST_F(LayerGCTest, AConfigurationThatCantBeWrittenKeepsEverything) {
    VMConfig config = configNamed("Dev");
    config.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(config, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");
    {
        // The block limits the frozen state to the one collection. config.json is edited before
        // the overlay is removed, so a failed edit returns while the stack on disk still names
        // files that exist.
        ImmutableFolder frozen(bundle);
        if (!frozen.set()) GTEST_SKIP() << "this file system or user can't make a folder immutable";
        collect(config);
    }
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, as the rest is the system's own error text.
    EXPECT_TRUE(lines[0].starts_with("Layer GC: couldn't collapse \"Dev\": ")) << lines[0];
}

TEST_F(LayerGCTest, CandidatesAreTheUntouchedLayeredVMsInLibraryOrder) {
    auto item = [](const std::string& name, std::optional<DiskLayerStack> stack) {
        VMItem vm;
        vm.config = configNamed(name);
        vm.config.bootDiskLayers = std::move(stack);
        return vm;
    };
    const DiskLayerStack untouched{{ownLayer("disk.asif")}, "overlay-1.asif", UUID::random(), true};
    DiskLayerStack written = untouched;
    written.overlayUntouched = false;
    DiskLayerStack unknown = untouched;
    unknown.overlayUntouched.reset();
    // The names are out of alphabetical order, so a sorted result would fail. Of the five, the
    // first and the last qualify: a VM without layers, a written overlay and one of unknown state
    // are left out. No bundle is needed, since the function looks at the configs alone.
    const std::vector<VMItem> items = {item("b", untouched), item("single", std::nullopt), item("w", written),
                                       item("u", unknown), item("a", untouched)};
    EXPECT_EQ(layerGCCandidates(items),
              (std::vector<std::string>{items[0].config.id.string(), items[4].config.id.string()}));
}

TEST_F(LayerGCTest, TheRunTakesEachVMsLockInTurnAndStopsWithTheServer) {
    VMConfig first = configNamed("First");
    first.diskFormat = DiskFormat::asif;
    const fs::path firstBundle = putLayeredVM(first, {ownLayer("disk.asif")});
    VMConfig second = configNamed("Second");
    second.diskFormat = DiskFormat::asif;
    const fs::path secondBundle = putLayeredVM(second, {ownLayer("disk.asif")});

    KeyedAsyncLock locks;
    std::mutex seenLock;
    std::vector<std::string> seen;  // "<VM>: <holder of its lock>"
    // A copy, so the probe set on it doesn't reach gc_.
    auto context = std::make_shared<LayerGCContext>(gc_);
    // Called in the middle of a collection, which makes it a good place to see who holds the VM's
    // lock at that moment. It runs on another thread, hence the mutex around `seen`. The empty set
    // it returns says that no snapshot reads a layer, so the collapse goes on.
    context->snapshotLayerReads = [&](const VMItem& vm) -> std::optional<std::set<std::string>> {
        const auto holder = locks.holder(vm.config.id.string());
        std::lock_guard guard(seenLock);
        seen.push_back(vm.config.name + ": " + (holder ? holder->activity : "nobody"));
        return std::set<std::string>{};
    };

    // A request holds the first VM; the run waits for it.
    ASSERT_FALSE(dispatch::runUntilReady(locks.acquire(first.id.string(), {"taking a snapshot"}, std::nullopt), 2s));
    auto alive = std::make_shared<const int>(0);
    auto run = dispatch::spawn(dispatch::Queue::global(),
                               runLayerGCForVMs(context, locks, {first.id.string(), second.id.string()}, alive));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return locks.waiterCount(first.id.string()) == 1; }, 10s));
    // Checked only once the run is queued for the lock; any earlier, the VM could be unchanged
    // merely because the run hadn't started.
    EXPECT_TRUE(configAt(firstBundle).bootDiskLayers.has_value());
    locks.release(first.id.string());
    dispatch::runUntilReady(run, 20s);

    EXPECT_EQ(seen, (std::vector<std::string>{"First: finishing another task", "Second: finishing another task"}));
    EXPECT_FALSE(configAt(firstBundle).bootDiskLayers.has_value());
    EXPECT_FALSE(configAt(secondBundle).bootDiskLayers.has_value());
    // Can be checked without waiting, because the run releases each lock before it finishes.
    EXPECT_FALSE(locks.holder(first.id.string()).has_value());
    EXPECT_FALSE(locks.holder(second.id.string()).has_value());

    // Once the server is gone the run stops before its next VM.
    VMConfig third = configNamed("Third");
    third.diskFormat = DiskFormat::asif;
    const fs::path thirdBundle = putLayeredVM(third, {ownLayer("disk.asif")});
    std::weak_ptr<const void> gone;
    {
        // The only owner goes away at the end of this block, so `gone` has expired before the run
        // starts. The run looks at it before it asks for a lock. Third is as collectable as the
        // two before it, so nothing else explains why it keeps its layers.
        auto server = std::make_shared<const int>(0);
        gone = server;
    }
    dispatch::runUntilReady(runLayerGCForVMs(context, locks, {third.id.string()}, gone), 20s);
    EXPECT_TRUE(configAt(thirdBundle).bootDiskLayers.has_value());
}

TEST_F(LayerGCTest, StartUpSkipsEverythingWhileStorageIsMissing) {
    VMConfig config = configNamed("Dev");
    config.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(config, {ownLayer("disk.asif")});
    const std::string before = platform::readFile(bundle / "config.json");
    const StorageLocation offline = addOfflineLocation();

    KeyedAsyncLock locks;
    auto alive = std::make_shared<const int>(0);
    // The warning makes the step return before it starts a task, so the log can be read at once.
    // The line names no VM because the whole library is skipped.
    collectLayersAtStartup(std::make_shared<const LayerGCContext>(gc_), locks, alive);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "Layer GC: skipped for now: Corvane can't see every VM right now (" +
                              offline.url.string() +
                              " isn't available or can't be read), so it can't tell whether linked clones there "
                              "read this disk."});
    expectUntouched(bundle, before, "overlay-1a2b3c4d.asif");
}

TEST_F(LayerGCTest, StartUpCollectsEveryCandidateInTheBackground) {
    VMConfig first = configNamed("First");
    first.diskFormat = DiskFormat::asif;
    const fs::path firstBundle = putLayeredVM(first, {ownLayer("disk.asif")});
    VMConfig second = configNamed("Second");
    second.diskFormat = DiskFormat::asif;
    const fs::path secondBundle = putLayeredVM(second, {ownLayer("disk.asif"), ownLayer("layer-1.asif")});

    std::promise<void> bothDone;
    int done = 0;
    // The handler fills records_ itself, as records() is compared below. A collection files its
    // record last, after config.json, the overlay and the log line, so once the second record
    // arrives both VMs are finished. The count is compared with exactly 2 because a promise can be
    // fulfilled only once.
    operations_.setOnChange([&](const DurableOperationRecord& record) {
        std::lock_guard guard(logLock_);
        records_.push_back(record);
        if (++done == 2) bothDone.set_value();
    });
    // The task outlives this test's wait by its last release: the lock
    // stays for the rest of the program.
    static KeyedAsyncLock& locks = *new KeyedAsyncLock;
    // Must stay alive through the wait below: if it expired after the first VM, the run would stop
    // and the second record would never come.
    auto alive = std::make_shared<const int>(0);
    collectLayersAtStartup(std::make_shared<const LayerGCContext>(gc_), locks, alive);
    ASSERT_EQ(bothDone.get_future().wait_for(30s), std::future_status::ready);

    EXPECT_FALSE(configAt(firstBundle).bootDiskLayers.has_value());
    EXPECT_EQ(configAt(secondBundle).bootDiskLayers->overlayFileName, "layer-1.asif");
    EXPECT_EQ(records().size(), 2u);
    std::vector<std::string> lines = logLines();
    // Sorting makes the comparison independent of the order in which the scan lists the two VMs.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{collapsedLine("disk.asif", "First", "single-file disk"),
                                               collapsedLine("layer-1.asif", "Second", "1 layers below")}));
}

// The step as the service installs it: over the server's own parts (the
// real library, runner registry, configuration store and operation store).
TEST_F(LayerGCTest, TheInstalledStartUpStepCollectsOverTheServersParts) {
    VMConfig config = configNamed("Dev");
    config.diskFormat = DiskFormat::asif;
    const fs::path bundle = putLayeredVM(config, {ownLayer("disk.asif")});

    StartupStepSeams steps;
    // The installed step owns the token that its task holds weakly, so `steps` has to outlive the
    // collection for the VM to be reached.
    installLayerCollectionStartupStep(steps);
    ASSERT_TRUE(steps.collectLayersAtStartup);
    ControlServer server;
    std::promise<DurableOperationRecord> stored;
    // Fits a library with a single candidate: one collection files one record, and a second
    // set_value would throw.
    server.operationStore().setOnChange([&](const DurableOperationRecord& record) { stored.set_value(record); });
    steps.collectLayersAtStartup(server, home_.supportDirectory());
    auto future = stored.get_future();
    // The record is filed inside the collection, before the run gives back the VM's lock. Its
    // arrival therefore doesn't mean that the task is done with the server, whose locks it uses by
    // reference; the wait at the end covers that.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const DurableOperationRecord record = future.get();
    EXPECT_EQ(record.title, "Reclaimed a disk layer of \"Dev\"");
    EXPECT_EQ(record.origin, TaskOrigin::gui);
    EXPECT_FALSE(configAt(bundle).bootDiskLayers.has_value());
    EXPECT_FALSE(fs::exists(bundle / "overlay-1a2b3c4d.asif"));
    // The task lets go of the VM's lock once done.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server.vmLocks().holder(config.id.string()); }, 10s));
}

}  // namespace
}  // namespace corvane::service
