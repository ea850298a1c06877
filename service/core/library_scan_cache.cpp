#include "service/core/library_scan_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/unicode.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileStamp stampOfStat(const struct stat& info) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNS = nanoseconds(info.st_mtim);
    stamp.changedNS = nanoseconds(info.st_ctim);
    return stamp;
}

bool settledBefore(const FileStamp& stamp, std::int64_t verifiedAtNS) {
    const std::int64_t limit = verifiedAtNS - kStampSettleNS;
    return stamp.modifiedNS < limit && stamp.changedNS < limit;
}

namespace {

// Orders names as the user's locale does, ignoring letter case, as sort
// keys: comparing two keys bytewise gives the collator's comparison of the
// names. Both names are case-folded first: some locales (the POSIX one
// among them) order capitals apart from small letters at every strength.
// The POSIX locale's byte order is no language's, so it falls back to the
// root collation. One per thread: a collator is not shared across threads.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()).starts_with("en_US_POSIX")) locale = icu::Locale::getRoot();
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator_.reset();
    }

    std::string key(const std::string& name) const {
        const std::string folded = platform::caseFolded(name);
        if (!collator_) return folded;
        const icu::UnicodeString text = icu::UnicodeString::fromUTF8(folded);
        std::vector<std::uint8_t> bytes(folded.size() * 4 + 16);
        auto length = collator_->getSortKey(text, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        if (length <= 0) return folded;
        if (static_cast<std::size_t>(length) > bytes.size()) {
            bytes.resize(static_cast<std::size_t>(length));
            length = collator_->getSortKey(text, bytes.data(), length);
        }
        // The key ends in a zero byte, which keys of one collator all share.
        return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

std::optional<FileStamp> entryStamp(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return stampOfStat(info);
}

std::optional<FileStamp> fileStamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stampOfStat(info);
}

std::int64_t wallClockNS() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::string nameSortKey(const std::string& name) {
    thread_local const NameOrder order;
    return order.key(name);
}

ContentCheck ContentCheck::of(std::string_view bytes) {
    return ContentCheck{bytes.size(), static_cast<std::uint64_t>(std::hash<std::string_view>{}(bytes))};
}

bool CachedBundle::bundleUnchanged(const FileStamp& now) const {
    return !heldRevertAside && now == bundleStamp && settledBefore(bundleStamp, verifiedAtNS);
}

bool CachedBundle::configUnchanged(const FileStamp& now) const {
    return now == configStamp && settledBefore(configStamp, verifiedAtNS);
}

DecodedConfig decodeStoredConfig(std::string_view bytes) {
    // One parse serves the decoding and the stored object, so a file is
    // parsed once however many forms of it the service keeps.
    auto stored = std::make_shared<Json>(parseJSON(bytes));
    auto config = std::make_shared<VMConfig>(VMConfig::fromJSON(*stored, CodingPath{}));
    DecodedConfig decoded;
    decoded.config = std::move(config);
    if (stored->is_object()) decoded.storedDocument = std::move(stored);
    return decoded;
}

namespace {

// `tree` as its own text reads back: the reader takes a whole number without
// a sign as unsigned. Everything else reads back as it was written (doubles
// in their shortest exact form, texts the configuration was read from).
void asReadBack(Json& tree) {
    switch (tree.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            for (Json& value : tree) asReadBack(value);
            return;
        case Json::value_t::number_integer:
            if (const auto value = tree.get<std::int64_t>(); value >= 0) tree = static_cast<std::uint64_t>(value);
            return;
        default:
            return;
    }
}

}  // namespace

std::shared_ptr<const Json> documentOf(const DecodedConfig& decoded) {
    // The encoder's tree, as its text would read back, without the text.
    auto document = std::make_shared<Json>(decoded.config->toJSON());
    asReadBack(*document);
    if (!document->is_object())
        throw DecodingError::dataCorrupted(CodingPath{}, "The configuration didn't encode as an object.");
    // A file that says exactly that is kept once, as the stored object.
    if (decoded.storedDocument && sameJSONTree(*document, *decoded.storedDocument)) return decoded.storedDocument;
    return document;
}

ItemDocument lazyDocumentOf(const DecodedConfig& decoded) {
    return ItemDocument::deferred([decoded] { return documentOf(decoded); });
}

LibraryScanCache& LibraryScanCache::shared() {
    static auto* cache = new LibraryScanCache();  // outlives every thread that scans
    return *cache;
}

std::shared_ptr<const LibraryScanCache::Folder> LibraryScanCache::folder(const fs::path& folder) const {
    const std::lock_guard guard(lock_);
    const auto found = folders_.find(folder.string());
    return found == folders_.end() ? nullptr : found->second;
}

void LibraryScanCache::publish(const fs::path& folder, std::shared_ptr<const Folder> table) {
    const std::lock_guard guard(lock_);
    folders_[folder.string()] = std::move(table);
    ++changes_;
}

bool LibraryScanCache::forget(const fs::path& folder) {
    const std::lock_guard guard(lock_);
    // A folder with no table (a missing "Templates") changes nothing.
    if (folders_.erase(folder.string()) == 0) return false;
    ++changes_;
    return true;
}

void LibraryScanCache::clear() {
    const std::lock_guard guard(lock_);
    folders_.clear();
    lastCount_.reset();
    ++changes_;
}

void LibraryScanCache::store(Slot& slot, std::shared_ptr<const CachedBundle> entry) {
    slot.bundle.store(std::move(entry));
    ++changes_;
}

std::shared_ptr<const LibraryCountRecord> LibraryScanCache::lastCount() const {
    const std::lock_guard guard(lock_);
    return lastCount_;
}

void LibraryScanCache::recordCount(std::shared_ptr<const LibraryCountRecord> record) {
    const std::lock_guard guard(lock_);
    lastCount_ = std::move(record);
}

void LibraryScanCache::refreshAfterWrite(const fs::path& configFile, std::string_view bytes,
                                         std::int64_t writeStartedNS) {
    const fs::path bundle = configFile.parent_path();
    const auto table = folder(bundle.parent_path());
    if (!table) return;
    const auto found = table->find(bundle.filename().string());
    if (found == table->end()) return;
    Slot& slot = *found->second;

    auto entry = std::make_shared<CachedBundle>();
    try {
        // The folder's stamp first: a revert aside made after it changes it.
        const auto bundleStamp = entryStamp(bundle);
        const auto configStamp = fileStamp(configFile);
        if (!bundleStamp || !configStamp) throw std::runtime_error("The bundle changed while it was written.");
        entry->bundleStamp = *bundleStamp;
        entry->configStamp = *configStamp;
        std::error_code error;
        entry->heldRevertAside = fs::symlink_status(bundle / ".restore-aside", error).type() != fs::file_type::not_found;
        const DecodedConfig decoded = decodeStoredConfig(bytes);
        entry->document = lazyDocumentOf(decoded);
        entry->config = decoded.config;
        entry->storedDocument = decoded.storedDocument;
        entry->sortKey = nameSortKey(decoded.config->name);
        entry->bundleURL = bundle;
        entry->configURL = bundle / "config.json";
    } catch (const std::exception&) {
        store(slot, nullptr);
        return;
    }
    // Stamps taken after the write are only as good as the moment the write
    // began: the next scans compare the bytes until they have settled.
    entry->verifiedAtNS = writeStartedNS;
    entry->content = ContentCheck::of(bytes);
    store(slot, std::move(entry));
}

}  // namespace corvane::service
