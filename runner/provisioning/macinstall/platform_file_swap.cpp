#include "runner/provisioning/macinstall/platform_file_swap.h"

#include <cstdio>
#include <system_error>

#include "platform/foundation/files.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_store.h"

namespace corvane::provisioning {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = ".set-aside";

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void move(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) throw platform::FileError::fromErrno(error.value(), from, "move");
}

}  // namespace

PlatformFileSwap::PlatformFileSwap(const VMConfig& config, const runtime::VMStore& store)
    : bundleURL_(store.bundleDirectory(config)),
      names_{store.hardwareModelURL(config).filename().string(), (bundleURL_ / "machineId.bin").filename().string(),
             (bundleURL_ / "aux.bin").filename().string()} {}

PlatformFileSwap::PlatformFileSwap(fs::path bundleURL, std::vector<std::string> names)
    : bundleURL_(std::move(bundleURL)), names_(std::move(names)) {}

void PlatformFileSwap::prepareStaging() const {
    restoreBackup();
    if (entryExists(backupURL()))
        throw runtime::VMError::invalidConfig(
            "A previous install left this VM's platform files in " + backupURL().string() +
            ", and they couldn't be put back. Move them back into the VM's bundle, or remove that folder, and try "
            "again.");
    discardStaging();
    std::error_code error;
    fs::create_directories(stagingURL(), error);
    if (error) throw platform::FileError::fromErrno(error.value(), stagingURL(), "create the folder");
}

void PlatformFileSwap::commit() const {
    try {
        std::error_code error;
        fs::create_directories(backupURL(), error);
        if (error) throw platform::FileError::fromErrno(error.value(), backupURL(), "create the folder");
        for (const auto& name : names_)
            if (entryExists(bundleURL_ / name)) move(bundleURL_ / name, backupURL() / name);
        const fs::path marker = backupURL() / kMarker;
        std::FILE* file = std::fopen(marker.c_str(), "wbe");
        if (file == nullptr) throw platform::FileError::fromErrno(errno, marker, "write");
        std::fclose(file);
        for (const auto& name : names_) move(stagingURL() / name, bundleURL_ / name);
    } catch (...) {
        restoreBackup();
        throw;
    }
}

void PlatformFileSwap::restoreBackup() const noexcept {
    if (!entryExists(backupURL())) return;
    const bool allSetAside = entryExists(backupURL() / kMarker);
    bool failed = false;
    std::error_code ignored;
    for (const auto& name : names_) {
        const fs::path live = bundleURL_ / name, saved = backupURL() / name;
        if (entryExists(saved)) {
            fs::remove(live, ignored);
            std::error_code error;
            fs::rename(saved, live, error);
            if (error) failed = true;
        } else if (allSetAside) {
            // Every previous file was set aside: one without a copy is new.
            fs::remove(live, ignored);
        }
    }
    if (!failed) fs::remove_all(backupURL(), ignored);
}

void PlatformFileSwap::removeInstallFolder(std::string_view suffix) const noexcept {
    std::error_code ignored;
    fs::remove_all(bundleURL_ / (".install" + std::string(suffix)), ignored);
}

}  // namespace corvane::provisioning
