/*
 * Checks where a new bundle is placed and which network a VM gets, with real files under the
 * fixture's folders. The network tests set context_.ensureNetworkHost to decide whether the host
 * step succeeds, then compare the answer, the log lines and the stored network list. The log is
 * part of the contract: several tests expect it to be empty, which shows that no fallback was
 * reported. The copy tests go through JSON documents, so they also cover keys that the typed
 * configuration doesn't hold.
 */
#include "service/library/network_choice.h"

#include "models/networks/custom_network_config.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "service/library/library_test_fixture.h"
#include "service/library/placement.h"

namespace corvane::service {
namespace {

using namespace library_testing;

class PlacementTest : public LibraryTest {};

TEST_F(PlacementTest, UniqueBundleNamesTakeTheStemAndACounterFromTwo) {
    fs::create_directories(root_ / "Ubuntu.corvane");
    fs::create_directories(root_ / "Ubuntu-2.corvane");
    // The unnamed stream is closed at the end of this statement, so the file is on disk before the
    // cases run.
    std::ofstream(root_ / "Plain.corvane") << "a file blocks the name too";
    fs::create_directories(root_ / "Backup");
    // With Ubuntu and Ubuntu-2 taken the counter reaches 3. "Backup" has no extension, yet its
    // free name gets one. A parent folder that doesn't exist holds nothing to collide with, so the
    // wanted name comes back unchanged.
    const struct {
        fs::path parent;
        const char* name;
        const char* expected;
    } cases[] = {
        {root_, "Ubuntu.corvane", "Ubuntu-3.corvane"},
        {root_, "Plain.corvane", "Plain-2.corvane"},
        {root_, "Backup", "Backup-2.corvane"},
        {root_, "Fresh.corvane", "Fresh.corvane"},
        {root_ / "missing", "Ubuntu.corvane", "Ubuntu.corvane"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniqueBundleURL(c.parent, c.name), c.parent / c.expected) << c.name;
}

TEST_F(PlacementTest, OnlyARegisteredLocationIDChoosesTheLocation) {
    const fs::path other = home_.home() / "Other";
    StorageLocation location;
    location.id = UUID::random();
    location.name = "Other";
    location.url = other;
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(location); });
    const fs::path fallback = StorageLocationStore::defaultLocationURL();
    // No id, an empty one, the word "default" and a UUID that isn't registered all end at the
    // default location, without an error.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"default"},
          std::optional<std::string>{UUID::random().string()}})
        EXPECT_EQ(resolveStorageLocation(id), fallback) << id.value_or("(none)");
    EXPECT_EQ(resolveStorageLocation(location.id.string()), other);
    // The id is accepted in lower case as well, so a client needn't keep the letter case.
    EXPECT_EQ(resolveStorageLocation(location.id.lowercaseString()), other);
}

TEST_F(PlacementTest, AWorkFolderEntersTheLibraryUnderTheNextFreeNameWhenTakenMeanwhile) {
    const WorkFolder work = claimWorkFolder(root_, "Race.corvane");
    EXPECT_EQ(work.folder, root_ / "Race.corvane.tmp");
    // Another creation claims the same name while this one is being built.
    const WorkFolder other = claimWorkFolder(root_, "Race.corvane");
    // The first claim's .tmp folder already blocks the plain name, so the second claim moves on to
    // 2.
    EXPECT_EQ(other.folder, root_ / "Race-2.corvane.tmp");
    fs::create_directories(root_ / "Race.corvane");
    // The final name is chosen on entry, not at the claim. Race.corvane exists by now, so this
    // bundle becomes Race-2, although the other work folder is called Race-2.corvane.tmp; that one
    // then finds Race-2 taken and becomes Race-3.
    EXPECT_EQ(enterLibrary(work), root_ / "Race-2.corvane");
    EXPECT_EQ(enterLibrary(other), root_ / "Race-3.corvane");
    EXPECT_FALSE(fs::exists(work.folder));
}

class NetworkChoiceTest : public LibraryTest {
protected:
    void addNetwork(const UUID& id, const std::string& name) {
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
            CustomNetworkConfig network;
            network.id = id;
            network.name = name;
            networks.push_back(network);
        });
    }
    // A missing file shows that the network list was never written, which the list's contents
    // alone couldn't tell from an empty list.
    bool networksFileExists() { return fs::exists(CustomNetworkLibrary::fileURL()); }
};

TEST_F(NetworkChoiceTest, NATInAnyLetterCaseTouchesNoFile) {
    for (const std::string text : {"nat", "NAT", "Nat"}) EXPECT_FALSE(resolveNetworkForNewVM(context_, text));
    EXPECT_FALSE(networksFileExists());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(NetworkChoiceTest, AKnownNetworkIsAnsweredAsIs) {
    const UUID lab = UUID::random();
    addNetwork(lab, "Lab");
    EXPECT_EQ(resolveNetworkForNewVM(context_, lab.string()), lab);
    // The host isn't replaced in this test. Had it been asked for and failed, a "Dev network
    // unavailable" line would stand in the log.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(NetworkChoiceTest, WithANetworkHostTheDefaultNetworkIsRecreatedAndChosen) {
    int launches = 0;
    context_.ensureNetworkHost = [&](const fs::path&) { ++launches; };
    // "my-net" is no UUID, so it falls through to the default network without a log line; the
    // well-formed but unknown UUID below does get one.
    EXPECT_EQ(resolveNetworkForNewVM(context_, std::string("my-net")), CustomNetworkConfig::defaultNetworkID());
    EXPECT_TRUE(logLines().empty());
    const UUID missing = UUID::random();
    EXPECT_EQ(resolveNetworkForNewVM(context_, missing.string()), CustomNetworkConfig::defaultNetworkID());
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Custom Network " + missing.string().substr(0, 8) +
                                                    " doesn't exist on this Mac; the new VM uses the default "
                                                    "Corvane network."}));
    // One launch request for each of the two calls: the host is ensured even when the default
    // record is already there.
    EXPECT_EQ(launches, 2);
    const auto networks = CustomNetworkLibrary::loadNetworks();
    // The second call found the record of the first and appended nothing.
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0], CustomNetworkConfig::defaultNetwork());
}

