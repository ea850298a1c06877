/*
 * Checks the store through real files below a temporary home folder, including its lock, its
 * backup and the exact text of its errors. The fixture plants bytes, calls the store, reads the
 * bytes back and collects log entries through a handler. Two parameterized suites run tables of
 * odd files, one through the salvage alone, the other through the strict reader, the lenient
 * reader and an edit. As the store has no cache, a test can replace the file between two calls and
 * expect the next call to see it. The last logged reason outlives a test within one process, so
 * the test that counts entries sets it first.
 */
#include "models/storage/storage_location_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/lock_file.h"
#include "platform/foundation/system_log.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Case = StorageLocationStore::StoredRegistry::Case;

// In upper case because tests compare them with UUID::string(), which gives upper case even for an
// id parsed from lower-case text.
constexpr const char* kIdA = "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001";
constexpr const char* kIdB = "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A002";

class StorageLocationStoreTest : public ::testing::Test {
protected:
    StorageLocationStoreTest() {
        // Installed in the constructor's body, when the mutex and the vector that the handler uses
        // already exist.
        platform::setSystemLogHandler([this](const platform::SystemLogEntry& entry) {
            const std::lock_guard lock(logMutex);
            logged.push_back(entry);
        });
    }
    // The handler holds `this`, so it has to go before the members do; a destructor's body runs
    // ahead of their destruction.
    ~StorageLocationStoreTest() override { platform::setSystemLogHandler(nullptr); }

    fs::path file() const { return StorageLocationStore::fileURL(); }
    fs::path backup() const { return file().string() + ".bak"; }
    // Writes past the store and its lock. The folder is created here because a test may plant a
    // file before any store call has made it.
    void store(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        platform::writeFileAtomically(file(), bytes);
    }
    // Gives the raw bytes, so a test can tell an untouched file from one rewritten with equal
    // content.
    std::string stored() const { return platform::readFile(file()); }
    // Keeps the folder as given, without directoryURL, so a test can register a path such as
    // "/Volumes/X/../A".
    static StorageLocation at(const std::string& name, const fs::path& folder) {
        return StorageLocation{UUID::random(), name, folder};
    }
    // Uses the same pretty style as the store's own writer.
    void storeRegistry(const StorageLocationRegistry& registry) const {
        store(writeJSON(registry.toJSON(), JSONStyle::pretty));
    }

    // Declared first, so the temporary home is set up before the other members and outlives them.
    testing::TempHome home;
    // Guards `logged` inside the handler; the tests read it without the lock, after the calls that
    // log have returned.
    std::mutex logMutex;
    std::vector<platform::SystemLogEntry> logged;
};

TEST_F(StorageLocationStoreTest, FileLivesInTheSupportFolder) {
    EXPECT_EQ(file(), home.home() / "Library/Application Support/Corvane/locations.json");
}

