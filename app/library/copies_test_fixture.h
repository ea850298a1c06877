// What the tests of the copy, move, transfer and guest actions share: the
// library against the scripted service under a temporary HOME, records the
// service lists, and the seams recorded. Test-only, header-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app::copies_testing {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using runtime::VMRuntimeState;

// Describes VMs as a test wants them listed, turns them into the service's library reply and
// records what the library does in return. A test usually calls serve() to load its starting
// records, listNext() to script what later loads will find, and then run() on an action. Requests
// are read back from the service, while effects outside it, such as delayed work, revealed files
// and saved configs, land in the fixture's vectors through the environment hooks.
struct Listed {
    VMConfig config;
    std::string state = "stopped";
    std::optional<std::string> bundlePath;
};

inline Listed listed(const UUID& id, const std::string& name, bool isTemplate = false,
                     std::string state = "stopped")
{
    Listed entry;
    entry.config.id = id;
    entry.config.name = name;
    entry.config.isTemplate = isTemplate;
    entry.state = std::move(state);
    // Derived from the name, so "Dev" gives /Users/test/VMs/Dev.corvanevm; nothing is created at
    // that path.
    entry.bundlePath = "/Users/test/VMs/" + name + ".corvanevm";
    return entry;
}

inline LibraryPayload libraryOf(const std::vector<Listed>& entries)
{
    LibraryPayload payload;
    for (const auto& entry : entries) {
        VMSummaryPayload summary;
        summary.id = entry.config.id.string();
        summary.name = entry.config.name;
        summary.state = entry.state;
        // An entry without a path is listed with an empty string, as the summary is always given a
        // value.
        summary.bundlePath = entry.bundlePath.value_or("");
        // Passing through the encoder turns the typed config into the generic JSON that the
        // summary carries.
        const JSONValue config = decodeJSON<JSONValue>(encodeJSON(entry.config));
        summary.config = config;
        payload.vms.push_back(summary);
    }
    return payload;
}

// The vmID may be absent, for replies that don't name the VM they changed.
inline Answer mutation(std::optional<std::string> vmID, std::optional<std::vector<std::string>> warnings = {})
{
    VMMutationPayload payload;
    payload.state = "done";
    payload.vmID = std::move(vmID);
    payload.warnings = std::move(warnings);
    return Answer::payload(payload);
}

struct CopiesTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.copies-test"};
    // Work is kept with its delay in seconds and never run by the fixture; a test that wants the
    // effect calls it itself.
    std::vector<std::pair<double, std::function<void()>>> delayed;
    std::vector<std::filesystem::path> revealed;
    std::vector<VMConfig> saved;
    // Maps a MAC address to the host address to report; a MAC that isn't listed yields no address.
    std::map<std::string, std::string> hostAddresses;
    std::unique_ptr<VMLibrary> library;
    std::vector<VMLibrary::Field> changes;

    CopiesTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.after = [this](double seconds, std::function<void()> work) {
            delayed.emplace_back(seconds, std::move(work));
        };
        environment.revealInFileViewer = [this](const std::filesystem::path& item) { revealed.push_back(item); };
        // Finishes at once without writing or sending anything, so a test sees the edited config
        // in saved and not in the library.
        environment.saveConfig = [this](VMConfig edited) -> asio::awaitable<void> {
            saved.push_back(std::move(edited));
            co_return;
        };
        environment.hostAddressForMAC = [this](const std::string& mac) -> std::optional<std::string> {
            const auto found = hostAddresses.find(mac);
            if (found == hostAddresses.end()) return std::nullopt;
            return found->second;
        };
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Records a field once per notification, repeats included, starting with the first load.
        library->observers().add([this](VMLibrary::Field field) { changes.push_back(field); });
    }
    ~CopiesTest() override
    {
        // The library goes first because its observer writes to changes, which is declared later
        // and would otherwise be destroyed before it.
        library.reset();
        defaults.removeDomain();
    }

    // The service lists these from now on; the library has loaded them.
    void serve(const std::vector<Listed>& entries)
    {
        // The answer must be in place before the reload below, which sends a library request
        // itself; loads() therefore already includes one per call of serve().
        service.answer("library", Answer::payload(libraryOf(entries)));
        run(library->reloadLibrary(true));
    }
    // The next loads list these.
    void listNext(const std::vector<Listed>& entries) { service.answer("library", Answer::payload(libraryOf(entries))); }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 20s);
    }

    std::vector<ScriptedService::Received> sent(const std::string& kind) const { return service.received(kind); }
    // Every request but the library loads.
    std::vector<std::string> actionKinds() const
    {
        std::vector<std::string> kinds;
        for (const auto& request : service.received())
            if (request.kind != "library") kinds.push_back(request.kind);
        return kinds;
    }
    std::size_t loads() const { return sent("library").size(); }
    std::size_t count(VMLibrary::Field field) const
    {
        // Counts from the start of the test, so changes caused by serve() are included unless the
        // test clears the vector.
        return static_cast<std::size_t>(std::count(changes.begin(), changes.end(), field));
    }
};

}  // namespace corvane::app::copies_testing
