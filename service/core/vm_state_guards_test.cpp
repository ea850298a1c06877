/*
 * Runs the guards against a small in-memory library whose scan and storage warning come from
 * lambdas over fixture fields, so a test steers the outcome by changing those fields between
 * calls. Refusals are compared as whole sentences, with an empty string standing for a call that
 * passed. The saved-session and reclaimable-layer tests also need real files, and build their
 * bundles under a temporary home.
 */
#include "service/core/vm_state_guards.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Without an owner the ref means a file of the VM's own; with another VM's id it makes the holder
// a linked clone of that VM.
DiskLayerRef base(std::optional<UUID> owner, std::string file) {
    DiskLayerRef ref;
    ref.vmID = owner;
    ref.fileName = std::move(file);
    return ref;
}

LibraryItem vm(const std::string& name, bool isTemplate = false, std::vector<DiskLayerRef> bases = {},
               bool withStack = false) {
    LibraryItem item;
    item.config.id = UUID::random();
    item.config.name = name;
    item.config.isTemplate = isTemplate;
    // With no bases and the default flag the layers stay unset, so plain_ and golden_ have no
    // stack at all rather than an empty one.
    if (withStack || !bases.empty()) {
        DiskLayerStack stack;
        stack.bases = std::move(bases);
        stack.overlayFileName = "overlay.asif";
        item.config.bootDiskLayers = stack;
    }
    return item;
}

// Gives the refusal's text, or "" when the call returns normally. Only ServiceError is caught, so
// an exception of another type escapes and fails the test.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
        return error.localizedDescription();
    }
    return "";
}

class VMStateGuardsTest : public ::testing::Test {
protected:
    VMStateGuardsTest() {
        // source_ and golden_ have to be made before their clones: ids are random, and the clones'
        // refs copy them.
        source_ = vm("Source", false, {base(std::nullopt, "base-1.asif")});
        golden_ = vm("Golden", true);
        cloneOfSource_ = vm("Fork", false, {base(source_.config.id, "base-1.asif")});
        cloneOfTemplate_ = vm("Web", false, {base(golden_.config.id, "disk.asif")});
        // The owner is a fresh id that no library item carries, so nothing can show that this base
        // comes from a template.
        orphan_ = vm("Orphan", false, {base(UUID::random(), "disk.asif")});
        plain_ = vm("Plain");
        // A stack naming its own id counts as own, never as a clone of itself.
        selfNamed_ = vm("Self");
        selfNamed_.config.bootDiskLayers = DiskLayerStack{};
        selfNamed_.config.bootDiskLayers->bases = {base(selfNamed_.config.id, "b.asif")};
        // The library holds copies. A later change to a member such as plain_ doesn't reach the
        // scan.
        library_ = {source_, golden_, cloneOfSource_, cloneOfTemplate_, orphan_, plain_, selfNamed_};
    }

    // The lambdas read the fields when called, not when the guards are built, and they capture the
    // fixture, so the guards must not outlive it.
    VMStateGuards guards() {
        return VMStateGuards({[this]() -> std::optional<std::vector<LibraryItem>> {
                                  // A failed scan is nullopt, which the guards can tell from a
                                  // library that was read and is empty.
                                  if (scanFails_) return std::nullopt;
                                  return library_;
                              },
                              [this](const std::vector<LibraryItem>&) { return warning_; }});
    }

    LibraryItem source_, golden_, cloneOfSource_, cloneOfTemplate_, orphan_, plain_, selfNamed_;
    std::vector<LibraryItem> library_;
    bool scanFails_ = false;
    std::optional<std::string> warning_;
};

TEST_F(VMStateGuardsTest, LinkedClonesInScanOrderNeverTheVMItself) {
    auto fork2 = vm("Fork 2", false, {base(source_.config.id, "base-1.asif")});
    // Placed in front though made last, so the expected order "Fork 2", "Fork" can only come from
    // the scan order.
    library_.insert(library_.begin(), fork2);
    const auto clones = guards().linkedClones(source_.config.id.string());
    ASSERT_EQ(clones.size(), 2u);
    EXPECT_EQ(clones[0].config.name, "Fork 2");
    EXPECT_EQ(clones[1].config.name, "Fork");
    EXPECT_TRUE(guards().linkedClones(selfNamed_.config.id.string()).empty());
    scanFails_ = true;
    EXPECT_TRUE(guards().linkedClones(source_.config.id.string()).empty());
}

