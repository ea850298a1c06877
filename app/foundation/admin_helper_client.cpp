/*
 * Talks to the privileged helper daemon over XPC and looks after its registration with the service
 * manager. Each request goes through withProxy(), which opens a connection, sends a selector with
 * a JSON array of arguments, waits for the reply or a time-out and closes the connection again.
 * The request functions then look for an error text at a fixed place in the reply array and throw
 * it as a HelperError. Above them, the upkeep functions check daemonStatus() first and mostly log
 * failures instead of passing them on.
 */
#include "app/foundation/admin_helper_client.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/foundation/app_bundle.h"
#include "app/foundation/cli_installer.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/signing_identity.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "platform/xpc/xpc.h"

namespace corvane::app::AdminHelperClient {

namespace {

using namespace std::chrono_literals;

// classifiedFailure() compares these two texts with the helper's reply as a whole. Changing one
// character on one side only would turn needsAuthorization into a plain remote error.
constexpr std::string_view kRefusal = "Only an administrator of this Mac can make this change through Corvane's helper.";
constexpr std::string_view kNotOurVLAN = "Corvane's helper only removes VLANs it created.";

// Builds a fresh service object on each call from the current main bundle path, so no registration
// state is kept here. The default is the current plist; retireLegacyRegistration() passes the old
// name.
launchd::DaemonService daemon(std::string_view plistName = kDaemonPlistName) {
    return launchd::DaemonService(std::string(plistName), mainBundlePath());
}

// Finishes one call exactly once: the first of reply, transport error and
// time-out wins; later ones are dropped.
struct ResumeOnce {
    std::mutex lock;
    std::function<void(std::exception_ptr, Json)> continuation;
    void finish(std::exception_ptr error, Json reply = {}) {
        // The continuation is taken out under the lock and called after it is released, so no
        // foreign code runs while the lock is held. If a reply and the time-out come together, one
        // takes the function and the other finds nullptr.
        std::function<void(std::exception_ptr, Json)> taken;
        {
            std::lock_guard guard(lock);
            taken = std::exchange(continuation, nullptr);
        }
        if (taken) taken(std::move(error), std::move(reply));
    }
};

// Checks the registration before connecting, so that a helper that is not installed or not
// approved gives its own error at once instead of a time-out. Called from within the withProxy()
// coroutine, its exceptions reach whoever awaits the request.
std::shared_ptr<xpc::Connection> connection() {
    switch (daemonStatus()) {
    case launchd::ServiceStatus::enabled: break;
    case launchd::ServiceStatus::requiresApproval: throw HelperError::needsApproval();
    default: throw HelperError::notInstalled();
    }
    auto connection = xpc::Connection::toService(std::string(kMachService), xpc::ServiceScope::privileged);
    connection->setQueue(dispatch::Queue::global());
    // The requirement on the peer's signature is set before resume(), so that it is in force when
    // the first message is sent.
    if (isSignedByMakerTeam()) connection->setCodeSigningRequirement(helperRequirement());
    connection->resume();
    return connection;
}

// One call of `selector` with a JSON array of arguments; the reply's array.
asio::awaitable<Json> withProxy(std::string selector, Json arguments, double timeout) {
    auto link = connection();
    const std::string bytes = arguments.dump();
    auto initiation = [link, selector, bytes, timeout](auto handler) {
        auto once = std::make_shared<ResumeOnce>();
        // Completion handlers may be move-only, while std::function needs a target it can copy.
        // Sharing the handler through a pointer bridges the two.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        once->continuation = [shared](std::exception_ptr error, Json reply) {
            // Replies, errors and the time-out arrive on other queues. Posting to the handler's
            // associated executor brings the coroutine back to where it was waiting.
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, error, reply = std::move(reply)]() mutable { (*shared)(error, std::move(reply)); });
        };
        // Zero, negative, infinite and NaN timeouts all become a delay of 0, so such a call fails
        // as soon as the timer runs. Larger values are capped before the cast to a whole-number
        // duration: 1e12 seconds becomes 3e9.
        const auto delay = std::chrono::duration_cast<dispatch::Duration>(
            std::chrono::duration<double>(std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 3.0e9) : 0.0));
        // The timer is not cancelled when a reply comes first. It keeps `once` alive until it
        // fires, and its finish() then finds no continuation left.
        dispatch::asyncAfter(dispatch::Queue::global(), delay,
                             [once] { once->finish(std::make_exception_ptr(HelperError::notRunning())); });
        link->call(
            selector, xpc::Data(bytes.begin(), bytes.end()),
            [once](xpc::Data data) {
                try {
                    // A reply that can't be read must still finish the call, otherwise the caller
                    // would wait for the time-out and be told that the helper isn't running.
                    once->finish(nullptr, readHelperReply(std::string_view(
                                              reinterpret_cast<const char*>(data.data()), data.size())));
                } catch (const std::exception&) {
                    once->finish(std::make_exception_ptr(HelperError::connectionFailed("unexpected proxy type")));
                }
            },
            [once](const platform::Error& error) {
                once->finish(std::make_exception_ptr(HelperError::connectionFailed(error.what())));
            });
    };
    // The error is held back so that the connection is invalidated on success and on failure
    // alike, and is thrown again only after that.
    std::exception_ptr failure;
    Json reply;
    try {
        reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Json)>(
            std::move(initiation), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    link->invalidate();
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

std::optional<std::string> textAt(const Json& reply, std::size_t index) { return replyText(reply, index); }

HelperError classified(const std::string& text) { return classifiedFailure(text); }

// For requests whose reply has nothing but an error text at index 0. Errors from here are always
// of kind remote; the VLAN and bridging calls use classified() instead, which can also report
// needsAuthorization.
asio::awaitable<bool> errorOnly(std::string selector, Json arguments, double timeout) {
    const Json reply = co_await withProxy(std::move(selector), std::move(arguments), timeout);
    if (auto error = textAt(reply, 0)) throw HelperError::remote(*error);
    co_return true;
}

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

// Broken JSON and valid JSON that isn't an array end in the same error: "[1" throws in the parser
// and is swallowed, {"a":1} falls through the check, and both reach the throw at the end.
Json readHelperReply(std::string_view bytes) {
    try {
        Json reply = parseJSON(bytes);
        if (reply.is_array()) return reply;
    } catch (const std::exception&) {
    }
    throw HelperError::connectionFailed("unexpected proxy type");
}

// An index past the end, a null and a value of another type all count as no text. That is how
// success is told from failure: [null] at index 0 means no error, ["busy"] means the error "busy".
std::optional<std::string> replyText(const Json& reply, std::size_t index) {
    if (index < reply.size() && reply[index].is_string()) return reply[index].get<std::string>();
    return std::nullopt;
}

HelperError classifiedFailure(const std::string& text) {
    if (text == kRefusal || text == kNotOurVLAN) return HelperError::needsAuthorization(text);
    return HelperError::remote(text);
}

HelperError HelperError::connectionFailed(const std::string& reason) {
    return HelperError(Kind::connectionFailed, "Could not reach Corvane's network helper: " + reason);
}
HelperError HelperError::unsafeLocation(const std::string& message) { return HelperError(Kind::unsafeLocation, message); }
HelperError HelperError::needsAuthorization(const std::string& message) {
    return HelperError(Kind::needsAuthorization, message);
}
HelperError HelperError::remote(const std::string& message) { return HelperError(Kind::remote, message); }
HelperError HelperError::notInstalled() {
    return HelperError(Kind::notInstalled, "Corvane's network helper isn't installed yet.");
}
HelperError HelperError::needsApproval() {
    return HelperError(Kind::needsApproval,
                       "Corvane's network helper is switched off on this computer: choose Install Helper in "
                       "Corvane's settings and enter an administrator's password, or have an administrator run "
                       "\u201Csudo systemctl enable --now corvane-adminhelper.socket\u201D.");
}
HelperError HelperError::notRunning() {
    return HelperError(Kind::notRunning,
                       "Corvane's network helper didn't answer: check \u201Csystemctl status "
                       "corvane-adminhelper.service\u201D, then try again.");
}

// Asks the service manager anew each time, so a status read earlier in a function may be out of
// date after a registration or removal.
launchd::ServiceStatus daemonStatus() { return daemon().status(); }

std::string statusDescription() {
    switch (daemonStatus()) {
    case launchd::ServiceStatus::notRegistered: return "Not installed";
    case launchd::ServiceStatus::enabled: return "Installed";
    case launchd::ServiceStatus::requiresApproval: return "Awaiting approval";
    case launchd::ServiceStatus::notFound: return "Not found";
    }
    return "Unknown";
}

// A reply without a text gives an empty string and not an error, and ensureHealthy() compares it
// with the expected version like any other.
asio::awaitable<std::string> helperVersion(double timeout) {
    const Json reply = co_await withProxy("helperVersionWithReply:", Json::array(), timeout);
    co_return textAt(reply, 0).value_or(std::string());
}

asio::awaitable<std::string> createVLAN(std::string name, std::int64_t tag, std::string parentBSD, double timeout) {
    Json arguments = Json::array({name, tag, parentBSD});
    const Json reply = co_await withProxy("createVLANWithName:tag:parentBSD:withReply:", std::move(arguments), timeout);
    // The reply has two places, the new interface's name first and the error second. ["vlan0",
    // null] returns "vlan0", while [null, "busy"] throws "busy". The error is checked first, so a
    // name sent along with one is ignored.
    if (auto error = textAt(reply, 1)) throw classified(*error);
    co_return textAt(reply, 0).value_or(std::string());
}

asio::awaitable<bool> deleteVLAN(std::string bsdName, double timeout) {
    Json arguments = Json::array({bsdName});
    const Json reply = co_await withProxy("deleteVLANWithBsdName:withReply:", std::move(arguments), timeout);
    if (auto error = textAt(reply, 0)) throw classified(*error);
    co_return true;
}

asio::awaitable<bool> installCLISymlink(double timeout) {
    co_return co_await errorOnly("installCLISymlinkWithReply:", Json::array(), timeout);
}
asio::awaitable<bool> removeCLISymlink(double timeout) {
    co_return co_await errorOnly("removeCLISymlinkWithReply:", Json::array(), timeout);
}
asio::awaitable<bool> removeFirewall(double timeout) {
    co_return co_await errorOnly("removeFirewallWithReply:", Json::array(), timeout);
}
// Forwards to the overload below with `true` and returns its awaitable directly, so this one needs
// no coroutine of its own.
asio::awaitable<bool> setResolverEnabled(double timeout) { return setResolverEnabled(true, timeout); }
asio::awaitable<bool> setResolverEnabled(bool enabled, double timeout) {
    Json arguments = Json::array({enabled});
    co_return co_await errorOnly("setCorvaneResolverWithEnabled:withReply:", std::move(arguments), timeout);
}
// The content of the reply is ignored: only a failed connection, an unreadable reply or a time-out
// throws.
asio::awaitable<bool> shutdownForUpgrade(double timeout) {
    (void)co_await withProxy("shutdownForUpgradeWithReply:", Json::array(), timeout);
    co_return true;
}

asio::awaitable<bool> setBridgedInterfaces(std::vector<std::string> names, double timeout) {
    // The names are wrapped as one argument that is itself an array: en0 and en1 are sent as
    // [["en0","en1"]], not as two arguments.
    Json arguments = Json::array({Json(names)});
    const Json reply = co_await withProxy("setBridgedInterfacesWithNames:withReply:", std::move(arguments), timeout);
    if (auto error = textAt(reply, 0)) throw classified(*error);
    co_return true;
}

// Sends the current list with the new names added, and returns false without calling the helper if
// there is nothing to add. With en0 allowed, asking for en0, an empty name and en1 twice sends en0
// and en1; the second en1 is skipped because the first is already in `allowed`.
asio::awaitable<bool> allowBridgedInterfaces(std::vector<std::string> names, double timeout) {
    // A list the daemon wouldn't trust grants nothing, so it is no list to add to.
    auto allowed = (co_await dispatch::runBlocking(&netconfig::readBridgedInterfaces)).names;
    bool added = false;
    for (auto& name : names) {
        if (name.empty() || std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
        allowed.push_back(std::move(name));
        added = true;
    }
    if (!added) co_return false;
    co_return co_await setBridgedInterfaces(std::move(allowed), timeout);
}

void registerDaemon() {
    if (const auto& message = unsafeLocationMessage()) throw HelperError::unsafeLocation(*message);
    daemon().registerService();
}

// The old registration is retired even if the current helper is already enabled, so that step
// comes before the early return. Errors from registerDaemon() are passed on to the caller.
void register_() {
    retireLegacyRegistration();
    if (daemonStatus() == launchd::ServiceStatus::enabled) return;
    registerDaemon();
    controlPlaneLog("Registered host-net helper. status=" + statusDescription());
}

void unregister() {
    if (daemonStatus() == launchd::ServiceStatus::notRegistered) return;
    daemon().unregisterService();
    controlPlaneLog("Unregistered host-net helper.");
}

void retireLegacyRegistration() {
    const auto legacy = daemon(kLegacyDaemonPlistName);
    const auto status = legacy.status();
    // Only a registration that is enabled or awaits approval has something to retire; in other
    // states this returns without a log line. A failure below is logged and not thrown, so
    // register_() still goes on to the current helper.
    if (status != launchd::ServiceStatus::enabled && status != launchd::ServiceStatus::requiresApproval) return;
    try {
        legacy.unregisterService();
        controlPlaneLog("Retired the pre-rename helper registration.");
    } catch (const std::exception& error) {
        controlPlaneLog("Legacy helper registration could not be retired: " + describe(error));
    }
}

// Runs its checks in a fixed order: the registered signature, whether the helper answers, where it
// runs from, and last its version. The later checks need a helper that answers, so a failed
// version request ends the function after registering again.
asio::awaitable<void> ensureHealthy() {
    if (daemonStatus() != launchd::ServiceStatus::enabled) co_return;
    const auto bundle = mainBundlePath();
    auto signing = [bundle] {
        // Without a main bundle there is no program to compare with, and the empty result counts
        // as no difference.
        return bundle ? ControlServiceLauncher::registeredProgramSigning(std::string(kLaunchdTarget),
                                                                          *bundle / "Contents/Helpers/CorvaneAdminHelper")
                      : std::nullopt;
    };
    const auto difference = co_await dispatch::runBlocking(std::move(signing));
    auto reregister = [] {
        // Registering can throw, for instance for an unsuitable location. It is caught here
        // because this is upkeep, which should log the problem and carry on.
        try {
            registerDaemon();
        } catch (const std::exception& error) {
            controlPlaneLog("Re-registering the host-net helper failed: " + describe(error));
        }
    };
    if (difference) {
        controlPlaneLog("Host-net helper was registered for a differently signed build (" + *difference +
                        "); re-registering it.");
        reregister();
    }
    std::string version;
    try {
        version = co_await helperVersion(8);
    } catch (const HelperError& error) {
        const std::string reason = error.kind() == HelperError::Kind::notRunning ? "no reply in 8 s" : describe(error);
        controlPlaneLog("Host-net helper didn't answer (" + reason + "); re-registering it.");
        reregister();
        co_return;
    }
    if (const auto& message = unsafeLocationMessage(); message && co_await dispatch::runBlocking(&helperRunsFromThisCopy)) {
        controlPlaneLog("The host-net helper runs from this copy of Corvane, which isn't safe for a root helper; "
                        "unregistering it. " + *message);
        // The firewall is removed first, while the helper is still registered and can be asked to
        // do it. A failure there is ignored so that the helper is unregistered in any case.
        try {
            (void)co_await removeFirewall(20);
        } catch (const std::exception&) {
        }
        try {
            daemon().unregisterService();
        } catch (const std::exception& error) {
            controlPlaneLog("Unregistering the host-net helper failed: " + describe(error));
        }
        co_return;
    }
    if (version != expectedHelperVersion) {
        controlPlaneLog("Host-net helper is v" + version + ", expected v" + std::string(expectedHelperVersion) +
                        "; restarting it.");
        try {
            (void)co_await shutdownForUpgrade(20);
        } catch (const std::exception&) {
        }
        // The old helper gets 1.5 seconds to go away before the caller continues, even if the
        // shutdown request failed.
        co_await dispatch::sleepFor(1500ms);
    }
}

// Returns early unless the helper is enabled, since the request would otherwise throw from
// connection(). A failed request is logged and not thrown.
asio::awaitable<void> installCLILinkIfNeeded() {
    if (daemonStatus() != launchd::ServiceStatus::enabled) co_return;
    const bool safe = !unsafeLocationMessage();
    const bool linked = CLIInstaller::linksInstalled();
    if (safe == linked) co_return;
    try {
        (void)co_await installCLISymlink(20);
        controlPlaneLog("Linked /usr/local/bin/corvane via the privileged helper.");
    } catch (const std::exception& error) {
        controlPlaneLog("Could not link the corvane CLI: " + describe(error));
    }
}

asio::awaitable<void> installResolverFiles() {
    if (daemonStatus() != launchd::ServiceStatus::enabled) co_return;
    // Both lines must stand together and in this order in each file, though other text may
    // surround them. A file that can't be read counts as not in place, and one such file is enough
    // to ask the helper again.
    const std::string expected = "nameserver 127.0.0.1\nport 5380";
    bool inPlace = true;
    for (const char* file : {"/etc/resolver/tarn", "/etc/resolver/corvane"}) {
        const auto text = platform::tryReadFile(platform::systemPath(file));
        if (!text || text->find(expected) == std::string::npos) {
            inPlace = false;
            break;
        }
    }
    if (inPlace) co_return;
    try {
        (void)co_await setResolverEnabled(20);
        controlPlaneLog("Installed /etc/resolver/tarn and /etc/resolver/corvane via the privileged helper.");
    } catch (const std::exception& error) {
        controlPlaneLog("Could not install the /etc/resolver files: " + describe(error));
    }
}

// An empty date removes the key, so "not applied" is stored as no entry at all and not as some
// special date.
void setFirewallAppliedAt(std::optional<Date> date) {
    auto& defaults = platform::UserDefaults::standard();
    if (date) defaults.setDate("networkFirewall.appliedAt", *date);
    else defaults.remove("networkFirewall.appliedAt");
}

}  // namespace corvane::app::AdminHelperClient
