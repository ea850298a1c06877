/*
 * Tests the manager against a netconfig layer that is driven by files in its state directory. A
 * test writes interfaces.json to describe the machine and the fault to provoke, calls the manager,
 * then looks at the stored preferences, the applied marker and the count of outstanding
 * authorizations. Together these show how far a change got before it stopped and whether the
 * authorization was given back.
 */
#include "app/networks/vlan_interface_manager.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Kind = VLANInterfaceError::Kind;

struct VLANManagerTest : ::testing::Test {
    testing::TempHome home;

    // Replaces the whole file, so a fault from an earlier call is gone unless the new text repeats
    // it. The stream is a temporary and is closed at the end of the statement, before the manager
    // reads the file.
    void interfaces(const std::string& json)
    {
        fs::create_directories(netconfig::stateDirectory());
        std::ofstream(netconfig::stateDirectory() / "interfaces.json") << json;
    }
    // Empty when the file can't be read, which the tests take to mean that no commit has happened.
    std::optional<std::string> stored() const
    {
        return platform::tryReadFile(netconfig::stateDirectory() / "preferences.json");
    }
    bool applied() const { return fs::exists(netconfig::stateDirectory() / "applied"); }
    // Opens a handle of its own, so it sees what was committed and not what a change had pending.
    // Neither result is checked before use, so the open must be able to succeed when this is
    // called.
    std::vector<netconfig::VLANInterface> vlans() const
    {
        return *netconfig::Preferences::open("test")->vlanInterfaces();
    }
};

TEST_F(VLANManagerTest, ThePhysicalInterfacesCarryTheSystemsNamesOrTheirOwn)
{
    // en0 has an entry with a display name and en1 has none, which covers the system's name and
    // the fallback in one call.
    interfaces(R"({"vlanCapable": ["en0", "en1"],
                   "interfaces": [{"bsdName": "en0", "displayName": "Ethernet", "type": "Ethernet"}]})");
    const auto found = VLANInterfaceManager::availablePhysicalInterfaces();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (VLANInterfaceManager::PhysicalInterface{"en0", "Ethernet"}));
    EXPECT_EQ(found[1], (VLANInterfaceManager::PhysicalInterface{"en1", "en1"}));
    interfaces(R"({"vlanCapable": []})");
    EXPECT_TRUE(VLANInterfaceManager::availablePhysicalInterfaces().empty());
}

TEST_F(VLANManagerTest, CreateTrimsTheNameCommitsThenApplies)
{
    interfaces(R"({"vlanCapable": ["en0"]})");
    EXPECT_EQ(VLANInterfaceManager::create("  cloudbr-666\t", 666, "en0"), "vlan0");
    // Stops the test here if the count is wrong, as the next lines index the list.
    ASSERT_EQ(vlans().size(), 1u);
    EXPECT_EQ(vlans()[0].displayName, "cloudbr-666");
    EXPECT_EQ(vlans()[0].tag, 666);
    EXPECT_EQ(vlans()[0].parent, "en0");
    EXPECT_TRUE(applied());
    // A blank name leaves the system's own name.
    EXPECT_EQ(VLANInterfaceManager::create(" \t ", 7, "en0"), "vlan1");
    // The tag is part of the name the layer gives by itself, so tag 7 shows as VLAN (7).
    EXPECT_EQ(vlans()[1].displayName, "VLAN (7)");
    // Both creates have returned, so an authorization still counted would be one that create
    // failed to release.
    EXPECT_EQ(netconfig::Authorization::outstanding(), 0);
}

