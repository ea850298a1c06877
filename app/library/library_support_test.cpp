/*
 * Checks the library model's handling of operation progress, custom networks, configuration
 * results and recorded activities. The fixture builds a library on its own user-defaults domain;
 * its tests set state through the public setters, call one operation and read the state back. The
 * network helpers are static and work on vectors and records that the test itself owns, so those
 * tests never touch the fixture's library. The last test does without the fixture, because it
 * needs a service client and a scripted service, whose answer has to be in place before the
 * activity is sent.
 */
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Field = VMLibrary::Field;

struct SupportTest : ::testing::Test {
    // Declared before the library, so it outlives it: the library's environment holds only a
    // pointer to these defaults.
    platform::UserDefaults defaults{"com.halvorn.corvane.support-test"};
    std::unique_ptr<VMLibrary> library;
    std::vector<Field> changes;
    // Shared by every entry that progress() makes, so they all belong to one VM.
    UUID vm = UUID::random();

    SupportTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    // The body runs before the members are destroyed, so the library still exists while its domain
    // is removed.
    ~SupportTest() override { defaults.removeDomain(); }

    // The operation's id is the caller's choice: two entries may carry the same one, which the
    // lookup test relies on.
    std::shared_ptr<VMOperationProgress> progress(std::optional<UUID> operation, bool complete)
    {
        auto entry = std::make_shared<VMOperationProgress>(operation, vm, "Taking snapshot", "", std::nullopt, false,
                                                           std::nullopt, nullptr);
        entry->setIsComplete(complete);
        return entry;
    }
};

TEST_F(SupportTest, NewProgressDropsThatVMsFinishedEntriesAndKeepsTheRunningOne)
{
    // Finished entries stand on both sides of the running one, so dropping them cannot depend on
    // their position.
    auto doneA = progress(UUID::random(), true);
    auto running = progress(UUID::random(), false);
    auto doneB = progress(UUID::random(), true);
    library->setActiveOperations({doneA, running, doneB});
    // Added after the list is set, so the setup's own change is not among the recorded notices.
    library->observers().add([this](Field field) { changes.push_back(field); });
    auto added = progress(UUID::random(), false);
    library->trackOperationProgress(added);
    ASSERT_EQ(library->activeOperations().size(), 2u);
    EXPECT_EQ(library->activeOperations()[0], running);
    EXPECT_EQ(library->activeOperations()[1], added);
    EXPECT_EQ(changes, (std::vector<Field>{Field::activeOperations, Field::activeOperations}));
}

TEST_F(SupportTest, TheLastEntryOfAnOperationIsFound)
{
    const UUID operation = UUID::random();
    // Both entries are unfinished and share the id, so only their order in the list can decide
    // which one is found.
    auto first = progress(operation, false);
    auto second = progress(operation, false);
    library->setActiveOperations({first, second});
    EXPECT_EQ(library->operationProgress(operation), second);
    EXPECT_EQ(library->operationProgress(std::nullopt), nullptr);
    EXPECT_EQ(library->operationProgress(UUID::random()), nullptr);
}

