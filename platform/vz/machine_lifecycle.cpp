// A machine's life cycle: start, pause, resume, stop, the power button and
// the guest's own ends, and its saved state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"

#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using nlohmann::json;
using State = VirtualMachineState;
using detail::complete;
using detail::toDuration;

namespace {

// Gives every failed restore the same message and advice; only the reason and the underlying
// causes differ.
platform::Error restoreError(std::string reason, std::vector<platform::Error> causes = {})
{
    return vzError(VZErrorCode::restore, "The virtual machine couldn't be restored.",
                   {.failureReason = std::move(reason),
                    .recoverySuggestion = "Start the virtual machine from scratch instead.",
                    .underlyingErrors = std::move(causes)});
}

std::string savedStateHeader(const VirtualMachine::Impl& impl)
{
    return detail::savedStateHeader(impl.configuration.fingerprint(), impl.configuration.vmID, impl.configuration.label);
}

// A saved state's header checked against the configuration: the offset just
// past it (where a real guest's stream starts), or why it can't be restored.
struct SavedStateCheck {
    // Empty when the file fits. Only then does `end` mean anything, as the failing paths leave it
    // at 0.
    std::optional<platform::Error> error;
    std::uint64_t end = 0;
};

// Reads up to 1 MiB (1,048,576 bytes) from the start of the file and lets
// detail::checkSavedStateHeader judge it. Its verdict becomes either the end offset or an error
// fit to show the user.
SavedStateCheck checkSavedState(const fs::path& path, const std::string& fingerprint)
{
    const std::string name = path.filename().string();
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {restoreError("The saved state file \"" + name + "\" is missing or can't be read."), 0};
    // The header is one line; a real guest's memory follows it.
    std::string prefix(1 << 20, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
    // file ends. A short file is normal: the simulated machine saves nothing but the header.
    while (got < prefix.size()) {
        const ssize_t n = ::read(fd.get(), prefix.data() + got, prefix.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the unused zero bytes, so that only what was really read is judged.
    prefix.resize(got);
    const auto check = detail::checkSavedStateHeader(prefix, fingerprint);
    switch (check.verdict) {
    case detail::SavedStateHeaderCheck::Verdict::fits:
        return {std::nullopt, check.end};
    case detail::SavedStateHeaderCheck::Verdict::otherConfiguration:
        return {restoreError("The saved state was made from a different configuration of this virtual machine."), 0};
    case detail::SavedStateHeaderCheck::Verdict::damaged:
        break;
    }
    return {restoreError("The saved state file \"" + name + "\" is damaged."), 0};
}

}  // namespace

// Builds the header as the magic, one JSON object and a newline. dump() without an indent writes
// no line breaks and escapes those inside strings, so a label containing a newline can't end the
// header early. The check relies on this when it looks for the first newline.
std::string detail::savedStateHeader(const std::string& fingerprint, const std::string& vmID, const std::string& label)
{
    json header = {{"fingerprint", fingerprint}, {"vmID", vmID}, {"label", label}};
    return std::string(kSavedStateMagic) + header.dump() + "\n";
}

// Tells a damaged header from a sound one that belongs to another configuration. Only the
// fingerprint decides; `vmID` and `label` aren't compared.
detail::SavedStateHeaderCheck detail::checkSavedStateHeader(std::string_view prefix, const std::string& fingerprint)
{
    using Verdict = SavedStateHeaderCheck::Verdict;
    if (!prefix.starts_with(kSavedStateMagic)) return {Verdict::damaged, 0};
    // The search starts after the magic. A header whose newline isn't within the prefix counts as
    // damaged, so the line has to fit in what the caller read.
    const std::size_t lineEnd = prefix.find('\n', kSavedStateMagic.size());
    if (lineEnd == std::string_view::npos) return {Verdict::damaged, 0};
    // Read within the coding layer's limits: the line may be a megabyte of
    // anything.
    json header;
    if (readJSON(prefix.substr(kSavedStateMagic.size(), lineEnd - kSavedStateMagic.size()), header) != JSONReading::read)
        return {Verdict::damaged, 0};
    // The header may be valid JSON without being an object, such as a number or a list, so its
    // type is tested before the key is looked up.
    const auto given = header.is_object() ? header.find("fingerprint") : header.end();
    if (!header.is_object() || given == header.end() || !given->is_string()) return {Verdict::damaged, 0};
    if (given->get_ref<const std::string&>() != fingerprint) return {Verdict::otherConfiguration, 0};
    // The offset just past the newline. If the magic takes M bytes and the JSON 60, the newline
    // sits at M + 60 and the stream starts at M + 61.
    return {Verdict::fits, lineEnd + 1};
}

// ----- Life cycle ----------------------------------------------------------------

void VirtualMachine::start(Completion completion) { start(MacOSStartOptions{}, std::move(completion)); }

// Pattern shared by the operations below: check the state, hand over to qemu if there is an
// engine, otherwise take any injected fault, enter the transitional state and finish in a delayed
// operation. Refusals and results both go through the completion.
void VirtualMachine::start(const MacOSStartOptions& /*options*/, Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (!canStart()) return complete(std::move(completion), invalidStateError("start", stateName(state())));
    if (self.qemu) {
        // Set before the outcome is known, so even a start that fails rules out a later
        // restoreState().
        self.used = true;
        self.setState(State::starting);
        return self.qemu->start(std::move(completion));
    }
    // The fault is taken now but applied when the operation runs, so the machine still passes
    // through `starting`. A failing start doesn't wait for the guest's boot time.
    auto fault = detail::takeFault("start", &self.guest);
    self.used = true;
    self.setState(State::starting);
    self.operation("start", fault ? dispatch::Duration{0} : toDuration(self.guest.bootTime),
                   [fault, completion = std::move(completion)](VirtualMachine& machine) mutable {
                       auto& impl = machine.impl();
                       // The state may have changed during the delay. Without this second look, a
                       // late start would put a machine that has since left `starting` back into
                       // `running`.
                       if (impl.state.load() != State::starting) {
                           return complete(std::move(completion), invalidStateError("start", stateName(impl.state.load())));
                       }
                       if (fault) {
                           impl.setState(State::error);
                           return complete(std::move(completion), fault);
                       }
                       // A fresh boot isn't a restored guest, so the next resume must not run the
                       // steps that follow a restore.
                       impl.restored = false;
                       impl.setState(State::running);
                       // Comes after the change to `running`, because the shutdown and crash
                       // timers it sets act only on a running or paused machine.
                       impl.guestBooted(false);
                       complete(std::move(completion), std::nullopt);
                   });
}

// Moves through `pausing` to `paused`. The guest's scheduled work, echo and agent are left alone;
// only guestHalted() ends them.
void VirtualMachine::pause(Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (!canPause()) return complete(std::move(completion), invalidStateError("pause", stateName(state())));
    if (self.qemu) {
        self.setState(State::pausing);
        return self.qemu->pause(std::move(completion));
    }
    auto fault = detail::takeFault("pause", &self.guest);
    self.setState(State::pausing);
    self.operation("pause", {}, [fault, completion = std::move(completion)](VirtualMachine& machine) mutable {
        auto& impl = machine.impl();
        if (impl.state.load() != State::pausing) {
            return complete(std::move(completion), invalidStateError("pause", stateName(impl.state.load())));
        }
        // A failed pause leaves the guest running, so the machine goes back to the state it came
        // from.
        impl.setState(fault ? State::running : State::paused);
        complete(std::move(completion), fault);
    });
}

// Besides continuing a paused guest, this is where a restored one comes to life: restoreState()
// leaves the machine paused with `restored` set, and the first successful resume starts its echo,
// agent and timers.
void VirtualMachine::resume(Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (!canResume()) return complete(std::move(completion), invalidStateError("resume", stateName(state())));
    if (self.qemu) {
        self.setState(State::resuming);
        return self.qemu->resume(std::move(completion));
    }
    auto fault = detail::takeFault("resume", &self.guest);
    self.setState(State::resuming);
    self.operation("resume", {}, [fault, completion = std::move(completion)](VirtualMachine& machine) mutable {
        auto& impl = machine.impl();
        if (impl.state.load() != State::resuming) {
            return complete(std::move(completion), invalidStateError("resume", stateName(impl.state.load())));
        }
        if (fault) {
            // A failed resume goes back to `paused` and keeps `restored`, so the next attempt
            // still does the steps after a restore.
            impl.setState(State::paused);
            return complete(std::move(completion), fault);
        }
        impl.setState(State::running);
        if (impl.restored) {
            // Cleared at once, so a later pause and resume doesn't boot the guest a second time.
            impl.restored = false;
            impl.guestBooted(true);
            // A restored guest may flap between paused and running before it
            // settles, or stop with an error.
            const auto interval = toDuration(impl.guest.flapInterval);
            // Each flap is a pause at an odd multiple of the interval and a return at the next
            // even one. With two flaps and an interval of 1 s, the machine pauses at 1 s, runs at
            // 2 s, pauses at 3 s and runs at 4 s.
            for (int flap = 0; flap < impl.guest.flapAfterRestore; ++flap) {
                impl.after(interval * (2 * flap + 1), [](VirtualMachine& m) {
                    // Both steps test the state first, so a flap that falls due after the machine
                    // has stopped or failed changes nothing.
                    if (m.state() == State::running) m.impl().setState(State::paused);
                });
                impl.after(interval * (2 * flap + 2), [](VirtualMachine& m) {
                    if (m.state() == State::paused) m.impl().setState(State::running);
                });
            }
            if (impl.guest.stopWithErrorAfterRestore) {
                auto error = *impl.guest.stopWithErrorAfterRestore;
                // `crashAfter` sets the delay if the profile has it, otherwise 100 ms.
                // guestBooted(true) has left its own crash timer out in this case.
                auto delay = impl.guest.crashAfter ? toDuration(*impl.guest.crashAfter)
                                                   : std::chrono::duration_cast<dispatch::Duration>(std::chrono::milliseconds(100));
                impl.after(delay, [error](VirtualMachine& m) { m.simulateGuestCrash(error); });
            }
        }
        complete(std::move(completion), std::nullopt);
    });
}

// Unlike pause and resume, the simulated path sets no transitional state: the machine keeps its
// present one until the operation runs.
void VirtualMachine::stop(Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (!canStop()) return complete(std::move(completion), invalidStateError("stop", stateName(state())));
    if (self.qemu) return self.qemu->stop(std::move(completion));
    auto fault = detail::takeFault("stop", &self.guest);
    self.operation("stop", {}, [fault, completion = std::move(completion)](VirtualMachine& machine) mutable {
        auto& impl = machine.impl();
        // The guest may have shut down or crashed by itself during the delay, in which case there
        // is nothing left to stop and the caller gets the invalid state error.
        if (!machine.canStop()) {
            return complete(std::move(completion), invalidStateError("stop", stateName(impl.state.load())));
        }
        impl.guestHalted();
        // A fault here doesn't keep the guest alive. It has been halted already, and the machine
        // ends in `error` instead of `stopped`.
        impl.setState(fault ? State::error : State::stopped);
        complete(std::move(completion), fault);
    });
}

// Presses the guest's power button. It throws on a wrong state or an injected fault, and returning
// normally means only that the request was made; the end itself is reported through the delegate's
// guestDidStop.
void VirtualMachine::requestStop()
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (!canRequestStop()) throw invalidStateError("request a stop", stateName(state()));
    if (auto fault = detail::takeFault("requestStop", &self.guest)) throw *fault;
    if (self.qemu) return self.qemu->requestStop();
    // A guest that ignores the button simply goes on running, and the caller gets no error.
    if (!self.guest.obeysPowerButton) return;
    self.after(toDuration(self.guest.powerButtonDelay), [](VirtualMachine& machine) {
        // By the time the delay is over the machine may be paused or stopped, and the press is
        // then dropped.
        if (machine.state() != State::running) return;
        machine.simulateGuestShutdown();
    });
}

// The guest's own orderly end, reached from the shutdown timer or the power button. In any state
// but running or paused it does nothing, so a late timer can't end a machine twice. Observers see
// `stopping` and then `stopped` before the delegate is called.
void VirtualMachine::simulateGuestShutdown()
{
    auto& self = *impl_;
    State current = state();
    if (current != State::running && current != State::paused) return;
    self.setState(State::stopping);
    self.guestHalted();
    self.setState(State::stopped);
    self.toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& machine) { delegate.guestDidStop(machine); });
}

