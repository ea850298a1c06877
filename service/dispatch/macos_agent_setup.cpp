/*
 * Gives a macOS VM at most one background set-up of its guest agent at a time and shows it to the
 * user as a durable task. scheduleMacAgentSetup filters the VM, claims a key in macAgentSetups_
 * and posts runMacAgentSetup, which files the task, calls runAgentSetupOnRunner and turns its
 * return or exception into the task's final state. The key is released only after that, so a start
 * in between is dropped. The object must be owned by a shared_ptr, because posted work and
 * progress reports reach it through weak pointers.
 */
#include "service/dispatch/macos_agent_setup.h"

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/foundation/error.h"
#include "protocol/records/durable_operation.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/runner_launch.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Scheduling and isQueued both build the key here, and runMacAgentSetup erases the key it is
// handed, so a caller must pass this same form: VM id "A1" gives "agent-setup:A1".
std::string setupKey(const std::string& vmID) { return "agent-setup:" + vmID; }
std::string quoted(const std::string& name) { return "\"" + name + "\""; }
constexpr const char* kSetupDetail = "Over SSH, with the account automatic setup made";

// Goes through a floating-point duration so that a fraction such as 0.5 survives until the cast to
// the clock's unit.
dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Fills the empty hooks so they can be called unchecked; updates may stay null and is tested
// before use.
MacAgentSetup::MacAgentSetup(MacAgentSetupContext context) : context_(std::move(context)) {
    if (!context_.post) context_.post = [](std::function<void()> work) { blockingQueue().post(std::move(work)); };
    if (!context_.liveRunner)
        context_.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
    if (!context_.send)
        context_.send = [](const RunnerRecord& record, const std::string& command,
                           const std::vector<std::string>& arguments,
                           double timeout) { return RunnerClient(record.socketPath).send(command, arguments, timeout); };
    if (!context_.sleep) context_.sleep = blockingSleep;
}

bool MacAgentSetup::isQueued(const std::string& vmID) const {
    const std::lock_guard guard(macAgentSetupsLock_);
    return macAgentSetups_.contains(setupKey(vmID));
}

// The claim comes after the other checks, so a refused VM leaves no key behind that would block a
// later start.
void MacAgentSetup::scheduleMacAgentSetup(const LibraryItem& item) {
    const VMConfig& config = item.config;
    if (config.os != OSKind::macOS || !config.guestTools.enabled) return;
    if (!config.macProvisioning || !config.macProvisioning->enablesRemoteLogin) return;
    if (config.macProvisioning->username.empty() || config.macProvisioning->password.empty()) return;
    // With the error_code overload a failed lookup doesn't throw; it counts as no marker.
    std::error_code error;
    if (fs::exists(item.bundle / ".secrets/agent-setup.done", error)) return;
    const std::string key = setupKey(config.id.string());
    {
        // insert tests and claims in one step, so of two concurrent starts one gets false and
        // leaves. The lock ends before the post: a hook that ran the work inline would otherwise
        // block on this mutex when the run releases its key.
        const std::lock_guard guard(macAgentSetupsLock_);
        if (!macAgentSetups_.insert(key).second) return;
    }
    // Queued work doesn't keep the object alive; if it is gone by then, the work does nothing.
    std::weak_ptr<MacAgentSetup> weak = weak_from_this();
    context_.post([weak, key, item] {
        if (const auto self = weak.lock()) self->runMacAgentSetup(key, item);
    });
}