TEST_F(SupportTest, AnUnchangedNetworkKeepsItsSerialization)
{
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    // Differs from `network` only by the serialized bytes and the process ID, which an edited
    // configuration does not carry.
    CustomNetworkConfig stored = network;
    stored.serializedNetwork = Bytes(std::string("live"));
    stored.serializedByPID = 4242;
    std::vector<CustomNetworkConfig> networks{stored};

    // The vector is edited in place. An equal configuration must leave the bytes and the 4242 as
    // they were.
    const auto result = VMLibrary::upsertCustomNetwork(networks, network.id, network, network);
    EXPECT_FALSE(result.changed);
    EXPECT_FALSE(result.appended);
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].serializedByPID, 4242);
    EXPECT_EQ(result.stored.serializedNetwork, stored.serializedNetwork);

    // The same id with another name replaces the entry where it stands, so the list still holds
    // one network.
    CustomNetworkConfig renamed = network;
    renamed.name = "Lab 2";
    EXPECT_TRUE(VMLibrary::upsertCustomNetwork(networks, network.id, renamed, renamed).changed);
    EXPECT_EQ(networks[0].name, "Lab 2");

    // An id the list does not hold is added at a cost of one entry, and counts as changed too.
    CustomNetworkConfig other;
    other.id = UUID::random();
    const auto appended = VMLibrary::upsertCustomNetwork(networks, other.id, other, other);
    EXPECT_TRUE(appended.changed);
    EXPECT_TRUE(appended.appended);
    EXPECT_EQ(networks.size(), 2u);

    VMLibrary::removeCustomNetwork(networks, UUID::random());
    EXPECT_EQ(networks.size(), 2u);
    VMLibrary::removeCustomNetwork(networks, network.id);
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].id, other.id);
}

TEST_F(SupportTest, AVMUsesANetworkThroughItsPrimaryOrAnotherAdapter)
{
    const UUID network = UUID::random();
    LibraryRecord record;
    EXPECT_FALSE(VMLibrary::recordUsesNetwork(record, network));
    record.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    record.config.primaryNetworkID = network;
    EXPECT_TRUE(VMLibrary::recordUsesNetwork(record, network));
    // The network's id stays set, so the mode alone must turn the answer to false.
    record.config.primaryNetworkMode = NICConfig::Mode::bridged;
    EXPECT_FALSE(VMLibrary::recordUsesNetwork(record, network));
    NICConfig nic;
    nic.mode = NICConfig::Mode::vmnet;
    nic.networkID = network;
    // The primary adapter is still bridged, so a true answer can only come from this one.
    record.config.additionalNICs = {nic};
    EXPECT_TRUE(VMLibrary::recordUsesNetwork(record, network));
    record.config.additionalNICs[0].mode = NICConfig::Mode::nat;
    EXPECT_FALSE(VMLibrary::recordUsesNetwork(record, network));
}

TEST_F(SupportTest, TheServicesConfigurationReplacesItsRecords)
{
    LibraryRecord record;
    record.config.id = vm;
    record.config.name = "Debian";
    library->setRecords({record});
    // A copy keeps the id, by which the result finds its record.
    VMConfig changed = record.config;
    changed.name = "Debian 13";
    EXPECT_TRUE(library->applyConfigMutationResult(decodeJSON<JSONValue>(encodeJSON(changed))));
    EXPECT_EQ(library->records()[0].config.name, "Debian 13");

    // A well-formed configuration of an unknown VM and a value that is no configuration are both
    // refused, and the stored name stays.
    VMConfig unknown;
    unknown.id = UUID::random();
    EXPECT_FALSE(library->applyConfigMutationResult(decodeJSON<JSONValue>(encodeJSON(unknown))));
    EXPECT_FALSE(library->applyConfigMutationResult(JSONValue::makeString("not a configuration")));
    EXPECT_EQ(library->records()[0].config.name, "Debian 13");
}

TEST(SupportActivity, AnActivityIsRecordedWithTheServiceAndAFailureDropped)
{
    corvane::testing::TempHome home;
    testing::ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.activity-test"};
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
        [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
    VMLibrary library(std::move(environment));
    // Scripted before the call; the request must still arrive exactly once although its answer is
    // a failure.
    service.answer("recordActivity", testing::ScriptedService::Answer::failure("full"));
    dispatch::runUntilReady(
        library.recordActivity(DurableOperationKind::networkChange, "Deleted custom network \"Lab\"", std::nullopt,
                               std::nullopt),
        20s);
    const auto received = service.received("recordActivity");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments["kind"], "networkChange");
    EXPECT_EQ(received[0].arguments["title"], "Deleted custom network \"Lab\"");
    EXPECT_EQ(received[0].timeout, 30.0);
    defaults.removeDomain();
}

}  // namespace
}  // namespace corvane::app
