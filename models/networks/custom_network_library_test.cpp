/*
 * Runs the library against a real networks.json in a temporary home: what a first edit creates,
 * how damaged or unreadable files are treated, which bytes are written, and what the lock gives
 * within one process and between two. Tests put raw bytes in place with store(), call the library,
 * then compare stored() or the decoded list. Expected contents mostly come from writeJSON in
 * pretty style, with a few literal checks that pin the layout itself. After a failing mutate,
 * lockIsFree() tells whether the lock was given back.
 */
#include "models/networks/custom_network_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/lock_file.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The random id keeps two networks of the same name unequal, so comparing lists also notices a
// record that was rebuilt instead of kept.
CustomNetworkConfig network(const std::string& name) {
    CustomNetworkConfig n = CustomNetworkConfig::defaultNetwork();
    n.id = UUID::random();
    n.name = name;
    return n;
}

// GoogleTest builds a new fixture for each test, so no networks.json or lock file carries over
// from one test to the next.
class CustomNetworkLibraryTest : public ::testing::Test {
protected:
    fs::path file() const { return CustomNetworkLibrary::fileURL(); }
    // Writes past the library and without its lock, as a hand edit would. The folder is made here
    // because a test may store before any mutate has created it.
    void store(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        platform::writeFileAtomically(file(), bytes);
    }
    std::string stored() const { return platform::readFile(file()); }
    // True when nobody holds the lock, so a mutate now would not wait.
    bool lockIsFree() const {
        // tryLock answers at once, so a lock that was not released shows up as a failed check
        // instead of a hung test.
        return platform::LockFile::tryLock(platform::lockFilePath(file())) != nullptr;
    }

    testing::TempHome home;
};

TEST_F(CustomNetworkLibraryTest, LivesInTheSupportFolderOfTheHome) {
    EXPECT_EQ(file(), home.home() / "Library/Application Support/Corvane/networks.json");
    EXPECT_EQ(platform::applicationSupportFileURL("x.json"),
              home.home() / "Library/Application Support/Corvane/x.json");
    EXPECT_FALSE(fs::exists(home.home() / "Library"));  // placing a file creates nothing
}

TEST_F(CustomNetworkLibraryTest, FirstMutateCreatesFolderLockAndFile) {
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
    // An empty list can't give 99, so a 0 afterwards shows both that the edit ran and that it was
    // handed no networks.
    std::size_t handed = 99;
    const auto written = CustomNetworkLibrary::mutate([&](auto& networks) {
        handed = networks.size();
        networks.push_back(CustomNetworkConfig::defaultNetwork());
    });
    EXPECT_EQ(handed, 0u);
    ASSERT_EQ(written.size(), 1u);
    // The lock file stays behind after the mutate, empty and open to its owner alone.
    const auto lock = platform::fileAttributes(file().string() + ".lock");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(lock->mode, 0600u);
    EXPECT_EQ(lock->size, 0u);
    EXPECT_EQ(stored(), writeJSON(toJSON(written), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), written);
}

TEST_F(CustomNetworkLibraryTest, EmptyFilesAreEmptyLists) {
    // No bytes at all, the plain empty array, and an empty array with blanks and a newline around
    // it.
    for (const char* bytes : {"", "[]", "  [ ]\n"}) {
        store(bytes);
        EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty()) << bytes;
        std::size_t handed = 99;
        CustomNetworkLibrary::mutate([&](auto& networks) { handed = networks.size(); });
        EXPECT_EQ(handed, 0u) << bytes;
        // The edit changed nothing, yet the file was rewritten: even the zero-byte one now holds
        // an array.
        EXPECT_EQ(stored(), "[]");
    }
}

