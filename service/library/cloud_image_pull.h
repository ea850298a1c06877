// Which cloud-image template an image reference names in one storage
// location: a template of the library, a local disk image file, an entry of
// the signed catalogue or an https address. The download, check and
// conversion of an image, the import of a local file and the copy of a
// template into another location are the images library's; this front end
// reaches them through CloudImageSeams, which the service's assembly fills.
//
// Work on one image for one location is serialised by the importer's key
// locks ("url:" + address + "@" + folder here; "digest:" keys inside the
// file import), so a second pull of an address waits for the first and then
// finds its template.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/url.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "service/core/library_scan.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
class OperationUpdates;
struct LibraryContext;

// One progress report: a text and a fraction in 0...1.
using ImageProgressStep = std::function<void(const std::string& text, double fraction)>;

// The durable download, check and conversion of the image at `url` into a
// template of `storageFolder`: joins a running download of the same image
// and reuses a template already made from the same build. `entry` is the
// catalogue entry the address came from (none for a typed address);
// `forNewVM` is passed through unread by the front end. Throws the pull's
// errors (ImageImportError cancelled among them).
using RunCloudImagePull =
    std::function<VMItem(ControlServer& server, const platform::URL& url,
                         const std::optional<CloudImageCatalogEntry>& entry, bool forNewVM,
                         const std::filesystem::path& storageFolder)>;

// The local disk image `file` as a template of `storageFolder`: digests it
// (reporting "Checking <file name>"), takes the importer's lock
// "digest:" + digest + "@" + folder path and, holding it, imports it. Runs
// on the calling thread, inside the "Add" operation's scope.
using TemplateFromImageFile =
    std::function<VMItem(ControlServer& server, const std::filesystem::path& file,
                         const std::filesystem::path& storageFolder, const ImageProgressStep& progress)>;

// The template of `cloudTemplate`'s image in `storageFolder`: the template
// itself when its bundle lies there, else a template there whose
// cloudImage has the same digest, else a copy made there as a template.
using TemplateInLocation = std::function<VMItem(ControlServer& server, const VMItem& cloudTemplate,
                                                const std::filesystem::path& storageFolder)>;

struct CloudImageSeams {
    RunCloudImagePull runCloudImagePull;
    TemplateFromImageFile templateFromImageFile;
    TemplateInLocation templateInLocation;

    // What this build has until the images library fills them: each fails
    // with kCloudImagePullNotBuilt, except that templateInLocation answers
    // a template that already lies in that location.
    static CloudImageSeams waiting();
};

inline constexpr const char* kCloudImagePullNotBuilt =
    "This CorvaneService wasn't given the images library, so it can't pull or convert cloud images; reinstall Corvane, then try again.";

// The seams with the serving server bound, as the front end calls them.
struct BoundCloudImageSeams {
    std::function<VMItem(const platform::URL&, const std::optional<CloudImageCatalogEntry>&, bool,
                         const std::filesystem::path&)>
        runCloudImagePull;
    std::function<VMItem(const std::filesystem::path&, const std::filesystem::path&, const ImageProgressStep&)>
        templateFromImageFile;
    std::function<VMItem(const VMItem&, const std::filesystem::path&)> templateInLocation;

    static BoundCloudImageSeams bind(const CloudImageSeams& seams, ControlServer& server);
};

// The template `reference` names in `storageFolder` (see the top of this
// file). Throws ImageImportError unknownImage (blank reference, missing
// file, nothing it names, a typed http address) or notDiskImage (a file
// that is neither qcow2 nor a raw disk with a partition table), and the
// errors of the step the work is handed to. A local file is imported as
// the operation "Add <file name without .xz>", finished completed, failed
// or cancelled, through `updates` (none: no record).
VMItem addCloudImage(const LibraryContext& context, const std::shared_ptr<OperationUpdates>& updates,
                     const BoundCloudImageSeams& seams, const std::string& reference,
                     const std::filesystem::path& storageFolder, bool forNewVM);

// The same over the serving server's records among the handlers of
// `table`, for the pull request of the images library (the service's
// assembly hands it there).
VMItem addCloudImageFor(DispatchTable& table, ControlServer& server, const CloudImageSeams& seams,
                        const std::string& reference, const std::filesystem::path& storageFolder, bool forNewVM);

}  // namespace corvane::service