void MacAgentSetup::runMacAgentSetup(const std::string& key, const LibraryItem& item) {
    const std::string vmID = item.config.id.string();
    const std::string& name = item.config.name;
    const TaskOrigin origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    // Stays empty without an updates object or when filing the record fails; the set-up still
    // runs, and finish and progress do nothing.
    std::optional<UUID> operation;
    if (context_.updates) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.vmID = vmID;
        record.kind = DurableOperationKind::guestToolsBuild;
        record.state = DurableOperationState::running;
        record.title = "Set up Corvane Agent in " + quoted(name);
        record.detail = kSetupDetail;
        record.fractionCompleted = 0.0;
        record.createdAt = record.updatedAt = Date::now();
        record.origin = origin;
        record.vmName = name;
        try {
            operation = context_.updates->update(record).id;
        } catch (const std::exception&) {
        }
    }
    const auto finish = [&](const OperationStore::Change& change) {
        if (!operation) return;
        // Swallowed because finish also runs inside the try below, where a store error would turn
        // a finished set-up into a failed one.
        try {
            context_.updates->mutate(*operation, change);
        } catch (const std::exception&) {
        }
    };
    std::weak_ptr<MacAgentSetup> weak = weak_from_this();
    const auto progress = [weak, operation](double fraction, const std::string& detail) {
        const auto self = weak.lock();
        if (!self || !operation || !self->context_.updates) return;
        OperationFieldChanges changes;
        changes.detail = detail;
        changes.fractionCompleted = clampedFraction(fraction);
        try {
            self->context_.updates->updateFields(*operation, changes);
        } catch (const std::exception&) {
        }
    };

    try {
        runAgentSetupOnRunner(progress, item);
        finish([](DurableOperationRecord& record) {
            record.state = DurableOperationState::completed;
            // Puts the first text back over the last detail the runner reported.
            record.detail = kSetupDetail;
            record.fractionCompleted = 1.0;
        });
        logService("Corvane Agent set up in " + quoted(name) + ".");
        // Success also files a separate, already completed lifecycle entry with its own id; a
        // failure leaves just the task.
        if (context_.updates) {
            DurableOperationRecord entry;
            entry.id = UUID::random();
            entry.vmID = vmID;
            entry.kind = DurableOperationKind::lifecycle;
            entry.state = DurableOperationState::completed;
            entry.title = "Corvane Agent set up in " + quoted(name);
            entry.detail = "Installed from the attached volume; `tarn shell` works without a password";
            entry.createdAt = entry.updatedAt = Date::now();
            entry.origin = origin;
            entry.vmName = name;
            entry.isInstantaneous = true;
            try {
                context_.updates->update(std::move(entry));
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& error) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        const std::string text = platformError ? platformError->localizedDescription() : error.what();
        finish([&](DurableOperationRecord& record) {
            record.state = DurableOperationState::failed;
            record.detail = "Failed";
            record.errorMessage = text;
        });
        logService("Corvane Agent setup in " + quoted(name) + " didn't finish: " + text);
    }
    // Reached after success and failure alike. A key left behind would make this object ignore
    // later starts of the VM.
    const std::lock_guard guard(macAgentSetupsLock_);
    macAgentSetups_.erase(key);
}

void MacAgentSetup::runAgentSetupOnRunner(const std::function<void(double, const std::string&)>& progress,
                                          const LibraryItem& item) {
    const std::string vmID = item.config.id.string();
    const std::string& name = item.config.name;
    const auto record = context_.liveRunner(vmID);
    if (!record) throw ServiceError::notFound(name + " isn't running.");
    const RunnerEnvelope started =
        decodeRunnerReply(context_.send(*record, "agentSetup", {"start"}, kAgentSetupStartTimeoutSeconds));
    if (!started.ok) throw ServiceError::usage(started.error.value_or("The runner couldn't start the agent setup."));

    const std::string gone = name + " stopped before the agent was set up; it's tried again on the next start.";
    // Counted from the accepted start. With polls 5 s apart and instant replies, 1500 s allows 300
    // status requests, the last one at the deadline itself.
    const dispatch::TimePoint deadline = dispatch::now() + seconds(kAgentSetupLimitSeconds);
    std::string lastDetail;
    do {
        context_.sleep(seconds(kAgentSetupPollSeconds));
        // Looked up again each round, since the runner may have quit or have a new record since
        // the last poll.
        const auto runner = context_.liveRunner(vmID);
        if (!runner) throw ServiceError::notFound(gone);
        Json reply;
        try {
            reply = context_.send(*runner, "agentSetup", {"status"}, kAgentSetupStatusTimeoutSeconds);
        } catch (const std::exception&) {
            // A single failed status request ends the set-up; there is no retry within this run.
            throw ServiceError::notFound(gone);
        }
        const auto result = reply.is_object() ? reply.find("result") : reply.end();
        if (!reply.is_object() || result == reply.end() || !result->is_object()) throw ServiceError::notFound(gone);
        // A missing or non-string state counts as "running", so such replies are polled until the
        // deadline.
        const auto stateValue = result->find("state");
        const std::string state =
            stateValue != result->end() && stateValue->is_string() ? stateValue->get<std::string>() : "running";
        const auto detailValue = result->find("detail");
        const std::string detail =
            detailValue != result->end() && detailValue->is_string() ? detailValue->get<std::string>() : "";
        // Compared before the state is judged, so a new detail in the final reply is still
        // reported. An empty first detail equals lastDetail and is skipped.
        if (detail != lastDetail) {
            lastDetail = detail;
            if (progress) progress(0.0, detail);
        }
        if (state == "done") return;
        if (state == "failed") throw ServiceError::usage(detail);
    } while (dispatch::now() < deadline);
    // The text repeats kAgentSetupLimitSeconds as 1500 / 60 = 25, so the two must change together.
    throw ServiceError::usage("The agent setup didn't finish within 25 minutes.");
}

}  // namespace corvane::service
