// The templates category's rows, texts and menus from the library's values,
// and its downloads and file imports against the scripted service under a
// temporary HOME.
#include "app/mainwindow/template_list_model.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

// `createdAt` is an offset in seconds from a fixed time, so records given 10 and 20 have a known
// order of age. For a cloud image an empty source is enough, because the code under test only asks
// whether one is present.
LibraryRecord record(const char* id, std::string name, OSKind os, bool isTemplate, bool cloud = false,
                     double createdAt = 0)
{
    LibraryRecord result;
    result.config.id = *UUID::parse(id);
    result.config.name = std::move(name);
    result.config.os = os;
    result.config.isTemplate = isTemplate;
    result.config.createdAt = Date::fromSecondsSince1970(1'700'000'000 + createdAt);
    if (cloud) result.config.cloudImage = CloudImageSource{};
    return result;
}

CloudImageCatalogEntry entry(std::string id, std::string name, std::optional<std::string> os = std::nullopt,
                             std::optional<std::string> note = std::nullopt)
{
    CloudImageCatalogEntry value;
    value.id = std::move(id);
    value.name = std::move(name);
    // Built from value.id, since the parameter `id` has already been moved from.
    value.url = "https://images.example.com/" + value.id;
    value.os = std::move(os);
    value.note = std::move(note);
    return value;
}

// The file name and path are derived from the name, which is why it is moved only afterwards.
// "Custom Restore" gets the path "/Library/Corvane/Installers/Custom Restore.ipsw", which the
// create sheet test expects word for word.
MacOSInstallerFilePayload installer(std::string name, std::uint64_t bytes, std::optional<std::string> catalogID)
{
    MacOSInstallerFilePayload value;
    value.fileName = name + ".ipsw";
    value.path = "/Library/Corvane/Installers/" + value.fileName;
    value.name = std::move(name);
    value.bytes = bytes;
    value.catalogID = std::move(catalogID);
    return value;
}

std::vector<std::string> names(const RecordList& records)
{
    std::vector<std::string> result;
    for (const auto& r : records) result.push_back(r.config.name);
    return result;
}

std::vector<std::string> ids(const std::vector<CloudImageCatalogEntry>& entries)
{
    std::vector<std::string> result;
    for (const auto& e : entries) result.push_back(e.id);
    return result;
}

// The library is declared last, so it is destroyed first, while the defaults it was given a
// pointer to and the temporary HOME still exist.
struct TemplateListModel : ::testing::Test {
    corvane::testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane.template-list-test"};
    std::unique_ptr<VMLibrary> library;

    TemplateListModel()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // The launcher's callbacks return fixed values and start nothing.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        // The service is marked reachable by hand, without a request being made, so the tests
        // begin from a known status.
        CorvaneServiceStatus reachable;
        reachable.isReachable = true;
        library->setServiceStatus(reachable);
    }
    ~TemplateListModel() override { defaults.removeDomain(); }

    // Gathers the error now showing and then those waiting behind it, so a test can check both the
    // texts and that there are no others.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& pending : library->pendingErrors()) shown.push_back(pending);
        return shown;
    }
};

// ---- Search -----------------------------------------------------------------------

