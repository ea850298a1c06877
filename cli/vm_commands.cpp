/*
 * Carries out the corvane commands on VMs by sending requests to the service and writing the
 * answers to the terminal. runVMCommand picks a handler by command name; many handlers ask for the
 * VM's summary first, then act by its id, and a handler's return value is an exit code. Results go
 * to terminal.out, while prompts, refusals and progress go to terminal.err, so output can be
 * piped. Where work goes on after the answer, as with a start or a copy, the handler also listens
 * to service events and waits on state it shares with the callback under a mutex. The text, JSON
 * and size helpers touch no terminal and only return values.
 */
#include "cli/vm_commands.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "base/json_coding.h"
#include "cli/console.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/service_link.h"
#include "cli/ssh_proxy.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/records/vm_selector.h"

namespace corvane::cli {

namespace fs = std::filesystem;
using K = RequestKind;
using namespace std::chrono_literals;

namespace {

// Long requests: a start waits for the guest, a create for its image.
constexpr auto kLifecycleLimit = std::chrono::minutes(5);
// Also bounds flattening, which can take as long as a disk is large.
constexpr auto kCreateLimit = std::chrono::hours(3);

// The first eight characters of an id in lower case, so 9F3A12BC-... becomes 9f3a12bc. A shorter
// id is kept whole, and an empty one stays empty. shellCommandLine builds the SSH host name from
// this same form, so a change here changes which host ssh looks up.
std::string shortID(const std::string& id) {
    std::string lower = id.substr(0, 8);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The name passes through printable because it is text from a VM's settings that goes straight to
// a terminal.
std::string named(const VMSummaryPayload& vm) { return "\u201c" + printable(vm.name) + "\u201d"; }

// Turns what the user typed into a summary that holds the VM's full id. Handlers that send several
// requests resolve once here and use vm.id afterwards, so the later requests can't land on another
// VM if names change in between.
VMSummaryPayload showVM(const std::string& selector) {
    return requestPayload<VMSummaryPayload>(CorvaneRequest::make<K::show>({selector}));
}

// ----- list and show ---------------------------------------------------------

int list(const Invocation& invocation, Terminal& terminal) {
    const auto payload = requestPayload<VMListPayload>(CorvaneRequest::make<K::list>({}), 120s);
    // JSON is written before the check for an empty list, so a script gets a valid document with
    // an empty array and not the hint meant for people.
    if (invocation.has("json")) {
        terminal.out << listJSON(payload);
        return kExitDone;
    }
    if (payload.vms.empty()) {
        terminal.out << "No VMs yet; make one with `corvane create <name> --image <id>` (see `corvane images`).\n";
        return kExitDone;
    }
    terminal.out << listTable(payload);
    return kExitDone;
}

int show(const Invocation& invocation, Terminal& terminal) {
    const auto vm = showVM(invocation.operands[0]);
    if (invocation.has("json")) {
        terminal.out << writeJSON(vm.toJSON(), JSONStyle::pretty) << "\n";
        return kExitDone;
    }
    terminal.out << showText(vm);
    return kExitDone;
}

// ----- lifecycle -------------------------------------------------------------

// Where the firmware had yet to decide whether the guest boots when the
// start answered: the runner tells its decision with a state event of the
// VM, and its record then says why the guest didn't boot, or nothing. The
// firmware's decision is its own work, a second or two of it however busy
// the machine; two minutes without a word of the VM end the wait.
std::optional<std::string> awaitBootDecision(const RunnerRecordPayload& started) {
    // These three are declared before the subscription, whose callback holds references to them.
    // Locals are destroyed in reverse order, so the subscription goes first on each return.
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t told = 0;
    auto events = EventSubscription::start([&](const ServiceEvent& event) {
        if (event.kind != ServiceEventKind::vmStateChanged || event.vmID != started.vmID) return;
        std::lock_guard guard(lock);
        ++told;
        changed.notify_all();
    });
    for (;;) {
        // The count is noted before the record is read. An event that arrives during the read
        // makes told differ from seen, so the wait below ends at once and the record is read
        // again. Noting it after the read would lose that event. The lock isn't held across the
        // request, so the callback is never blocked by it.
        std::uint64_t seen = 0;
        {
            std::lock_guard guard(lock);
            seen = told;
        }
        // Read after subscribing: a decision that came before is in the record.
        const auto vm = showVM(started.vmID);
        // Another pid, or no runner at all, means the start being watched is over, and what the
        // record says now belongs to a different run.
        if (!vm.runner || vm.runner->pid != started.pid) return std::nullopt;
        if (vm.runner->bootNote) return vm.runner->bootNote;
        // A note wins over the pending flag, so it is tested first. With no note and nothing
        // pending, the firmware decided to boot and there is nothing to tell.
        if (!vm.runner->bootPending.value_or(false)) return std::nullopt;
        std::unique_lock guard(lock);
        // The predicate compares counts, so a spurious wakeup doesn't end the wait, and several
        // events between two reads cost one new read. Each event of this VM starts a fresh two
        // minutes. A timeout returns no note, which reportStart treats as a successful start.
        if (!changed.wait_for(guard, 120s, [&] { return told != seen; })) return std::nullopt;
    }
}

// What a start's reply says beyond the state, on standard error: the VM's
// note on its network, and why its guest didn't boot (then status 1).
int reportStart(const RunnerRecordPayload& runner, Terminal& terminal) {
    if (runner.networkNote) terminal.err << printable(*runner.networkNote) << "\n";
    // A note already in the reply is used as it is; the wait happens only when there is none and
    // the decision is still pending. The network note alone doesn't change the exit code.
    std::optional<std::string> note = runner.bootNote;
    if (!note && runner.bootPending.value_or(false)) note = awaitBootDecision(runner);
    if (!note) return kExitDone;
    terminal.err << printable(*note) << "\n";
    return kExitRefused;
}

// Maps the command name to one request, sends it and prints the state that comes back. The
// selector goes to the service as typed, without being resolved here; only --discard-state looks
// the VM up first.
int lifecycle(const Invocation& invocation, Terminal& terminal) {
    const std::string& selector = invocation.operands[0];
    const std::string& name = invocation.command;
    // A request has to be made with some kind, so ping fills the variable until a branch replaces
    // it. Each branch below assigns, so the ping is never sent.
    CorvaneRequest request = CorvaneRequest::make<K::ping>({});
    if (name == "start") {
        // The saved state is dropped before the start request is sent, since the start would
        // otherwise find it still there.
        if (invocation.has("discard-state")) {
            const auto vm = showVM(selector);
            (void)requestPayload<VMMutationPayload>(CorvaneRequest::make<K::discardSavedState>({vm.id}));
        }
        // The second value is true when --window is absent. shell passes the same true when it
        // starts a VM on its own.
        request = CorvaneRequest::make<K::start>({selector, !invocation.has("window"), false});
    } else if (name == "stop") {
        request = CorvaneRequest::make<K::stop>({selector});
    } else if (name == "suspend") {
        request = CorvaneRequest::make<K::suspend>({selector});
    } else if (name == "pause") {
        request = CorvaneRequest::make<K::pause>({selector});
    } else if (name == "resume") {
        request = CorvaneRequest::make<K::resume>({selector});
    } else if (name == "restart") {
        request = CorvaneRequest::make<K::restart>({selector});
    } else {
        // Takes any name not matched above. A new lifecycle command needs its own branch before
        // this one, or it would power the VM off.
        request = CorvaneRequest::make<K::powerOff>({selector});
    }
    const auto payload = requestPayload<LifecyclePayload>(request, kLifecycleLimit);
    terminal.out << printable(selector) << ": " << printable(payload.state) << "\n";
    if (name == "start" && payload.runner) {
        // The wait for the boot decision can last minutes, so the state line is pushed out first
        // and not left in the buffer.
        terminal.out.flush();
        return reportStart(*payload.runner, terminal);
    }
    return kExitDone;
}

// The refusal the service gives a change named by part of a name, for a
// command that resolves the VM first and then names it by its id.
std::optional<std::string> partialNameRefusal(const std::string& selector, const VMSummaryPayload& vm) {
    const auto id = UUID::parse(vm.id);
    // An id that doesn't parse can't be made a candidate, so no refusal is given here and the
    // command goes on.
    if (!id) return std::nullopt;
    // Matches the selector against this one VM only. The VM is already resolved, so the question
    // is not which one it is but how the selector matched it.
    const auto outcome = VMSelector::matchCandidates(selector, {VMSelector::Candidate{*id, vm.name}});
    const auto* found = std::get_if<VMSelector::Found<std::size_t>>(&outcome);
    if (found && found->match == VMSelector::Match::partialName)
        return VMSelector::explainPartialName(selector, vm.name, id->string());
    return std::nullopt;
}

// Resolves the VM, refuses a partial name, asks, and only then sends the request by id. The
// refusal has to be made here because the request carries the full id, from which the service
// can't tell that the user typed part of a name.
int remove(const Invocation& invocation, Terminal& terminal) {
    const std::string& selector = invocation.operands[0];
    const auto vm = showVM(selector);
    if (const auto refusal = partialNameRefusal(selector, vm)) {
        terminal.err << *refusal << "\n";
        return kExitRefused;
    }
    if (!invocation.has("yes")) {
        // The question goes to standard error, so it still shows when standard output is
        // redirected. The flush is needed because the line has no newline at its end.
        terminal.err << "Move " << named(vm) << " (" << shortID(vm.id) << ") to the Trash? [y/N] ";
        terminal.err.flush();
        std::string answer;
        std::getline(terminal.in, answer);
        // Only these four spellings go on. Enter alone or the end of input leaves the answer empty
        // and counts as no, so a script without --yes moves nothing.
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "Yes") {
            terminal.err << "Nothing was moved to the Trash.\n";
            return kExitRefused;
        }
    }
    (void)requestPayload<VMMutationPayload>(CorvaneRequest::make<K::moveToTrash>({vm.id}), 120s);
    terminal.out << "Moved " << named(vm) << " to the Trash.\n";
    return kExitDone;
}

// A VM made from a template or as a linked clone reads base layers under its
// own overlay; flattening makes one disk of them, which the VM then owns.
int flatten(const Invocation& invocation, Terminal& terminal) {
    const std::string& selector = invocation.operands[0];
    const auto vm = showVM(selector);
    if (const auto refusal = partialNameRefusal(selector, vm)) {
        terminal.err << *refusal << "\n";
        return kExitRefused;
    }
    // The notice is for someone watching, as the request may take long without printing anything;
    // a script sees just the final line.
    if (terminal.interactive) {
        terminal.err << "Flattening the disk of " << named(vm) << "...\n";
        terminal.err.flush();
    }
    (void)requestPayload<VMMutationPayload>(CorvaneRequest::make<K::flattenDisk>({vm.id}), kCreateLimit);
    terminal.out << "Flattened the disk of " << named(vm) << " into one file.\n";
    return kExitDone;
}

// ----- console ---------------------------------------------------------------

int console(const Invocation& invocation, Terminal& terminal) {
    const auto vm = showVM(invocation.operands[0]);
    // Any VM its runner serves has a console, an unresponsive one above all.
    if (!vm.runner) {
        terminal.err << named(vm) << " isn't running; start it with `corvane start " << shortID(vm.id)
                     << "`, then attach again.\n";
        return kExitRefused;
    }
    ConsoleStream stream = openConsole(vm.id);
    if (stream.fd < 0) {
        // The runner serves a console only for a VM whose setting asks for one.
        if (stream.missing)
            terminal.err << named(vm) << " runs without a serial console; turn on Serial Console in its settings, "
                            "then restart it with `corvane restart " << shortID(vm.id) << "`.\n";
        else
            terminal.err << stream.problem << "\n";
        return kExitRefused;
    }
    // Owns the descriptor from here on, so each return below closes it.
    platform::UniqueFd held(stream.fd);
    terminal.out.flush();
    const bool onTerminal = ::isatty(terminal.inFD) == 1;
    // saved is meaningful only when tcgetattr succeeded, and raw records that. Both the change to
    // raw mode and the restore depend on raw, so the terminal is never set from the zeroed struct.
    termios saved{};
    const bool raw = onTerminal && ::tcgetattr(terminal.inFD, &saved) == 0;
    // Printed before raw mode, which turns off output processing: after it, a newline would no
    // longer return the cursor to the first column.
    if (onTerminal) {
        terminal.err << "Connected to the console of " << named(vm) << "; press Ctrl-] to leave.\n";
        terminal.err.flush();
    }
    if (raw) {
        // Every key goes to the guest as typed, Ctrl-C among them.
        termios keys = saved;
        ::cfmakeraw(&keys);
        ::tcsetattr(terminal.inFD, TCSANOW, &keys);
    }
    std::string first;
    // The leave key is passed only when input is a terminal. With piped input the relay gets none,
    // since the same byte there may be part of the data.
    const ConsoleEnd end = relayConsole(held.get(), terminal.inFD, terminal.outFD,
                                        onTerminal ? std::optional<unsigned char>(kConsoleLeaveKey) : std::nullopt, &first);
    // Restored before any message or return below. Terminal settings outlive the process, so
    // without this the user's shell would be left in raw mode.
    if (raw) ::tcsetattr(terminal.inFD, TCSANOW, &saved);
    // A busy console closes after sending a fixed text, so that text and the close are tested
    // together. An ordinary close goes on to the message that the console ended.
    if (end == ConsoleEnd::consoleClosed && first == kConsoleBusy) {
        terminal.err << "Another client is attached to the console of " << named(vm)
                     << "; leave that one first, then attach again.\n";
        return kExitRefused;
    }
    if (onTerminal) {
        // The message begins with a carriage return and a newline because the guest's output may
        // have left the cursor in the middle of a line.
        terminal.err << (end == ConsoleEnd::left ? "\r\nLeft the console of " : "\r\nThe console of ") << named(vm)
                     << (end == ConsoleEnd::left ? ".\n" : " ended.\n");
    }
    return kExitDone;
}

// ----- shell -----------------------------------------------------------------

int shell(const Invocation& invocation, Terminal& terminal) {
    auto vm = showVM(invocation.operands[0]);
    const fs::path home = platform::homeDirectory();
    // The whole id in lower case, unlike shortID, because the HostKeyAlias line searched for below
    // carries the full one.
    const std::string lower = [&] {
        std::string text = vm.id;
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }();
    // A config that can't be read counts as empty, so the search fails and the user gets the same
    // advice as for a VM without an entry.
    const auto config = platform::tryReadFile(home / ".corvane/ssh/config").value_or("");
    if (config.find("HostKeyAlias corvane-" + lower + "\n") == std::string::npos) {
        terminal.err << named(vm) << " has no SSH entry in ~/.corvane/ssh/config (only VMs made from a cloud image and "
                        "macOS VMs get one); use its window instead: `corvane start " << shortID(vm.id) << " --window`.\n";
        return kExitRefused;
    }
    // Tests the summary read at the top; vm isn't read again after the start, and the loop below
    // finds out for itself whether the guest can be reached.
    if (vm.state != "running") {
        terminal.err << "Starting " << named(vm) << "...\n";
        (void)requestPayload<LifecyclePayload>(CorvaneRequest::make<K::start>({vm.id, true, false}), kLifecycleLimit);
    }
    // The guest's SSH server comes up some time after the VM runs (a first
    // boot sets the account up first): wait for it, saying so, for as long
    // as a first boot takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool said = false;
    for (;;) {
        // A tunnel that opens shows that port 22 answers. It is closed at once, because ssh makes
        // its own connection later.
        TunnelStream probe = openTunnel(vm.id, 22);
        if (probe.fd >= 0) {
            ::close(probe.fd);
            break;
        }
        // Recognises a stopped VM by the wording of the problem, so a change to that wording would
        // leave this loop trying until the deadline. Other problems are taken as the guest still
        // coming up and tried again each second.
        if (probe.problem.find("isn't running") != std::string::npos || std::chrono::steady_clock::now() >= deadline) {
            terminal.err << probe.problem << "\n";
            return kExitRefused;
        }
        if (!said) terminal.err << "Waiting for " << named(vm) << " to finish setting up...\n";
        said = true;
        std::this_thread::sleep_for(1s);
    }
    const auto words = shellCommandLine(home, vm.id, invocation.remainder);
    // argv holds pointers into words, so words must stay alive and unchanged until execvp. execvp
    // needs the null pointer to find the end of the list.
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // execvp replaces the process image, and output still buffered in the streams would be lost
    // with it.
    terminal.out.flush();
    terminal.err.flush();
    ::execvp("ssh", argv.data());
    // Reached only when execvp fails; on success it doesn't return.
    terminal.err << "ssh isn't installed; install OpenSSH's client, then run the command again.\n";
    return kExitRefused;
}

// ----- ip, cp, logs ----------------------------------------------------------

int ip(const Invocation& invocation, Terminal& terminal) {
    const auto info = requestPayload<VMGuestNetworkPayload>(CorvaneRequest::make<K::guestInfo>({invocation.operands[0]}));
    std::vector<std::pair<std::string, GuestIPAddressPayload>> addresses;
    // Keeps the NIC's name with each address for the JSON entries. Within one NIC, IPv4 addresses
    // come before IPv6 ones.
    auto gather = [&](const std::vector<GuestNICPayload>& nics) {
        for (const auto& nic : nics) {
            for (const auto& address : nic.ipv4) addresses.emplace_back(nic.name, address);
            for (const auto& address : nic.ipv6) addresses.emplace_back(nic.name, address);
        }
    };
    gather(info.nics);
    // The environment's NICs are a fallback and are never mixed with the first list: one address
    // in info.nics is enough to leave them out.
    if (addresses.empty() && info.environment) gather(info.environment->nics);
    // Comes before the check for no addresses, so with --json a VM without one gives an empty
    // array and exit code 0, where the plain form refuses.
    if (invocation.has("json")) {
        Json list = Json::array();
        for (const auto& [nic, address] : addresses) {
            Json entry = {{"interface", nic}, {"address", address.address}};
            if (address.prefixLength) entry["prefixLength"] = *address.prefixLength;
            list.push_back(std::move(entry));
        }
        terminal.out << writeJSON(Json{{"vmID", info.vmID}, {"name", info.vmName}, {"addresses", list}}, JSONStyle::pretty)
                     << "\n";
        return kExitDone;
    }
    if (addresses.empty()) {
        terminal.err << "\u201c" << printable(info.vmName) << "\u201d has no address yet; "
                     << (info.live ? "wait for its guest agent to report one." : "start it first.") << "\n";
        return kExitRefused;
    }
    for (const auto& [nic, address] : addresses) terminal.out << printable(address.address) << "\n";
    return kExitDone;
}

int copy(const Invocation& invocation, Terminal& terminal) {
    const std::string& target = invocation.operands[1];
    // The selector is the text before the first colon, so web:/tmp gives web. Without a colon,
    // find returns npos and substr keeps the whole operand.
    const std::string selector = target.substr(0, target.find(':'));
    std::error_code error;
    // The request carries a path and not the file's bytes, so the path must not depend on the
    // directory this command runs in.
    const fs::path file = fs::absolute(invocation.operands[0], error);
    if (error || !fs::exists(file, error)) {
        terminal.err << "There is no file " << printable(invocation.operands[0]) << " to copy.\n";
        return kExitRefused;
    }
    // The runner copies the file after the request has been answered; the
    // transfer's record says how it ended. Named by an id of ours, so its
    // events are told from others'.
    const std::string operation = UUID::random().string();
    std::mutex lock;
    std::condition_variable changed;
    std::optional<DurableOperationRecord> ended;
    auto heard = std::chrono::steady_clock::now();
    // Subscribed before the request is sent, so that a small file whose transfer ends at once
    // can't finish unheard.
    auto events = EventSubscription::start([&](const ServiceEvent& event) {
        if (event.kind != ServiceEventKind::activityChanged || !event.detail) return;
        try {
            // The detail may be some other activity's record or not decode at all. Both are passed
            // over, and the catch keeps a decoding error from leaving the callback.
            auto record = decodeJSON<DurableOperationRecord>(*event.detail);
            if (record.id.string() != operation) return;
            std::lock_guard guard(lock);
            // Any record of this transfer moves the time forward, finished or not; this is what
            // lets a long copy go on for as long as it reports.
            heard = std::chrono::steady_clock::now();
            if (isFinished(record.state)) ended = std::move(record);
            changed.notify_all();
        } catch (const std::exception&) {
        }
    });
    (void)requestPayload<LifecyclePayload>(
        CorvaneRequest::make<K::transferFiles>({selector, {file.string()}, operation}));
    {
        // As long as the transfer reports, however long the file takes; two
        // minutes without a word end the wait.
        std::unique_lock guard(lock);
        while (!ended) {
            // With reports at 0 and 100 seconds, the second wakes the loop and the limit moves
            // from 120 to 220. After a timeout, ended and heard are read again, because a report
            // may have come in just as the wait gave up.
            if (changed.wait_until(guard, heard + 120s) == std::cv_status::timeout && !ended &&
                std::chrono::steady_clock::now() >= heard + 120s)
                break;
        }
    }
    // Dropped before ended is read below, where the lock is no longer held.
    events.reset();
    if (!ended) {
        terminal.err << "The copy to " << printable(selector)
                     << " didn't report its end; see `corvane logs " << printable(selector) << "`.\n";
        return kExitRefused;
    }
    if (ended->state != DurableOperationState::completed) {
        // Takes the error message, else the detail, else a fixed text. The full stop is added only
        // to the fixed text, as the other two bring their own ending.
        terminal.err << "The copy to " << printable(selector) << " failed: "
                     << printable(ended->errorMessage.value_or(ended->detail.value_or("the guest agent refused it")))
                     << (ended->errorMessage || ended->detail ? "" : ".") << "\n";
        return kExitRefused;
    }
    terminal.out << "Sent " << printable(file.filename().string()) << " to " << printable(selector)
                 << " (the guest user's Desktop, else home, else /tmp).\n";
    return kExitDone;
}

int logs(const Invocation& invocation, Terminal& terminal) {
    const auto vm = showVM(invocation.operands[0]);
    // The log is read straight from disk, so it can be shown while the VM is stopped. The file is
    // named by the full id as the summary spells it.
    const fs::path file = platform::corvaneSupportDirectory() / "logs" / (vm.id + "-runner.log");
    const auto text = platform::tryReadFile(file);
    if (!text) {
        terminal.err << named(vm) << " has no runner log yet; it is written once the VM starts.\n";
        return kExitRefused;
    }
    terminal.out << *text;
    // Keeps the shell's prompt off the last line of the log. An empty log prints nothing and still
    // succeeds; only a missing one is refused.
    if (!text->empty() && text->back() != '\n') terminal.out << "\n";
    return kExitDone;
}

// ----- images and create -----------------------------------------------------

int images(const Invocation& invocation, Terminal& terminal) {
    const auto payload = requestPayload<CloudImagesPayload>(CorvaneRequest::make<K::cloudImages>({}), 120s);
    // The two kinds are looked up in different places: an installer by its id in the list of
    // downloaded installers, which may be absent, and a cloud image by a template whose source
    // names that catalogue entry.
    auto downloaded = [&](const CloudImageCatalogEntry& entry) {
        if (entry.isMacOSInstaller()) {
            const auto& ids = payload.downloadedInstallers;
            return ids && std::find(ids->begin(), ids->end(), entry.id) != ids->end();
        }
        return std::any_of(payload.templates.begin(), payload.templates.end(),
                           [&](const CloudImageTemplatePayload& t) { return t.source.catalogID == entry.id; });
    };
    if (invocation.has("json")) {
        Json list = Json::array();
        for (const auto& entry : payload.catalog)
            list.push_back({{"id", entry.id},
                            {"name", entry.name},
                            {"kind", entry.isMacOSInstaller() ? "macOSInstaller" : "cloudImage"},
                            {"version", entry.version},
                            {"arch", entry.arch},
                            {"downloaded", downloaded(entry)}});
        terminal.out << writeJSON(Json{{"images", list}}, JSONStyle::pretty) << "\n";
        return kExitDone;
    }
    if (payload.catalog.empty()) {
        terminal.out << "The catalogue lists no images; reinstall Corvane to get its catalogue back.\n";
        return kExitDone;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : payload.catalog)
        rows.push_back({printable(entry.id), printable(entry.name), entry.isMacOSInstaller() ? "macOS installer" : "cloud image",
                        printable(entry.arch), downloaded(entry) ? "yes" : "-"});
    terminal.out << alignedTable({"ID", "NAME", "KIND", "ARCH", "DOWNLOADED"}, rows);
    return kExitDone;
}

// The first byte 02 marks the address as unicast and locally administered, so it doesn't claim a
// maker's range. The other five bytes are random, each written as two hex digits: 0xa7 gives a and
// then 7.
std::string randomMACAddress() {
    std::random_device device;
    std::string text = "02";
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 5; ++i) {
        const unsigned byte = device() & 0xff;
        text += ':';
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

// The login name of the user running the command, used when --user isn't given. A user id without
// a passwd entry, as can happen in a container, gets the fixed name.
std::string accountName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return "corvane";
}

// Checks the sizes, then takes one of two ways: with --iso it makes a blank VM and attaches the
// disc, otherwise it asks the service to build one from a cloud image. Sizes come first, so a
// usage error is told before anything is created.
int create(const Invocation& invocation, Terminal& terminal) {
    const std::string& name = invocation.operands[0];
    const long long cpus = invocation.has("cpus") ? *parseCount(*invocation.value("cpus"), 1024) : 2;
    long long memory = 2048;
    if (const auto text = invocation.value("memory")) {
        const auto value = memoryMegabytes(*text);
        if (!value) {
            terminal.err << "corvane: --memory takes MiB or a size with G, such as 4096 or 4G.\n";
            return kExitUsage;
        }
        memory = *value;
    }
    // Zero stands for no --disk. The installer way turns it into 64, while the cloud image request
    // passes the zero on.
    long long disk = 0;
    if (const auto text = invocation.value("disk")) {
        const auto value = diskGigabytes(*text);
        if (!value) {
            terminal.err << "corvane: --disk takes GB, such as 64 or 64G.\n";
            return kExitUsage;
        }
        disk = *value;
    }

    if (const auto iso = invocation.value("iso")) {
        std::error_code error;
        const fs::path disc = fs::absolute(*iso, error);
        // Checked before createVM, so a mistyped path doesn't leave a VM behind without its disc.
        if (error || !fs::is_regular_file(disc, error)) {
            terminal.err << "There is no installer disc at " << printable(*iso) << ".\n";
            return kExitRefused;
        }
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.os = OSKind::linux;
        config.cpuCount = cpus;
        config.memoryMB = static_cast<std::uint64_t>(memory);
        config.diskSizeGB = static_cast<std::uint64_t>(disk > 0 ? disk : 64);
        config.macAddress = randomMACAddress();
        const auto made = requestPayload<VMMutationPayload>(
            CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(config)), std::nullopt}), 600s);
        // The disc is attached by the id the service reports, or by the one chosen above if it
        // reports none.
        const std::string id = made.vmID.value_or(config.id.string());
        (void)requestPayload<VMMutationPayload>(CorvaneRequest::make<K::attachISO>({id, disc.string()}));
        terminal.out << "Created \u201c" << printable(name) << "\u201d (" << shortID(id)
                     << ") with a blank disk and the installer disc; start it with `corvane start " << shortID(id)
                     << " --window` to install.\n";
        return kExitDone;
    }

    std::string image = *invocation.value("image");
    std::error_code error;
    // Anything with a scheme is left alone, and the name of an existing file becomes an absolute
    // path. The rest, such as a catalogue id, is sent as typed. A file in the current directory
    // with the same name as a catalogue id therefore wins.
    if (image.find("://") == std::string::npos && fs::is_regular_file(image, error)) image = fs::absolute(image).string();
    std::vector<std::string> keys;
    fs::path keyFile = invocation.has("ssh-key") ? fs::path(*invocation.value("ssh-key"))
                                                 : platform::homeDirectory() / ".ssh/id_ed25519.pub";
    // Only a key the user named has to exist. When the default key is missing, the VM is created
    // without one.
    if (const auto key = platform::tryReadFile(keyFile, 64 * 1024)) {
        std::string text = *key;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // A file of nothing but line ends and spaces is trimmed to nothing and adds no key.
        if (!text.empty()) keys.push_back(text);
    } else if (invocation.has("ssh-key")) {
        terminal.err << "There is no public key at " << printable(keyFile.string()) << ".\n";
        return kExitRefused;
    }
    CloudImageVMRequest request;
    request.image = image;
    request.name = name;
    request.cpuCount = cpus;
    request.memoryMB = static_cast<std::uint64_t>(memory);
    request.diskSizeGB = static_cast<std::uint64_t>(disk);
    request.username = invocation.value("user").value_or(accountName());
    request.sshAuthorizedKeys = keys;
    request.installGuestAgent = true;

    ProgressPrinter printer(terminal.err, terminal.interactive);
    // Subscribed before the request, which blocks until the VM is made, so progress shows
    // meanwhile. The callback refers to printer, which is declared first and so outlives the
    // subscription.
    auto events = EventSubscription::start([&printer](const ServiceEvent& event) { printer.take(event); });
    const auto made =
        requestPayload<VMMutationPayload>(CorvaneRequest::make<K::createVMFromCloudImage>({request}), kCreateLimit);
    // The subscription ends before finish, so that no late event prints after the progress display
    // is closed.
    events.reset();
    printer.finish();
    const std::string id = made.vmID.value_or("");
    terminal.out << "Created \u201c" << printable(name) << "\u201d (" << shortID(id) << "); start it with `corvane start "
                 << printable(name) << "`, then `corvane shell " << printable(name) << "`.\n";
    return kExitDone;
}

}  // namespace

