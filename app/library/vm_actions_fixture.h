// What the tests of the library's VM actions share: the library under a
// temporary HOME against the scripted service, with its seams recorded, one
// VM (and a template) in it, and a library reply that lists them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
#include "platform/ui/models/alert.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app::action_testing {

using namespace std::chrono_literals;
using app::testing::ScriptedService;
using Answer = ScriptedService::Answer;
using runtime::VMRuntimeState;

// kVM and kTemplate are in the library from the start; kUnknown is well formed, but neither the
// records nor the default reply contain it.
inline const char* const kVM = "AAAAAAAA-1111-2222-3333-444444444444";
inline const char* const kTemplate = "BBBBBBBB-1111-2222-3333-444444444444";
inline const char* const kUnknown = "CCCCCCCC-1111-2222-3333-444444444444";

// The parse result is used unchecked, so the text must be a valid UUID.
inline UUID idOf(const char* text) { return *UUID::parse(text); }

// Goes through encoded JSON and back, so the result has the form the value takes when encoded
// rather than one built by hand.
template <class T>
JSONValue valueOf(const T& value)
{
    return decodeJSON<JSONValue>(encodeJSON(value));
}

// Members are built in declaration order and destroyed in reverse. The temporary home therefore
// comes before the service and the defaults, and the library, which is handed a pointer to the
// defaults, is gone before them. The callbacks only record what the library asks for; a test plays
// the outside world by running stored work or answers itself.
struct VMActions {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.actions-test"};
    std::unique_ptr<VMLibrary> library;
    // Delayed work with its delay in seconds. Nothing here waits or runs it; a test calls the
    // function when the delay should have passed.
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    int stateRefreshes = 0;
    int networkSnapshots = 0;
    // What the host's network inventory reads (none: it can't be told).
    std::optional<std::string> hostNetworkStamp;
    // While empty, the library sees a fixed instant; set it to move the clock.
    std::optional<Date> now;
    std::vector<std::string> yielded;
    std::vector<ui::Alert> alerts;
    // Filled together with `alerts`, so the answer at an index belongs to the alert at that index.
    // The library gets its response only when a test calls it.
    std::vector<std::function<void(ui::ModalResponse)>> answers;
    // The VM's state at each change of the records, in order.
    std::vector<VMRuntimeState> states;
    std::vector<VMLibrary::Field> changes;
    // The state the service's library reply gives the VM.
    std::string listedState = "paused";

    VMActions()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.after = [this](double seconds, std::function<void()> work) {
            scheduled.emplace_back(seconds, std::move(work));
        };
        environment.refreshVMStates = [this] { ++stateRefreshes; };
        environment.refreshNetworkSnapshot = [this] { ++networkSnapshots; };
        // Read at each call, so a test can change the stamp after the library has been built.
        environment.networkChangeStamp = [this] { return hostNetworkStamp; };
        environment.now = [this] { return now.value_or(Date::fromMillisecondsSince1970(1'800'000'000'000)); };
        // Stored as a string, since the view may not outlive the call.
        environment.yieldActivation = [this](std::string_view bundle) { yielded.emplace_back(bundle); };
        environment.presentAlert = [this](const ui::Alert& alert, std::function<void(ui::ModalResponse)> answer) {
            alerts.push_back(alert);
            answers.push_back(std::move(answer));
        };
        library = std::make_unique<VMLibrary>(std::move(environment));
        // Set before the observer is added, so the initial fill leaves no entry in `changes` or
        // `states`.
        library->setRecords({recordOf(vmConfig()), recordOf(templateConfig())});
        library->observers().add([this](VMLibrary::Field field) {
            changes.push_back(field);
            if (field != VMLibrary::Field::records) return;
            // Adds nothing while the VM is absent. Equal states in a row are kept, as each change
            // of the records counts.
            if (const auto found = library->record(idOf(kVM))) states.push_back(found->state);
        });
        // The records start out running while this reply says paused, so the VM's state reveals
        // whether a reload was applied.
        answerLibrary();
    }
    // Runs before any member is destroyed, so the defaults and the temporary home still exist
    // while the domain is removed.
    ~VMActions() { defaults.removeDomain(); }
    // The callbacks hold `this`, so a copy's library would report into the original object.
    // Declaring these also rules out implicit moves.
    VMActions(const VMActions&) = delete;
    VMActions& operator=(const VMActions&) = delete;

    static VMConfig vmConfig()
    {
        VMConfig config;
        config.id = idOf(kVM);
        config.name = "Debian";
        config.memoryMB = 4096;
        return config;
    }
    static VMConfig templateConfig()
    {
        VMConfig config;
        config.id = idOf(kTemplate);
        config.name = "Base";
        config.isTemplate = true;
        return config;
    }
    static LibraryRecord recordOf(const VMConfig& config, VMRuntimeState state = VMRuntimeState::running)
    {
        LibraryRecord record;
        record.config = config;
        record.state = state;
        return record;
    }
    // The state is text, as in the reply, so a test can also list one that has no matching
    // VMRuntimeState.
    static VMSummaryPayload summaryOf(const VMConfig& config, const std::string& state)
    {
        VMSummaryPayload summary;
        summary.id = config.id.string();
        summary.name = config.name;
        summary.state = state;
        summary.bundlePath = "/Users/test/VMs/" + config.name + ".corvane";
        summary.config = valueOf(config);
        return summary;
    }
    // The service's library lists the VM in `listedState` and the template.
    void answerLibrary(std::optional<VMConfig> vm = std::nullopt)
    {
        // `listedState` is read now, not when the request arrives: after changing it, call this
        // again. A config passed in replaces the VM's default one, for example to list a renamed
        // VM.
        LibraryPayload payload;
        payload.vms = {summaryOf(vm.value_or(vmConfig()), listedState), summaryOf(templateConfig(), "stopped")};
        service.answer("library", Answer::payload(payload));
    }

    template <class T>
    T run(asio::awaitable<T> work)
    {
        return dispatch::runUntilReady(std::move(work), 20s);
    }
    // Counts library requests since the fixture was built; compare before and after an action to
    // see whether it reloaded.
    std::size_t reloads() const { return service.received("library").size(); }
    // The error on show comes first, then those still waiting in their order.
    std::vector<std::string> shownMessages() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& pending : library->pendingErrors()) shown.push_back(pending);
        return shown;
    }
    // Every request but the library loads, by kind, in order.
    std::vector<std::string> actionKinds() const
    {
        std::vector<std::string> kinds;
        for (const auto& received : service.received())
            if (received.kind != "library") kinds.push_back(received.kind);
        return kinds;
    }
    // The VM must still be in the records, since the lookup is dereferenced unchecked; after a
    // removal, ask the library for the record instead.
    VMRuntimeState vmState() const { return library->record(idOf(kVM))->state; }
};

// The same as a fixture of its own.
struct VMActionsTest : ::testing::Test, VMActions {};

}  // namespace corvane::app::action_testing