TEST(TemplateSearch, NameOrOSLabelMatchesTheTrimmedQueryWithoutRegardToCase)
{
    // All three records are templates, but only one has the word in its name. The "template" case
    // therefore shows that the name and the OS label are searched, and not the kind of record.
    const std::vector<LibraryRecord> records{
        record("00000000-0000-0000-0000-000000000001", "Ubuntu Template", OSKind::linux, true),
        record("00000000-0000-0000-0000-000000000002", "Sonoma Golden", OSKind::macOS, true),
        record("00000000-0000-0000-0000-000000000003", "Dev box", OSKind::linux, true),
    };
    struct Case {
        const char* search;
        std::vector<std::string> expected;
        bool empty;
    };
    // "LINUX" matches two records by their label alone, as neither name holds the word. "  dev  "
    // matches only because the blanks are trimmed first.
    const Case cases[] = {
        {"", {"Ubuntu Template", "Sonoma Golden", "Dev box"}, true},
        {"   \t", {"Ubuntu Template", "Sonoma Golden", "Dev box"}, true},
        {"mac", {"Sonoma Golden"}, false},
        {"LINUX", {"Ubuntu Template", "Dev box"}, false},
        {"  dev  ", {"Dev box"}, false},
        {"template", {"Ubuntu Template"}, false},
        {"windows", {}, false},
        // Line breaks are not trimmed: the query keeps them and matches nothing.
        {"dev\n", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(names(filterSidebarRecords(records, c.search)), c.expected);
        EXPECT_EQ(isSidebarSearchEmpty(c.search), c.empty);
    }
}

// ---- Template rows ----------------------------------------------------------------

TEST(TemplateRows, TheKindLineTellsAPlainTemplateFromACloudImageWithItsOS)
{
    struct Case {
        OSKind os;
        bool cloud;
        const char* expected;
    };
    const Case cases[] = {
        {OSKind::linux, false, "Template · Linux"},
        {OSKind::macOS, false, "Template · macOS"},
        {OSKind::linux, true, "Cloud image · Linux"},
        {OSKind::macOS, true, "Cloud image · macOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(templateKindLine(record("00000000-0000-0000-0000-000000000001", "T", c.os, true, c.cloud).config),
                  c.expected);
    }
}

TEST_F(TemplateListModel, TheSizeOnDiskComesFromTheLoadedListByIdWithoutRegardToCase)
{
    // The record's id is in capitals and the matching template's id in small letters, so an exact
    // comparison would find nothing.
    const auto cloud = record("ABCDEF00-0000-0000-0000-0000000000AA", "Debian 13", OSKind::linux, true, true);
    EXPECT_EQ(cloudTemplateBytesOnDisk(*library, cloud), std::nullopt);  // not loaded yet
    CloudImagesPayload images;
    CloudImageTemplatePayload other;
    other.id = "11111111-0000-0000-0000-000000000000";
    other.bytesOnDisk = 5;
    CloudImageTemplatePayload made;
    made.id = "abcdef00-0000-0000-0000-0000000000aa";
    made.bytesOnDisk = 2'147'483'648ULL;
    // The template that doesn't match comes first, so taking the first entry without comparing ids
    // would give 5. The expected size is 2 to the power of 31, which a signed 32-bit integer can't
    // hold.
    images.templates = {other, made};
    library->setCloudImages(images);
    EXPECT_EQ(cloudTemplateBytesOnDisk(*library, cloud), std::optional<std::uint64_t>(2'147'483'648ULL));
    const auto missing = record("99999999-0000-0000-0000-000000000000", "Gone", OSKind::linux, true, true);
    EXPECT_EQ(cloudTemplateBytesOnDisk(*library, missing), std::nullopt);
}

std::vector<std::string> titles(const std::vector<TemplateMenuItem>& items)
{
    std::vector<std::string> result;
    // Dividers have an empty title; the dash makes their places visible in the expected lists.
    for (const auto& item : items) result.push_back(item.kind == TemplateMenuItem::Kind::divider ? "—" : item.title);
    return result;
}

TEST(TemplateMenu, SlotsFollowTheTemplatesOriginAndTheNumberOfLocations)
{
    const StorageLocation a{*UUID::parse("10000000-0000-0000-0000-000000000000"), "Macintosh HD", "/VMs"};
    const StorageLocation b{*UUID::parse("20000000-0000-0000-0000-000000000000"), "External", "/Volumes/X/VMs"};
    const auto fromVM = record("00000000-0000-0000-0000-000000000001", "Ubuntu Template", OSKind::linux, true);
    const auto fromCloud = record("00000000-0000-0000-0000-000000000002", "Debian", OSKind::linux, true, true);
    struct Case {
        const char* name;
        // Points at one of the two records defined before the table, which must outlive it.
        const LibraryRecord* record;
        std::vector<StorageLocation> locations;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"from a VM, two locations", &fromVM, {a, b},
         {"Create VM Using This Template…", "Convert to VM", "Move to Location", "—", "Export…", "Reveal in Finder",
          "—", "Move to Trash…"}},
        {"from a VM, one location", &fromVM, {a},
         {"Create VM Using This Template…", "Convert to VM", "—", "Export…", "Reveal in Finder", "—",
          "Move to Trash…"}},
        {"from a cloud image, two locations", &fromCloud, {a, b},
         {"New VM…", "Move to Location", "—", "Export…", "Reveal in Finder", "—", "Move to Trash…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = templateMenuItems(*c.record, c.locations);
        EXPECT_EQ(titles(items), c.expected);
        for (const auto& item : items) {
            EXPECT_EQ(item.destructive, item.kind == TemplateMenuItem::Kind::moveToTrash);
            // With one location the item is absent and this block is skipped. A missing item is
            // caught by the comparison of titles, not here.
            if (item.kind == TemplateMenuItem::Kind::moveToLocation) {
                ASSERT_EQ(item.locations.size(), 2u);
                EXPECT_EQ(item.locations[0].name, "Macintosh HD");
                EXPECT_EQ(item.locations[1].name, "External");
            }
        }
    }
}

// ---- Installers and downloads -------------------------------------------------------

TEST(InstallerRows, TheDetailLineGivesTheFileSizeAndAFileNoEntryNames)
{
    struct Case {
        std::uint64_t bytes;
        bool inCatalogue;
        const char* expected;
    };
    // The units are decimal: 15'600'000'000 divided by 10^9 gives 15.6 GB. 999 is still below the
    // first step and stays in bytes, and exactly 1'000'000 is written as "1 MB" without a decimal.
    const Case cases[] = {
        {15'600'000'000ULL, true, "Installer · 15.6 GB"},
        {15'600'000'000ULL, false, "Installer · 15.6 GB · not in catalogue"},
        {999, true, "Installer · 999 bytes"},
        {1'000'000, false, "Installer · 1 MB · not in catalogue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(installerDetailLine(installer("macOS 27.1", c.bytes,
                                                c.inCatalogue ? std::optional<std::string>("macos-27.1") : std::nullopt)),
                  c.expected);
    }
}

// A loaded list with one entry for each path through the download filter: one without an os, one
// already made into a template, one with a note, an installer still to be fetched, one already
// cached, and one whose os differs from "macos" only in its capitals. Several tests share it, so a
// new entry also changes their expected lists.
CloudImagesPayload catalogue()
{
    CloudImagesPayload images;
    images.catalog = {
        entry("debian-13", "Debian 13"),
        entry("ubuntu-24.04", "Ubuntu 24.04", "linux"),
        entry("fedora-42", "Fedora 42", "linux", "Needs 4 GB of memory."),
        entry("macos-27.1", "macOS 27.1 Tahoe", "macos"),
        entry("macos-26.4", "macOS 26.4", "macos"),
        entry("odd-case", "Odd macOS entry", "macOS"),
    };
    CloudImageTemplatePayload made;
    made.id = "00000000-0000-0000-0000-000000000009";
    made.source.catalogID = "ubuntu-24.04";
    CloudImageTemplatePayload plain;  // from a plain address: no catalogue id
    plain.id = "00000000-0000-0000-0000-000000000008";
    images.templates = {made, plain};
    // This list is what hides the "macos-26.4" entry. The files set after it feed the installer
    // rows, and one of them has no catalogue id.
    images.downloadedInstallers = std::vector<std::string>{"macos-26.4"};
    images.installers = std::vector<MacOSInstallerFilePayload>{installer("macOS 26.4", 14'000'000'000ULL, "macos-26.4"),
                                                               installer("Custom Restore", 13'000'000'000ULL, std::nullopt)};
    return images;
}

TEST(CatalogDownloads, EntriesMadeOrCachedAreLeftOutAndOnlyExactMacosIsAnInstaller)
{
    // Six entries go in. "ubuntu-24.04" drops out as made and "macos-26.4" as cached, which leaves
    // four. "debian-13" has no os and "odd-case" has "macOS", so both land under Linux.
    const auto sections = catalogDownloadSections(catalogue(), "");
    EXPECT_EQ(ids(sections.linux), (std::vector<std::string>{"debian-13", "fedora-42", "odd-case"}));
    EXPECT_EQ(ids(sections.macOS), (std::vector<std::string>{"macos-27.1"}));
    // Never loaded: nothing at all.
    EXPECT_TRUE(catalogDownloadSections(std::nullopt, "").linux.empty());
    EXPECT_TRUE(listedInstallers(std::nullopt, "").empty());
}

TEST(CatalogDownloads, TheDownloadsCompareTheTypedTextTheInstallersTheTrimmedOne)
{
    struct Case {
        const char* search;
        std::vector<std::string> installers;
        std::vector<std::string> linux;
        std::vector<std::string> macOS;
    };
    // For " 13" the space before the number is part of "Debian 13", so the download matches as
    // typed. "13 " asks for a space after the number, which no name has. " 26.4 " is trimmed for
    // the installers and finds one. "macos" finds "odd-case" through its name, "Odd macOS entry",
    // though it is listed under Linux.
    const Case cases[] = {
        {"macos", {"macOS 26.4"}, {"odd-case"}, {"macos-27.1"}},
        {" 26.4 ", {"macOS 26.4"}, {}, {}},
        {" 13", {}, {"debian-13"}, {}},
        {"13 ", {}, {}, {}},
        {"CUSTOM", {"Custom Restore"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        std::vector<std::string> shown;
        // The filter returns copies, so the loop may run on after the temporary catalogue it was
        // given has gone.
        for (const auto& i : listedInstallers(catalogue(), c.search)) shown.push_back(i.name);
        EXPECT_EQ(shown, c.installers);
        const auto sections = catalogDownloadSections(catalogue(), c.search);
        EXPECT_EQ(ids(sections.linux), c.linux);
        EXPECT_EQ(ids(sections.macOS), c.macOS);
    }
}

TEST(CatalogDownloads, HelpTextsByKindWithTheNoteAfterOneSpace)
{
    struct Case {
        CloudImageCatalogEntry entry;
        const char* expected;
    };
    // The "Odd" entry gets the template wording, as its os "macOS" isn't the exact "macos". A note
    // is added to either wording, and an entry without one ends with no trailing space.
    const Case cases[] = {
        {entry("debian-13", "Debian 13"), "Download Debian 13 as a template (checked against the vendor's checksum)"},
        {entry("fedora-42", "Fedora 42", "linux", "Needs 4 GB of memory."),
         "Download Fedora 42 as a template (checked against the vendor's checksum) Needs 4 GB of memory."},
        {entry("odd", "Odd", "macOS"), "Download Odd as a template (checked against the vendor's checksum)"},
        {entry("macos-27.1", "macOS 27.1", "macos"),
         "Download the macOS 27.1 installer from Apple (checked against its SHA-256). Older builds of the same macOS "
         "version are removed once it's here."},
        {entry("macos-27.2", "macOS 27.2", "macos", "Beta."),
         "Download the macOS 27.2 installer from Apple (checked against its SHA-256). Older builds of the same macOS "
         "version are removed once it's here. Beta."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.id);
        EXPECT_EQ(catalogEntryHelp(c.entry), c.expected);
    }
}

TEST(InstallerMenu, ItemsInOrderWithTheTrashDestructive)
{
    std::vector<std::string> shown;
    for (const auto& item : installerMenuItems()) {
        shown.push_back(item.kind == InstallerMenuItem::Kind::divider ? "—" : item.title);
        // Compared for each item, so the test fails both when the trash item loses its mark and
        // when another item gains one.
        EXPECT_EQ(item.destructive, item.kind == InstallerMenuItem::Kind::moveToTrash);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"New VM…", "—", "Reveal in Finder", "Copy Path", "—", "Move to Trash…"}));
}

// ---- The whole list --------------------------------------------------------------------

std::vector<std::string> describe(const std::vector<TemplateListRow>& rows)
{
    std::vector<std::string> result;
    for (const auto& row : rows) {
        // Each case reads only the field that its kind fills. The optionals are dereferenced
        // without a test, so a row of kind installer, for instance, must hold an installer. The
        // prefixes keep a header or an installer from passing for a template of the same name.
        switch (row.kind) {
        case TemplateListRow::Kind::header: result.push_back("# " + row.header); break;
        case TemplateListRow::Kind::hint: result.push_back("hint"); break;
        case TemplateListRow::Kind::templateRecord: result.push_back(row.record->config.name); break;
        case TemplateListRow::Kind::installer: result.push_back("installer " + row.installer->name); break;
        case TemplateListRow::Kind::catalogEntry: result.push_back("entry " + row.entry->id); break;
        }
    }
    return result;
}

TEST_F(TemplateListModel, TheHintStandsForNoTemplateAndForNoMatchBeforeTheOtherSections)
{
    // Neither records nor a cloud-image list are set at this point, so the hint is the only row.
    EXPECT_EQ(describe(templateListRows(*library, "")), std::vector<std::string>{"hint"});

    // Sonoma is the newer of the two templates, at 20 against 10, and is expected first. "A VM"
    // isn't a template and must not show up in any of the lists.
    library->setRecords({record("00000000-0000-0000-0000-000000000001", "Ubuntu Template", OSKind::linux, true, false, 10),
                         record("00000000-0000-0000-0000-000000000002", "Sonoma", OSKind::macOS, true, false, 20),
                         record("00000000-0000-0000-0000-000000000003", "A VM", OSKind::linux, false)});
    library->setCloudImages(catalogue());
    EXPECT_EQ(describe(templateListRows(*library, "")),
              (std::vector<std::string>{"Sonoma", "Ubuntu Template", "# macOS Installers", "installer macOS 26.4",
                                        "installer Custom Restore", "# Download Linux", "entry debian-13",
                                        "entry fedora-42", "entry odd-case", "# Download macOS", "entry macos-27.1"}));
    // No template matches: the hint, never "No matches.".
    EXPECT_EQ(describe(templateListRows(*library, "Custom")),
              (std::vector<std::string>{"hint", "# macOS Installers", "installer Custom Restore"}));
    // Rows 0 and 1 are the two templates, row 2 is the installers' header and row 3 the first
    // installer, so a template, a header and an installer are each asked.
    const auto rows = templateListRows(*library, "");
    EXPECT_TRUE(rows[0].selectable());
    EXPECT_FALSE(rows[2].selectable());
    EXPECT_FALSE(rows[3].selectable());
}

TEST_F(TemplateListModel, ANewerTemplateIsListedFirstAfterAReorder)
{
    library->setRecords({record("00000000-0000-0000-0000-000000000001", "First", OSKind::linux, true, false, 10),
                         record("00000000-0000-0000-0000-000000000002", "Second", OSKind::linux, true, false, 20)});
    // Before the move the newer "Second" is at index 0 and "First" at index 1. The target 2 is the
    // end of the list as it was before the move, so "Second" goes behind "First".
    library->moveTemplates({0}, 2);
    EXPECT_EQ(names(library->orderedTemplates()), (std::vector<std::string>{"First", "Second"}));
    // A changed copy is handed back with setRecords. "Newest" has no place in the order the user
    // made, and must go in front of that order without disturbing it.
    auto records = library->records();
    records.push_back(record("00000000-0000-0000-0000-000000000003", "Newest", OSKind::linux, true, false, 30));
    library->setRecords(records);
    EXPECT_EQ(describe(templateListRows(*library, "")), (std::vector<std::string>{"Newest", "First", "Second"}));
}

// ---- Actions -----------------------------------------------------------------------------

TEST_F(TemplateListModel, TheCreateSheetIsPresetToATemplateOrAnInstaller)
{
    // The id is given in small letters while the preset is expected in capitals: it is the parsed
    // id written out again, not the text it was read from.
    const auto cloud = record("abcdef00-0000-0000-0000-0000000000aa", "Debian", OSKind::linux, true, true);
    openCreateSheetForTemplate(*library, cloud);
    EXPECT_EQ(library->createSheetImage(), std::optional<std::string>("ABCDEF00-0000-0000-0000-0000000000AA"));
    EXPECT_TRUE(library->presentCreateSheet());

    // The flag is taken down by hand, so that the next check of it shows the installer call
    // putting it up again.
    library->setPresentCreateSheet(false);
    openCreateSheetForInstaller(*library, installer("macOS 26.4", 1, "macos-26.4"));
    EXPECT_EQ(library->createSheetMacOSInstaller(), std::optional<std::string>("macos-26.4"));
    EXPECT_TRUE(library->presentCreateSheet());
    // Without a catalogue id the file's path; a sheet already up stays up.
    openCreateSheetForInstaller(*library, installer("Custom Restore", 1, std::nullopt));
    EXPECT_EQ(library->createSheetMacOSInstaller(),
              std::optional<std::string>("/Library/Corvane/Installers/Custom Restore.ipsw"));
    EXPECT_TRUE(library->presentCreateSheet());
}

// ---- File imports ---------------------------------------------------------------------------

TEST(ImageFiles, TheLastExtensionLowerCasedDecides)
{
    struct Case {
        const char* path;
        const char* extension;
        bool importable;
    };
    // "debian.qcow2.xz" and "image.xz.zip" show that only the last extension counts, the one
    // accepted and the other refused. "my.images/disk" has its dot in the folder, which must not
    // be read as an extension.
    const Case cases[] = {
        {"/Downloads/Restore.ipsw", "ipsw", true},
        {"/Downloads/RESTORE.IPSW", "ipsw", true},
        {"/Downloads/disk.img", "img", true},
        {"/Downloads/debian.qcow2", "qcow2", true},
        {"/Downloads/Disk.RAW", "raw", true},
        {"/Downloads/debian.qcow2.xz", "xz", true},
        {"/Downloads/image.xz.zip", "zip", false},
        {"/Downloads/Installer.dmg", "dmg", false},
        {"/Downloads/notes.txt", "txt", false},
        {"/Downloads/folder", "", false},
        {"/Downloads/my.images/disk", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(imageFileExtension(c.path), c.extension);
        EXPECT_EQ(isImportableImageFile(c.path), c.importable);
    }
    // Compares the whole set, so an extension added to it has to be added here as well.
    EXPECT_EQ(importableImageExtensions(), (std::set<std::string>{"ipsw", "img", "qcow2", "raw", "xz"}));
}

// Adds a scripted service that agrees to each request these tests lead to; the library and the
// cloud-image list are answered with empty payloads. An answer given later for the same kind takes
// the place of the one set here, which the test of the failed file relies on.
struct TemplateImports : TemplateListModel {
    ScriptedService service;
    TemplateImports()
    {
        service.answer("library", Answer::payload(LibraryPayload{}));
        service.answer("cloudImages", Answer::payload(CloudImagesPayload{}));
        service.answer("importMacOSInstaller", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
        service.answer("pullCloudImage", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
        service.answer("fetchMacOSInstaller", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    }

    // The import and pull requests in arrival order, as "kind path".
    std::vector<std::string> sent() const
    {
        std::vector<std::string> result;
        // Other kinds of request, such as a reload of the library or of the image list, are passed
        // over, so they can't upset the expected sequences.
        for (const auto& r : service.received()) {
            if (r.kind == "importMacOSInstaller") result.push_back("installer " + r.arguments["path"].get<std::string>());
            if (r.kind == "pullCloudImage") result.push_back("pull " + r.arguments["source"].get<std::string>());
            if (r.kind == "fetchMacOSInstaller") result.push_back("fetch " + r.arguments["catalogID"].get<std::string>());
        }
        return result;
    }
    // Runs the main queue until `done` holds (the spawned tasks run there).
    bool pumpUntil(const std::function<bool()>& done)
    {
        // The deadline is tested only after `done` has been asked, so a condition that already
        // holds succeeds at once. Each turn runs the main queue for about 5 ms; without that the
        // spawned tasks would make no progress. The false return lets the caller's ASSERT_TRUE
        // report a timeout.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            dispatch::runUntilReady(dispatch::sleepFor(5ms), 5s);
        }
        return true;
    }
    // A request counts as sent when the service has received it, while the library may still list
    // the pull as running. This waits for that list to empty. At the deadline it returns without a
    // sign, so it settles things before a check and is no check itself.
    void waitForIdle()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!library->pullingCloudImages().empty() && std::chrono::steady_clock::now() < deadline)
            dispatch::runUntilReady(dispatch::sleepFor(10ms), 5s);
    }
};

TEST_F(TemplateImports, ADropOfNothingImportableIsRefusedAndSendsNothing)
{
    // The bare folder "/Downloads" has no dot, hence an empty extension, and is refused like the
    // two files.
    EXPECT_FALSE(importDroppedFiles(*library, {"/Downloads/Installer.dmg", "/Downloads/notes.txt", "/Downloads"}));
    // Gives the main queue time to run a task started by mistake; without it the check for no
    // requests would pass before such a task could send anything.
    dispatch::runUntilReady(dispatch::sleepFor(50ms), 5s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TemplateImports, AMixedDropSendsEachFileByKindInDropOrderAndIgnoresTheRest)
{
    // Four files go in and three requests are expected, since the text file is dropped. The
    // extension is compared in lower case, but the path is sent on with its capitals.
    ASSERT_TRUE(importDroppedFiles(*library, {"/Downloads/RESTORE.IPSW", "/Downloads/readme.txt",
                                              "/Downloads/debian.qcow2.xz", "/Downloads/disk.img"}));
    // The files are sent from one task, each after the one before has finished, so the order of
    // arrival can be compared with the order of the drop.
    ASSERT_TRUE(pumpUntil([&] { return sent().size() == 3; }));
    waitForIdle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"installer /Downloads/RESTORE.IPSW", "pull /Downloads/debian.qcow2.xz",
                                                "pull /Downloads/disk.img"}));
    // importImageFiles passes no location, and the argument must then be left out of the request
    // altogether.
    for (const auto& pull : service.received("pullCloudImage")) EXPECT_FALSE(pull.arguments.contains("locationID"));
}

TEST_F(TemplateImports, AFailedFileIsShownAndTheNextOneStillGoes)
{
    service.answer("importMacOSInstaller", Answer::failure("The restore image is damaged."));
    // Runs the coroutine directly instead of through a drop, so the call returns when both files
    // are done and nothing has to be pumped.
    dispatch::runUntilReady(importImageFiles(*library, {"/Downloads/Bad.ipsw", "/Downloads/good.raw"}), 20s);
    EXPECT_EQ(sent(), (std::vector<std::string>{"installer /Downloads/Bad.ipsw", "pull /Downloads/good.raw"}));
    // Exactly one error is expected: the second file went through and adds none of its own.
    EXPECT_EQ(errors(), std::vector<std::string>{"The restore image is damaged."});
}

TEST_F(TemplateImports, TheDownloadButtonFetchesAnInstallerAndPullsAnythingElseByCatalogueId)
{
    downloadCatalogEntry(*library, entry("macos-27.1", "macOS 27.1", "macos"));
    ASSERT_TRUE(pumpUntil([&] { return sent().size() == 1; }));
    // The first download is left to settle before the second starts, so the two requests can't
    // overlap and their order is fixed.
    waitForIdle();
    // This entry has os "macOS" and is therefore pulled, with its catalogue id as the source where
    // an import would give a path.
    downloadCatalogEntry(*library, entry("odd-case", "Odd", "macOS"));
    ASSERT_TRUE(pumpUntil([&] { return sent().size() == 2; }));
    waitForIdle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"fetch macos-27.1", "pull odd-case"}));
    EXPECT_FALSE(service.received("pullCloudImage").back().arguments.contains("locationID"));
}

TEST_F(TemplateImports, TheListIsLoadedOnlyWhenItNeverWas)
{
    // The scripted answer is an empty list. It still counts as loaded, so the second call must
    // send nothing and the number of requests stays at one.
    dispatch::runUntilReady(loadCloudImagesIfNeeded(*library), 20s);
    EXPECT_EQ(service.received("cloudImages").size(), 1u);
    ASSERT_TRUE(library->cloudImages());
    dispatch::runUntilReady(loadCloudImagesIfNeeded(*library), 20s);
    EXPECT_EQ(service.received("cloudImages").size(), 1u);
}

}  // namespace
}  // namespace corvane::app
