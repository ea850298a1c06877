// What the cloud-image form's sections offer, derived afresh from the
// library's image list and the form: the images of the picker and its
// footer, the repair of a selection that isn't on offer, and the options the
// chosen image's guest family allows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/create/cloud_image_form_model.h"
#include "app/library/library_types.h"
#include "models/networks/custom_network_config.h"
#include "protocol/payloads/cloud_image_payloads.h"

namespace corvane::app {

// The list's templates by name in the file browser's order.
std::vector<CloudImageTemplatePayload> sortedTemplates(const std::optional<CloudImagesPayload>& images);
// The catalogue in its order without macOS installers and without images
// already made into templates.
std::vector<CloudImageCatalogEntry> downloadableEntries(const std::optional<CloudImagesPayload>& images);

// The icon of a template: its VM's icon when its id names a library record,
// else the one its catalogue id (or name) names.
std::string templateIconName(const VMLibrary& library, const CloudImageTemplatePayload& entry,
                             const std::vector<std::string>& iconNames);

// One item of the image picker: an image, the "Download" header, a divider
// or the own-file choice (value empty).
struct ImagePickerItem {
    enum class Kind { image, header, divider };
    Kind kind = Kind::image;
    std::string title;
    std::string value;
    std::string icon;
    std::string tooltip;
    friend bool operator==(const ImagePickerItem&, const ImagePickerItem&) = default;
};
std::vector<ImagePickerItem> imagePickerItems(const VMLibrary& library, const std::vector<std::string>& iconNames);

// The source section's footer for the chosen image.
std::string imageHelpText(const std::optional<CloudImagesPayload>& images, const std::string& image);

// The selection after the list is known: a catalogue image that became a
// template is its template; one not on offer becomes the Ubuntu 26.04
// template, the first template, the first download or the own file.
std::string reconciledImage(const std::optional<CloudImagesPayload>& images, const std::string& image);

// The development section's view of the chosen image.
bool imageIsFreeBSD(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form);
std::string imageIdentifier(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form);
std::vector<ContainerRuntime> availableRuntimes(const std::optional<CloudImagesPayload>& images,
                                                const CloudImageFormModel& form);
bool imageIsOracleLinux(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form);
// The runtime picker's text of a runtime, "None" for none.
std::string runtimeTitle(const std::optional<ContainerRuntime>& runtime);

// The network picker: the default network, NAT, then the custom networks
// other than the default one (after a divider).
struct NetworkPickerItem {
    std::string title;
    std::string value;  // empty for the divider
    friend bool operator==(const NetworkPickerItem&, const NetworkPickerItem&) = default;
};
std::vector<NetworkPickerItem> networkPickerItems(const std::vector<CustomNetworkConfig>& networks);

// The user-data section's texts.
inline constexpr std::string_view kUserDataExample =
    "#cloud-config\npackages:\n  - build-essential\nruncmd:\n  - echo hello";

}  // namespace corvane::app