TEST_F(CustomNetworkLibraryTest, DamagedFileIsNeverOverwritten) {
    // The first record is whole and the second lacks a key. The list must be refused as a unit:
    // keeping just "a" would drop "b" from the file at the next write.
    Json incomplete = Json::array({network("a").toJSON(), network("b").toJSON()});
    incomplete[1].erase("dhcpEnabled");
    // In turn: valid JSON with a bad record, JSON cut short, an object where a list belongs, and
    // bytes that aren't text. The explicit length 10 keeps the leading NUL, which would otherwise
    // end the string at once.
    for (const std::string& bytes :
         {writeJSON(incomplete, JSONStyle::pretty), std::string("[{\"id\": "), std::string("{}"),
          std::string("\x00\xff garbage", 10)}) {
        store(bytes);
        EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
        bool ran = false;
        EXPECT_THROW(CustomNetworkLibrary::mutate([&](auto&) { ran = true; }), DecodingError);
        // Decoding comes before the edit, so an edit with side effects doesn't run for a file that
        // will be refused.
        EXPECT_FALSE(ran);
        EXPECT_EQ(stored(), bytes);
        EXPECT_TRUE(lockIsFree());
    }
}

TEST_F(CustomNetworkLibraryTest, UnreadableFileIsNotTakenForAMissingOne) {
    // A folder in the file's place: it exists, but can't be read as a file.
    fs::create_directories(file());
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
    // If this counted as a missing file, the edit would start from an empty list and its result
    // would go to the occupied path. The error is FileError, not DecodingError, because no bytes
    // were obtained to decode.
    EXPECT_THROW(CustomNetworkLibrary::mutate(
                     [](auto& networks) { networks.push_back(CustomNetworkConfig::defaultNetwork()); }),
                 platform::FileError);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(lockIsFree());
}

// What a caller acting on the list's word reads: a missing or empty file is
// no networks; a damaged file, or one that can't be read, is no list at all.
TEST_F(CustomNetworkLibraryTest, AStrictReadTellsAnUnreadableListFromAnEmptyOne) {
    // There is no file yet. An optional without a value doesn't equal an empty vector, so these
    // comparisons also prove that an answer was given.
    EXPECT_EQ(CustomNetworkLibrary::readNetworks(), std::vector<CustomNetworkConfig>{});
    for (const char* bytes : {"", "[]"}) {
        store(bytes);
        EXPECT_EQ(CustomNetworkLibrary::readNetworks(), std::vector<CustomNetworkConfig>{}) << bytes;
    }
    const std::vector<CustomNetworkConfig> two{network("a"), network("b")};
    store(writeJSON(toJSON(two), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::readNetworks(), two);
    for (const std::string& bytes : {std::string("[{\"id\": "), std::string("{}"), std::string("\x00\xff garbage", 10)}) {
        store(bytes);
        EXPECT_EQ(CustomNetworkLibrary::readNetworks(), std::nullopt) << bytes;
    }
    // The file has to go first, since a folder can't be created at a path that a file occupies.
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(CustomNetworkLibrary::readNetworks(), std::nullopt);
}

TEST_F(CustomNetworkLibraryTest, UnchangedEditRewritesInTheWritersLayout) {
    CustomNetworkConfig n = network("Lab/Test");
    n.serializedNetwork = Bytes("plist");
    n.serializedByPID = 77;
    const std::string handEdited = n.toJSON().dump();  // compact, unescaped slash
    store("[" + handEdited + "]");
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{n});

    // An edit that does nothing still writes, which turns the compact text into the pretty layout.
    CustomNetworkLibrary::mutate([](auto&) {});
    const std::string bytes = stored();
    EXPECT_EQ(bytes, writeJSON(Json::array({n.toJSON()}), JSONStyle::pretty));
    // The spaces around the colon and the escaped slash are spelled out here, so the layout is
    // checked without relying on writeJSON.
    EXPECT_NE(bytes.find("\"name\" : \"Lab\\/Test\""), std::string::npos) << bytes;
    // Sorted keys: the pairs first differ at E against R, and below at B against N.
    EXPECT_LT(bytes.find("\"dhcpEnabled\""), bytes.find("\"dhcpReservations\""));
    EXPECT_LT(bytes.find("\"serializedByPID\""), bytes.find("\"serializedNetwork\""));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{n});
}

