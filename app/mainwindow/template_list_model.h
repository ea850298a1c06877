// What the sidebar's templates category shows, worked out from the library:
// the templates in the user's order (or the hint when none matches), the
// cached macOS installers and the catalogue entries that can still be
// downloaded, each row's texts and menu, and the actions that only need the
// library (the create sheet's presets, downloads, imports of image files).
// Plain C++; the Qt list is in widgets/template_list_view.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/library_record.h"
#include "models/storage/storage_location.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/macos_payloads.h"

namespace corvane::app {

// ---- Search ------------------------------------------------------------------
// The search text with spaces and tabs trimmed at both ends (line breaks stay).
std::string sidebarSearchQuery(std::string_view searchText);
bool isSidebarSearchEmpty(std::string_view searchText);
// Case-insensitive containment, the way the sidebar's search compares.
bool sidebarTextContains(std::string_view text, std::string_view query);
// "macOS" for a macOS guest, "Linux" for any other.
std::string_view osLabel(OSKind os);
// The records, in order, whose name or OS label contains the trimmed query;
// all of them for an empty query.
RecordList filterSidebarRecords(const RecordList& records, std::string_view searchText);

// ---- Template rows -----------------------------------------------------------
inline constexpr std::string_view kTemplatesEmptyHint =
    "Convert a stopped VM to a template to reuse it as a golden image.";
// "Template · Linux", "Cloud image · macOS", ...
std::string templateKindLine(const VMConfig& config);
// The size on disk of the cloud-image template of that record (ids compared
// without regard to case); none before the list was loaded or without one.
std::optional<std::uint64_t> cloudTemplateBytesOnDisk(const VMLibrary& library, const LibraryRecord& record);

// The template menu's items, in order.
struct TemplateMenuItem {
    enum class Kind {
        createVMUsingTemplate, convertToVM, newVM, moveToLocation, divider, exportBundle, revealInFinder,
        moveToTrash
    };
    Kind kind;
    std::string title;  // empty for a divider
    bool destructive = false;
    // "Move to Location": one item per location, in the library's order.
    std::vector<StorageLocation> locations;
};
std::vector<TemplateMenuItem> templateMenuItems(const LibraryRecord& record,
                                                const std::vector<StorageLocation>& locations);

// ---- Installers and catalogue downloads -------------------------------------
// The cached installers whose name holds the trimmed query, in the service's
// order; none before the list was loaded.
std::vector<MacOSInstallerFilePayload> listedInstallers(const std::optional<CloudImagesPayload>& images,
                                                        std::string_view searchText);
// "Installer · 12.3 GB", with " · not in catalogue" for a file no entry names.
std::string installerDetailLine(const MacOSInstallerFilePayload& installer);

struct CatalogDownloadSections {
    std::vector<CloudImageCatalogEntry> linux;
    std::vector<CloudImageCatalogEntry> macOS;
};
// The catalogue entries not yet made into a template and not in the
// installer cache, whose name holds the search text as typed (not trimmed).
CatalogDownloadSections catalogDownloadSections(const std::optional<CloudImagesPayload>& images,
                                                std::string_view searchText);
// Only the exact os "macos" marks an installer.
bool isMacOSCatalogEntry(const CloudImageCatalogEntry& entry);
// The download button's help text.
std::string catalogEntryHelp(const CloudImageCatalogEntry& entry);

struct InstallerMenuItem {
    enum class Kind { newVM, divider, revealInFinder, copyPath, moveToTrash };
    Kind kind;
    std::string title;
    bool destructive = false;
};
const std::vector<InstallerMenuItem>& installerMenuItems();

// ---- The whole list ------------------------------------------------------------
// One row of the templates category as the list shows it.
struct TemplateListRow {
    enum class Kind { header, hint, templateRecord, installer, catalogEntry };
    Kind kind;
    std::string header;                              // header
    std::optional<LibraryRecord> record;             // templateRecord
    std::optional<MacOSInstallerFilePayload> installer;
    std::optional<CloudImageCatalogEntry> entry;
    // Only template rows can be selected; they move only without a search.
    bool selectable() const { return kind == Kind::templateRecord; }
};
inline constexpr std::string_view kInstallersHeader = "macOS Installers";
inline constexpr std::string_view kDownloadLinuxHeader = "Download Linux";
inline constexpr std::string_view kDownloadMacOSHeader = "Download macOS";
std::vector<TemplateListRow> templateListRows(const VMLibrary& library, std::string_view searchText);

// ---- Actions -------------------------------------------------------------------
// Starts `work` on a main-queue task of its own, which begins on a later turn
// of the queue: it does nothing when the library has gone by then.
void spawnWhileAlive(VMLibrary& library, std::function<asio::awaitable<void>(VMLibrary&)> work);
// The create sheet preset to this template (its id's upper-case text).
void openCreateSheetForTemplate(VMLibrary& library, const LibraryRecord& record);
// The create sheet started with this installer: its catalogue id, else its path.
void openCreateSheetForInstaller(VMLibrary& library, const MacOSInstallerFilePayload& installer);
// An installer is fetched by its catalogue id, any other entry pulled as a
// template; each on a main-queue task of its own.
void downloadCatalogEntry(VMLibrary& library, const CloudImageCatalogEntry& entry);
// The first load of the cloud-image list, when it was never loaded.
asio::awaitable<void> loadCloudImagesIfNeeded(VMLibrary& library);

// ---- Image and installer files ---------------------------------------------------
// "ipsw", "img", "qcow2", "raw", "xz".
const std::set<std::string>& importableImageExtensions();
// The text after the last dot of the last path component, lower-cased;
// empty without a dot.
std::string imageFileExtension(const std::filesystem::path& file);
bool isImportableImageFile(const std::filesystem::path& file);
// Each file in turn: an "ipsw" is added as a macOS installer, anything else
// pulled as a cloud image from its path. A failure is shown and the next
// file still goes.
asio::awaitable<void> importImageFiles(VMLibrary& library, std::vector<std::filesystem::path> files);
// A drop on the templates list: the importable files, in drop order, go to
// importImageFiles on a task of their own; false (nothing sent) when none is.
bool importDroppedFiles(VMLibrary& library, const std::vector<std::filesystem::path>& files);

}  // namespace corvane::app