TEST_F(StorageLocationStoreTest, MissingFileIsCreatedWithTheDefaultLocation) {
    const auto first = StorageLocationStore::loadRegistry();
    ASSERT_EQ(first.locations.size(), 1u);
    EXPECT_EQ(first.locations[0].name, "Default Location");
    EXPECT_EQ(first.locations[0].url, home.home() / "VMs");
    // Equal bytes show that the answer is what was written, random id included, and not a second
    // default made for the caller.
    EXPECT_EQ(stored(), writeJSON(first.toJSON(), JSONStyle::pretty));
    // Octal 0600: the owner may read and write the lock file, nobody else.
    EXPECT_EQ(platform::fileAttributes(file().string() + ".lock")->mode, 0600u);
    // Equality needs the id to come from the file, since a default made in memory would have a new
    // random one.
    EXPECT_EQ(StorageLocationStore::loadRegistry(), first);
    // Creating the file goes through writeRegistry directly; the backup is a step of mutate.
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(StorageLocationStoreTest, EmptyFilesAreReplacedByTheDefaultRegistry) {
    // The two kinds of empty take different ways: zero bytes read as absent, while the second text
    // decodes to a registry without locations. Both end in loadOrCreateRegistry, which writes a
    // default.
    for (const std::string& bytes :
         {std::string(), std::string(R"({"defaultLocationID": ")") + kIdA + R"(", "locations": []})"}) {
        store(bytes);
        const auto registry = StorageLocationStore::loadRegistry();
        ASSERT_EQ(registry.locations.size(), 1u);
        EXPECT_EQ(registry.locations[0].name, "Default Location");
        EXPECT_EQ(decodeJSON<StorageLocationRegistry>(stored()), registry);
    }
}

TEST_F(StorageLocationStoreTest, GarbageIsReadOnlyAndLoggedOnce) {
    // The literal has 14 characters, so a length of 15 takes in its terminating zero byte as well.
    const std::string garbage("\x01\x02 not json {{", 15);
    store(garbage);
    // Another reason first, so that this process's memory of the last one
    // can't hide the entry under test.
    StorageLocationStore::logUnreadableOnce("an earlier reason");
    // The call above may have logged its own entry, which must not be counted.
    logged.clear();

    const auto first = StorageLocationStore::loadRegistry();
    const auto second = StorageLocationStore::loadRegistry();
    ASSERT_EQ(first.locations.size(), 1u);
    EXPECT_EQ(first.locations[0].name, "Default Location");
    // Each fallback default gets a new random id, so differing ids show that the first one was
    // neither stored nor remembered.
    EXPECT_NE(first.defaultLocationID, second.defaultLocationID);
    EXPECT_EQ(stored(), garbage);
    EXPECT_FALSE(fs::exists(backup()));

    // Two loads met the same reason, and the second found it already remembered.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].subsystem, "com.halvorn.Corvane");
    EXPECT_EQ(logged[0].category, "Store");
    EXPECT_EQ(logged[0].level, platform::LogLevel::error);
    EXPECT_EQ(logged[0].message,
              "Can't read " + file().string() +
                  " (it's damaged, or from a newer version of Corvane); using what can be read "
                  "from it, read-only, and leaving the file as it is.");

    // The locked creation path neither writes nor logs for such a file.
    EXPECT_EQ(StorageLocationStore::loadOrCreateRegistry().locations.size(), 1u);
    EXPECT_EQ(stored(), garbage);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(StorageLocationStoreTest, MutateRefusesAnUnreadableFileWithoutTouchingIt) {
    // Valid JSON that fails the strict decoding: the location has no path and the default id is a
    // number.
    const std::string damaged = R"({"locations": [{"name": "no path"}], "defaultLocationID": 3})";
    // The round without a backup has to come first, because the second round plants one that stays
    // in the temporary home.
    for (const bool withBackup : {false, true}) {
        store(damaged);
        if (withBackup) platform::writeFileAtomically(backup(), "older");
        // Stays false only if the refusal comes before the edit is called.
        bool ran = false;
        try {
            StorageLocationStore::mutate([&](auto&) { ran = true; });
            FAIL() << "edited an unreadable file";
        } catch (const StorageLocationStoreError& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(StorageLocationStoreError::domain(), "StorageLocationStore");
            const std::string note =
                withBackup ? " The previous version is in locations.json.bak." : "";
            EXPECT_EQ(std::string(error.what()),
                      "Corvane can't read its list of storage locations (" + file().string() +
                          ": it's damaged, or from a newer version of Corvane), so it left the "
                          "file as it is rather than lose the locations in it." +
                          note + " Fix or remove the file, then try again.");
        }
        EXPECT_FALSE(ran);
        EXPECT_EQ(stored(), damaged);
        EXPECT_EQ(fs::exists(backup()), withBackup);
        if (withBackup) {
            EXPECT_EQ(platform::readFile(backup()), "older");
        }
    }
}

TEST_F(StorageLocationStoreTest, ReadStoredRegistryCases) {
    using Stored = StorageLocationStore::StoredRegistry;
    // readStoredRegistry takes any path, so this test works outside the support folder.
    const fs::path folder = home.home() / "elsewhere";
    // A missing folder on the way is a missing file, not an unreadable one.
    EXPECT_EQ(StorageLocationStore::readStoredRegistry(folder / "none" / "locations.json"),
              Stored::absent());
    // Also creates "elsewhere" itself, which the writes in `read` below need. A directory in the
    // file's place gives a read error other than "not found", and with no bytes there is nothing
    // to salvage.
    fs::create_directories(folder / "dir.json");
    const auto directory = StorageLocationStore::readStoredRegistry(folder / "dir.json");
    EXPECT_EQ(directory.kind, Case::unreadable);
    EXPECT_FALSE(directory.reason.empty());
    EXPECT_FALSE(directory.salvaged.has_value());

    const auto read = [&](const std::string& bytes) {
        platform::writeFileAtomically(folder / "f.json", bytes);
        return StorageLocationStore::readStoredRegistry(folder / "f.json");
    };
    EXPECT_EQ(read(""), Stored::absent());
    // The unknown key "extra" must not fail the decoding.
    const auto good = read(std::string(R"({"defaultLocationID": ")") + kIdA +
                           R"(", "locations": [{"id": ")" + kIdA +
                           R"(", "name": "A", "path": "/a"}], "extra": true})");
    EXPECT_EQ(good.kind, Case::registry);
    EXPECT_EQ(good.registry.locations.at(0).url, fs::path("/a"));
    // Not JSON at all, so the salvage gives nothing and the reason is the fixed text instead of
    // the parser's message.
    const auto garbage = read("]]");
    EXPECT_EQ(garbage.kind, Case::unreadable);
    EXPECT_EQ(garbage.reason, "it's damaged, or from a newer version of Corvane");
    EXPECT_FALSE(garbage.salvaged.has_value());
}

TEST_F(StorageLocationStoreTest, SalvageKeepsCompleteLocations) {
    // The first entry has no path, which makes the whole file unreadable. The salvage drops it,
    // and since the default named that entry, the default moves to the survivor, kIdA.
    store(std::string(R"({"defaultLocationID": ")") + kIdB + R"(", "locations": [
        {"id": ")" + kIdB + R"(", "name": "Dropped"},
        {"id": ")" + kIdA + R"(", "name": "Kept", "path": "/Volumes/Disk/VMs"}]})");
    const auto stored = StorageLocationStore::readStoredRegistry(file());
    ASSERT_EQ(stored.kind, Case::unreadable);
    ASSERT_TRUE(stored.salvaged.has_value());
    ASSERT_EQ(stored.salvaged->locations.size(), 1u);
    EXPECT_EQ(stored.salvaged->locations[0].name, "Kept");
    EXPECT_EQ(stored.salvaged->defaultLocationID.string(), kIdA);
    // Readers work from it, without writing.
    const std::string before = this->stored();
    // The two separate salvages can be equal because the kept entry has a valid id; without one,
    // each read would make up another.
    EXPECT_EQ(StorageLocationStore::loadRegistry(), *stored.salvaged);
    EXPECT_EQ(this->stored(), before);
}

// One document and what the salvage should make of it. `what` is also turned into the test's name,
// so it must be unique within the table.
struct SalvageCase {
    const char* what;
    const char* json;
    // Expected names in order; empty means nothing is salvaged.
    std::vector<std::string> names;
    // Index of the expected default among the survivors.
    std::size_t defaultIndex = 0;
};

// Needs no temporary home, as salvageRegistry works on the bytes alone.
class SalvageRegistryTest : public ::testing::TestWithParam<SalvageCase> {};

TEST_P(SalvageRegistryTest, Salvages) {
    const auto& c = GetParam();
    const auto salvaged = StorageLocationStore::salvageRegistry(c.json);
    if (c.names.empty()) {
        EXPECT_FALSE(salvaged.has_value()) << c.what;
        return;
    }
    ASSERT_TRUE(salvaged.has_value()) << c.what;
    std::vector<std::string> names;
    for (const auto& location : salvaged->locations) names.push_back(location.name);
    EXPECT_EQ(names, c.names) << c.what;
    // Compares through the index because some rows have no ids, and the salvage then makes up
    // random ones that the table can't name.
    EXPECT_EQ(salvaged->defaultLocationID, salvaged->locations.at(c.defaultIndex).id) << c.what;
}

// The rows separate two kinds of damage. An element that isn't an object, such as "/b", gives up
// the whole document, while an object with a missing, empty or wrongly typed path drops just that
// entry. A document with no entry left gives nothing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, SalvageRegistryTest,
    ::testing::Values(
        SalvageCase{"not json", "{", {}},
        SalvageCase{"top level array", R"([{"path": "/a"}])", {}},
        SalvageCase{"empty object", "{}", {}},
        SalvageCase{"no locations key", R"({"defaultLocationID": "x"})", {}},
        SalvageCase{"locations not an array", R"({"locations": {"path": "/a"}})", {}},
        SalvageCase{"one element not an object",
                    R"({"locations": [{"path": "/a", "name": "A"}, "/b"]})", {}},
        SalvageCase{"nothing left", R"({"locations": [{"name": "A"}, {"path": ""}]})", {}},
        SalvageCase{"empty list", R"({"locations": []})", {}},
        SalvageCase{"path of the wrong type dropped",
                    R"({"locations": [{"path": 7, "name": "A"}, {"path": "/b", "name": "B"}]})",
                    {"B"}},
        SalvageCase{"name from the folder",
                    R"({"locations": [{"path": "/Volumes/Disk/Virtual Machines/"}]})",
                    {"Virtual Machines"}},
        SalvageCase{"name of the wrong type", R"({"locations": [{"path": "/x/y", "name": 3}]})",
                    {"y"}},
        SalvageCase{"default kept when it survives",
                    R"({"defaultLocationID": "0a8e4c1e-6b1f-4d53-9f55-2a4be6c8a002", "locations": [
                        {"path": "/a", "name": "A", "id": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001"},
                        {"path": "/b", "name": "B", "id": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A002"}]})",
                    {"A", "B"}, 1},
        SalvageCase{"default not text",
                    R"({"defaultLocationID": 2, "locations": [
                        {"path": "/a", "name": "A", "id": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001"},
                        {"path": "/b", "name": "B", "id": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A002"}]})",
                    {"A", "B"}, 0},
        SalvageCase{"default names no survivor",
                    R"({"defaultLocationID": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A009", "locations": [
                        {"path": "/a", "name": "A"}, {"path": "/b", "name": "B"}]})",
                    {"A", "B"}, 0}),
    [](const auto& info) {
        // A test name can't contain spaces, so "not json" becomes "not_json".
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(SalvageLocationTest, IdsAreKeptOrMadeUpAtEveryRead) {
    const Json good = Json::parse(R"({"path": "/a", "id": "0a8e4c1e-6b1f-4d53-9f55-2a4be6c8a001"})");
    // Parsed from lower case and printed in upper case: the id itself is kept, its spelling isn't.
    EXPECT_EQ(StorageLocationStore::salvageLocation(good)->id.string(), kIdA);
    const Json bad = Json::parse(R"({"path": "/a", "id": "nope"})");
    const auto first = StorageLocationStore::salvageLocation(bad);
    const auto second = StorageLocationStore::salvageLocation(bad);
    ASSERT_TRUE(first && second);
    // The bad id is replaced by a random one on each call, so the id of such an entry can't be
    // used to find it again later.
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->url, fs::path("/a"));
    EXPECT_EQ(first->name, "a");
}

TEST_F(StorageLocationStoreTest, EditsKeepABackupOfThePreviousFile) {
    // With no file stored, the edit starts from the default registry and appends to it, which
    // gives two locations with the default in front.
    const auto first = StorageLocationStore::mutate(
        [&](auto& registry) { registry.locations.push_back(at("Extra", "/Volumes/Extra")); });
    EXPECT_FALSE(fs::exists(backup()));  // there was nothing to back up
    ASSERT_EQ(first.locations.size(), 2u);
    EXPECT_EQ(first.locations[0].name, "Default Location");
    EXPECT_EQ(first.defaultLocationID, first.locations[0].id);

    const std::string before = stored();
    const auto second =
        StorageLocationStore::mutate([](auto& registry) { registry.locations[1].name = "Renamed"; });
    // The backup holds the exact bytes from before the second edit, so it must be copied before
    // the new content is written.
    EXPECT_EQ(platform::readFile(backup()), before);
    EXPECT_EQ(stored(), writeJSON(second.toJSON(), JSONStyle::pretty));
    EXPECT_EQ(StorageLocationStore::loadRegistry(), second);
}

TEST_F(StorageLocationStoreTest, RemovingTheDefaultMovesItToTheFirstLocation) {
    const auto a = at("A", "/a");
    const auto b = at("B", "/b");
    const auto c = at("C", "/c");
    // The default is the middle one, so the test can tell "moves to the first" from "moves to the
    // next", which would be C.
    storeRegistry({{a, b, c}, b.id});
    const auto edited = StorageLocationStore::mutate([&](auto& registry) {
        std::erase_if(registry.locations, [&](const auto& l) { return l.id == b.id; });
    });
    EXPECT_EQ(edited.defaultLocationID, a.id);
    EXPECT_EQ(decodeJSON<StorageLocationRegistry>(stored()).defaultLocationID, a.id);
}

TEST_F(StorageLocationStoreTest, AnEditRepairsADefaultThatNamesNoLocation) {
    const auto a = at("A", "/a");
    const auto b = at("B", "/b");
    // The random id matches neither location, a state the strict decoder accepts.
    storeRegistry({{a, b}, UUID::random()});
    // Readers resolve such a default to the first location without writing.
    EXPECT_EQ(StorageLocationStore::defaultLocationURL(), fs::path("/a"));
    // An edit that changes nothing still repairs the default and writes the result.
    const auto edited = StorageLocationStore::mutate([](auto&) {});
    EXPECT_EQ(edited.defaultLocationID, a.id);
    EXPECT_EQ(decodeJSON<StorageLocationRegistry>(stored()), edited);
}

// How each kind of file is read by the strict decoder, by the lenient
// readers and by an edit.
struct ReadingCase {
    // Becomes the test's name, as in the salvage table.
    const char* what;
    std::string bytes;
    Case kind;
    std::vector<std::string> readerNames;  // what loadRegistry answers
    bool written;                          // loadRegistry replaced the file
    // True in exactly the rows whose kind is unreadable, even where readers can salvage names from
    // the file.
    bool editRefused;
};

// Takes the files and log handler from the fixture and adds the parameter through
// WithParamInterface, since the fixture already derives from Test.
class StorageLocationReadingTest : public StorageLocationStoreTest,
                                   public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(StorageLocationReadingTest, StrictAndLenientReadings) {
    const auto& c = GetParam();
    store(c.bytes);
    // Has to run before loadRegistry, which may replace the file and so change its kind.
    EXPECT_EQ(StorageLocationStore::readStoredRegistry(file()).kind, c.kind);
    std::vector<std::string> names;
    for (const auto& location : StorageLocationStore::loadRegistry().locations)
        names.push_back(location.name);
    EXPECT_EQ(names, c.readerNames);
    EXPECT_EQ(stored() != c.bytes, c.written);
    // Taken after loadRegistry, so a file which that call replaced isn't blamed on the edit.
    const std::string before = stored();
    bool refused = false;
    try {
        StorageLocationStore::mutate([](auto&) {});
    } catch (const StorageLocationStoreError& error) {
        refused = error.code() == 1;
    }
    EXPECT_EQ(refused, c.editRefused);
    if (refused) {
        EXPECT_EQ(stored(), before);
    }
}

// One id serves as both the location's and the default's, so the default resolves.
const std::string kGood = std::string(R"({"defaultLocationID": ")") + kIdA +
                          R"(", "locations": [{"id": ")" + kIdA +
                          R"(", "name": "A", "path": "/a"}]})";

// "no locations" decodes and is still replaced, because a registry without locations counts as
// unusable. "default id missing" fails the strict decoding but salvages both entries, the second
// named B after its folder "/x/B".
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageLocationReadingTest,
    ::testing::Values(
        ReadingCase{"complete", kGood, Case::registry, {"A"}, false, false},
        ReadingCase{"zero bytes", "", Case::absent, {"Default Location"}, true, false},
        ReadingCase{"no locations", R"({"defaultLocationID": ")" + std::string(kIdA) +
                                        R"(", "locations": []})",
                    Case::registry, {"Default Location"}, true, false},
        ReadingCase{"garbage", "garbage", Case::unreadable, {"Default Location"}, false, true},
        ReadingCase{"default id missing",
                    R"({"locations": [{"name": "A", "path": "/a"}, {"path": "/x/B"}]})",
                    Case::unreadable, {"A", "B"}, false, true},
        ReadingCase{"location without path",
                    R"({"defaultLocationID": ")" + std::string(kIdA) +
                        R"(", "locations": [{"id": ")" + kIdA + R"(", "name": "A"}]})",
                    Case::unreadable, {"Default Location"}, false, true},
        ReadingCase{"path of the wrong type",
                    R"({"defaultLocationID": ")" + std::string(kIdA) +
                        R"(", "locations": [{"id": ")" + kIdA + R"(", "name": "A", "path": 1}]})",
                    Case::unreadable, {"Default Location"}, false, true}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(StorageLocationStoreTest, FailingEditWritesNothing) {
    // The default names no location, so a write would have changed the file by repairing it.
    storeRegistry({{at("A", "/a")}, UUID::random()});
    const std::string before = stored();
    EXPECT_THROW(StorageLocationStore::mutate([](auto& registry) {
                     // Cleared before throwing, to show that the edit works on a copy in memory
                     // and the stored list survives.
                     registry.locations.clear();
                     throw std::runtime_error("That folder is already a storage location.");
                 }),
                 std::runtime_error);
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(fs::exists(backup()));
    // A lock can be had again, so the exception released the one held by mutate.
    EXPECT_NE(platform::LockFile::tryLock(platform::lockFilePath(file())), nullptr);
}

