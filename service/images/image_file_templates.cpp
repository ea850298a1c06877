/*
 * Turns a local image file into a template, or finds the one already made from it. The file is
 * digested first, because its SHA-256 forms both the lock key and the lookup key. Under the lock
 * an existing template is preferred; otherwise the file is unpacked if needed, described by a
 * matching catalogue entry and converted. Temporary files are cleared whether the conversion
 * succeeds or throws.
 */
#include "service/images/image_file_templates.h"

#include <mutex>
#include <system_error>

#include "platform/foundation/unicode.h"
#include "service/core/shared_handler_routines.h"
#include "service/images/catalogue.h"
#include "service/images/image_fetch.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// The catalogue's cloud image whose published digest is this file's.
std::optional<CloudImageCatalogEntry> catalogueEntryForDigests(const std::string& sha256, const std::string& sha512) {
    // A catalogue that can't be loaded counts as empty, so the import goes on under the fallback
    // name. The digests passed in are expected in lower-case hex; only the entry's own is lowered
    // here.
    const CloudImageCatalog catalogue = loadCatalog().value_or(emptyCatalog());
    for (const CloudImageCatalogEntry& entry : catalogue.images) {
        if (entry.isMacOSInstaller() || !entry.digest) continue;
        const std::string digest = platform::lowercased(*entry.digest);
        if (digest == "sha256:" + sha256 || digest == "sha512:" + sha512) return entry;
    }
    return std::nullopt;
}

}  // namespace

VMItem templateFromImageFile(const TemplateProgress& progress, const fs::path& file, const fs::path& locationFolder,
                             const std::string& fallbackName, const TemplateCopier& copy) {
    const std::string checking = "Checking " + file.filename().string();
    const FileDigests digests = digestFileWithFraction(file, [&](double fraction) {
        if (progress) progress(checking, 0.1 * fraction);
    });
    // The folder is part of the key, so adding one image to two locations at once does not wait,
    // while two adds to the same location do.
    std::mutex& keyLock =
        CloudImageImporter::shared().keyLock("digest:" + digests.sha256 + "@" + locationFolder.string());
    const std::lock_guard held(keyLock);
    return templateForImage(locationFolder, digests.sha256, digests.sha512, file, progress, fallbackName, copy);
}

VMItem templateForImage(const fs::path& locationFolder, const std::string& sha256, const std::string& sha512,
                        const fs::path& file, const TemplateProgress& progress, const std::string& fallbackName,
                        const TemplateCopier& copy) {
    // Both lookups use the digest of the file as given, before unpacking, so a twin costs neither
    // unpacking nor conversion. The target location is asked first to avoid placing a template it
    // already has.
    if (auto here = templateForDigest(locationFolder, sha256)) return *here;
    if (auto elsewhere = templateForDigest(std::nullopt, sha256))
        return templateInLocation(*elsewhere, locationFolder, copy);

    const std::string fileName = file.filename().string();
    const std::string unpacking = "Unpacking " + fileName;
    const fs::path unpacked = unpackIfNeeded(file, locationFolder / "Templates", [&](double fraction) {
        if (progress) progress(unpacking, 0.1 + 0.2 * fraction);
    });

    const auto entry = catalogueEntryForDigests(sha256, sha512);
    CloudImageSource record;
    record.digest = sha256;
    if (entry) {
        record.catalogID = entry->id;
        record.sourceURL = entry->url;
        record.vendorDigest = entry->digest;
    }
    record.sourceFileName = fileName;
    record.contentDigest = "";
    record.virtualSize = 0;
    // Either source is enough: the catalogue entry's system or "freebsd" anywhere in the file
    // name, in any case. Otherwise guestOS is left as it was.
    if ((entry && entry->os && *entry->os == "freebsd") ||
        platform::lowercased(fileName).find("freebsd") != std::string::npos)
        record.guestOS = "freebsd";
    record.sha512 = sha512;
    const std::string name = entry ? entry->name : fallbackName;

    const PhaseProgress converting = progressAdapterFrom30([&](const std::string& text, double fraction, double) {
        if (progress) progress(text, fraction);
        return true;
    });
    try {
        VMItem made = makeCloudImageTemplate(unpacked, name, record, locationFolder,
                                             [&](const std::string& text, double f) { converting(text, f); });
        // Runs after the conversion, which reads the unpacked file; the catch block does the same
        // before passing the error on.
        removeImportLeftovers(unpacked, file, locationFolder);
        return made;
    } catch (...) {
        removeImportLeftovers(unpacked, file, locationFolder);
        throw;
    }
}

void removeImportLeftovers(const fs::path& unpacked, const fs::path& given, const fs::path& locationFolder) {
    // For a file that was not xz both paths are equal, and this test is what keeps the user's own
    // file from being deleted.
    if (unpacked != given) {
        std::error_code ignored;
        fs::remove(unpacked, ignored);
    }
    removeDownloadsFolderIfEmpty(locationFolder / "Templates");
}

}  // namespace corvane::service
