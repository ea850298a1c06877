// The snapshot actions' tests against the scripted service under a
// temporary HOME: the library with one VM, its service's replies and what
// the tests read back (requests, snapshot names, messages, the GUI log).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/library/snapshot_conversion.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app::snapshot_testing {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

// Sets up a library with one VM whose outside effects are caught instead of carried out: delayed
// work and activation requests land in vectors, the clock stands still and a scripted service
// answers the requests. The free functions build payloads and answers for that script. A test
// scripts its answers, runs an action to its end or up to a held reply, then reads the records,
// messages and requests back through the fixture's helpers.
inline constexpr const char* kVM = "0D0E0F10-1111-4222-8333-444455556666";
inline constexpr const char* kTarget = "5A1B2C3D-0000-4000-8000-00000000AA01";
inline constexpr const char* kOther = "5A1B2C3D-0000-4000-8000-00000000AA02";
inline constexpr const char* kSafety = "5A1B2C3D-0000-4000-8000-00000000AA03";
inline constexpr const char* kClone = "7C7C7C7C-0000-4000-8000-000000000001";

// 14:05 on 2 March 2025, local time.
inline Date localMarchSecond()
{
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from zero, so the 2 below is March while the day is a
    // plain 2.
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 30;
    // A negative value leaves it to mktime to work out whether daylight saving applies, so the
    // local clock time is the same in every time zone.
    local.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(std::mktime(&local)));
}

// The creation time is passed on as text, with or without fractions of a second, and the VM is
// always kVM.
inline SnapshotSummaryPayload summary(const char* id, const std::string& name, const std::string& createdAt)
{
    SnapshotSummaryPayload payload;
    payload.id = id;
    payload.vmID = kVM;
    payload.name = name;
    payload.createdAt = createdAt;
    payload.sizeBytes = 4096;
    return payload;
}

inline Answer listOf(const std::vector<SnapshotSummaryPayload>& snapshots)
{
    SnapshotsListPayload payload;
    payload.snapshots = snapshots;
    return Answer::payload(payload);
}

// With nullopt for the snapshot the reply still has its state but nothing to insert.
inline Answer mutation(std::optional<SnapshotSummaryPayload> snapshot, std::optional<std::string> warning = std::nullopt)
{
    SnapshotMutationPayload payload;
    payload.state = "snapshotted";
    payload.snapshot = std::move(snapshot);
    payload.warning = std::move(warning);
    return Answer::payload(payload);
}

// The result is dereferenced unchecked, so the id must be one that converts. All snapshots made
// here share one creation time and therefore tie when the list is sorted.
inline runtime::Snapshot snapshotOf(const char* id, const std::string& name)
{
    return *snapshotFromServicePayload(summary(id, name, "2025-01-01T10:00:00.000Z"));
}

inline VMSummaryPayload vmSummary(const char* id, const std::string& name)
{
    VMConfig config;
    config.id = *UUID::parse(id);
    config.name = name;
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = name;
    summary.state = "stopped";
    // For "dev" this gives /Users/test/VMs/dev.corvane, the same path as the record set in the
    // constructor.
    summary.bundlePath = "/Users/test/VMs/" + name + ".corvane";
    // The payload holds its config as generic JSON, hence the round trip through text.
    summary.config = decodeJSON<JSONValue>(encodeJSON(config));
    return summary;
}

struct SnapshotActionsTest : ::testing::Test {
    // Declared first so that the temporary HOME is in place before the other members are built,
    // among them logStart, which reads the log's size.
    corvane::testing::TempHome home;
    ScriptedService service;
    // Declared before the library, which keeps a pointer to it, and so destroyed after it.
    platform::UserDefaults defaults{"com.halvorn.corvane.snapshot-actions-test"};
    std::unique_ptr<VMLibrary> library;
    std::vector<std::pair<double, std::function<void()>>> delayed;
    std::vector<std::string> yielded;
    // A log that doesn't exist yet counts as length 0, and newLog() returns what was written past
    // this point.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();
    UUID vm = *UUID::parse(kVM);

    SnapshotActionsTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // The work is only stored with its delay. A test runs it by calling the stored function,
        // so no test has to wait for a timer.
        environment.after = [this](double delay, std::function<void()> work) {
            delayed.emplace_back(delay, std::move(work));
        };
        environment.now = [] { return localMarchSecond(); };
        environment.yieldActivation = [this](std::string_view id) { yielded.emplace_back(id); };
        library = std::make_unique<VMLibrary>(std::move(environment));
        LibraryRecord record;
        record.config.id = vm;
        record.config.name = "dev";
        record.bundlePath = "/Users/test/VMs/dev.corvane";
        library->setRecords({record});
        // The service's library reply describes the same VM as the record above, so a reload
        // during an action finds it again.
        LibraryPayload reload;
        reload.vms = {vmSummary(kVM, "dev")};
        service.answer("library", Answer::payload(reload));
    }
    // Removes the stored settings so that they don't carry over into the next test.
    ~SnapshotActionsTest() override { defaults.removeDomain(); }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        // Drives the coroutine to its end, with a limit of 30 seconds. A test that holds a reply
        // back has to spawn its action instead, or this would wait for it.
        return dispatch::runUntilReady(std::move(body), 30s);
    }
    // Reads the first record only, so snapshots of a second VM don't appear here or in names().
    const std::vector<runtime::Snapshot>& snapshots() const { return library->records().at(0).snapshots; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto& snapshot : snapshots()) list.push_back(snapshot.name);
        return list;
    }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> list;
        for (const auto& request : service.received()) list.push_back(request.kind);
        return list;
    }
    // The error on show comes first, followed by those still queued behind it.
    std::vector<std::string> shownMessages() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& queued : library->pendingErrors()) shown.push_back(queued);
        return shown;
    }
    // substr throws if the log has become shorter than it was at the start.
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart); }
};

}  // namespace corvane::app::snapshot_testing
