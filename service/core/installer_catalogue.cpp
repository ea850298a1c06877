/*
 * Turns an installer id into a catalogue entry, checks that a file is a restore image for virtual
 * Macs, and summarises cloud-image templates. For the newest release, resolveCatalogInstaller
 * loads the catalogue and hands it to resolveLatestMacOSInstaller, which turns a callback query
 * into a blocking wait and then looks for the reported file among the entries. Other words go to
 * the finder it is given. The remaining functions work independently of that path, from library
 * items or from files on disk.
 */
#include "service/core/installer_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "models/storage/storage_location_store.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/bundle_info.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

std::string lowercased(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The last path component of a URL's path (query and fragment left out).
std::string lastURLComponent(const std::string& url) {
    // Without a "?" or "#" the search gives npos and the whole text is kept. A path of
    // "/a/b.ipsw?x=1" is cut to "/a/b.ipsw" and ends as "b.ipsw".
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        // Starting at scheme + 3 steps over the slashes of "://". If no slash follows the host
        // there is no path, and the result is empty, not the host name.
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto last = path.rfind('/');
    return last == std::string::npos ? path : path.substr(last + 1);
}

bool isMacOS(const CloudImageCatalogEntry& entry) { return entry.os && *entry.os == "macos"; }

}  // namespace

CloudImageCatalogEntry entryForRestoreImage(const LatestRestoreImage& image) {
    std::string version = std::to_string(image.major) + "." + std::to_string(image.minor);
    if (image.patch > 0) version += "." + std::to_string(image.patch);
    CloudImageCatalogEntry entry;
    entry.version = version;
    entry.id = "macos-" + version;
    entry.name = "macOS " + version + " (" + image.buildVersion + ")";
    entry.family = "macos";
    entry.arch = "arm64";
    entry.os = "macos";
    entry.url = image.url;
    return entry;
}

CloudImageCatalogEntry resolveLatestMacOSInstaller(const CloudImageCatalog& catalogue,
                                                   const LatestRestoreImageQuery& latest,
                                                   std::chrono::milliseconds limit) {
    // What the waiting thread, the query's callback and the timer share. Both result and timedOut
    // are read and written only under the lock.
    struct Box {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<std::variant<LatestRestoreImage, platform::Error>> result;
        bool timedOut = false;
    };
    // Each callback holds its own reference, because the query may answer after this function has
    // timed out and returned; a Box on the stack would be gone by then.
    auto box = std::make_shared<Box>();
    // With no query set nothing can answer, so the wait runs to the limit and ends in the same
    // error as a service that stays silent.
    if (latest)
        latest([box](std::variant<LatestRestoreImage, platform::Error> result) {
            {
                std::lock_guard guard(box->lock);
                // The first answer stands; a repeated call is dropped.
                if (box->result) return;
                box->result = std::move(result);
            }
            box->answered.notify_all();
        });
    // The limit runs on the dispatch clock, the one every timer of the
    // service reads, so a test's manual clock decides when it has passed.
    const std::shared_ptr<dispatch::Clock> clock = dispatch::currentClock();
    const auto timer = clock->schedule(clock->now() + limit, [box] {
        {
            std::lock_guard guard(box->lock);
            box->timedOut = true;
        }
        box->answered.notify_all();
    });
    std::optional<std::variant<LatestRestoreImage, platform::Error>> result;
    {
        std::unique_lock guard(box->lock);
        // The condition is tested before sleeping, so an answer delivered from inside the latest
        // call isn't missed. It also sends the thread back to sleep after a spurious wake-up.
        box->answered.wait(guard, [&] { return box->result.has_value() || box->timedOut; });
        result = box->result;
    }
    clock->cancel(timer);
    // Only the result is looked at, not timedOut, so an answer that arrives together with the
    // limit still wins.
    if (!result) throw ServiceError::socket("Apple's software update service didn't answer.");
    if (auto* error = std::get_if<platform::Error>(&*result)) throw *error;
    const LatestRestoreImage& image = std::get<LatestRestoreImage>(*result);
    const std::string file = lastURLComponent(image.url);
    // Entries are matched by file name, not by whole URL, so a catalogue that lists the same file
    // at another address still supplies its own entry. An empty name is ruled out because two URLs
    // without a path would otherwise match.
    for (const CloudImageCatalogEntry& entry : catalogue.images)
        if (isMacOS(entry) && !file.empty() && lastURLComponent(entry.url) == file) return entry;
    return entryForRestoreImage(image);
}

CloudImageCatalogEntry resolveCatalogInstaller(const std::string& installerID, const CatalogueLoader& catalogue,
                                               const LatestRestoreImageQuery& latest,
                                               const CatalogueEntryFinder& find) {
    CloudImageCatalog loaded{1, kNoCatalogDate, {}};
    try {
        if (catalogue) loaded = catalogue();
    } catch (const std::exception&) {
        // A loader that throws counts as an empty catalogue. The newest release can still be
        // resolved then, with an entry made from the reported image.
        loaded = CloudImageCatalog{1, kNoCatalogDate, {}};
    }
    const std::string query = lowercased(installerID);
    if (query == "macos-latest" || query == "latest") return resolveLatestMacOSInstaller(loaded, latest);
    // A missing finder and a word it doesn't know both end in the error below, which quotes the id
    // as it was given, not lower-cased.
    if (find)
        if (auto entry = find(query, loaded)) return *entry;
    throw ServiceError::notFound("\"" + installerID + "\" isn't a macOS installer in the catalogue (see: tarn images).");
}

