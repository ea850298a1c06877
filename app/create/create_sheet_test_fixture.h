// The new-VM sheet's model over a library talking to the scripted service,
// under a temporary HOME, on a host of eight processors and 16 GiB unless a
// test says otherwise; the form's keys come from the test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/create/create_vm_sheet_model.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app::create_testing {

using testing::ScriptedService;
using Answer = ScriptedService::Answer;

inline constexpr std::uint64_t kGiBBytes = 1024ull * 1024 * 1024;

// Nested virtualization keeps its default. The icon names bound what the sheet can pick: a family
// outside these four ends up as "linux".
inline CreateSheetHost testHost(std::uint32_t processors = 8, std::uint64_t memoryGiB = 16)
{
    CreateSheetHost host;
    host.processorCount = processors;
    host.physicalMemoryBytes = memoryGiB * kGiBBytes;
    host.iconNames = {"debian", "linux", "macos", "ubuntu"};
    return host;
}

// Without an os the entry is no macOS installer for the sheet, which picks its installers by os
// "macos" and not by family.
inline CloudImageCatalogEntry catalogEntry(std::string id, std::string name, std::string family,
                                           std::optional<std::string> os = std::nullopt)
{
    CloudImageCatalogEntry entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.family = std::move(family);
    entry.os = std::move(os);
    return entry;
}

inline CloudImageTemplatePayload cloudTemplate(std::string id, std::string name, std::optional<std::string> catalogID)
{
    CloudImageTemplatePayload entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.source.catalogID = std::move(catalogID);
    // Reads entry.name because the parameter has been moved from by now. "Debian" gives
    // "Debian.qcow2".
    entry.source.sourceFileName = entry.name + ".qcow2";
    return entry;
}

// Each call draws a new id, so two records of the same name stay distinct.
inline LibraryRecord recordNamed(std::string name, OSKind os = OSKind::linux, bool isTemplate = false)
{
    LibraryRecord record;
    record.config.id = UUID::random();
    record.config.name = std::move(name);
    record.config.os = os;
    record.config.isTemplate = isTemplate;
    return record;
}

// Goes through encoded JSON, so the value has the shape that the type's own coding gives it.
template <class T>
JSONValue valueOf(const T& value)
{
    return decodeJSON<JSONValue>(encodeJSON(value));
}

inline VMSummaryPayload summaryOf(const VMConfig& config)
{
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = "stopped";
    summary.config = valueOf(config);
    return summary;
}

// Members are destroyed in reverse order, so the library goes before the defaults it points to and
// before the scripted service.
struct CreateSheetTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.create-sheet-test"};
    std::unique_ptr<VMLibrary> library;
    // Shared with discoveries still running on the pool after a test ends.
    std::shared_ptr<std::vector<SSHKey>> keys = std::make_shared<std::vector<SSHKey>>();
    // The same vector that discoverKeys reads, so a key added here is found by the next discovery.
    // It must be declared after `keys`, which it dereferences.
    std::vector<SSHKey>& keysOnDisk = *keys;

    CreateSheetTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // Does nothing, so a call of this hook fetches no list; tests put one in with
        // setCatalogue.
        environment.refreshCloudImages = [] {};
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Reachability is set by hand, as no real service is started.
        CorvaneServiceStatus reachable;
        reachable.isReachable = true;
        library->setServiceStatus(reachable);
        // Empty payloads, so a library that asks for either list gets one without records or
        // images.
        service.answer("library", Answer::payload(LibraryPayload{}));
        service.answer("cloudImages", Answer::payload(CloudImagesPayload{}));
    }
    // Runs before the members are destroyed, so the defaults still exist. Removing the domain
    // keeps stored values, such as the last username, out of the next test.
    ~CreateSheetTest() override { defaults.removeDomain(); }

    CloudImageFormEnvironment formEnvironment()
    {
        CloudImageFormEnvironment environment;
        environment.defaults = &defaults;
        environment.loginName = "Tester";
        environment.fullName = "Test User";
        environment.uid = 501;
        environment.home = home.home();
        // Captures the shared pointer by value, so a discovery that outlives the fixture still has
        // its vector. It returns a copy of the keys.
        environment.discoverKeys = [keys = keys](const std::filesystem::path&) { return *keys; };
        // Returns a fixed key and writes nothing under HOME.
        environment.createKey = [](const std::filesystem::path&) -> SSHKey {
            return {"ssh-ed25519 AAAA made", "id_ed25519.pub"};
        };
        return environment;
    }

    // The sheet keeps a reference to the library and unregisters from it when destroyed, so a test
    // must let go of it before the fixture ends. A local variable in the test body does.
    std::shared_ptr<CreateVMSheetModel> makeSheet(CreateSheetHost host = testHost())
    {
        return std::make_shared<CreateVMSheetModel>(*library, std::move(host), formEnvironment());
    }

    // Replaces the whole image list, not just the parts given. Leaving out `downloaded` means a
    // list that doesn't say what is downloaded, which the sheet treats as nothing downloaded.
    void setCatalogue(std::vector<CloudImageCatalogEntry> entries, std::vector<CloudImageTemplatePayload> templates = {},
                      std::optional<std::vector<std::string>> downloaded = std::nullopt)
    {
        CloudImagesPayload images;
        images.catalogSource = "bundled";
        images.catalog = std::move(entries);
        images.templates = std::move(templates);
        images.downloadedInstallers = std::move(downloaded);
        library->setCloudImages(std::move(images));
    }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        // The 20 s limit keeps a coroutine that never finishes from hanging the test run.
        return dispatch::runUntilReady(std::move(body), std::chrono::seconds(20));
    }
    // Runs the main queue until `done`, at most 20 s.
    bool runUntil(const std::function<bool()>& done)
    {
        return dispatch::runMainLoopUntil(done, std::chrono::seconds(20));
    }
    // The error on show comes first, then those waiting behind it in their order.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& pending : library->pendingErrors()) shown.push_back(pending);
        return shown;
    }
};

}  // namespace corvane::app::create_testing