// The cells follow the order of the header below, so a new column has to be added to both at the
// same place. A template shows that word in place of its state.
std::string listTable(const VMListPayload& list) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(list.vms.size());
    for (const auto& vm : list.vms)
        rows.push_back({shortID(vm.id), printable(vm.name), printable(vm.os),
                        vm.isTemplate.value_or(false) ? "template" : printable(vm.state), std::to_string(vm.cpuCount),
                        memoryText(vm.memoryMB), diskText(vm.diskSizeGB)});
    return alignedTable({"ID", "NAME", "OS", "STATE", "CPUS", "MEMORY", "DISK"}, rows);
}

// Unlike the table, this gives the full id, the names unaltered and the sizes as plain numbers,
// for programs to read. The word template replaces the state here too.
std::string listJSON(const VMListPayload& list) {
    Json vms = Json::array();
    for (const auto& vm : list.vms)
        vms.push_back({{"id", vm.id},
                       {"name", vm.name},
                       {"os", vm.os},
                       {"state", vm.isTemplate.value_or(false) ? std::string("template") : vm.state},
                       {"cpuCount", vm.cpuCount},
                       {"memoryMB", vm.memoryMB},
                       {"diskSizeGB", vm.diskSizeGB},
                       {"bundlePath", vm.bundlePath}});
    return writeJSON(Json{{"vms", vms}}, JSONStyle::pretty) + "\n";
}