// A file has to pass three tests in turn: unzip yields a Restore.plist, the plist can be read, and
// it lists the virtual Mac model. The errors name the file without its folder.
void inspectRestoreImage(const fs::path& file) {
    const std::string name = file.filename().string();
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath("/usr/bin/unzip"), {"-p", file.string(), "Restore.plist"});
    } catch (const std::exception& error) {
        // The cast picks out platform::Error for its localized text; other exceptions fall back to
        // what().
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        throw ServiceError::usage("Couldn't inspect " + name + ": " +
                                  (platformError ? platformError->localizedDescription() : error.what()));
    }
    const std::string notAnImage = name + " isn't a macOS restore image (no Restore.plist inside).";
    if (result.exitStatus != 0 || result.standardOutput.empty()) throw ServiceError::usage(notAnImage);
    // The property-list reader reads files: the member goes through a private temporary one.
    char pattern[] = "/tmp/corvane-restore-plist-XXXXXX";
    // mkostemp replaces the X characters in `pattern`, which is why it is a writable array and
    // serves as the path from here on. O_CLOEXEC keeps the descriptor out of programs that another
    // thread may start before it is closed.
    const int fd = ::mkostemp(pattern, O_CLOEXEC);
    if (fd < 0) throw ServiceError::usage(notAnImage);
    ::close(fd);
    std::optional<platform::BundleInfoDictionary> plist;
    try {
        platform::writeFileAtomically(pattern, result.standardOutput, 0600);
        plist = platform::readInfoPropertyList(pattern);
    } catch (const std::exception&) {
        plist.reset();
    }
    // The temporary file is removed before the outcome is examined, so it goes whether or not the
    // plist could be read. The error_code form doesn't throw, so a failed removal can't replace
    // the verdict.
    std::error_code ignored;
    fs::remove(pattern, ignored);
    if (!plist) throw ServiceError::usage(notAnImage);
    // A missing version or build shows as "?" in the messages and doesn't reject the image.
    const std::string version = platform::infoText(*plist, "ProductVersion").value_or("?");
    const std::string build = platform::infoText(*plist, "ProductBuildVersion").value_or("?");
    bool virtualMac = false;
    if (const auto it = plist->find("SupportedProductTypes"); it != plist->end() && it->second.is_array())
        for (const auto& type : it->second)
            if (type.is_string() && type.get<std::string>() == "VirtualMac2,1") virtualMac = true;
    if (!virtualMac)
        throw ServiceError::usage(name + " is macOS " + version + " (" + build +
                                  ") for physical Macs only; virtual machines need a restore image that lists "
                                  "VirtualMac2,1.");
    logService(name + " is macOS " + version + " (" + build + "), a restore image for virtual Macs.");
}

std::uint64_t allocatedSizeOfDirectory(const fs::path& folder) { return platform::allocatedSize(folder); }

CloudImageTemplatePayload cloudImageTemplatePayload(const LibraryItem& templateItem,
                                                    const std::vector<LibraryItem>& library) {
    CloudImageTemplatePayload payload;
    payload.id = templateItem.config.id.string();
    payload.name = templateItem.config.name;
    if (templateItem.config.cloudImage) payload.source = *templateItem.config.cloudImage;
    payload.bytesOnDisk = allocatedSizeOfDirectory(templateItem.bundle);
    std::optional<StorageLocation> location;
    try {
        location = StorageLocationStore::locationOfBundle(templateItem.bundle);
    } catch (const std::exception&) {
        // A look-up that throws is treated like a bundle in no known location, so the summary
        // falls back to the parent folder.
        location.reset();
    }
    payload.location = location ? location->url.string() : templateItem.bundle.parent_path().string();
    for (const LibraryItem& item : library) {
        if (!item.config.bootDiskLayers) continue;
        const auto& bases = item.config.bootDiskLayers->bases;
        // any_of adds a VM once even if several of its bases come from this template. A base
        // without a vmID never matches.
        if (std::any_of(bases.begin(), bases.end(),
                        [&](const DiskLayerRef& base) { return base.vmID && *base.vmID == templateItem.config.id; }))
            payload.usedBy.push_back(item.config.name);
    }
    std::sort(payload.usedBy.begin(), payload.usedBy.end());
    return payload;
}

bool isOracleLinuxImage(const LibraryItem& vm) {
    // Only the first available text is used: an image with a catalogue id is judged by that id,
    // and its file name isn't consulted even if the id points to another family.
    const auto& image = vm.config.cloudImage;
    const std::string text = image && image->catalogID   ? *image->catalogID
                             : image && !image->sourceFileName.empty() ? image->sourceFileName
                                                                       : vm.config.name;
    // The VM's own name is tried as well, so a VM whose image suggests another family still counts
    // when its name is recognised.
    return guestOSFamily(text) == "oraclelinux" || guestOSFamily(vm.config.name) == "oraclelinux";
}

}  // namespace corvane::service