TEST_F(VMStateGuardsTest, StorageCheck) {
    const std::string unseen =
        "Corvane can't see every VM right now (Archive isn't available or can't be read), so it can't tell "
        "whether linked clones there read this disk";
    struct Case {
        const char* name;
        const LibraryItem* vm;
        std::optional<std::string> warning;
        bool scanFails;
        std::string expected;  // empty: passes
    };
    // Golden has no stack, yet Web's base is its disk.asif, so it is refused like a lender. Fork
    // only reads Source's layer and lends none, so the same warning lets it pass. A failed scan
    // refuses with a reason of its own, even with no warning set.
    const std::vector<Case> cases = {
        {"plain VM, storage missing", &plain_, unseen, false, ""},
        {"clone without own base, storage missing", &cloneOfSource_, unseen, false, ""},
        {"template without stack, storage missing", &golden_, unseen, false,
         "Flattening \"Golden\" has to wait: " + unseen +
             ". Connect the storage (or remove it in Settings → Storage) and try again."},
        {"lending VM, library unreadable", &source_, std::nullopt, true,
         "Flattening \"Source\" has to wait: Corvane couldn't read its library. Connect the storage (or remove it "
         "in Settings → Storage) and try again."},
        {"lending VM, library whole", &source_, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are set on every pass, so no case inherits the state of the one before.
        warning_ = c.warning;
        scanFails_ = c.scanFails;
        EXPECT_EQ(refusal([&] { guards().requireStorageAvailable(*c.vm, "Flattening"); }), c.expected);
    }
    warning_.reset();
    scanFails_ = false;
    const auto clones = guards().requireStorageAvailable(source_, "Reverting");
    ASSERT_EQ(clones.size(), 1u);
    EXPECT_EQ(clones[0].config.id, cloneOfSource_.config.id);
}

TEST_F(VMStateGuardsTest, LinkedCloneCheck) {
    const auto sentence = [](const std::string& feature, const std::string& name) {
        return feature + " isn't available for \"" + name +
               "\" because it's a linked clone — part of its disk lives in the VM it was forked from.";
    };
    struct Case {
        const LibraryItem* vm;
        const char* feature;
        bool scanFails;
        std::string expected;
    };
    // Web's one base belongs to Golden, a template: cloning passes and exporting is refused. When
    // the scan fails, Golden can't be confirmed as a template, so cloning is refused too. Source's
    // base has no owner and doesn't make it a clone.
    const std::vector<Case> cases = {
        {&plain_, "Exporting", false, ""},
        {&source_, "Exporting", false, ""},
        {&cloneOfTemplate_, "Cloning", false, ""},
        {&cloneOfTemplate_, "Creating a template", false, ""},
        {&cloneOfTemplate_, "Exporting", false, sentence("Exporting", "Web")},
        {&cloneOfTemplate_, "Cloning", true, sentence("Cloning", "Web")},
        {&cloneOfSource_, "Cloning", false, sentence("Cloning", "Fork")},
        {&orphan_, "Cloning", false, sentence("Cloning", "Orphan")},
        {&orphan_, "Creating a template", false, sentence("Creating a template", "Orphan")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vm->config.name + " " + c.feature);
        scanFails_ = c.scanFails;
        EXPECT_EQ(refusal([&] { guards().requireNotLinkedClone(*c.vm, c.feature); }), c.expected);
    }
}

TEST_F(VMStateGuardsTest, SuspendedSessionIsOnlyTheSavedStateFile) {
    testing::TempHome home;
    plain_.bundle = home.supportDirectory() / "Plain.corvanevm";
    fs::create_directories(plain_.bundle);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // check looks at the bundle.
    std::ofstream(plain_.bundle / "state.manifest.json") << "{}";
    EXPECT_EQ(refusal([&] { VMStateGuards::requireNoSavedSession(plain_, "adding a disk"); }), "");
    std::ofstream(plain_.bundle / "state.vzsave") << "saved";
    EXPECT_EQ(refusal([&] { VMStateGuards::requireNoSavedSession(plain_, "adding a disk"); }),
              "\"Plain\" has a suspended session. Resume and shut it down, or discard the saved state, before adding "
              "a disk.");
}

TEST_F(VMStateGuardsTest, ReclaimableLayers) {
    testing::TempHome home;
    // Reader uses read.asif, which leaves free.asif as the only reclaimable file: a count of 1.
    auto owner = vm("Owner", false, {base(std::nullopt, "read.asif"), base(std::nullopt, "free.asif")});
    owner.bundle = home.supportDirectory() / "Owner.corvanevm";
    fs::create_directories(owner.bundle);
    std::ofstream(owner.bundle / "free.asif") << std::string(10000, 'x');
    const auto reader = vm("Reader", false, {base(owner.config.id, "read.asif")});
    const std::vector<LibraryItem> items = {owner, reader};
    const auto usage = guards().reclaimableLayerUsage(owner, items, false);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->first, 1u);
    // Allocated space usually comes in whole blocks, so the 10000 bytes written are a lower bound,
    // not the exact figure.
    EXPECT_GE(usage->second, 10000);
    EXPECT_EQ(guards().reclaimableLayerUsage(owner, items, true), std::nullopt);
    auto allRead = reader;
    allRead.config.id = UUID::random();
    // This reader now uses both files, so nothing is left to reclaim, and the result is nullopt
    // rather than a pair of zeros.
    allRead.config.bootDiskLayers->bases.push_back(base(owner.config.id, "free.asif"));
    EXPECT_EQ(guards().reclaimableLayerUsage(owner, std::vector{owner, allRead}, false), std::nullopt);
    EXPECT_EQ(guards().reclaimableLayerUsage(plain_, items, false), std::nullopt);
    // Fork does have a base, but it belongs to Source, so it has no layer of its own to count.
    EXPECT_EQ(guards().reclaimableLayerUsage(cloneOfSource_, items, false), std::nullopt);
}

}  // namespace
}  // namespace corvane::service