std::string showText(const VMSummaryPayload& vm) {
    std::vector<std::vector<std::string>> rows{
        {"Name:", printable(vm.name)},
        {"ID:", vm.id},
        {"OS:", printable(vm.os)},
        {"State:", printable(vm.state) + (vm.isTemplate.value_or(false) ? " (template)" : "")},
        {"CPUs:", std::to_string(vm.cpuCount)},
        {"Memory:", memoryText(vm.memoryMB)},
        {"Disk:", diskText(vm.diskSizeGB)},
        {"Bundle:", printable(vm.bundlePath)},
    };
    if (vm.runner) rows.push_back({"Runner:", "pid " + std::to_string(vm.runner->pid)});
    // The rows from here on, like the runner's, appear only when there is something to say, so a
    // stopped VM without port forwards ends at its bundle.
    if (!vm.portForwards.empty()) rows.push_back({"Port forwards:", std::to_string(vm.portForwards.size())});
    // What the runner says of the running VM: why it has no network beyond
    // the tunnels, why its guest didn't boot.
    if (vm.runner && vm.runner->networkNote && !vm.runner->networkNote->empty())
        rows.push_back({"Network:", printable(*vm.runner->networkNote)});
    if (vm.runner && vm.runner->bootNote && !vm.runner->bootNote->empty())
        rows.push_back({"Boot:", printable(*vm.runner->bootNote)});
    // alignedTable wants a header, so it gets an empty one, and that first line is cut off again.
    // The headings in the rows do its work.
    std::string table = alignedTable({"", ""}, rows);
    return table.substr(table.find('\n') + 1);
}