TEST_F(StorageLocationStoreTest, ReadsInsideAnEditDoNotDeadlock) {
    // No file yet: a read inside the edit would create it under the lock
    // the edit already holds.
    std::vector<fs::path> roots;
    const auto written = StorageLocationStore::mutate([&](auto& registry) {
        // Goes through loadRegistry to loadOrCreateRegistry, whose lock attempt fails because this
        // thread already holds it. loadRegistry catches that error and answers a default in
        // memory, so the root is "VMs" in the home folder.
        roots = StorageLocationStore::rootURLs();
        // Index 0 exists although no file does, because mutate seeds the registry with the default
        // location.
        registry.locations[0].name = "Mine";
    });
    EXPECT_EQ(roots, std::vector<fs::path>{home.home() / "VMs"});
    EXPECT_EQ(written.locations[0].name, "Mine");

    try {
        // The inner call throws inside the outer one's edit, and the outer passes the error on
        // without writing.
        StorageLocationStore::mutate([](auto&) { StorageLocationStore::mutate([](auto&) {}); });
        FAIL() << "a nested edit went through";
    } catch (const StorageLocationStoreError& error) {
        EXPECT_EQ(error.code(), EDEADLK);
        EXPECT_EQ(std::string(error.what()),
                  "Could not acquire locations.json lock: " + std::string(std::strerror(EDEADLK)));
    }
    // Both edits were abandoned, so the file still holds what the first mutate wrote.
    EXPECT_EQ(StorageLocationStore::loadRegistry(), written);
}

