// The pull of a cloud image into a storage location's templates. It works
// hard at not downloading: a template made from the same address, here or
// copied from another location, then one made from the same file (by the
// publisher's digest), then the template of a pull of the same address that
// is running in this process. Only then does it download, check and unpack
// the image and make a template, as the durable operation "Get <name>"
// (fetch 0 to 0.6, conversion 0.6 to 1) that ends completed, cancelled or
// failed. Addresses appear in records, templates and log lines without
// their user-info.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "platform/http/url.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "service/core/library_scan.h"
#include "service/images/cloud_templates.h"

namespace corvane::service {

class OperationUpdates;

// What a pull reaches of the serving control server.
struct CloudImagePullContext {
    std::shared_ptr<OperationUpdates> updates;
    // The library's copy of a template into another location.
    TemplateCopier copyTemplate;
};

// The text an address is compared and recorded as: the URL without user-info.
std::string pullSubject(const platform::URL& url);

// The template of `url` in `locationFolder`, reused, copied, joined or made.
// The caller holds the importer's key lock "url:<address>@<folder>". Throws
// checksumUnavailable, the fetch's and the template maker's errors
// (ImageImportError cancelled among them), and the errors of a record edit.
VMItem runCloudImagePull(const CloudImagePullContext& context, const platform::URL& url,
                         const std::optional<CloudImageCatalogEntry>& entry, const std::filesystem::path& locationFolder);

// The first template of a fresh scan made from `url`, within `location` when
// given. Never fails.
std::optional<VMItem> templateForSourceURL(const platform::URL& url,
                                           const std::optional<std::filesystem::path>& location);

// Whether the record came from `url`, or (with an entry) from that entry.
bool templateSourceMatches(const CloudImageSource& record, const platform::URL& url,
                           const std::optional<CloudImageCatalogEntry>& entry);

// Writes into the document's "cloudImage" object (made when missing or no
// object): sourceURL and catalogID and guestOS when missing, vendorDigest
// whenever one is given.
void recordCloudImageSource(Json& document, const platform::URL& url, const std::optional<std::string>& catalogID,
                            const std::optional<std::string>& vendorDigest, const std::optional<std::string>& guestOS);

// Removes the downloaded file, then the templates folder's Downloads when
// only .DS_Store is left. Never fails.
void removeDownloadedImage(const std::filesystem::path& file, const std::filesystem::path& templatesFolder);

// Whether a pull of this subject runs in this process now.
bool isPullRunningHere(const std::string& subject);

}  // namespace corvane::service