// For {ls, -l} on 9F3A12BC-... this gives ssh -F, the config path, 9f3a12bc.corvane, --, ls, -l.
// Without a command it gives -t before the host and nothing after it, which asks for a terminal
// for a login shell.
std::vector<std::string> shellCommandLine(const fs::path& home, const std::string& vmID,
                                          const std::vector<std::string>& command) {
    std::vector<std::string> words{"ssh", "-F", (home / ".corvane/ssh/shell.config").string()};
    if (command.empty()) words.push_back("-t");
    words.push_back(shortID(vmID) + ".corvane");
    if (!command.empty()) {
        // Ends ssh's own options, so a command word that starts with a dash isn't taken as one of
        // them.
        words.push_back("--");
        words.insert(words.end(), command.begin(), command.end());
    }
    return words;
}

namespace {

// Reads a count with an optional unit letter in either case; unit must be an upper-case letter, as
// the lower-case form is worked out from it. The result is in the caller's base unit and never
// above most.
std::optional<long long> sizeWithUnit(const std::string& text, char unit, long long perUnit, long long most) {
    std::string digits = text;
    long long factor = 1;
    if (!digits.empty() && (digits.back() == unit || digits.back() == unit + ('a' - 'A'))) {
        digits.pop_back();
        factor = perUnit;
    }
    const auto value = parseCount(digits, most);
    // Compared by division before multiplying, so the product can't overflow or pass the limit.
    // With most at 16777216 and a factor of 1024, 16384G is the largest accepted and 16385G is
    // refused.
    if (!value || *value > most / factor) return std::nullopt;
    return *value * factor;
}

}  // namespace