TEST_F(StorageLocationStoreTest, LockThatCannotBeOpenedNamesTheSystemError) {
    // A directory in the lock file's place makes opening it fail with EISDIR, before any waiting
    // for the lock.
    fs::create_directories(file().string() + ".lock");
    try {
        StorageLocationStore::mutate([](auto&) {});
        FAIL() << "edited without the lock";
    } catch (const StorageLocationStoreError& error) {
        EXPECT_EQ(error.code(), EISDIR);
        EXPECT_EQ(std::string(error.what()),
                  "Could not open locations.json lock: " + std::string(std::strerror(EISDIR)));
    }
    // loadOrCreateRegistry lets the lock error out, while loadRegistry, called next, catches it.
    EXPECT_THROW(StorageLocationStore::loadOrCreateRegistry(), StorageLocationStoreError);
    // Readers carry on with a default in memory and write nothing.
    EXPECT_EQ(StorageLocationStore::loadRegistry().locations.at(0).name, "Default Location");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StorageLocationStoreTest, RootsListTheDefaultFirstAndEachFolderOnce) {
    const auto a = at("A", "/Volumes/A");
    const auto b = at("B", "/Volumes/B");
    // The same folder as A in another spelling; it standardizes to "/Volumes/A".
    const auto again = at("A again", "/Volumes/X/../A");
    storeRegistry({{a, b, again}, b.id});
    // The default B is added first, then A; the loop's second look at B and the other spelling of
    // A are both dropped.
    EXPECT_EQ(StorageLocationStore::rootURLs(),
              (std::vector<fs::path>{"/Volumes/B", "/Volumes/A"}));
    EXPECT_EQ(StorageLocationStore::defaultLocationURL(), fs::path("/Volumes/B"));
    // findLocation answers the path as stored, unlike rootURLs.
    EXPECT_EQ(StorageLocationStore::findLocation(again.id), fs::path("/Volumes/X/../A"));
    EXPECT_EQ(StorageLocationStore::findLocation(UUID::random()), std::nullopt);
}