// Like the shutdown, it acts only on a running or paused machine, but it goes straight to `error`
// and hands the delegate the error that ended the guest.
void VirtualMachine::simulateGuestCrash(platform::Error error)
{
    auto& self = *impl_;
    State current = state();
    if (current != State::running && current != State::paused) return;
    self.guestHalted();
    self.setState(State::error);
    self.toDelegate([error](VirtualMachineDelegate& delegate, VirtualMachine& machine) {
        delegate.didStopWithError(machine, error);
    });
}

// ----- Saved state -------------------------------------------------------------------

void VirtualMachine::saveState(fs::path path, Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    // Saving needs a paused machine, and the simulated path returns to `paused` whether or not the
    // file could be written.
    if (state() != State::paused) return complete(std::move(completion), invalidStateError("save its state", stateName(state())));
    if (self.qemu) {
        self.setState(State::saving);
        // The engine is given the same header as the simulated save writes, so checkSavedState()
        // can judge both kinds of file.
        return self.qemu->saveState(path, savedStateHeader(self), std::move(completion));
    }
    auto fault = detail::takeFault("saveState", &self.guest);
    self.setState(State::saving);
    self.operation("saveState", {}, [fault, path = std::move(path), completion = std::move(completion)](VirtualMachine& machine) mutable {
        auto& impl = machine.impl();
        if (impl.state.load() != State::saving) {
            return complete(std::move(completion), invalidStateError("save its state", stateName(impl.state.load())));
        }
        // An injected fault skips the writing altogether, so the file at `path` is neither created
        // nor truncated.
        std::optional<platform::Error> error = fault;
        if (!error) {
            std::string bytes = savedStateHeader(impl);
            // Exactly the file asked for: callers that want an atomic
            // replacement save to a temporary name and rename it.
            platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            // Holds the first errno met, with 0 for success. Later steps don't overwrite it, so
            // the error names the original cause.
            int code = 0;
            if (!fd) code = errno;
            else {
                std::string_view rest = bytes;
                while (!rest.empty() && code == 0) {
                    ssize_t written = ::write(fd.get(), rest.data(), rest.size());
                    // An interrupted write matches neither branch, so the loop tries the same
                    // bytes again.
                    if (written < 0 && errno != EINTR) code = errno;
                    else if (written > 0) rest.remove_prefix(static_cast<std::size_t>(written));
                }
                // The data is flushed to disk before success is reported. The descriptor is closed
                // in either case, and a failing close counts only if nothing failed earlier.
                if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
                if (fd.close() != 0 && code == 0) code = errno;
            }
            if (code != 0) {
                // A full disk gets its own error; any other code is wrapped as the underlying
                // cause of a general save error.
                error = code == ENOSPC ? outOfDiskSpaceError()
                                       : vzError(VZErrorCode::save, "The virtual machine's state couldn't be saved.",
                                                 {.recoverySuggestion = "Check the virtual machine's folder, then try again.",
                                                  .underlyingErrors = {platform::Error::posix(code, "The saved state couldn't be written.")}});
            }
        }
        impl.setState(State::paused);
        complete(std::move(completion), error);
    });
}

