/*
 * Runs six groups of checks and returns one line per check, followed by an empty line and a
 * verdict. Every group reports to one shared Checks object, whose failure list decides both the
 * verdict and the result's flag. The two merge groups use the same config file in a temporary work
 * folder, one after the other, while the other groups work in memory. The groups that merge or
 * decode turn an exception into a single failed check, so the groups after them still run.
 */
#include "service/library/self_checks.h"

#include <optional>
#include <system_error>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "service/core/config_store.h"
#include "service/library/config_store_updates.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// Collects the outcome in two lists: a line for every check in the order they ran, and the bare
// names of those that failed.
class Checks {
public:
    void check(const std::string& name, bool passed) {
        lines.push_back((passed ? "[PASS] " : "[FAIL] ") + name);
        if (!passed) failures.push_back(name);
    }
    // A group that ended in an error: one failed check named by the prefix.
    void threw(const std::string& prefix, const std::exception& error) {
        // A platform error gives its localized description; other exceptions give only what().
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        check(prefix + (platformError ? platformError->localizedDescription() : std::string(error.what())), false);
    }

    std::vector<std::string> lines;
    std::vector<std::string> failures;
};

// The common starting point of the groups. Each copies it and changes just the fields it is about,
// so a difference found later can be traced to that change.
VMConfig makeFixture() {
    VMConfig config;
    config.id = UUID::random();
    config.createdAt = Date::now();
    config.name = "selftest";
    config.os = OSKind::linux;
    config.cpuCount = 2;
    config.memoryMB = 2048;
    config.diskSizeGB = 16;
    config.macAddress = "aa:bb:cc:dd:ee:ff";
    config.secureBoot = false;
    config.audioOutputDevice = true;
    config.bootDiskBus = "virtio";
    config.diskFormat = DiskFormat::raw;
    config.displayWidth = 1920;
    config.displayHeight = 1080;
    config.displayPPI = 80;
    config.isTemplate = false;
    config.hasBootedOnce = false;
    return config;
}

// Reads the file directly instead of asking the store, so the checks see what was really written.
VMConfig readBack(const fs::path& file) { return readVMConfigJSON(platform::readFile(file)); }

// Plays two writers that start from the same configuration: one saves a USB device to the file,
// the other renames the VM without having seen that device. The merged result has to carry both
// changes.
void mergeWithConcurrentWrite(Checks& checks, const VMConfig& fixture, const fs::path& file,
                              const SelfTestInterference& interference) {
    try {
        VMConfig concurrent = fixture;
        USBDeviceConfig dongle;
        dongle.id = UUID::random();
        dongle.vendorID = 1;
        dongle.productID = 2;
        dongle.name = "Concurrent Dongle";
        concurrent.usbPassthroughDevices = {dongle};
        ConfigStore::shared().save(concurrent, file);
        // Called inside the try block, so whatever it does to the file, or throws, ends as the
        // failed check of this group.
        if (interference) interference(file);

        VMConfig edited = fixture;
        edited.name = "renamed";
        // The fixture is passed as the state before the edit; compared with the edited one, it
        // shows that only the name was changed by the user.
        const auto result =
            mergeConfigFile(ConfigStore::shared(), file, writeVMConfigJSON(fixture), writeVMConfigJSON(edited));
        const VMConfig onDisk = readBack(file);
        checks.check("merge applies the user's changed field", result.config.name == "renamed");
        checks.check("merge preserves the concurrent USB write", result.config.usbPassthroughDevices.size() == 1);
        checks.check("returned merged matches on-disk",
                     onDisk.name == result.config.name && onDisk.usbPassthroughDevices.size() == 1);
    } catch (const std::exception& error) {
        checks.threw("merge round-trip threw: ", error);
    }
}

// Starts at 2 CPUs and 2048 MB. The other writer saves 8 CPUs, the user edits the memory to 4096
// with the CPU count still at 2, and the file must end with 8 and 4096: the stale 2 is no edit and
// must not win.
void mergeOfUntouchedField(Checks& checks, const VMConfig& fixture, const fs::path& file) {
    try {
        VMConfig concurrent = fixture;
        concurrent.cpuCount = 8;
        // Replaces whatever the first group left in the file, so this group doesn't depend on how
        // that one ended.
        ConfigStore::shared().save(concurrent, file);
        VMConfig edited = fixture;
        edited.memoryMB = 4096;
        mergeConfigFile(ConfigStore::shared(), file, writeVMConfigJSON(fixture), writeVMConfigJSON(edited));
        const VMConfig onDisk = readBack(file);
        checks.check("untouched field keeps the concurrent value", onDisk.cpuCount == 8);
        checks.check("touched field takes the edited value", onDisk.memoryMB == 4096);
    } catch (const std::exception& error) {
        checks.threw("untouched-field merge threw: ", error);
    }
}

