// A library with two registered storage locations in a temporary HOME,
// talking to the scripted service, for the storage-location and scan tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app::testing {

// The constructor writes only the folders and the registry; a test calls makeLibrary itself, so it
// can change the registry, the clock or the environment before that. `home` stands first because
// the folder paths are built from it, and so it is also the last member to go.
struct StorageLibraryFixture : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.storage-test"};
    std::filesystem::path folderA = home.home() / "VMs";
    std::filesystem::path folderB = home.home() / "External" / "Lab VMs";
    UUID idA = UUID::random();
    UUID idB = UUID::random();
    // Read again at each call of the environment's `now`, so a test moves time by assigning to it.
    Date clock = Date::fromSecondsSince1970(1'800'000'000);
    std::vector<std::string> loadFailures;
    std::unique_ptr<VMLibrary> library;
    // The library's notifications in order, from makeLibrary on; a second library adds to the same
    // list.
    std::vector<VMLibrary::Field> changes;

    StorageLibraryFixture()
    {
        std::filesystem::create_directories(folderA);
        std::filesystem::create_directories(folderB);
        StorageLocationStore::mutate([this](StorageLocationRegistry& registry) {
            registry.locations = {location(idA, "Default Location", folderA), location(idB, "Lab", folderB)};
            registry.defaultLocationID = idA;
        });
    }
    ~StorageLibraryFixture() override
    {
        // The library goes before everything else: its environment points to `defaults`, its
        // callbacks use this fixture, and `changes`, declared after it, would otherwise be
        // destroyed first. The defaults are removed last, so nothing the library writes while
        // going stays behind.
        library.reset();
        defaults.removeDomain();
    }

    static StorageLocation location(const UUID& id, std::string name, const std::filesystem::path& folder)
    {
        StorageLocation made;
        made.id = id;
        made.name = std::move(name);
        made.url = folder;
        return made;
    }

    VMLibrary::Environment environment()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.loadStorageRegistry = [] { return StorageLocationStore::loadRegistry(); };
        // The launcher gives fixed answers, whatever the state of the machine the tests run on.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.now = [this] { return clock; };
        environment.noteLibraryLoadFailure = [this](const std::string& description) {
            loadFailures.push_back(description);
        };
        return environment;
    }

    void makeLibrary() { makeLibrary(environment()); }
    void makeLibrary(VMLibrary::Environment made)
    {
        library = std::make_unique<VMLibrary>(std::move(made));
        // Added once the constructor has returned, so `changes` holds nothing that was notified
        // during construction.
        library->observers().add([this](VMLibrary::Field field) { changes.push_back(field); });
    }

    static std::string registryText() { return platform::readFile(StorageLocationStore::fileURL()); }

    // Runs the main queue until `done` holds (20 s of real time at most).
    static bool runUntil(const std::function<bool()>& done)
    {
        return dispatch::runMainLoopUntil(done, std::chrono::seconds(20));
    }
    // Runs the main queue until everything posted to it so far has run.
    static void drainMainQueue()
    {
        // A marker behind the blocks already queued; what those blocks post themselves lands after
        // it and may still be waiting on return.
        bool reached = false;
        dispatch::Queue::main().post([&reached] { reached = true; });
        ASSERT_TRUE(runUntil([&reached] { return reached; }));
    }

    // Waits for at least `count` requests and returns all received so far, which can be more. A
    // timeout fails the test without stopping it, and the result is then shorter, so check the
    // size before indexing.
    std::vector<ScriptedService::Received> activities(std::size_t count)
    {
        EXPECT_TRUE(runUntil([&] { return service.received("recordActivity").size() >= count; }));
        return service.received("recordActivity");
    }

    static void writeBundle(const std::filesystem::path& bundle, const std::string& name, bool isTemplate = false)
    {
        // Each call draws a new id, so writing the same bundle twice gives it another identity.
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.isTemplate = isTemplate;
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "config.json", std::ios::binary) << writeVMConfigJSON(config);
    }
};

}  // namespace corvane::app::testing
