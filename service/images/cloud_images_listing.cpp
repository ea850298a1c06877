/*
 * Assembles one reply from separate reads of the catalogue, the library and the installer folders.
 * The catalogue images go into the payload first, because the installer lookup at the end matches
 * against them. Without a catalogue that list stays empty and the other two parts are still
 * filled.
 */
#include "service/images/cloud_images_listing.h"

#include "service/core/installer_catalogue.h"
#include "service/images/catalogue.h"
#include "service/images/cloud_templates.h"
#include "service/images/installer_cache.h"

namespace corvane::service {

CloudImagesPayload handleCloudImages() {
    CloudImagesPayload payload;
    const std::optional<CloudImageCatalog> catalogue = loadCatalog();
    if (catalogue) {
        payload.catalog = catalogue->images;
        payload.catalogSource = std::string(kCatalogSourceBundled);
        payload.catalogDate = catalogue->generatedAt;
    } else {
        payload.catalogSource = std::string(kCatalogSourceNone);
        payload.catalogDate = kNoCatalogDate;
    }

    const std::vector<VMItem> items = scanAllLocations();
    // The whole library is flattened before the first template is handled, since each template's
    // payload is worked out against every item, not just the other templates.
    std::vector<LibraryItem> library;
    library.reserve(items.size());
    for (const VMItem& item : items) library.push_back(item.libraryItem());
    for (const VMItem& item : items)
        if (item.config.isTemplate && item.config.cloudImage)
            payload.templates.push_back(cloudImageTemplatePayload(item.libraryItem(), library));

    const auto installers = cachedInstallers(payload.catalog);
    std::vector<std::string> downloaded;
    // An installer without a catalogue id stays in the full list but adds nothing here.
    for (const MacOSInstallerFilePayload& installer : installers)
        if (installer.catalogID) downloaded.push_back(*installer.catalogID);
    payload.downloadedInstallers = std::move(downloaded);
    payload.installers = installers;
    return payload;
}

}  // namespace corvane::service