void storageOverlap(Checks& checks) {
    // Made whole rather than assigned field by field: GCC 12 takes the
    // assignment of a literal to the empty name for an overflowing copy.
    const std::vector<StorageLocation> locations{
        StorageLocation{.id = UUID::random(), .name = "A", .url = "/Volumes/Disk/VMs"}};
    // Overlap counts in both directions, a folder inside a location and a folder around it. The
    // sibling "VMs2" begins with the same characters as "VMs", so a plain text prefix test would
    // get it wrong; whole path components have to be compared.
    const struct {
        const char* name;
        const char* candidate;
        bool overlaps;
    } cases[] = {
        {"overlap: identical path", "/Volumes/Disk/VMs", true},
        {"overlap: nested child", "/Volumes/Disk/VMs/sub", true},
        {"overlap: parent of existing", "/Volumes/Disk", true},
        {"overlap: sibling is allowed", "/Volumes/Disk/VMs2", false},
        {"overlap: unrelated is allowed", "/Users/me/Movies", false},
    };
    for (const auto& c : cases)
        checks.check(c.name, StorageLocationRegistry::overlappingLocation(c.candidate, locations) == c.overlaps);
}

void bundleNaming(Checks& checks, const VMConfig& fixture) {
    VMConfig config = fixture;
    config.id = UUID::random();
    // The space turns into a hyphen and the exclamation mark is dropped, which gives
    // "My-VM.corvane".
    config.name = "My VM!";
    config.cpuCount = 1;
    config.memoryMB = 1024;
    config.diskSizeGB = 8;
    const std::string name = config.bundleName();
    // The first eight hex digits of the id, without hyphens, in lower case; the folder name must
    // not contain them.
    std::string fragment = config.id.lowercaseString();
    std::erase(fragment, '-');
    fragment.resize(8);
    const std::string suffix = ".corvane";
    checks.check("bundleName is the sanitized name", name == "My-VM.corvane");
    // The length is tested first, since the subtraction would wrap around for a name shorter than
    // the suffix.
    checks.check("bundleName ends in .corvane",
                 name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
    checks.check("bundleName carries no id fragment", name.find(fragment) == std::string::npos);
}

void jsonEquality(Checks& checks) {
    // The same two members in another order: key order must not count as a difference.
    checks.check("jsonEqual: equal dicts", jsonEqual(parseJSON(R"({"a":1,"b":2})"), parseJSON(R"({"b":2,"a":1})")));
    checks.check("jsonEqual: differing dicts", !jsonEqual(parseJSON(R"({"a":1})"), parseJSON(R"({"a":2})")));
    checks.check("jsonEqual: nil vs value", !jsonEqual(std::nullopt, Json(1)));
}

void configurationCoding(Checks& checks, const VMConfig& fixture) {
    try {
        VMConfig config = fixture;
        config.audioOutputDevice = true;
        // The fixture has this off, so a field lost in coding would not pass as the value it
        // started with.
        config.secureBoot = true;
        const VMConfig decoded = readVMConfigJSON(writeVMConfigJSON(config));
        checks.check("config round-trips audioOutputDevice", decoded.audioOutputDevice);
        checks.check("config round-trips secureBoot", decoded.secureBoot);
        // Written by hand because it needs the old key, and it has no "audioOutputDevice" at all,
        // so a true value can only come from "audioDevice".
        const std::string legacy = R"({"id":")" + fixture.id.string() +
                                   R"(","name":"x","os":"linux","cpuCount":1,"memoryMB":1024,"diskSizeGB":8,)"
                                   R"("macAddress":"aa:bb:cc:dd:ee:ff","audioDevice":true})";
        checks.check("legacy audioDevice key maps to audioOutputDevice", readVMConfigJSON(legacy).audioOutputDevice);
    } catch (const std::exception& error) {
        checks.threw("codable migration threw: ", error);
    }
}

}  // namespace

SelfTestResult runSelfTest(const SelfTestInterference& interference) {
    std::error_code ignored;
    // The random id gives each run a folder of its own, so two runs at the same time don't share a
    // config file.
    const fs::path work = fs::temp_directory_path(ignored) / ("corvane-selftest-" + UUID::random().string());
    fs::create_directories(work, ignored);
    const fs::path file = work / "config.json";
    const VMConfig fixture = makeFixture();

    Checks checks;
    mergeWithConcurrentWrite(checks, fixture, file, interference);
    mergeOfUntouchedField(checks, fixture, file);
    storageOverlap(checks);
    bundleNaming(checks, fixture);
    jsonEquality(checks);
    configurationCoding(checks, fixture);

    checks.lines.emplace_back();
    // The verdict comes after every group has run; the count is of failed checks, and a group that
    // threw adds one.
    if (checks.failures.empty())
        checks.lines.emplace_back("All self-tests passed.");
    else
        checks.lines.push_back(std::to_string(checks.failures.size()) + " failure(s).");
    fs::remove_all(work, ignored);
    // Only the lines are moved out; the failure list is a separate member and can still be asked
    // whether it is empty.
    return SelfTestResult{std::move(checks.lines), checks.failures.empty()};
}

}  // namespace corvane::service
