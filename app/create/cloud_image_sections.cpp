/*
 * Turns the library's templates and catalogue, with the form's current fields, into what the sheet
 * offers: picker rows, help text, icons, runtimes and networks. Nothing is kept between calls, and
 * an absent payload counts as two empty lists. One string names the chosen image: a template's id,
 * a catalogue id, or empty for the custom source. Once a template has been made from a catalogue
 * entry, the entry leaves the downloads and reconciledImage() moves a choice of it to the
 * template.
 */
#include "app/create/cloud_image_sections.h"

#include <algorithm>

#include "app/create/form_text.h"
#include "app/library/vm_library.h"
#include "app/viewkit/guest_icons.h"
#include "models/networks/custom_network_config.h"

namespace corvane::app {

namespace {

// At most one pointer is set; both are null for an empty or unknown id. They point into the
// payload given to lookUp(), so they last only while that payload lives unchanged.
struct Match {
    const CloudImageTemplatePayload* templateEntry = nullptr;
    const CloudImageCatalogEntry* catalogEntry = nullptr;
};

Match lookUp(const std::optional<CloudImagesPayload>& images, const std::string& image)
{
    Match match;
    if (!images) return match;
    // Templates are searched first, so an id present in both lists counts as a template.
    for (const auto& entry : images->templates)
        if (entry.id == image) {
            match.templateEntry = &entry;
            return match;
        }
    for (const auto& entry : images->catalog)
        if (entry.id == image) {
            match.catalogEntry = &entry;
            return match;
        }
    return match;
}

std::string lowered(std::string text)
{
    // The cast matters: std::tolower is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::vector<CloudImageTemplatePayload> sortedTemplates(const std::optional<CloudImagesPayload>& images)
{
    if (!images) return {};
    auto templates = images->templates;
    // The sort is stable, so templates of equal name keep the payload's order and the picker
    // doesn't shuffle them.
    std::stable_sort(templates.begin(), templates.end(),
                     [](const auto& a, const auto& b) { return finderOrderLess(a.name, b.name); });
    return templates;
}

std::vector<CloudImageCatalogEntry> downloadableEntries(const std::optional<CloudImagesPayload>& images)
{
    std::vector<CloudImageCatalogEntry> entries;
    if (!images) return entries;
    for (const auto& entry : images->catalog) {
        // An entry that names no system is kept; only an explicit "macos" is left out.
        if (entry.os && *entry.os == "macos") continue;
        // The template's catalogID is compared, not its own id. A template made from the user's
        // own file has none and hides no download.
        const bool madeTemplate = std::any_of(images->templates.begin(), images->templates.end(), [&](const auto& t) {
            return t.source.catalogID && *t.source.catalogID == entry.id;
        });
        if (!madeTemplate) entries.push_back(entry);
    }
    return entries;
}

std::string templateIconName(const VMLibrary& library, const CloudImageTemplatePayload& entry,
                             const std::vector<std::string>& iconNames)
{
    // A template whose id is a UUID known to the library shows the icon of that record's config.
    // Others are judged by catalogue id, or by name when they have none.
    if (const auto id = UUID::parse(entry.id))
        if (const auto record = library.record(*id)) return resolvedIconName(record->config, iconNames);
    return resolvedGuestIconName(entry.source.catalogID ? *entry.source.catalogID : entry.name, OSKind::linux,
                                 iconNames);
}

std::vector<ImagePickerItem> imagePickerItems(const VMLibrary& library, const std::vector<std::string>& iconNames)
{
    std::vector<ImagePickerItem> items;
    const auto& images = library.cloudImages();
    for (const auto& entry : sortedTemplates(images))
        items.push_back({ImagePickerItem::Kind::image, entry.name, entry.id, templateIconName(library, entry, iconNames), ""});
    const auto downloads = downloadableEntries(images);
    // The header is added only with rows to follow, so "Download" never stands over an empty
    // section.
    if (!downloads.empty()) {
        items.push_back({ImagePickerItem::Kind::header, "Download", "", "", ""});
        for (const auto& entry : downloads)
            items.push_back({ImagePickerItem::Kind::image, entry.name, entry.id,
                             resolvedGuestIconName(entry.family, OSKind::linux, iconNames), entry.note.value_or("")});
    }
    items.push_back({ImagePickerItem::Kind::divider, "", "", "", ""});
    // The empty value is the same one that makes the form use its custom source.
    items.push_back({ImagePickerItem::Kind::image, "Image File or URL\u2026", "", "", ""});
    return items;
}

std::string imageHelpText(const std::optional<CloudImagesPayload>& images, const std::string& image)
{
    if (image.empty())
        return "A distribution's cloud image (qcow2 or raw, optionally .xz). It becomes a template the first time, "
               "shared by every VM made from it.";
    // Only templates are looked up: any other non-empty id gets the download wording.
    for (const auto& entry : sortedTemplates(images))
        if (entry.id == image) return "The VM stores only its own changes; the template stays as it is.";
    return "Downloaded from the vendor, checked against their checksum, and kept as a template for next time.";
}

std::string reconciledImage(const std::optional<CloudImagesPayload>& images, const std::string& image)
{
    const auto templates = sortedTemplates(images);
    // This comes before the check of what is offered, so a chosen download moves to its template:
    // "debian-13" becomes "T-10" once T-10 was made from it.
    for (const auto& entry : templates)
        if (entry.source.catalogID && *entry.source.catalogID == image) return entry.id;
    // Empty is the user's choice of a file or URL and must not be replaced by a fallback.
    if (image.empty()) return image;
    const auto downloads = downloadableEntries(images);
    const auto offered = [&](const std::string& id) {
        return std::any_of(templates.begin(), templates.end(), [&](const auto& t) { return t.id == id; }) ||
               std::any_of(downloads.begin(), downloads.end(), [&](const auto& d) { return d.id == id; });
    };
    if (offered(image)) return image;
    // The choice is gone, so the fallbacks go in order: a template of the default image, the first
    // template by name, the first download, and at last the custom source.
    for (const auto& entry : templates)
        if (entry.source.catalogID && *entry.source.catalogID == kDefaultCloudImage) return entry.id;
    if (!templates.empty()) return templates.front().id;
    if (!downloads.empty()) return downloads.front().id;
    return "";
}

bool imageIsFreeBSD(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form)
{
    const Match match = lookUp(images, form.image());
    // Both sides are optionals, so a template without a guest system compares unequal and isn't
    // taken for FreeBSD.
    if (match.templateEntry) return match.templateEntry->source.guestOS == std::optional<std::string>("freebsd");
    if (match.catalogEntry) return match.catalogEntry->os == std::optional<std::string>("freebsd");
    // The custom source counts only while no image is chosen; text left over from an earlier
    // choice must not decide.
    if (form.image().empty()) return lowered(form.customSource()).find("freebsd") != std::string::npos;
    return false;
}

std::string imageIdentifier(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form)
{
    const Match match = lookUp(images, form.image());
    // A template made from a file has no catalogue id, so the file's name stands in, where
    // imageIsOracleLinux() takes the template's name.
    if (match.templateEntry)
        return match.templateEntry->source.catalogID.value_or(match.templateEntry->source.sourceFileName);
    if (match.catalogEntry) return match.catalogEntry->family;
    return form.customSource();
}

std::vector<ContainerRuntime> availableRuntimes(const std::optional<CloudImagesPayload>& images,
                                                const CloudImageFormModel& form)
{
    const auto unsupported = unsupportedContainerRuntimes(imageIdentifier(images, form));
    std::vector<ContainerRuntime> runtimes;
    // Walking the full list keeps its order, whatever order the unsupported set has.
    for (const auto runtime : allContainerRuntimes)
        if (!unsupported.count(runtime)) runtimes.push_back(runtime);
    return runtimes;
}

bool imageIsOracleLinux(const std::optional<CloudImagesPayload>& images, const CloudImageFormModel& form)
{
    const Match match = lookUp(images, form.image());
    // The custom source is the starting value and stays when the image matches neither list.
    std::string identifier = form.customSource();
    if (match.templateEntry)
        identifier = match.templateEntry->source.catalogID.value_or(match.templateEntry->name);
    else if (match.catalogEntry)
        identifier = match.catalogEntry->family;
    return guestOSFamily(identifier) == std::optional<std::string>("oraclelinux");
}

std::string runtimeTitle(const std::optional<ContainerRuntime>& runtime)
{
    if (!runtime) return "None";
    switch (*runtime) {
    case ContainerRuntime::containerd: return "containerd + nerdctl";
    case ContainerRuntime::docker: return "Docker Engine";
    case ContainerRuntime::podman: return "Podman";
    case ContainerRuntime::k3s: return "k3s (Kubernetes)";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new runtime lacks a title.
    return "None";
}

std::vector<NetworkPickerItem> networkPickerItems(const std::vector<CustomNetworkConfig>& networks)
{
    std::vector<NetworkPickerItem> items{{"Default Corvane Network", "dev"}, {"NAT (private to this VM)", "nat"}};
    std::vector<NetworkPickerItem> custom;
    for (const auto& network : networks) {
        const std::string id = network.id.string();
        // The ids are compared as text, so the constant must be spelt just as UUID::string()
        // writes it, letter case included; otherwise the default network would appear twice.
        if (id == kDefaultNetworkIDText) continue;
        custom.push_back({network.name, id});
    }
    // The divider is added only when custom networks follow, so the list never ends with one.
    if (!custom.empty()) {
        items.push_back({"", ""});
        items.insert(items.end(), custom.begin(), custom.end());
    }
    return items;
}

}  // namespace corvane::app
