#include "service/images/cloud_image_pulls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "service/core/cancelled_operations.h"
#include "service/core/config_store.h"
#include "service/core/rotating_file_log.h"
#include "service/core/shared_handler_routines.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/checksum_list.h"
#include "service/images/image_fetch.h"
#include "service/images/image_import_error.h"
#include "service/images/image_operation_records.h"
#include "service/images/installer_requests.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using State = DurableOperationState;

constexpr auto kJoinPollInterval = std::chrono::seconds(5);

// The pulls whose worker runs in this process, by subject. A record left
// running by a worker that is gone (a failed final write) holds no one: a
// join waits only while the joined pull's worker lives here.
class RunningPulls {
public:
    void begin(const std::string& subject) {
        std::lock_guard guard(lock_);
        subjects_.insert(subject);
    }
    void end(const std::string& subject) {
        {
            std::lock_guard guard(lock_);
            if (const auto found = subjects_.find(subject); found != subjects_.end()) subjects_.erase(found);
            ++generation_;
        }
        ended_.notify_all();
    }
    bool contains(const std::string& subject) {
        std::lock_guard guard(lock_);
        return subjects_.contains(subject);
    }
    // Sleeps until a pull of this process ends or the interval passes.
    void waitForAnEnd(std::chrono::seconds interval) {
        std::unique_lock guard(lock_);
        const auto generation = generation_;
        ended_.wait_for(guard, interval, [&] { return generation_ != generation; });
    }
private:
    std::mutex lock_;
    std::condition_variable ended_;
    std::multiset<std::string> subjects_;
    std::uint64_t generation_ = 0;
};

RunningPulls& runningPulls() {
    static RunningPulls pulls;
    return pulls;
}

// Marks a pull as running here for the life of the value.
class RunningPull {
public:
    explicit RunningPull(std::string subject) : subject_(std::move(subject)) { runningPulls().begin(subject_); }
    ~RunningPull() { runningPulls().end(subject_); }
    RunningPull(const RunningPull&) = delete;
    RunningPull& operator=(const RunningPull&) = delete;

private:
    std::string subject_;
};

bool activeHere(OperationUpdates& updates, const std::string& subject) {
    bool active = false;
    try {
        active = hasActiveOperation(updates, subject);
    } catch (const std::exception&) {
    }
    return active && runningPulls().contains(subject);
}

std::optional<std::string> guestOSHint(const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry) {
    if (entry && entry->os && *entry->os == "freebsd") return "freebsd";
    if (platform::lowercased(url.lastPathComponent()).find("freebsd") != std::string::npos) return "freebsd";
    return std::nullopt;
}

// The candidates made from the same file: templates whose record matches the
// digest, the first one lying in the location, else the first anywhere.
struct DigestTwins {
    std::optional<VMItem> inLocation;
    std::optional<VMItem> anywhere;
};

DigestTwins twinsByDigest(const std::string& expected, const fs::path& location) {
    DigestTwins twins;
    const StorageLocationRegistry registry = StorageLocationStore::loadRegistry();
    for (const VMItem& item : scanAllLocations()) {
        if (!item.config.isTemplate || !item.config.cloudImage) continue;
        if (!item.config.cloudImage->matchesDigest(expected)) continue;
        if (!twins.anywhere) twins.anywhere = item;
        const auto holder = StorageLocationStore::locationOfBundle(item.bundleURL, registry);
        if (holder && platform::standardizedPath(holder->url) == platform::standardizedPath(location)) {
            twins.inLocation = item;
            break;
        }
    }
    return twins;
}

// Brings a matched template's record up to date with what this pull knows
// of its source; answers the template as a fresh scan shows it.
VMItem recordSource(const VMItem& item, const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry,
                    const std::optional<std::string>& expected, const std::optional<std::string>& guestOS) {
    const CloudImageSource& record = *item.config.cloudImage;
    if (record.sourceURL && (!expected || record.vendorDigest == expected)) return item;
    const std::optional<std::string> catalogID = entry ? std::optional(entry->id) : std::nullopt;
    ConfigStore::shared().editDocument(item.configURL, [&](Json& document) {
        recordCloudImageSource(document, url, catalogID, expected, guestOS);
    });
    logService("Template \"" + item.config.name + "\" is " + (entry ? entry->id : url.lastPathComponent()) +
               " (same file); recorded.");
    return resolveVM(item.config.id.string(), scanLibrary(StorageLocationStore::rootURLs()).items);
}

std::string displayNameOf(const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry) {
    return entry ? entry->name : imageBaseName(url);
}

