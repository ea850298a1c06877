// The template workshop: one disk image file (raw or qcow2, unpacked)
// becomes a template bundle in a storage location's "Templates" folder, and
// existing templates are found by the digest of their image or any test on
// their image record, or placed in another location (a twin made from the
// same image, else a copy). Everything blocks the calling thread; callers
// run it inside their long operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/date.h"
#include "models/config/vm_config.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/core/library_scan.h"

namespace corvane::service {

// A status text and a fraction from 0 to 1.
using TemplateProgress = std::function<void(const std::string& text, double fraction)>;

// The library's copy of a template into another location: the source's id,
// the copy's name and the destination location's id (UUID texts); the copy
// stays a template under a new identity. Its reply names the copy's id.
using TemplateCopier = std::function<VMMutationPayload(const std::string& sourceID, const std::string& newName,
                                                       const std::string& locationID)>;

// The image's size in whole GiB, rounded up (saturating at 2^64 - 2^30).
std::uint64_t templateDiskSizeGB(std::uint64_t bytes);

// "<name> (YYYY-MM-DD)", the day of `now` in UTC.
std::string datedTemplateName(const std::string& name, Date now);

// The guest family of the first present of the record's guestOS, catalogID
// and sourceFileName (lower-cased); "linux" when none names a family.
std::string templateIconName(const CloudImageSource& record);

// The configuration of a new template: every field set (4 CPUs, 4096 MB,
// 1920x1080 at 80 ppi, an ASIF disk, NAT, a template that has booted...).
VMConfig cloudImageTemplateConfig(const std::string& name, const CloudImageSource& record, std::uint64_t diskBytes,
                                  Date now);

// Whether the bundle of `item` lies in the storage location whose folder is
// `folder` (compared standardised). A bundle in no registered location lies
// in none.
bool templateLiesIn(const VMItem& item, const std::filesystem::path& folder);

// Makes "<location>/Templates/<bundle>" from `image`: the disk converted to
// "disk.asif", the record completed with the content digest, the virtual
// size and (when absent) the guest family the partition table shows. The
// name gets a dated suffix when a template of that name exists. Progress:
// the conversion's fractions with "Converting <name>". Throws
// ImageImportError notDiskImage (the record's file name) for a file that is
// neither, and the conversion's and file system's errors; a failure leaves
// no bundle and no work folder.
VMItem makeCloudImageTemplate(const std::filesystem::path& image, const std::string& name,
                              CloudImageSource record, const std::filesystem::path& locationFolder,
                              const TemplateProgress& progress);

// The first template of a fresh scan whose image record's digest is
// `digest` (exactly), within `location` when given. Never fails.
std::optional<VMItem> templateForDigest(const std::optional<std::filesystem::path>& location,
                                        const std::string& digest);

// The same walk with `test` over the image record.
std::optional<VMItem> templateMatching(const std::optional<std::filesystem::path>& location,
                                       const std::function<bool(const CloudImageSource&)>& test);

// A template of `cloudTemplate`'s image in `location`: itself when it lies
// there, a twin there with the same digest, else a copy made by `copy`
// (the given template unchanged when the folder is no registered location).
// Throws the copy's errors, and ServiceError invalidRequest for a copy
// without an id.
VMItem templateInLocation(const VMItem& cloudTemplate, const std::filesystem::path& location,
                          const TemplateCopier& copy);

// The items of a fresh scan of every storage location; none when it fails.
std::vector<VMItem> scanAllLocations();

}  // namespace corvane::service
