/*
 * Pins down the fixed forms of the runtime's records: run state texts, the mapping from machine
 * states, the saved state manifest and snapshot metadata. Encoding tests compare whole JSON
 * strings, so a change in key order, date format or the handling of absent values fails them.
 * Decoding tests separate what may be missing or odd from what must raise DecodingError. The
 * manifest tests also fix which incompatibility is named when several apply at once.
 */
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/saved_state_manifest.h"
#include "runner/runtime/snapshot.h"

namespace corvane::runtime {
namespace {

TEST(RunState, TextsAreExactAndCaseSensitive) {
    EXPECT_EQ(runtimeStateFromText("running"), VMRuntimeState::running);
    // A differing capital gives no state at all rather than a near match.
    EXPECT_EQ(runtimeStateFromText("Running"), std::nullopt);
    EXPECT_EQ(runtimeStateFromText("unresponsive"), VMRuntimeState::unresponsive);
    EXPECT_EQ(runtimeStateText(VMRuntimeState::snapshotting), "snapshotting");
}

TEST(RunState, MachineStatesMapByTheTable) {
    struct Case {
        MachineState machine;
        VMRuntimeState run;
    };
    const Case cases[] = {
        {MachineState::stopped, VMRuntimeState::stopped},
        {MachineState::running, VMRuntimeState::running},
        {MachineState::paused, VMRuntimeState::paused},
        {MachineState::error, VMRuntimeState::error},
        {MachineState::starting, VMRuntimeState::starting},
        {MachineState::pausing, VMRuntimeState::paused},
        {MachineState::resuming, VMRuntimeState::running},
        {MachineState::stopping, VMRuntimeState::stopping},
        {MachineState::saving, VMRuntimeState::paused},
        {MachineState::restoring, VMRuntimeState::restoring},
    };
    for (const Case& c : cases) {
        // Names the machine state by its number when a row fails, as the loop shares one
        // expectation.
        SCOPED_TRACE(static_cast<int>(c.machine));
        EXPECT_EQ(runtimeStateFromMachine(c.machine), c.run);
    }
    // The enum's underlying type is int, so 42 is a valid value to hold although no enumerator has
    // it. It takes the fallback after the switch.
    EXPECT_EQ(runtimeStateFromMachine(static_cast<MachineState>(42)), VMRuntimeState::error);
}

// Shared by the encoding and the incompatibility tests, so a changed value here must be changed in
// the expected JSON and messages too.
SavedStateManifest sampleManifest() {
    SavedStateManifest manifest;
    // The milliseconds start with a zero, which shows that the encoder pads them to three digits.
    manifest.savedAt = *parseDate("2025-03-04T05:06:07.089Z");
    manifest.hostBuild = "15.3 (24D60)";
    manifest.cpuCount = 4;
    manifest.memoryMB = 8192;
    manifest.files = {{"disk.img", 1000}, {"efi-vars.bin", 20}};
    manifest.corvaneBuild = "1.0 (7) abc";
    return manifest;
}

TEST(SavedStateManifest, EncodesSortedWithMilliseconds) {
    // The J delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, as in the host build, which would end a plain raw string early.
    EXPECT_EQ(writeJSON(sampleManifest().toJSON()),
              R"J({"corvaneBuild":"1.0 (7) abc","cpuCount":4,"files":[{"name":"disk.img","size":1000},)J"
              R"J({"name":"efi-vars.bin","size":20}],"hostBuild":"15.3 (24D60)","memoryMB":8192,)J"
              R"J("savedAt":"2025-03-04T05:06:07.089Z"})J");
}

TEST(SavedStateManifest, DecodingNeedsEveryKeyButTheBuild) {
    // Leaves out corvaneBuild and adds an unknown key; both are accepted. The second text lacks
    // "files" and is refused.
    const std::string good =
        R"J({"cpuCount":1,"files":[],"hostBuild":"h","memoryMB":2,"savedAt":"2025-01-01T00:00:00Z","extra":1})J";
    const auto manifest = SavedStateManifest::fromJSON(parseJSON(good), {});
    EXPECT_EQ(manifest.corvaneBuild, std::nullopt);
    EXPECT_THROW(SavedStateManifest::fromJSON(
                     parseJSON(R"J({"cpuCount":1,"hostBuild":"h","memoryMB":2,"savedAt":"2025-01-01T00:00:00Z"})J"),
                     {}),
                 DecodingError);
}

TEST(SavedStateManifest, IncompatibilityChecksInOrder) {
    std::map<std::string, std::uint64_t> sizes{{"disk.img", 1000}, {"efi-vars.bin", 20}};
    // Stands in for looking up file sizes in the bundle. No value means the file is missing, which
    // is reported differently from a changed size.
    auto lookup = [&](const std::string& name) -> std::optional<std::uint64_t> {
        auto it = sizes.find(name);
        if (it == sizes.end()) return std::nullopt;
        return it->second;
    };
    const SavedStateManifest m = sampleManifest();
    EXPECT_EQ(m.incompatibilityReason("15.3 (24D60)", "1.0 (7) abc", 4, 8192, lookup), std::nullopt);
    // Host build, app build, CPUs and memory all differ here, yet only the host build is named,
    // because it is checked first.
    EXPECT_EQ(m.incompatibilityReason("15.4 (24E1)", "x", 1, 1, lookup),
              "macOS was updated since this VM was suspended (15.3 (24D60) \u2192 15.4 (24E1)); saved "
              "sessions don't survive that.");
    // With the host build equal again, the memory change from 8192 to 4096 wins over the differing
    // app build.
    EXPECT_EQ(m.incompatibilityReason("15.3 (24D60)", "x", 4, 4096, lookup),
              "The VM's CPUs or memory changed since it was suspended, and a saved session needs the "
              "same machine.");
    // Breaks both files at once: the missing disk.img is named before efi-vars.bin, whose size
    // went from 20 to 21. Putting disk.img back then brings out the second message.
    sizes.erase("disk.img");
    sizes["efi-vars.bin"] = 21;
    EXPECT_EQ(m.incompatibilityReason("15.3 (24D60)", "1.0 (7) abc", 4, 8192, lookup),
              "disk.img is missing, so the saved session has nothing to resume onto.");
    sizes["disk.img"] = 1000;
    EXPECT_EQ(m.incompatibilityReason("15.3 (24D60)", "1.0 (7) abc", 4, 8192, lookup),
              "efi-vars.bin changed since the VM was suspended, so the saved session no longer "
              "matches the disk.");
    sizes["efi-vars.bin"] = 20;
    // The app build is compared last, so its message appears only once the machine and the files
    // match.
    EXPECT_EQ(m.incompatibilityReason("15.3 (24D60)", "1.1 (8) def", 4, 8192, lookup),
              "Corvane was updated since this VM was suspended (1.0 (7) abc \u2192 1.1 (8) def), and "
              "the saved session doesn't restore on the new version. Its disk is as it was when it "
              "was suspended.");
    SavedStateManifest withoutBuild = m;
    // A manifest with no build counts as written by another build even though everything else
    // matches, and the message then leaves out the two versions.
    withoutBuild.corvaneBuild.reset();
    withoutBuild.files.clear();
    EXPECT_EQ(withoutBuild.incompatibilityReason("15.3 (24D60)", "1.0 (7) abc", 4, 8192, lookup),
              "Corvane was updated since this VM was suspended, and the saved session doesn't "
              "restore on the new version. Its disk is as it was when it was suspended.");
}

TEST(Snapshot, MinimalMetaReadsWithDefaults) {
    // With no createdAt in the JSON the reader uses the current time, so the result is checked to
    // lie between two clock readings.
    const Date before = Date::now();
    const Snapshot s = readSnapshotMetaJSON(
        R"J({"id":"11111111-2222-3333-4444-555555555555","vmID":"AAAAAAAA-2222-3333-4444-555555555555","name":"n"})J");
    EXPECT_EQ(s.notes, "");
    EXPECT_FALSE(s.includesMemoryState);
    EXPECT_EQ(s.sizeBytes, 0u);
    EXPECT_EQ(s.privateSizeBytes, std::nullopt);
    EXPECT_EQ(s.capturedConfig, std::nullopt);
    EXPECT_GE(s.createdAt, before);
    EXPECT_LE(s.createdAt, Date::now());
}

TEST(Snapshot, CreatedAtAndCapturedConfigReadLeniently) {
    const std::string head =
        R"J({"id":"11111111-2222-3333-4444-555555555555","vmID":"AAAAAAAA-2222-3333-4444-555555555555","name":"n",)J";
    // A number is read as seconds from the start of 2001 in UTC, so 0 gives that very date; a
    // string is read as an ISO date.
    EXPECT_EQ(readSnapshotMetaJSON(head + R"J("createdAt":0})J").createdAt,
              *parseDate("2001-01-01T00:00:00Z"));
    EXPECT_EQ(readSnapshotMetaJSON(head + R"J("createdAt":"2024-05-06T07:08:09.123Z"})J").createdAt,
              *parseDate("2024-05-06T07:08:09.123Z"));
    // Leniency stops at capturedConfig: a wrong type there is passed over and sizeBytes is still
    // read, while a string for sizeBytes or a missing id throws.
    EXPECT_EQ(readSnapshotMetaJSON(head + R"J("capturedConfig":"x","sizeBytes":5})J").sizeBytes, 5u);
    EXPECT_THROW(readSnapshotMetaJSON(head + R"J("sizeBytes":"5"})J"), DecodingError);
    EXPECT_THROW(readSnapshotMetaJSON(R"J({"vmID":"AAAAAAAA-2222-3333-4444-555555555555","name":"n"})J"),
                 DecodingError);
}

TEST(Snapshot, DamagedMetaIsADecodingErrorNeverACrash) {
    // Valid brackets nested 100000 deep, which would exhaust the stack of a parser that recursed
    // without a limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string cases[] = {"", "{", "null", "[1,2]", "\"meta\"", "{\"id\":1}", "\xff\xfe", deep,
                                 R"J({"id":"11111111-2222-3333-4444-555555555555","vmID":"x","name":"n"})J"};
    for (const std::string& bytes : cases) {
        // Shortened so that a failure does not print the whole nested text.
        SCOPED_TRACE(bytes.substr(0, 40));
        EXPECT_THROW(readSnapshotMetaJSON(bytes), DecodingError);
    }
}

TEST(Snapshot, WritesNotesAlwaysAndLeavesOutAbsentOptionals) {
    Snapshot s;
    s.id = *UUID::parse("11111111-2222-3333-4444-555555555555");
    s.vmID = *UUID::parse("AAAAAAAA-2222-3333-4444-555555555555");
    s.name = "n";
    s.createdAt = *parseDate("2024-05-06T07:08:09.123Z");
    EXPECT_EQ(writeJSON(s.toJSON()),
              R"J({"createdAt":"2024-05-06T07:08:09.123Z","id":"11111111-2222-3333-4444-555555555555",)J"
              R"J("includesMemoryState":false,"name":"n","notes":"","sizeBytes":0,)J"
              R"J("vmID":"AAAAAAAA-2222-3333-4444-555555555555"})J");
    // A measured size of 0 is not the same as no measurement, and equality must keep them apart.
    Snapshot measured = s;
    measured.privateSizeBytes = 0;
    EXPECT_FALSE(s == measured);
}

}  // namespace
}  // namespace corvane::runtime
