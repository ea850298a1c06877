/*
 * Builds the rows of the sidebar's templates category from the library's values and starts the
 * downloads and imports asked for there. templateListRows joins three filtered sources: the
 * records, the cached installers and the catalogue. The last two read the optional cloud-image
 * list, and an absent list simply gives no rows. Downloads and drops go through spawnWhileAlive,
 * which holds a weak token of the library, so that a task whose turn comes late doesn't touch a
 * library that has gone.
 */
#include "app/mainwindow/template_list_model.h"

#include <functional>
#include <memory>

#include "app/library/cloud_image_actions.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

namespace {

// The result is a view into `text` and lives no longer than the caller's buffer. For "  dev  " the
// first kept index is 2 and the last 4, so three characters are taken from index 2; a text of
// blanks alone gives an empty view.
std::string_view trimSpacesAndTabs(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The pointer looks into the argument, so it may be used only while that optional lives and keeps
// its value.
const CloudImagesPayload* loadedImages(const std::optional<CloudImagesPayload>& images)
{
    return images ? &*images : nullptr;
}

}  // namespace

// ---- Search ----------------------------------------------------------------------

std::string sidebarSearchQuery(std::string_view searchText) { return std::string(trimSpacesAndTabs(searchText)); }

bool isSidebarSearchEmpty(std::string_view searchText) { return trimSpacesAndTabs(searchText).empty(); }

bool sidebarTextContains(std::string_view text, std::string_view query)
{
    if (query.empty()) return true;
    // Both sides are folded here, so callers pass the text and the query as they are.
    return platform::caseFolded(text).find(platform::caseFolded(query)) != std::string::npos;
}

std::string_view osLabel(OSKind os) { return os == OSKind::macOS ? "macOS" : "Linux"; }

// "mac" finds every macOS guest whatever its name, because the OS label is searched too.
RecordList filterSidebarRecords(const RecordList& records, std::string_view searchText)
{
    const std::string query = sidebarSearchQuery(searchText);
    if (query.empty()) return records;
    return records.filtered([&](const LibraryRecord& record) {
        return sidebarTextContains(record.config.name, query) || sidebarTextContains(osLabel(record.config.os), query);
    });
}

// ---- Template rows ------------------------------------------------------------------

std::string templateKindLine(const VMConfig& config)
{
    return std::string(config.cloudImage ? "Cloud image · " : "Template · ") + std::string(osLabel(config.os));
}

std::optional<std::uint64_t> cloudTemplateBytesOnDisk(const VMLibrary& library, const LibraryRecord& record)
{
    const auto* images = loadedImages(library.cloudImages());
    if (!images) return std::nullopt;
    // The record's id is written in upper case, while the service's ids may come in lower case, so
    // both sides are lowered before they are compared.
    const std::string id = platform::lowercased(record.config.id.string());
    for (const auto& entry : images->templates)
        if (platform::lowercased(entry.id) == id) return entry.bytesOnDisk;
    return std::nullopt;
}

std::vector<TemplateMenuItem> templateMenuItems(const LibraryRecord& record,
                                                const std::vector<StorageLocation>& locations)
{
    using Kind = TemplateMenuItem::Kind;
    std::vector<TemplateMenuItem> items;
    if (!record.config.cloudImage) {
        items.push_back({Kind::createVMUsingTemplate, "Create VM Using This Template…"});
        items.push_back({Kind::convertToVM, "Convert to VM"});
    } else {
        items.push_back({Kind::newVM, "New VM…"});
    }
    // With fewer than two locations there is nowhere to move to. The item carries a copy of the
    // whole list; nothing here leaves out the location the template is already in.
    if (locations.size() >= 2) items.push_back({Kind::moveToLocation, "Move to Location", false, locations});
    items.push_back({Kind::divider, ""});
    items.push_back({Kind::exportBundle, "Export…"});
    items.push_back({Kind::revealInFinder, "Reveal in Finder"});
    items.push_back({Kind::divider, ""});
    items.push_back({Kind::moveToTrash, "Move to Trash…", true});
    return items;
}

// ---- Installers and catalogue downloads -------------------------------------------

std::vector<MacOSInstallerFilePayload> listedInstallers(const std::optional<CloudImagesPayload>& images,
                                                        std::string_view searchText)
{
    const auto* loaded = loadedImages(images);
    // Two things can be absent: the whole payload, and the installer list inside a payload that
    // was loaded.
    if (!loaded || !loaded->installers) return {};
    const std::string query = sidebarSearchQuery(searchText);
    std::vector<MacOSInstallerFilePayload> kept;
    for (const auto& installer : *loaded->installers)
        if (sidebarTextContains(installer.name, query)) kept.push_back(installer);
    return kept;
}

std::string installerDetailLine(const MacOSInstallerFilePayload& installer)
{
    std::string line = "Installer · " + platform::formatByteCount(static_cast<std::int64_t>(installer.bytes));
    if (!installer.catalogID) line += " · not in catalogue";
    return line;
}

// The consequence of the exact match: an entry with os "macOS", or with none, is listed under
// Linux and pulled as a cloud image.
bool isMacOSCatalogEntry(const CloudImageCatalogEntry& entry) { return entry.os && *entry.os == "macos"; }

CatalogDownloadSections catalogDownloadSections(const std::optional<CloudImagesPayload>& images,
                                                std::string_view searchText)
{
    CatalogDownloadSections sections;
    const auto* loaded = loadedImages(images);
    if (!loaded) return sections;
    // Templates hide the catalogue entry they came from: one whose source has the catalogue id
    // "ubuntu-24.04" removes that entry from the downloads. A template without a catalogue id
    // hides nothing.
    std::set<std::string> made;
    for (const auto& made_template : loaded->templates)
        if (made_template.source.catalogID) made.insert(*made_template.source.catalogID);
    // The cache is judged by the ids in downloadedInstallers, not by the files in `installers`. A
    // file listed there hides its entry only if its id is in downloadedInstallers as well.
    std::set<std::string> cached;
    if (loaded->downloadedInstallers) cached.insert(loaded->downloadedInstallers->begin(), loaded->downloadedInstallers->end());
    // A search of one space isn't empty here, so it keeps just the names that hold a space, while
    // the trimming filters would keep everything.
    for (const auto& entry : loaded->catalog) {
        if (made.count(entry.id) || cached.count(entry.id)) continue;
        // The typed text, spaces and all: unlike the installers above.
        if (!searchText.empty() && !sidebarTextContains(entry.name, searchText)) continue;
        (isMacOSCatalogEntry(entry) ? sections.macOS : sections.linux).push_back(entry);
    }
    return sections;
}

std::string catalogEntryHelp(const CloudImageCatalogEntry& entry)
{
    std::string help = isMacOSCatalogEntry(entry)
                           ? "Download the " + entry.name +
                                 " installer from Apple (checked against its SHA-256). Older builds of the same "
                                 "macOS version are removed once it's here."
                           : "Download " + entry.name + " as a template (checked against the vendor's checksum)";
    if (entry.note) help += " " + *entry.note;
    return help;
}

const std::vector<InstallerMenuItem>& installerMenuItems()
{
    using Kind = InstallerMenuItem::Kind;
    // Built on the first call and shared by all later ones, so the returned reference stays valid.
    static const std::vector<InstallerMenuItem> items{
        {Kind::newVM, "New VM…"},
        {Kind::divider, ""},
        {Kind::revealInFinder, "Reveal in Finder"},
        {Kind::copyPath, "Copy Path"},
        {Kind::divider, ""},
        {Kind::moveToTrash, "Move to Trash…", true},
    };
    return items;
}

// ---- The whole list --------------------------------------------------------------------

std::vector<TemplateListRow> templateListRows(const VMLibrary& library, std::string_view searchText)
{
    using Kind = TemplateListRow::Kind;
    std::vector<TemplateListRow> rows;
    const auto templates = filterSidebarRecords(library.orderedTemplates(), searchText);
    // The hint covers both an empty library and a search without a match, and doesn't stop the
    // sections that follow.
    if (templates.empty()) rows.push_back({Kind::hint});
    // The rows are filled by position: kind, header, record, installer, entry. The empty values
    // hold the places of the fields before the one that is set, so a change in the order of
    // TemplateListRow's fields must be followed here.
    for (const auto& record : templates) rows.push_back({Kind::templateRecord, {}, record});

    const auto installers = listedInstallers(library.cloudImages(), searchText);
    if (!installers.empty()) rows.push_back({Kind::header, std::string(kInstallersHeader)});
    for (const auto& installer : installers) rows.push_back({Kind::installer, {}, std::nullopt, installer});

    const auto downloads = catalogDownloadSections(library.cloudImages(), searchText);
    // The pointers look into `downloads`, which must outlive the loop. The order of this array
    // puts Linux before macOS.
    const std::pair<std::string_view, const std::vector<CloudImageCatalogEntry>*> sections[] = {
        {kDownloadLinuxHeader, &downloads.linux}, {kDownloadMacOSHeader, &downloads.macOS}};
    for (const auto& [header, entries] : sections) {
        if (entries->empty()) continue;
        rows.push_back({Kind::header, std::string(header)});
        for (const auto& entry : *entries) rows.push_back({Kind::catalogEntry, {}, std::nullopt, std::nullopt, entry});
    }
    return rows;
}

// ---- Actions ------------------------------------------------------------------------------

void openCreateSheetForTemplate(VMLibrary& library, const LibraryRecord& record)
{
    // The preset is set before the flag, so whatever reacts to the flag finds it in place.
    library.setCreateSheetImage(record.config.id.string());
    library.setPresentCreateSheet(true);
}

void openCreateSheetForInstaller(VMLibrary& library, const MacOSInstallerFilePayload& installer)
{
    library.setCreateSheetMacOSInstaller(installer.catalogID ? *installer.catalogID : installer.path);
    // When the sheet is already up, only the installer changes and the flag isn't set again.
    if (!library.presentCreateSheet()) library.setPresentCreateSheet(true);
}

void spawnWhileAlive(VMLibrary& library, std::function<asio::awaitable<void>(VMLibrary&)> work)
{
    // The lambda captures nothing on purpose. It is a coroutine whose closure object is gone once
    // this statement ends, whereas its parameters are kept in the coroutine's own frame.
    dispatch::spawn(dispatch::Queue::main(),
                    [](VMLibrary* library, std::weak_ptr<const void> alive,
                       std::function<asio::awaitable<void>(VMLibrary&)> work) -> asio::awaitable<void> {
                        // Checked once, before the work starts. Work that suspends several times
                        // has to check for itself, as importImageFiles does between files.
                        if (alive.expired()) co_return;
                        co_await work(*library);
                    }(&library, library.lifetime(), std::move(work)));
}

void downloadCatalogEntry(VMLibrary& library, const CloudImageCatalogEntry& entry)
{
    // The task runs after this function has returned, when `entry` may be gone, so it takes a copy
    // of the id.
    const std::string id = entry.id;
    if (isMacOSCatalogEntry(entry))
        spawnWhileAlive(library, [id](VMLibrary& alive) { return fetchMacOSInstaller(alive, id); });
    else
        spawnWhileAlive(library, [id](VMLibrary& alive) { return pullCloudImage(alive, id, std::nullopt); });
}

asio::awaitable<void> loadCloudImagesIfNeeded(VMLibrary& library)
{
    // A list that was loaded but is empty counts as loaded.
    if (library.cloudImages()) co_return;
    co_await refreshCloudImages(library);
}

// ---- Image and installer files ---------------------------------------------------------------

const std::set<std::string>& importableImageExtensions()
{
    static const std::set<std::string> extensions{"ipsw", "img", "qcow2", "raw", "xz"};
    return extensions;
}

std::string imageFileExtension(const std::filesystem::path& file)
{
    const std::string name = file.filename().string();
    // Searching only the last path component keeps a dot in a folder name out: "my.images/disk"
    // has no extension. "debian.qcow2.xz" gives "xz". A name such as ".img" gives "img", where
    // std::filesystem's own extension() would give nothing.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return platform::lowercased(std::string_view(name).substr(dot + 1));
}

bool isImportableImageFile(const std::filesystem::path& file)
{
    return importableImageExtensions().count(imageFileExtension(file)) > 0;
}

// `files` is taken by value because the coroutine reads it after each suspension, when a caller's
// vector may be gone.
asio::awaitable<void> importImageFiles(VMLibrary& library, std::vector<std::filesystem::path> files)
{
    const std::weak_ptr<const void> alive = library.lifetime();
    for (const auto& file : files) {
        // The library may go while a file is out; the rest then stay here.
        if (alive.expired()) co_return;
        if (imageFileExtension(file) == "ipsw")
            co_await addMacOSInstaller(library, file.string());
        else
            co_await pullCloudImage(library, file.string(), std::nullopt);
    }
}

bool importDroppedFiles(VMLibrary& library, const std::vector<std::filesystem::path>& files)
{
    // The filter runs before anything is started, so the caller learns at once whether the drop
    // was taken.
    std::vector<std::filesystem::path> kept;
    for (const auto& file : files)
        if (isImportableImageFile(file)) kept.push_back(file);
    if (kept.empty()) return false;
    spawnWhileAlive(library, [kept](VMLibrary& alive) { return importImageFiles(alive, kept); });
    return true;
}

}  // namespace corvane::app