TEST_F(CustomNetworkLibraryTest, EveryReadSeesTheFileAsItIsNow) {
    // Read again unchanged, then changed by another writer in a file of the
    // same size, then emptied, then damaged, then back as it was.
    const CustomNetworkConfig lab = network("Lab1");
    store(writeJSON(Json::array({lab.toJSON()}), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{lab});
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{lab});
    CustomNetworkConfig renamed = lab;
    // "Lab1" and "Lab2" have the same length, so the file size doesn't change and a reader that
    // went by size alone would answer the old name.
    renamed.name = "Lab2";
    store(writeJSON(Json::array({renamed.toJSON()}), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{renamed});
    std::vector<std::string> seen;
    // mutate has to see the foreign change as well; starting from a remembered list would undo it
    // on writing.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
        for (const auto& n : networks) seen.push_back(n.name);
    });
    EXPECT_EQ(seen, std::vector<std::string>{"Lab2"});
    store("[]");
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
    // Valid JSON but not a valid record, so the read must give no networks and not fall back on
    // the list decoded earlier.
    store("[{\"id\": 1}]");
    EXPECT_TRUE(CustomNetworkLibrary::loadNetworks().empty());
    // The same text as before the damage must decode again; neither the empty nor the failed read
    // may stick.
    store(writeJSON(Json::array({renamed.toJSON()}), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), std::vector<CustomNetworkConfig>{renamed});
}

TEST_F(CustomNetworkLibraryTest, AWrittenFileIsTheWritersPrettyLayoutOfEveryKindOfValue) {
    // Empty and full lists, nested records, escapes, non-ASCII text, bytes
    // whose base64 holds slashes, optional fields absent and present.
    CustomNetworkConfig bare = network("");
    CustomNetworkConfig full = network("Lab \"one\" \\ two/three \u00e9\u65e5 {x}, [y]: z\n\t");
    full.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    full.ipv4Subnet = "192.168.70.0";
    full.ipv4Mask = "255.255.255.0";
    full.mtu = 9000;
    full.serializedNetwork = Bytes(std::string("\xff\xfe\xfd/?>", 6));
    // The first three bytes become "//79" in base64, so the slash escaping is exercised inside
    // encoded data too. The length is given because the string holds raw bytes.
    full.serializedByPID = -4;
    NetworkFirewallPolicy policy;
    policy.enabled = true;
    FirewallRule rule;
    rule.id = UUID::random();
    rule.remoteCIDR = "10.0.0.0/8";
    rule.ports = "22,80-90";
    // The same rule twice, id included: repeated entries must come back as they were, not merged.
    policy.rules = {rule, rule};
    full.firewall = policy;
    NetworkPortForwardRule forward;
    forward.id = UUID::random();
    forward.externalPort = 65535;
    forward.internalAddress = "192.168.70.9";
    full.portForwards = {forward};
    DHCPReservation reservation;
    reservation.id = UUID::random();
    reservation.macAddress = "5e:00:00:00:00:01";
    reservation.ipAddress = "192.168.70.9";
    full.dhcpReservations = {reservation};
    // The bare record stands at both ends, so separators are checked before and after a full
    // record, and a repeated network id must survive the round trip.
    const std::vector<CustomNetworkConfig> all{bare, full, bare};
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = all; });
    EXPECT_EQ(stored(), writeJSON(toJSON(all), JSONStyle::pretty));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks(), all);
    CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) { networks.clear(); });
    EXPECT_EQ(stored(), "[]");
}