// The suffix decides the factor: 4G gives 4096, while 512 and 512M both give 512. A bare number is
// in MiB.
std::optional<long long> memoryMegabytes(const std::string& text) {
    if (!text.empty() && (text.back() == 'G' || text.back() == 'g'))
        return sizeWithUnit(text, 'G', 1024, 16 * 1024 * 1024);
    return sizeWithUnit(text, 'M', 1, 16 * 1024 * 1024);
}

// The factor is 1 because the base unit is already GB, so 64 and 64G mean the same.
std::optional<long long> diskGigabytes(const std::string& text) { return sizeWithUnit(text, 'G', 1, 16384); }

// Names not listed here fall through to lifecycle, whose last branch powers the VM off. A new
// command therefore needs a line here or a branch there before the parser lets it through.
int runVMCommand(const Invocation& invocation, Terminal& terminal) {
    const std::string& name = invocation.command;
    if (name == "list") return list(invocation, terminal);
    if (name == "show") return show(invocation, terminal);
    if (name == "delete") return remove(invocation, terminal);
    if (name == "flatten") return flatten(invocation, terminal);
    if (name == "console") return console(invocation, terminal);
    if (name == "shell") return shell(invocation, terminal);
    if (name == "ip") return ip(invocation, terminal);
    if (name == "cp") return copy(invocation, terminal);
    if (name == "logs") return logs(invocation, terminal);
    if (name == "images") return images(invocation, terminal);
    if (name == "create") return create(invocation, terminal);
    return lifecycle(invocation, terminal);
}

}  // namespace corvane::cli
