// What the revert tests share: a VM bundle in a temporary folder, snapshots
// written into it, and a view of the bundle's top level to compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/library_scan.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service::revert_test {

// Has no letters, so it reads the same in upper and lower case, unlike the snapshot id below.
inline constexpr const char* kVMID = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kSnapshotID = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Creates missing parent folders, so the first file written also creates the bundle; the fixture
// doesn't create it up front.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Gives "" for a missing file too; use present() to tell that from an empty one.
inline std::string readText(const std::filesystem::path& file) { return platform::tryReadFile(file).value_or(""); }

// Doesn't follow links, so a link whose target is gone still counts as present.
inline bool present(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// The character goes through unsigned char because tolower is undefined for negative values, which
// a plain char can hold.
inline std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A complete configuration document of the VM "Dev".
inline Json baseDocument() {
    // Goes through the typed configuration and its writer, so the document has the form the
    // service itself writes, and a test can change single keys from there.
    VMConfig config;
    config.id = *UUID::parse(kVMID);
    config.name = "Dev";
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    config.macAddress = "52:54:00:00:00:01";
    return parseJSON(writeVMConfigJSON(config));
}

// The base for revert tests: each gets a fresh home and bundle path, and files appear only as the
// helpers write them.
class RevertFixture : public ::testing::Test {
protected:
    ~RevertFixture() override {
        // Drops claims a failed test never ended, so the next test can claim again.
        const std::lock_guard guard(revertsInProgressLock());
        revertsInProgress().clear();
    }

    std::filesystem::path bundle() const { return folder_.path() / "Dev.corvane"; }
    std::filesystem::path aside() const { return bundle() / ".restore-aside"; }
    std::filesystem::path staging() const { return bundle() / ".restore-tmp"; }
    std::filesystem::path journal() const { return bundle() / ".restore-in-progress"; }
    std::filesystem::path trash() const { return home_.home() / ".local" / "share" / "Trash" / "files"; }

    // Writes config.json and answers the item a library scan would make of it.
    VMItem item(const Json& document) const {
        const std::string text = writeJSON(document, JSONStyle::pretty);
        writeText(bundle() / "config.json", text);
        VMItem vm;
        vm.bundleURL = bundle();
        vm.configURL = bundle() / "config.json";
        vm.config = readVMConfigJSON(text);
        // Built from the typed configuration and not from the text on disk, so it carries what the
        // writer produces, which may differ from the document passed in.
        vm.document = std::make_shared<Json>(parseJSON(writeVMConfigJSON(vm.config)));
        return vm;
    }

    // Writes snapshots/<id> with its files and meta.json; answers the
    // snapshot as a listing reads it.
    ServiceSnapshot writeSnapshot(const std::string& id, const std::string& name, const std::optional<Json>& captured,
                                  bool includesMemory, const std::map<std::string, std::string>& files,
                                  const std::string& createdAt = "2026-01-01T00:00:00.000Z") const {
        const std::filesystem::path folder = bundle() / "snapshots" / id;
        // Writing the same id twice starts over, so files of the first version can't mix with the
        // second.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& [file, text] : files) writeText(folder / file, text);
        Json meta = {{"id", id}, {"vmID", kVMID}, {"name", name}, {"createdAt", createdAt},
                     {"includesMemoryState", includesMemory}};
        // Without a captured configuration the key is left out altogether, not written as null.
        if (captured) meta["capturedConfig"] = *captured;
        writeText(folder / "meta.json", writeJSON(meta, JSONStyle::pretty));
        ServiceSnapshot snapshot = fromJSON<ServiceSnapshot>(meta);
        // Keeps the id equal to the folder's name, whatever decoding made of it.
        snapshot.id = id;
        return snapshot;
    }

    // Paths are relative to the bundle and may name subfolders; files already there are
    // overwritten.
    void putOldFiles(const std::map<std::string, std::string>& files) const {
        for (const auto& [file, text] : files) writeText(bundle() / file, text);
    }

    // Every entry at the bundle's top level with its content ("<folder>" for folders).
    std::map<std::string, std::string> topLevel() const {
        // Sorted by name, so two states compare equal whatever order the directory lists them in.
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(bundle()))
            found[entry.path().filename().string()] =
                entry.is_directory() && !entry.is_symlink() ? "<folder>" : readText(entry.path());
        return found;
    }

    testing::TempHome home_;
    testing::TempDir folder_;
};

}  // namespace corvane::service::revert_test