TEST_F(VLANManagerTest, EachFailingStepGivesItsMessageAndWritesNothingBeforeCommit)
{
    struct Case {
        const char* interfaces;
        const char* parent;
        Kind kind;
        const char* message;
        bool appliedAfter;
    };
    // The rows follow the order of the steps in create. Each fault lets the earlier steps succeed,
    // so the error has to come from the step named in its row.
    const Case cases[] = {
        {R"({"vlanCapable": ["en0"], "refuseAuthorization": true})", "en0", Kind::authorization,
         "Could not obtain administrator authorization.", false},
        {R"({"vlanCapable": ["en0"], "failOpen": true})", "en0", Kind::preferences,
         "Could not open the system network preferences.", false},
        {R"({"vlanCapable": ["en0"]})", "en9", Kind::noSuchPhysicalInterface,
         "Physical interface en9 is not available for VLANs.", false},
        {R"({"vlanCapable": ["en0"], "refuseCreate": true})", "en0", Kind::createFailed,
         "macOS refused to create the VLAN interface.", false},
        {R"({"vlanCapable": ["en0"], "failCommit": true})", "en0", Kind::commitFailed,
         "Could not save the new network configuration.", false},
    };
    for (const auto& c : cases) {
        interfaces(c.interfaces);
        try {
            VLANInterfaceManager::create("office", 10, c.parent);
            // Reached only when nothing was thrown. It records a failure without throwing, so the
            // handler below is not entered.
            ADD_FAILURE() << c.message;
        } catch (const VLANInterfaceError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Holds for the refused commit as well, which is why the cases can share one home without
        // clearing it in between.
        EXPECT_EQ(stored(), std::nullopt) << c.message;
        // No apply after a failed commit.
        EXPECT_FALSE(applied()) << c.message;
        EXPECT_EQ(netconfig::Authorization::outstanding(), 0) << c.message;
    }
    // A failed apply comes after the commit: the file is written, the
    // caller hears the commit message.
    interfaces(R"({"vlanCapable": ["en0"], "failApply": true})");
    EXPECT_THROW(VLANInterfaceManager::create("office", 10, "en0"), VLANInterfaceError);
    // The VLAN is in the stored preferences although create threw: an error from create doesn't
    // prove that nothing was written.
    EXPECT_EQ(vlans().size(), 1u);
    EXPECT_FALSE(applied());
    EXPECT_EQ(netconfig::Authorization::outstanding(), 0);
}

TEST_F(VLANManagerTest, RemoveFindsTheVLANOrSaysItWasNotFound)
{
    interfaces(R"({"vlanCapable": ["en0"]})");
    ASSERT_EQ(VLANInterfaceManager::create("a", 10, "en0"), "vlan0");
    // With two VLANs present, the removal at the end must take the named one and leave the other.
    ASSERT_EQ(VLANInterfaceManager::create("b", 11, "en0"), "vlan1");
    try {
        // en0 exists, but as a physical interface, so it must be reported as not found among the
        // VLANs.
        VLANInterfaceManager::remove("en0");
        ADD_FAILURE();
    } catch (const VLANInterfaceError& error) {
        EXPECT_EQ(error.kind(), Kind::notFound);
        EXPECT_EQ(std::string(error.what()), "VLAN interface en0 was not found.");
    }
    for (const char* fault : {"refuseAuthorization", "failOpen", "failCommit"}) {
        // Builds one object per fault, for example {"vlanCapable": ["en0"], "failOpen": true}.
        interfaces(std::string(R"({"vlanCapable": ["en0"], ")") + fault + R"(": true})");
        EXPECT_THROW(VLANInterfaceManager::remove("vlan0"), VLANInterfaceError) << fault;
        // The fault is lifted before counting, because vlans opens the preferences itself and
        // would be hit by failOpen too.
        interfaces(R"({"vlanCapable": ["en0"]})");
        EXPECT_EQ(vlans().size(), 2u) << fault;
    }
    interfaces(R"({"vlanCapable": ["en0"]})");
    VLANInterfaceManager::remove("vlan0");
    ASSERT_EQ(vlans().size(), 1u);
    EXPECT_EQ(vlans()[0].bsdName, "vlan1");
    EXPECT_EQ(netconfig::Authorization::outstanding(), 0);
}

}  // namespace
}  // namespace corvane::app