// Works only on a stopped machine that has never been started or restored. On success the machine
// is `paused`, not running, and resume() brings the guest up.
void VirtualMachine::restoreState(fs::path path, Completion completion)
{
    dispatch::assertMainQueue();
    auto& self = *impl_;
    if (state() != State::stopped || self.used) {
        return complete(std::move(completion), invalidStateError("restore a saved state", stateName(state())));
    }
    if (self.qemu) {
        // Stays set even when the file is refused below. The machine then returns to `stopped`,
        // where another restore is turned down.
        self.used = true;
        self.setState(State::restoring);
        // The file is judged before qemu runs: another fingerprint is refused
        // as the simulated machine refuses it.
        auto check = checkSavedState(path, self.configuration.fingerprint());
        if (check.error) {
            self.setState(State::stopped);
            return complete(std::move(completion), check.error);
        }
        // `check.end` tells the engine where the guest's own stream begins, just past the header
        // line.
        return self.qemu->restoreState(path, check.end, std::move(completion));
    }
    auto fault = detail::takeFault("restoreState", &self.guest);
    self.used = true;
    self.setState(State::restoring);
    self.operation("restoreState", {}, [fault, path = std::move(path), completion = std::move(completion)](VirtualMachine& machine) mutable {
        auto& impl = machine.impl();
        if (impl.state.load() != State::restoring) {
            return complete(std::move(completion), invalidStateError("restore a saved state", stateName(impl.state.load())));
        }
        if (fault) {
            // An injected fault ends in `error`, whereas an unsuitable file returns the machine to
            // `stopped`, as on the qemu path.
            impl.setState(State::error);
            return complete(std::move(completion), fault);
        }
        // Only the error is used. The simulated guest has no memory stream after the header, so
        // the end offset has no purpose here.
        std::optional<platform::Error> error = checkSavedState(path, impl.configuration.fingerprint()).error;
        if (error) {
            impl.setState(State::stopped);
            return complete(std::move(completion), error);
        }
        // Read by resume(), which then calls guestBooted(true) instead of merely continuing the
        // guest.
        impl.restored = true;
        impl.setState(State::paused);
        complete(std::move(completion), std::nullopt);
    });
}

}  // namespace corvane::vz
