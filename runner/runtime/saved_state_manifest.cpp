/*
 * Maps the manifest and its file entries to JSON records and words the first mismatch between a
 * saved session and the present host. The checks run from the host build through the machine's
 * shape and the listed files to the product build; the first that fails returns its text, so later
 * mismatches go unmentioned. File sizes come through the caller's lookup, not from the disk
 * directly.
 */
#include "runner/runtime/saved_state_manifest.h"

#include "base/field_table.h"

namespace corvane::runtime {

CORVANE_DEFINE_RECORD(SavedStateManifest::File,
    field("name", &SavedStateManifest::File::name),
    field("size", &SavedStateManifest::File::size))

CORVANE_DEFINE_RECORD(SavedStateManifest,
    field("savedAt", &SavedStateManifest::savedAt),
    field("hostBuild", &SavedStateManifest::hostBuild),
    field("cpuCount", &SavedStateManifest::cpuCount),
    field("memoryMB", &SavedStateManifest::memoryMB),
    field("files", &SavedStateManifest::files),
    field("corvaneBuild", &SavedStateManifest::corvaneBuild))

std::optional<std::string> SavedStateManifest::incompatibilityReason(
    const std::string& currentHostBuild, const std::string& currentCorvaneBuild,
    std::int64_t currentCPUCount, std::uint64_t currentMemoryMB, const SizeLookup& sizeOf) const {
    if (hostBuild != currentHostBuild)
        return "macOS was updated since this VM was suspended (" + hostBuild + " \u2192 " +
               currentHostBuild + "); saved sessions don't survive that.";
    if (cpuCount != currentCPUCount || memoryMB != currentMemoryMB)
        return std::string(
            "The VM's CPUs or memory changed since it was suspended, and a saved session needs "
            "the same machine.");
    for (const File& file : files) {
        // Calling an empty std::function would throw, so a missing lookup counts as a missing
        // file.
        const std::optional<std::uint64_t> size = sizeOf ? sizeOf(file.name) : std::nullopt;
        if (!size) return file.name + " is missing, so the saved session has nothing to resume onto.";
        if (*size != file.size)
            return file.name +
                   " changed since the VM was suspended, so the saved session no longer matches the "
                   "disk.";
    }
    if (corvaneBuild && *corvaneBuild == currentCorvaneBuild) return std::nullopt;
    // Reached only once each listed file has its recorded size. Builds "41" and "42" give " (41 →
    // 42)"; with no recorded build the brackets are dropped.
    const std::string detail =
        corvaneBuild ? " (" + *corvaneBuild + " \u2192 " + currentCorvaneBuild + ")" : std::string();
    return "Corvane was updated since this VM was suspended" + detail +
           ", and the saved session doesn't restore on the new version. Its disk is as it was when "
           "it was suspended.";
}

}  // namespace corvane::runtime
