/*
 * Checks bundle naming, the boot disk predicates, the attachment wording and the network repair,
 * mostly through tables of cases that compare whole results. The repair tests share a small host
 * model with two networks and one bridge interface, plus a callable that runs the repair and
 * counts requests for the default network. Each case builds a configuration, runs the repair on
 * it, and then compares the warnings, the edited configuration and that count. Since the repair
 * edits its argument, the checks on the configuration have to come after the call.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "models/config/vm_bundle_naming.h"
#include "models/config/vm_config.h"

namespace corvane {
namespace {

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
UUID uuid(const char* text) { return *UUID::parse(text); }

VMConfig named(const std::string& name) {
    VMConfig c;
    c.name = name;
    return c;
}

// Each row gives a name, its safe form and its bundle name. The rows with an empty safe form pin
// the "VM" fallback, which belongs to bundleName alone: fileSafeName still returns an empty
// string. "../../etc" shows that dots and slashes cannot carry a path into the folder name.
TEST(VMBundleNaming, SafeNamesAndBundleNames) {
    struct Case {
        std::string name, safe, bundle;
    };
    const std::vector<Case> cases = {
        {"My VM!", "My-VM", "My-VM.corvane"},
        {"  Ubuntu 24.04 (dev) \n", "Ubuntu-24-04-dev", "Ubuntu-24-04-dev.corvane"},
        {"!!!", "", "VM.corvane"},
        {"", "", "VM.corvane"},
        {" \t\n", "", "VM.corvane"},
        {"Café", "Café", "Café.corvane"},
        {"Cafe\u0301 au lait", "Cafe\u0301-au-lait", "Cafe\u0301-au-lait.corvane"},  // a mark stays
        {"日本語 VM", "日本語-VM", "日本語-VM.corvane"},
        {"a/b\\c..d", "a-b-c-d", "a-b-c-d.corvane"},
        {"../../etc", "etc", "etc.corvane"},
        {"x\u00A0y", "x-y", "x-y.corvane"},  // no-break space is not a letter
        {"v\u00B2", "v\u00B2", "v\u00B2.corvane"},  // superscript two is a number
        {"🚀 Rocket", "Rocket", "Rocket.corvane"},
    };
    for (const auto& c : cases) {
        // Adds the name to a failure message, as the loop's line numbers are the same for every
        // row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(named(c.name).fileSafeName(), c.safe);
        EXPECT_EQ(named(c.name).bundleName(), c.bundle);
    }
}

TEST(VMBundleNaming, LayeredBootDisk) {
    VMConfig c;
    EXPECT_FALSE(c.hasLayeredBootDisk());
    // An empty stack is enough: the presence of the value decides, not the number of bases in it.
    c.bootDiskLayers = DiskLayerStack{};
    EXPECT_TRUE(c.hasLayeredBootDisk());
}

// One configuration grows step by step, and the order matters: once the foreign base is in the
// stack the answer stays true, so every negative check comes before it.
TEST(VMBundleNaming, LinkedCloneReadsAnotherVMsLayer) {
    VMConfig c;
    c.id = uuid("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    EXPECT_FALSE(c.isLinkedClone()) << "no stack";
    c.bootDiskLayers = DiskLayerStack{};
    EXPECT_FALSE(c.isLinkedClone()) << "a stack without bases";
    DiskLayerRef own;
    own.fileName = "base-0.asif";
    c.bootDiskLayers->bases.push_back(own);
    EXPECT_FALSE(c.isLinkedClone()) << "a base of its own bundle";
    // The second base names this VM's own id, where the first had none; both must read as local.
    own.vmID = c.id;
    c.bootDiskLayers->bases.push_back(own);
    EXPECT_FALSE(c.isLinkedClone()) << "a base that names the VM itself";
    DiskLayerRef other;
    other.vmID = uuid("9a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    other.fileName = "base-1.asif";
    c.bootDiskLayers->bases.push_back(other);
    // One foreign base is enough, even behind two local ones.
    EXPECT_TRUE(c.isLinkedClone());
}

TEST(VMBundleNaming, AttachmentDescriptions) {
    using M = NICConfig::Mode;
    const UUID id = uuid("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    // NAT ignores both arguments, so leftovers from another mode never show up in the text.
    EXPECT_EQ(attachmentDescription(M::nat, id, "en0"), "NAT");
    EXPECT_EQ(attachmentDescription(M::bridged, std::nullopt, "en9"), "bridged interface en9");
    EXPECT_EQ(attachmentDescription(M::bridged, id, std::nullopt), "bridged interface (none)");
    // The id is given in lower case and described in upper case, cut to its first eight
    // characters.
    EXPECT_EQ(attachmentDescription(M::vmnet, id, std::nullopt), "Custom Network 1A2B3C4D");
    EXPECT_EQ(attachmentDescription(M::vmnet, std::nullopt, "en0"), "Custom Network (none)");
}

// ----- Repair -----------------------------------------------------------------

const UUID kDefault = uuid("D3E7A11C-0DE5-4A7E-9C1D-000000000D01");
const UUID kLab = uuid("AAAAAAAA-0000-4000-8000-000000000001");
// The two absent networks differ within their first eight characters, so the warnings built from
// them can be told apart.
const UUID kGone = uuid("BBBBBBBB-0000-4000-8000-000000000002");
const UUID kGone2 = uuid("CCCCCCCC-0000-4000-8000-000000000003");

// The last byte of the MAC address comes from the first two characters of the id: one that starts
// with "11" gives 6a:00:00:00:00:11. Interfaces with the same id therefore get the same address,
// and the id must start with two hex digits for the address to be well formed.
NICConfig nic(const char* id, NICConfig::Mode mode, std::optional<std::string> interfaceID,
              std::optional<UUID> network) {
    return NICConfig{uuid(id), std::string("6a:00:00:00:00:") + id[0] + id[1], mode,
                     std::move(interfaceID), network};
}

// Runs the repair with networks {default, lab} and interfaces {en0}, and
// counts how often the default network is asked for.
struct Repair {
    // Reset this to act as a host without a default network; the provider is still called and then
    // answers with none.
    std::optional<UUID> defaultID = kDefault;
    // Adds up over every call on the same object, so a test that expects an exact count per
    // configuration needs a fresh one.
    int asked = 0;
    std::vector<std::string> operator()(VMConfig& config) {
        return VMConfig::repairUnavailableNetworks({kDefault, kLab}, {"en0"}, config, [this] {
            ++asked;
            return defaultID;
        });
    }
};

// Starts from the record's defaults, so the primary interface uses NAT and needs no repair until a
// test changes it.
VMConfig devBox() {
    VMConfig c;
    c.name = "Dev Box";
    return c;
}

TEST(VMConfigRepair, ValidConfigurationIsLeftAloneWithoutAskingForTheDefault) {
    VMConfig c = devBox();
    c.primaryNetworkMode = NICConfig::Mode::bridged;
    c.bridgedNetworking = true;
    c.bridgedInterface = "en0";
    // The NAT interface carries an interface name and a network ID that are both unavailable; they
    // must be ignored, since NAT uses neither.
    c.additionalNICs = {nic("11111111-1111-4111-8111-111111111111", NICConfig::Mode::nat, "en7", kGone),
                        nic("22222222-2222-4222-8222-222222222222", NICConfig::Mode::vmnet, std::nullopt, kLab),
                        nic("33333333-3333-4333-8333-333333333333", NICConfig::Mode::bridged, "en0", std::nullopt)};
    // A full copy taken before the call lets the comparison catch a change to any field, not just
    // the network ones.
    const VMConfig before = c;
    Repair repair;
    EXPECT_TRUE(repair(c).empty());
    EXPECT_EQ(c, before);
    EXPECT_EQ(repair.asked, 0);

    VMConfig onLab = devBox();
    onLab.primaryNetworkMode = NICConfig::Mode::vmnet;
    onLab.primaryNetworkID = kLab;
    EXPECT_TRUE(repair(onLab).empty());
    // The same Repair object served both configurations, so zero here covers the two runs
    // together.
    EXPECT_EQ(repair.asked, 0);
}

TEST(VMConfigRepair, PrimaryInterfaceMovesToTheDefaultNetworkOrNAT) {
    struct Case {
        std::string description;
        NICConfig::Mode mode;
        std::optional<std::string> interfaceID;
        std::optional<UUID> network;
        bool hasDefault;
        std::string warning;
    };
    using M = NICConfig::Mode;
    // The fifth row leaves an available network ID on a bridged interface. The ID does not rescue
    // it: bridged mode is judged by its interface alone, so the primary falls back to NAT and the
    // ID is cleared.
    const std::vector<Case> cases = {
        {"missing bridge", M::bridged, "en9", std::nullopt, true,
         "bridged interface en9 isn't available on this Mac; \"Dev Box\" uses the default Corvane "
         "network."},
        {"bridge without interface", M::bridged, std::nullopt, std::nullopt, true,
         "bridged interface (none) isn't available on this Mac; \"Dev Box\" uses the default "
         "Corvane network."},
        {"network without id", M::vmnet, std::nullopt, std::nullopt, true,
         "Custom Network (none) isn't available on this Mac; \"Dev Box\" uses the default Corvane "
         "network."},
        {"deleted network", M::vmnet, "en0", kGone, true,
         "Custom Network BBBBBBBB isn't available on this Mac; \"Dev Box\" uses the default "
         "Corvane network."},
        {"no default network", M::bridged, "en9", kLab, false,
         "bridged interface en9 isn't available on this Mac; \"Dev Box\" uses NAT."},
        {"deleted network, no default", M::vmnet, std::nullopt, kGone, false,
         "Custom Network BBBBBBBB isn't available on this Mac; \"Dev Box\" uses NAT."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        VMConfig config = devBox();
        config.primaryNetworkMode = c.mode;
        // Set to match the mode, so that in the bridged rows the later check for false proves that
        // the repair cleared it.
        config.bridgedNetworking = c.mode == M::bridged;
        config.bridgedInterface = c.interfaceID;
        config.primaryNetworkID = c.network;
        Repair repair;
        if (!c.hasDefault) repair.defaultID.reset();
        EXPECT_EQ(repair(config), std::vector<std::string>{c.warning});
        // One request is expected without a default network too, because the repair has to ask to
        // learn that there is none.
        EXPECT_EQ(repair.asked, 1);
        EXPECT_EQ(config.primaryNetworkMode, c.hasDefault ? M::vmnet : M::nat);
        EXPECT_EQ(config.primaryNetworkID, c.hasDefault ? std::optional(kDefault) : std::nullopt);
        EXPECT_FALSE(config.bridgedInterface);
        EXPECT_FALSE(config.bridgedNetworking);
    }
}

TEST(VMConfigRepair, AdditionalInterfacesMoveOnceOrAreRemoved) {
    using M = NICConfig::Mode;
    const char* a = "11111111-1111-4111-8111-111111111111";
    const char* b = "22222222-2222-4222-8222-222222222222";
    const char* n = "33333333-3333-4333-8333-333333333333";
    // Both endings follow the attachment's description, so a row adds just the part that differs,
    // such as "Custom Network BBBBBBBB".
    const std::string moved =
        " isn't available on this Mac; a NIC of \"Dev Box\" moved to the default Corvane network.";
    const std::string removed = " isn't available on this Mac; that NIC of \"Dev Box\" was removed.";

    struct Case {
        std::string description;
        M primaryMode;
        std::optional<UUID> primaryNetwork;
        std::optional<std::string> primaryInterface;
        std::vector<NICConfig> nics;
        bool hasDefault;
        std::vector<std::string> warnings;
        std::vector<NICConfig> after;
    };
    // Builds the expected form of a moved interface. It equals the repaired one because the id,
    // and with it the address made from the id, survives the move.
    auto onDefault = [&](const char* id) { return nic(id, M::vmnet, std::nullopt, kDefault); };
    // In the first row interface a moves to the default network and is kept; b then finds that
    // network taken by a and is removed, which leaves one interface and two warnings. In the last
    // row the primary interface takes the default network first, so the additional one has nowhere
    // to go.
    const std::vector<Case> cases = {
        {"two deleted networks, primary NAT",
         M::nat, std::nullopt, std::nullopt,
         {nic(a, M::vmnet, std::nullopt, kGone), nic(b, M::vmnet, std::nullopt, kGone2)},
         true,
         {"Custom Network BBBBBBBB" + moved, "Custom Network CCCCCCCC" + removed},
         {onDefault(a)}},
        {"primary already on the default network",
         M::vmnet, kDefault, std::nullopt,
         {nic(a, M::vmnet, std::nullopt, kGone)},
         true,
         {"Custom Network BBBBBBBB" + removed},
         {}},
        {"an earlier interface already on the default network",
         M::nat, std::nullopt, std::nullopt,
         {onDefault(n), nic(a, M::bridged, "en9", std::nullopt)},
         true,
         {"bridged interface en9" + removed},
         {onDefault(n)}},
        {"a later interface on the default network does not block the move",
         M::nat, std::nullopt, std::nullopt,
         {nic(a, M::bridged, "en9", kLab), onDefault(n)},
         true,
         {"bridged interface en9" + moved},
         {onDefault(a), onDefault(n)}},
        {"no default network removes every broken interface",
         M::bridged, std::nullopt, "en9",
         {nic(a, M::vmnet, std::nullopt, kGone), nic(n, M::nat, std::nullopt, std::nullopt),
          nic(b, M::bridged, std::nullopt, std::nullopt)},
         false,
         {"bridged interface en9 isn't available on this Mac; \"Dev Box\" uses NAT.",
          "Custom Network BBBBBBBB" + removed, "bridged interface (none)" + removed},
         {nic(n, M::nat, std::nullopt, std::nullopt)}},
        {"primary moved to the default network, then the additional one is removed",
         M::vmnet, kGone, std::nullopt,
         {nic(a, M::vmnet, std::nullopt, kGone2)},
         true,
         {"Custom Network BBBBBBBB isn't available on this Mac; \"Dev Box\" uses the default "
          "Corvane network.",
          "Custom Network CCCCCCCC" + removed},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        VMConfig config = devBox();
        config.primaryNetworkMode = c.primaryMode;
        config.primaryNetworkID = c.primaryNetwork;
        config.bridgedInterface = c.primaryInterface;
        config.bridgedNetworking = c.primaryMode == M::bridged;
        config.additionalNICs = c.nics;
        Repair repair;
        if (!c.hasDefault) repair.defaultID.reset();
        // The repair runs inside this check, so the two checks below see its results and must stay
        // after it.
        EXPECT_EQ(repair(config), c.warnings);
        EXPECT_EQ(config.additionalNICs, c.after);
        // In the row without a default network three broken interfaces need an answer, yet one
        // request serves them all: the missing default is remembered as well.
        EXPECT_EQ(repair.asked, 1);
    }
}

TEST(VMConfigRepair, MovedInterfaceKeepsItsIdentityAndAddress) {
    VMConfig config = devBox();
    // Carries an unavailable bridge interface and also an unavailable network ID, so the test
    // shows that the move replaces the one and clears the other.
    const NICConfig broken =
        nic("11111111-1111-4111-8111-111111111111", NICConfig::Mode::bridged, "en9", kGone);
    config.additionalNICs = {broken};
    Repair repair;
    repair(config);
    // Stops the test here if the interface was removed, since the next line would otherwise index
    // an empty list.
    ASSERT_EQ(config.additionalNICs.size(), 1u);
    // Taken after the repair, which replaces the whole list; a reference from before the call
    // would dangle.
    const NICConfig& moved = config.additionalNICs[0];
    EXPECT_EQ(moved.id, broken.id);
    EXPECT_EQ(moved.macAddress, broken.macAddress);
    EXPECT_EQ(moved.mode, NICConfig::Mode::vmnet);
    EXPECT_EQ(moved.networkID, kDefault);
    EXPECT_FALSE(moved.bridgedInterface);
    // The primary interface was fine and stays as it was.
    EXPECT_EQ(config.primaryNetworkMode, NICConfig::Mode::nat);
}

}  // namespace
}  // namespace corvane