TEST_F(StorageLocationStoreTest, BundlesBelongToTheLocationThatHoldsThem) {
    const auto a = at("A", "/Volumes/A");
    const auto b = at("B", "/Volumes/B/VMs");
    storeRegistry({{a, b}, a.id});
    // Besides direct children and those in "Templates", the rows cover a trailing separator, a
    // ".." inside the path, "templates" in the wrong case and folders one level too deep.
    // "/Volumes/Templates/Base.corvane" has no owner because "/Volumes" isn't a location.
    const struct {
        const char* bundle;
        std::optional<UUID> owner;
    } cases[] = {
        {"/Volumes/B/VMs/Ubuntu.corvane", b.id},
        {"/Volumes/B/VMs/Ubuntu.corvane/", b.id},
        {"/Volumes/B/VMs/x/../Ubuntu.corvane", b.id},
        {"/Volumes/B/VMs/Templates/Base.corvane", b.id},
        {"/Volumes/A/Templates/Base.corvane", a.id},
        {"/Volumes/B/VMs/Templates/Sub/Base.corvane", std::nullopt},
        {"/Volumes/B/VMs/templates/Base.corvane", std::nullopt},
        {"/Volumes/B/VMs/Deeper/Ubuntu.corvane", std::nullopt},
        {"/Volumes/B/Ubuntu.corvane", std::nullopt},
        {"/Volumes/Templates/Base.corvane", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = StorageLocationStore::locationOfBundle(c.bundle);
        EXPECT_EQ(found ? std::optional<UUID>(found->id) : std::nullopt, c.owner) << c.bundle;
    }
}

// Two processes edit the same file at once; the lock must keep every edit.
TEST_F(StorageLocationStoreTest, TwoProcessesLoseNoEdit) {
    // With 60 edits from each process and one default location, 1 + 2 * 60 = 121 locations must
    // remain.
    constexpr int kRounds = 60;
    const auto addAll = [](const std::string& who) {
        for (int i = 0; i < kRounds; ++i)
            StorageLocationStore::mutate([&](auto& registry) {
                // Each name is unique through its prefix and number, while the folder repeats,
                // which mutate itself doesn't object to.
                registry.locations.push_back(
                    StorageLocation{UUID::random(), who + std::to_string(i), "/Volumes/" + who});
            });
    };
    testing::ChildProcess child([&] { addAll("child-"); });
    // Started before the parent's own edits, so that the two series can overlap.
    child.start();
    addAll("parent-");
    // Waits for the child's last edit before the result is read.
    ASSERT_EQ(child.wait(), 0);

    const auto registry = StorageLocationStore::loadRegistry();
    std::set<std::string> names;
    for (const auto& location : registry.locations) names.insert(location.name);
    // One default location, created by whichever process came first.
    EXPECT_EQ(registry.locations.size(), 1u + 2u * kRounds);
    // The set drops duplicates, so 121 distinct names show that no edit was lost and another
    // stored twice in its place.
    EXPECT_EQ(names.size(), 1u + 2u * kRounds);
    // Edits append, so the default location stays in front whichever process created it.
    EXPECT_EQ(registry.locations[0].name, "Default Location");
    EXPECT_TRUE(fs::exists(backup()));
}

}  // namespace
}  // namespace corvane