TEST_F(CustomNetworkLibraryTest, FailingEditWritesNothingAndReleasesTheLock) {
    CustomNetworkLibrary::mutate([](auto& networks) { networks.push_back(network("kept")); });
    const std::string before = stored();
    EXPECT_THROW(CustomNetworkLibrary::mutate([](auto& networks) {
                     // Clearing before the throw makes a wrongly written list visible: the file
                     // would then hold "[]" instead of the kept network.
                     networks.clear();
                     throw std::runtime_error("The name is taken.");
                 }),
                 std::runtime_error);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(lockIsFree());
    // A further mutate goes through and is handed the one kept network, so the failure left both
    // the lock and the list usable.
    EXPECT_EQ(CustomNetworkLibrary::mutate([](auto&) {}).size(), 1u);
}

TEST_F(CustomNetworkLibraryTest, NestedMutateIsRefusedRatherThanDeadlocking) {
    CustomNetworkLibrary::mutate([](auto& networks) { networks.push_back(network("kept")); });
    const std::string before = stored();
    try {
        CustomNetworkLibrary::mutate([](auto& networks) {
            networks.clear();
            // Refused when it asks for the lock, before its own edit runs. The exception then
            // leaves the outer edit, so the outer clear() isn't written either.
            CustomNetworkLibrary::mutate([](auto&) {});
        });
        FAIL() << "a nested mutate went through";
    } catch (const CustomNetworkLibraryError& error) {
        EXPECT_EQ(error.code(), EDEADLK);
        EXPECT_EQ(std::string(error.what()),
                  "Could not acquire networks.json lock: " + std::string(std::strerror(EDEADLK)));
        EXPECT_EQ(CustomNetworkLibraryError::domain(), "CustomNetworkLibrary");
    }
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(CustomNetworkLibraryTest, LockThatCannotBeOpenedNamesTheSystemError) {
    // This also creates the support folder, so the opening of the lock is the step that fails.
    fs::create_directories(file().string() + ".lock");  // a folder can't be opened for writing
    try {
        CustomNetworkLibrary::mutate([](auto&) {});
        FAIL() << "mutate went through without its lock";
    } catch (const CustomNetworkLibraryError& error) {
        EXPECT_EQ(error.code(), EISDIR);
        EXPECT_EQ(std::string(error.what()),
                  "Could not open networks.json lock: " + std::string(std::strerror(EISDIR)));
    }
    // Without the lock nothing may be written, not even a first file.
    EXPECT_FALSE(fs::exists(file()));
}

// Two processes append to the same file at once; the lock must keep every
// append.
TEST_F(CustomNetworkLibraryTest, TwoProcessesLoseNoUpdate) {
    constexpr int kRounds = 60;
    // The index makes each name unique, "child-0" to "child-59", so a lost append can be told from
    // a repeated one.
    const auto appendAll = [](const std::string& who) {
        for (int i = 0; i < kRounds; ++i)
            CustomNetworkLibrary::mutate(
                [&](auto& networks) { networks.push_back(network(who + std::to_string(i))); });
    };
    testing::ChildProcess child([&] { appendAll("child-"); });
    child.start();
    // Readers take no lock and must always see a whole file.
    std::size_t seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        CustomNetworkLibrary::mutate(
            [&](auto& networks) { networks.push_back(network("parent-" + std::to_string(i))); });
        const std::size_t now = CustomNetworkLibrary::loadNetworks().size();
        // The parent's own append is in and nobody removes networks, so the count must grow each
        // round. A half-written file would read as no networks, 0, and fail here.
        EXPECT_GT(now, seen);
        seen = now;
    }
    // The child must have finished before the names are counted; if it failed, the count would
    // mean nothing, so the test stops.
    ASSERT_EQ(child.wait(), 0);

    std::set<std::string> names;
    for (const auto& n : CustomNetworkLibrary::loadNetworks()) names.insert(n.name);
    // 60 names from each process, 120 in all. Two unlocked edits starting from the same list would
    // overwrite one another and leave fewer.
    EXPECT_EQ(names.size(), 2u * kRounds);
    EXPECT_TRUE(names.contains("child-" + std::to_string(kRounds - 1)));
    EXPECT_TRUE(names.contains("parent-" + std::to_string(kRounds - 1)));
}

}  // namespace
}  // namespace corvane