TEST_F(NetworkChoiceTest, ARenamedDefaultNetworkIsKept) {
    context_.ensureNetworkHost = [](const fs::path&) {};
    addNetwork(CustomNetworkConfig::defaultNetworkID(), "Renamed");
    EXPECT_EQ(resolveNetworkForNewVM(context_, std::nullopt), CustomNetworkConfig::defaultNetworkID());
    const auto networks = CustomNetworkLibrary::loadNetworks();
    // The match is by id alone. A match by name would have added a second record next to
    // "Renamed".
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].name, "Renamed");
}

TEST_F(NetworkChoiceTest, WithoutTheNetworkHostANewVMGetsNATAndTheRecordIsStillWritten) {
    EXPECT_FALSE(resolveNetworkForNewVM(context_, std::nullopt));
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{std::string("Dev network unavailable (") + kNetworkHostNotBuilt +
                                        "); the new VM uses NAT."}));
    // The record is stored before the host step fails, so it is there although the VM got NAT.
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks().size(), 1u);
}

TEST_F(NetworkChoiceTest, ACopiedDocumentGetsOnlyItsNetworkKeysRepaired) {
    context_.ensureNetworkHost = [](const fs::path&) {};
    VMConfig config = configNamed("Copy");
    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    // A random id stands for a network of another Mac: no record in the list has it, which makes
    // the repair necessary.
    config.primaryNetworkID = UUID::random();
    Json document = parseJSON(writeVMConfigJSON(config));
    // VMConfig doesn't carry this key, so writing the whole repaired configuration back would lose
    // it.
    document["someFutureKey"] = "kept";
    document["notes"] = "untouched";
    repairCopiedDocumentNetworks(context_, document, "Clone");
    EXPECT_EQ(document["primaryNetworkID"], CustomNetworkConfig::defaultNetworkID().string());
    EXPECT_EQ(document["someFutureKey"], "kept");
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("Clone: ", 0), 0u) << lines[0];

    // Without a default network the primary card goes to NAT: the key goes.
    context_.ensureNetworkHost = LibraryContext::standard().ensureNetworkHost;
    // The first repair changed the JSON and not `config`, which still names the missing network
    // and can be encoded again.
    Json again = parseJSON(writeVMConfigJSON(config));
    // The default record is in the list since the first pass, so the NAT expected here comes from
    // the host step.
    repairCopiedDocumentNetworks(context_, again, "Clone");
    EXPECT_FALSE(again.contains("primaryNetworkID"));
    EXPECT_EQ(again["primaryNetworkMode"], "nat");
}

TEST_F(NetworkChoiceTest, ADocumentWithNothingToRepairStaysByteForByte) {
    Json document = parseJSON(writeVMConfigJSON(configNamed("Fine")));
    document["someFutureKey"] = Json::array({1, 2});
    const std::string before = document.dump();
    repairCopiedDocumentNetworks(context_, document, "Import");
    EXPECT_EQ(document.dump(), before);
    // This object doesn't decode as a configuration; the repair gives up silently and must hand it
    // back unchanged.
    Json broken = Json::object({{"name", "no id"}});
    repairCopiedDocumentNetworks(context_, broken, "Import");
    EXPECT_EQ(broken, Json::object({{"name", "no id"}}));
}

TEST(USBDeviceIdentityTest, IdentityTextFollowsTheThreeKeys) {
    const struct {
        const char* entry;
        const char* identity;
    } cases[] = {
        {R"({"vendorID":1452,"productID":4776})", "1452:4776:"},
        {R"({"vendorID":1452,"productID":4776,"serialNumber":""})", "1452:4776:"},
        {R"({"vendorID":1452,"productID":4776,"serialNumber":"A1"})", "1452:4776:A1"},
        {R"({"vendorID":"1452","productID":4776,"serialNumber":7})", "-1:4776:"},
    };
    for (const auto& c : cases) EXPECT_EQ(usbDeviceIdentity(parseJSON(c.entry)), c.identity) << c.entry;
    // The same set drops the device without a serial number and keeps the one with "A1", so the
    // serial number alone tells them apart.
    EXPECT_FALSE(keepsUSBDevice(parseJSON(cases[0].entry), {"1452:4776:"}));
    EXPECT_TRUE(keepsUSBDevice(parseJSON(cases[2].entry), {"1452:4776:"}));
}

}  // namespace
}  // namespace corvane::service
