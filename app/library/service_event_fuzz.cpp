// The service's events as the application reads them from its event stream:
// the record decoded as the subscriber decodes it, then applied to a library
// of two VMs with a file transfer under way, details and all (transfer
// progress, provisioning status, automatic forwards, activity records). An
// event never adds or loses a VM, never touches the transfer of another VM,
// and nothing crashes; what it scheduled runs before the next input. First
// byte 0 mod 4: the event's bytes as they come; otherwise an event drawn
// from them (no run pays for text that doesn't parse).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "base/json_coding.h"
#include "platform/foundation/user_defaults.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"

namespace {

using namespace corvane;
using namespace corvane::app;
using corvane::fuzzing::fail;

const char* const kVM = "AAAAAAAA-1111-2222-3333-444444444444";
const char* const kOther = "BBBBBBBB-1111-2222-3333-444444444444";
const char* const kTransfer = "DDDDDDDD-1111-2222-3333-444444444444";

const std::vector<std::string> kKeys = {
    "kind", "vmID", "state", "detail", "sequence", "generatedAt", "reason", "vmName", "name", "fraction",
    "completedBytes", "totalBytes", "operationID", "success", "direction", "guestPort", "hostPort", "active",
    "process", "transport", "error", "id", "title", "createdAt", "updatedAt", "origin", "fractionCompleted"};
const std::vector<std::string> kTexts = {
    "vmStateChanged", "vmListChanged", "vmConfigChanged", "snapshotListChanged", "networksChanged",
    "firewallChanged", "activityChanged", "transferProgress", "provisioningChanged", "autoForwardsChanged",
    kVM, kOther, kTransfer, "running", "stopped", "paused", "error", "started", "progress", "completed", "failed",
    "cancelled", "2025-03-04T05:06:07.890Z", "snapshot", "fileTransfer", "app", "tcp", "hostToGuest"};

// An event drawn from bytes: a kind the application knows (now and then
// another text), the VM, state and sequence now and then, and a detail
// document drawn from the rest.
Json drawnEvent(std::string_view bytes) {
    std::size_t used = 0;
    const auto next = [&] { return used < bytes.size() ? static_cast<unsigned char>(bytes[used++]) : 0u; };
    Json event = Json::object();
    const unsigned kind = next();
    event["kind"] = kTexts[kind % 16 < 10 ? kind % 16 : kind % kTexts.size()];
    if (const unsigned vm = next(); vm % 4 != 0) event["vmID"] = vm % 4 == 3 ? kOther : kVM;
    if (const unsigned state = next(); state % 2 == 1) event["state"] = kTexts[state % kTexts.size()];
    if (const unsigned sequence = next(); sequence % 2 == 1) event["sequence"] = sequence / 2;
    if (const unsigned detail = next(); detail % 4 != 0)
        event["detail"] = corvane::fuzzing::jsonDocumentFrom(bytes.substr(used), kKeys, kTexts, detail % 4 == 3 ? '[' : '{');
    return event;
}

struct Fixture {
    std::unique_ptr<platform::UserDefaults> defaults;
    std::vector<std::function<void()>> scheduled;
    std::unique_ptr<VMLibrary> library;
    // Whether an event changed the records since they were laid out.
    bool dirty = true;
    std::shared_ptr<VMOperationProgress> transfer;

    Fixture() {
        corvane::fuzzing::useOwnHome("service-event-fuzz");
        defaults = std::make_unique<platform::UserDefaults>("com.halvorn.corvane.service-event-fuzz");
        VMLibrary::Environment environment;
        environment.defaults = defaults.get();
        environment.after = [this](double, std::function<void()> work) { scheduled.push_back(std::move(work)); };
        environment.refreshVMStates = [] {};
        environment.reloadLibrary = [](bool) {};
        environment.checkStart = [](const UUID&) {};
        environment.refreshSnapshots = [](const UUID&) {};
        environment.markBootedOnce = [](const UUID&) {};
        environment.refreshFirewallStatuses = [] {};
        environment.networksChanged = [](std::optional<UUID>) {};
        environment.notifyTaskFinished = [](const DurableOperationRecord&) {};
        environment.now = [] { return Date::fromMillisecondsSince1970(1'800'000'000'000); };
        library = std::make_unique<VMLibrary>(std::move(environment));
        library->observers().add([this](VMLibrary::Field field) {
            if (field == VMLibrary::Field::records) dirty = true;
        });
    }
};

Fixture& fixture() {
    static Fixture* made = new Fixture();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Fixture& f = fixture();
    if (f.dirty) {
        LibraryRecord vm;
        vm.config.id = *UUID::parse(kVM);
        vm.config.name = "Debian";
        LibraryRecord other;
        other.config.id = *UUID::parse(kOther);
        other.config.name = "macOS";
        f.library->setRecords({vm, other});
        f.dirty = false;
    }
    // The transfer under way, laid out again once an event moved or ended it.
    if (!f.transfer || f.transfer->isComplete() || !f.transfer->detail().empty() ||
        f.library->activeOperations() != std::vector<std::shared_ptr<VMOperationProgress>>{f.transfer}) {
        f.transfer = std::make_shared<VMOperationProgress>(*UUID::parse(kTransfer), *UUID::parse(kVM), "Send files", "",
                                                           std::nullopt, false, std::nullopt, nullptr);
        f.library->setActiveOperations({f.transfer});
    }
    const auto& transfer = f.transfer;

    ServiceEvent event;
    try {
        const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
        if (data[0] % 4 == 0) event = decodeJSON<ServiceEvent>(rest);
        // A drawn event is decoded from its tree: its text is well-formed, and
        // the raw bytes above take the parser's share.
        else event = ServiceEvent::fromJSON(drawnEvent(rest), CodingPath{});
    } catch (const std::exception&) {
        // The subscriber drops what doesn't decode.
        return 0;
    }
    f.library->applyServiceEvent(event);
    if (f.library->records().size() != 2) fail("An event added or lost a VM.");
    if (event.vmID != std::optional<std::string>(kVM) && transfer->detail() != "")
        fail("An event of another VM moved its transfer.");
    auto scheduled = std::move(f.scheduled);
    f.scheduled.clear();
    for (auto& work : scheduled) work();
    return 0;
}