// Steps 5 to 11: the join, then the durable download and template.
VMItem downloadAndMake(const CloudImagePullContext& context, const platform::URL& url,
                       const std::optional<CloudImageCatalogEntry>& entry, const fs::path& location,
                       const std::optional<std::string>& expected) {
    const std::string subject = pullSubject(url);
    const std::string displayName = displayNameOf(url, entry);
    const fs::path templates = location / "Templates";
    const std::optional<std::string> hint = guestOSHint(url, entry);
    OperationUpdates& updates = *context.updates;

    if (activeHere(updates, subject)) {
        logService("Joining the download of " + displayName + " that is already running.");
        while (activeHere(updates, subject)) runningPulls().waitForAnEnd(kJoinPollInterval);
        const auto joined = templateMatching(std::nullopt, [&](const CloudImageSource& record) {
            return templateSourceMatches(record, url, entry);
        });
        if (joined) return templateInLocation(*joined, location, context.copyTemplate);
    }

    // Running here before its record is active, so a pull that sees the
    // record also sees its worker.
    const RunningPull running(subject);
    const DurableOperationRecord record = runningImageRecord("Get " + displayName, subject, subject);
    storeIgnoringFailure(updates, record);
    std::optional<OperationScope> scope(std::in_place, record.id);
    const auto report = reportOperationProgress(context.updates, record.id);
    const ImageProgress whole = [report](const std::string& text, double fraction, double) {
        report(text, fraction);
        return true;
    };
    VMItem result;
    try {
        const PhaseProgress fetchPhase = progressAdapterTo60(whole);
        std::string fetchText = subject;
        const FetchedImage fetched = fetchImage(url, expected, templates, displayName,
                                                [&](const std::string& text, double f) {
                                                    fetchText = text;
                                                    fetchPhase(text, f);
                                                });
        // A file that needs no unpacking ends the fetch before its last
        // step; the record shows the fetch done all the same.
        fetchPhase(fetchText, 1.0);
        try {
            if (auto twin = templateForDigest(location, fetched.digests.sha256)) {
                result = recordSource(*twin, url, entry, expected, hint);
            } else {
                CloudImageSource source;
                source.digest = fetched.digests.sha256;
                source.catalogID = entry ? std::optional(entry->id) : std::nullopt;
                source.sourceURL = subject;
                source.sourceFileName = url.lastPathComponent();
                source.contentDigest = "";
                source.virtualSize = 0;
                source.vendorDigest = expected;
                source.guestOS = hint;
                source.sha512 = fetched.digests.sha512;
                const PhaseProgress convertPhase = progressAdapterFrom60(whole);
                result = makeCloudImageTemplate(fetched.file, displayName, source, location,
                                                [&](const std::string&, double f) {
                                                    convertPhase("Converting " + displayName, f);
                                                });
            }
        } catch (...) {
            removeDownloadedImage(fetched.file, templates);
            throw;
        }
        removeDownloadedImage(fetched.file, templates);
    } catch (const std::exception& failure) {
        scope.reset();
        if (isImageImportCancellation(failure))
            finishImageRecord(updates, record.id, State::cancelled, subject);
        else
            finishImageRecord(updates, record.id, State::failed, subject, platform::describeError(failure));
        throw;
    }
    scope.reset();
    finishImageRecord(updates, record.id, State::completed, subject);
    return result;
}

}  // namespace

std::string pullSubject(const platform::URL& url) { return url.displayString(); }

bool isPullRunningHere(const std::string& subject) { return runningPulls().contains(subject); }

std::optional<VMItem> templateForSourceURL(const platform::URL& url, const std::optional<fs::path>& location) {
    const std::string subject = pullSubject(url);
    return templateMatching(location,
                            [&](const CloudImageSource& record) { return record.sourceURL == subject; });
}

bool templateSourceMatches(const CloudImageSource& record, const platform::URL& url,
                           const std::optional<CloudImageCatalogEntry>& entry) {
    if (record.sourceURL == pullSubject(url)) return true;
    return entry && record.catalogID == entry->id;
}

void recordCloudImageSource(Json& document, const platform::URL& url, const std::optional<std::string>& catalogID,
                            const std::optional<std::string>& vendorDigest,
                            const std::optional<std::string>& guestOS) {
    Json image = document.contains("cloudImage") && document["cloudImage"].is_object() ? document["cloudImage"]
                                                                                          : Json::object();
    if (!image.contains("sourceURL")) image["sourceURL"] = pullSubject(url);
    if (!image.contains("catalogID") && catalogID) image["catalogID"] = *catalogID;
    if (vendorDigest) image["vendorDigest"] = *vendorDigest;
    if (!image.contains("guestOS") && guestOS) image["guestOS"] = *guestOS;
    document["cloudImage"] = std::move(image);
}

void removeDownloadedImage(const fs::path& file, const fs::path& templatesFolder) {
    std::error_code ignored;
    fs::remove(file, ignored);
    removeDownloadsFolderIfEmpty(templatesFolder);
}

VMItem runCloudImagePull(const CloudImagePullContext& context, const platform::URL& url,
                         const std::optional<CloudImageCatalogEntry>& entry, const fs::path& location) {
    const bool fromChecksumList = entry && !entry->digest && entry->checksumURL;
    if (!fromChecksumList) {
        const std::optional<std::string> expected = entry ? entry->digest : std::nullopt;
        if (auto here = templateForSourceURL(url, location)) return *here;
        if (auto elsewhere = templateForSourceURL(url, std::nullopt))
            return templateInLocation(*elsewhere, location, context.copyTemplate);
        if (expected) {
            const DigestTwins twins = twinsByDigest(*expected, location);
            if (twins.inLocation) return recordSource(*twins.inLocation, url, entry, expected, std::nullopt);
            if (twins.anywhere)
                return templateInLocation(recordSource(*twins.anywhere, url, entry, expected, std::nullopt),
                                          location, context.copyTemplate);
        }
        return downloadAndMake(context, url, entry, location, expected);
    }

    std::string expected;
    try {
        expected = vendorChecksum(url.lastPathComponent(), *entry->checksumURL);
    } catch (const std::exception& failure) {
        auto existing = templateForSourceURL(url, location);
        if (!existing) existing = templateForSourceURL(url, std::nullopt);
        if (!existing) throw;
        logService(entry->id + ": " + platform::describeError(failure) + "; using the build already here.");
        return templateInLocation(*existing, location, context.copyTemplate);
    }
    // A template from the same address is taken only with a matching digest,
    // so a newer build published under the same address is downloaded.
    const DigestTwins twins = twinsByDigest(expected, location);
    if (twins.inLocation) return recordSource(*twins.inLocation, url, entry, expected, std::nullopt);
    if (twins.anywhere)
        return templateInLocation(recordSource(*twins.anywhere, url, entry, expected, std::nullopt), location,
                                  context.copyTemplate);
    return downloadAndMake(context, url, entry, location, expected);
}

}  // namespace corvane::service
