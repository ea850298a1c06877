/*
 * Runs a daemon that makes firewall, VLAN, resolver and command-line link changes for the XPC
 * clients it accepts. helperMain answers the one-shot commands itself or creates a listener, whose
 * delegate hands each new connection to validateCaller; that pins a signing requirement on it,
 * gives it a serial queue and exports the table built by makeInterface. The changing calls share
 * one wrapper that authorises, parses, acts and replies, in that order. The connection count and
 * the last activity time sit under stateLock_ and feed a repeating timer that ends a quiet
 * process. create has to come before start, which resumes the listener that create builds.
 */
#include "adminhelper/helper_listener.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "adminhelper/helper_calls.h"
#include "adminhelper/helper_cli_symlink.h"
#include "adminhelper/helper_firewall.h"
#include "adminhelper/helper_log.h"
#include "adminhelper/helper_vlan.h"
#include "adminhelper/helper_bridged_interfaces.h"
#include "adminhelper/resolved_routing.h"
#include "adminhelper/resolver_files.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/socket_activation.h"
#include "platform/netconfig/netconfig.h"
#include "platform/security/security.h"

namespace corvane::adminhelper {

namespace fs = std::filesystem;
using nlohmann::json;

// The two identifiers are joined inside parentheses because `and` binds tighter than `or` in the
// requirement language. Without them the team clause would hold for the second identifier alone.
std::string clientRequirement() {
    std::string requirement =
        "anchor apple generic and (identifier \"com.halvorn.corvane\" or identifier \"com.halvorn.corvane.service\") "
        "and certificate leaf[subject.OU] = \"";
    requirement += kMakerTeam;
    requirement += '"';
    return requirement;
}

// Names no identifier and no team, as it is put to the helper's own signature and asks just for
// the two certificate fields. They are the same two that developerIDRequirement adds for callers,
// so change both together; otherwise the helper could demand of callers something it hasn't
// checked in itself.
std::string selfTestRequirement() {
    return "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists";
}

// Extends the client text with `and`, so a signature that passes this one passes clientRequirement
// too.
std::string developerIDRequirement() {
    return clientRequirement() +
           " and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists";
}

// Reads the list afresh on each call. An executable at /x/tool looks for /x/tool-Info.plist, right
// beside it; an unknown path, an unreadable list or a missing key all fall through to the fixed
// text at the end.
std::string helperVersion() {
    if (auto executable = platform::currentExecutablePath()) {
        const fs::path list = executable->parent_path() / (executable->filename().string() + "-Info.plist");
        if (auto info = platform::readInfoPropertyList(list))
            if (auto version = platform::infoText(*info, "CFBundleShortVersionString")) return *version;
    }
    return "7";
}

// The login window is reported as a user of its own, so it is turned into "nobody" here. Otherwise
// its uid would pass for a console user in authorizeCaller. Nothing is cached, since the user at
// the console can change while the helper runs.
std::optional<uid_t> consoleUserID() {
    auto user = netconfig::consoleUser();
    if (!user || user->name == "loginwindow") return std::nullopt;
    return user->uid;
}

namespace {

// Matched as whole strings, and the same two names that clientRequirement spells out. A name added
// only here would pass the first check in validateCaller and then fail the requirement set on the
// connection.
constexpr std::string_view kAllowedIdentifiers[] = {"com.halvorn.corvane", "com.halvorn.corvane.service"};
// Compared with a strict `>`. If the last activity falls on a tick and ticks come exactly 30
// seconds apart, the check at 120 seconds doesn't end the process and the one at 150 does.
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr auto kIdleTick = std::chrono::seconds(30);

// Whether the helper itself carries a Developer ID signature, decided once.
bool helperIsDeveloperIDSigned() {
    // A static local is initialised once, even with several threads calling, so the first answer
    // stands for the life of the process, a false one included.
    static const bool signedByDeveloperID = [] {
        try {
            auto own = security::ownSigningInformation();
            return own && security::Requirement::compile(selfTestRequirement()).isSatisfiedBy(*own);
        } catch (const std::exception&) {
            // Caught inside the initialiser: an exception that left it would leave the static
            // uninitialised, to be tried again on the next call, and would surface in
            // validateCaller.
            return false;
        }
    }();
    return signedByDeveloperID;
}

// Picks the text by the same test that validateCaller uses, so the check at connection time and
// the one on later messages ask for the same certificates. The reference stays valid because the
// string is static.
const std::string& callerRequirement() {
    static const std::string text = helperIsDeveloperIDSigned() ? developerIDRequirement() : clientRequirement();
    return text;
}

// The pointer form of dynamic_cast gives null for other exception types, which then fall back to
// what().
std::string errorText(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// An absent text becomes a JSON null rather than being dropped, so the other elements of a reply
// keep their positions.
json textOrNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// dump() throws on strings that aren't valid UTF-8, so texts put into a reply have to be UTF-8.
void sendJSON(const xpc::Reply& reply, const json& value) { reply.sendText(value.dump()); }

}  // namespace

// Activity starts at the moment of construction; a zero time point would make a fresh helper look
// long idle. An empty action is replaced by _exit, which ends the process at once without running
// static destructors or atexit handlers.
HelperListener::HelperListener(ExitAction exitAction)
    : lastActivity_(dispatch::now()), exit_(exitAction ? std::move(exitAction) : [](int status) { ::_exit(status); }) {}

// Uses `new` because the constructor is private and out of make_shared's reach. The delegate is
// set once the shared pointer exists, since it needs a weak one: the object owns the listener, and
// a strong capture in the listener's delegate would keep both alive for good.
std::shared_ptr<HelperListener> HelperListener::create(ExitAction exitAction) {
    std::shared_ptr<HelperListener> self(new HelperListener(std::move(exitAction)));
    self->listener_ = xpc::Listener::forService(std::string(kHelperMachService), xpc::ServiceScope::privileged);
    std::weak_ptr<HelperListener> weak = self;
    self->listener_->setDelegate([weak](const std::shared_ptr<xpc::Connection>& connection) {
        auto strong = weak.lock();
        // Once the object is gone the answer is false, and the connection is turned away.
        return strong && strong->validateCaller(connection);
    });
    return self;
}

// Takes stateLock_ itself, and the mutex isn't recursive, so it must not be called with the lock
// held.
void HelperListener::touch() {
    std::lock_guard guard(stateLock_);
    lastActivity_ = dispatch::now();
}

long long HelperListener::activeConnections() const {
    std::lock_guard guard(stateLock_);
    return activeConnections_;
}

// Judges a new connection in two stages. The peer's signing information is checked here, by team
// and identifier and, when the helper has a Developer ID signature, by the full requirement. Then
// the requirement is set on the connection for its later messages. False at either stage turns the
// connection away before it is counted.
bool HelperListener::validateCaller(const std::shared_ptr<xpc::Connection>& connection) {
    const auto peer = connection->peer();
    const pid_t pid = peer ? peer->pid : 0;
    const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
    bool accepted = false;
    if (peer) {
        if (auto information = security::signingInformation(pid)) {
            const bool identified =
                information->teamIdentifier == kMakerTeam &&
                std::find(std::begin(kAllowedIdentifiers), std::end(kAllowedIdentifiers), information->identifier) !=
                    std::end(kAllowedIdentifiers);
            accepted = identified;
            // This stage can only narrow the answer: a caller that failed the team or identifier
            // check never gets here. A requirement that doesn't compile counts as a refusal.
            if (identified && helperIsDeveloperIDSigned()) {
                try {
                    accepted = security::Requirement::compile(developerIDRequirement()).isSatisfiedBy(*information);
                } catch (const std::exception&) {
                    accepted = false;
                }
            }
        }
    }
    if (!accepted) {
        helperLog("Rejected XPC client pid=" + std::to_string(pid) + " uid=" + std::to_string(uid) +
                  ": not Corvane or its service signed by " + std::string(kMakerTeam) + ".");
        return false;
    }
    try {
        // Set before the queue, the interface and the count, so a connection that can't be given
        // its requirement exports nothing and leaves activeConnections_ as it was.
        connection->setCodeSigningRequirement(callerRequirement());
    } catch (const std::exception&) {
        return false;
    }
    // Its requests wait for pfctl to finish.
    connection->setQueue(dispatch::Queue::serialForBlockingWork("com.halvorn.corvane.adminhelper.connection"));
    connection->setExportedInterface(makeInterface());
    {
        // Counted after the last refusal. The invalidation handler below takes the count back, and
        // a connection counted but then refused would hold the process open.
        std::lock_guard guard(stateLock_);
        ++activeConnections_;
        lastActivity_ = dispatch::now();
    }
    std::weak_ptr<HelperListener> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->stateLock_);
        // Held at zero because exitIfIdle tests for `!= 0`: a negative count would keep the helper
        // from ever ending as idle.
        self->activeConnections_ = std::max<long long>(self->activeConnections_ - 1, 0);
        // The end of a connection restarts the quiet period, so a client has the full two minutes
        // to connect again before the process goes.
        self->lastActivity_ = dispatch::now();
    });
    return true;
}

// Returns nothing when the change is allowed. It reads the connection being served, so it has to
// run inside a request's handler; elsewhere there is no peer and the answer is the refusal. With
// uid 501 at the console and not an administrator, applyFirewall is allowed, while createVLAN is
// refused and logged as "Refused createVLAN for uid 501: not an administrator."
std::optional<std::string> HelperListener::authorizeCaller(bool adminOnly, std::string_view operation) {
    const auto connection = xpc::Connection::current();
    const auto peer = connection ? connection->peer() : std::nullopt;
    if (!peer) return std::string(kRefusal);
    const uid_t uid = peer->uid;
    if (netconfig::userIsAdministrator(uid)) return std::nullopt;
    // An empty optional equals no uid, so with nobody at the console only administrators pass.
    if (!adminOnly && consoleUserID() == uid) return std::nullopt;
    helperLog("Refused " + std::string(operation) + " for uid " + std::to_string(uid) + ": not an administrator" +
              (adminOnly ? "" : " or the console user") + ".");
    return std::string(kRefusal);
}

// Builds the call table for one connection. The handlers hold the listener weakly, as they live
// with the connection and may outlast it. Needs an object already owned by a shared pointer, as
// create returns.
xpc::Interface HelperListener::makeInterface() {
    std::weak_ptr<HelperListener> weak = weak_from_this();
    xpc::Interface interface;

    // A changing method with a (result, error) or (error) reply: authorised,
    // its arguments read by `read`, then `act`ed on, its failure logged under
    // the operation's name. Arguments that don't read change nothing.
    auto changing = [weak](std::string selector, std::string operation, bool adminOnly, bool hasResult, auto read,
                           auto act) {
        // Everything is captured by copy, because the handler runs long after this function's
        // locals are gone.
        return std::pair{std::move(selector), [weak, operation, adminOnly, hasResult, read, act](xpc::Data data,
                                                                                                 xpc::Reply reply) {
                             // The array's length is part of the protocol: a created VLAN answers
                             // ["vlan0",null], while a successful removal answers [null]. With
                             // hasResult false the result is dropped.
                             auto answer = [&](std::optional<std::string> result, std::optional<std::string> error) {
                                 if (hasResult) sendJSON(reply, json::array({textOrNull(result), textOrNull(error)}));
                                 else sendJSON(reply, json::array({textOrNull(error)}));
                             };
                             auto self = weak.lock();
                             if (!self) return answer(std::nullopt, std::string(kRefusal));
                             // Comes before the authorisation, so a refused request counts as
                             // activity too.
                             self->touch();
                             // Authorised before the arguments are read: a caller without the
                             // right gets the refusal whatever it sent.
                             if (auto refusal = self->authorizeCaller(adminOnly, operation))
                                 return answer(std::nullopt, refusal);
                             const auto args =
                                 read(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
                             if (!args) return answer(std::nullopt, std::string(kUnreadable));
                             try {
                                 // An exception from the action turns into an error reply, so the
                                 // client gets an answer and the connection goes on serving.
                                 answer(act(*args), std::nullopt);
                             } catch (const std::exception& error) {
                                 const std::string text = errorText(error);
                                 helperLog(operation + " failed: " + text);
                                 answer(std::nullopt, text);
                             }
                         }};
    };
    // The caller's uid, and whether it may adopt unowned firewall policies.
    struct Caller {
        uid_t uid;
        bool claimLegacy;
    };
    // Asks for the peer again, since an action receives just its arguments. It runs within the
    // same request as authorizeCaller and so sees the same connection.
    auto firewallCaller = []() -> std::optional<Caller> {
        const auto connection = xpc::Connection::current();
        const auto peer = connection ? connection->peer() : std::nullopt;
        if (!peer) return std::nullopt;
        const auto console = consoleUserID();
        // With uid 501 at the console, a request from 501 may claim and one from administrator 502
        // may not. With nobody at the console, whoever got past the authorisation may.
        return Caller{peer->uid, !console || *console == peer->uid};
    };
    // Derives from runtime_error so that the catch in `changing` replies with the same text as a
    // failed authorisation.
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error(std::string(kRefusal)) {}
    };

    interface.addCall("helperVersionWithReply:", [weak](xpc::Data, xpc::Reply reply) {
        if (auto self = weak.lock()) self->touch();
        sendJSON(reply, json::array({helperVersion()}));
    });
    {
        // The two flags are adminOnly and hasResult, here and in the entries below. The console
        // user may apply a policy without being an administrator, and the reply has a place for a
        // result.
        auto [name, handler] = changing("applyFirewallWithPolicyData:withReply:", "applyFirewall", false, true,
                                        readFirewallPolicyArguments,
                                        [firewallCaller](const FirewallPolicyArguments& args) -> std::optional<std::string> {
                                            auto caller = firewallCaller();
                                            if (!caller) throw Refused();
                                            return HelperFirewall::apply(args.policyData, caller->uid,
                                                                         caller->claimLegacy);
                                        });
        interface.addCall(name, handler);
    }
    {
        auto [name, handler] = changing("removeFirewallWithReply:", "removeFirewall", false, false, readNoArguments,
                                        [firewallCaller](const NoArguments&) -> std::optional<std::string> {
                                            auto caller = firewallCaller();
                                            if (!caller) throw Refused();
                                            HelperFirewall::remove(caller->uid, caller->claimLegacy);
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    interface.addCall("firewallReportWithReply:", [weak](xpc::Data, xpc::Reply reply) {
        if (auto self = weak.lock()) self->touch();
        // Keeps the (result, error) shape by hand, with the error always null.
        sendJSON(reply, json::array({HelperFirewall::statusReport(), nullptr}));
    });
    {
        // Unlike the firewall calls this asks for an administrator; being at the console isn't
        // enough. The result is the name of the new interface.
        auto [name, handler] = changing("createVLANWithName:tag:parentBSD:withReply:", "createVLAN", true, true,
                                        readVLANCreationArguments,
                                        [](const VLANCreationArguments& args) -> std::optional<std::string> {
                                            return HelperVLAN::create(args.name, args.tag, args.parentBSD);
                                        });
        interface.addCall(name, handler);
    }
    {
        auto [name, handler] = changing("deleteVLANWithBsdName:withReply:", "deleteVLAN", true, false,
                                        readVLANDeletionArguments,
                                        [](const VLANDeletionArguments& args) -> std::optional<std::string> {
                                            HelperVLAN::remove(args.bsdName);
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    {
        auto [name, handler] = changing("setBridgedInterfacesWithNames:withReply:", "setBridgedInterfaces", true, false,
                                        readBridgedInterfacesArguments,
                                        [](const BridgedInterfacesArguments& args) -> std::optional<std::string> {
                                            HelperBridgedInterfaces::set(args.names);
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    {
        // Open to the console user as well. readNoArguments still has to accept the message before
        // the action runs.
        auto [name, handler] = changing("installCLISymlinkWithReply:", "installCLISymlink", false, false,
                                        readNoArguments, [](const NoArguments&) -> std::optional<std::string> {
                                            HelperCLISymlink::install();
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    {
        auto [name, handler] = changing("removeCLISymlinkWithReply:", "removeCLISymlink", false, false,
                                        readNoArguments, [](const NoArguments&) -> std::optional<std::string> {
                                            HelperCLISymlink::remove();
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    {
        auto [name, handler] = changing("setCorvaneResolverWithEnabled:withReply:", "setCorvaneResolver", false, false,
                                        readResolverArguments,
                                        [](const ResolverArguments& args) -> std::optional<std::string> {
                                            // Where systemd-resolved serves the names, it
                                            // routes the zones; else the resolver files.
                                            if (resolvedRuns()) {
                                                // The way is chosen anew on each call, by what
                                                // serves names at that moment, and not remembered
                                                // from the last one.
                                                if (args.enabled) installResolvedRouting();
                                                else removeResolvedRouting();
                                            } else if (args.enabled) {
                                                installResolverFiles();
                                            } else {
                                                removeResolverFiles();
                                                // Forgets a record left from a time when
                                                // systemd-resolved served the machine; otherwise a
                                                // later `--reapply` would have
                                                // restoreResolvedRouting act on names that are
                                                // switched off.
                                                recordResolvedNames(false);
                                            }
                                            return std::nullopt;
                                        });
        interface.addCall(name, handler);
    }
    interface.addCall("shutdownForUpgradeWithReply:", [weak](xpc::Data, xpc::Reply reply) {
        // Both branches answer with an empty array, so the client isn't left waiting even when the
        // listener is already gone.
        if (auto self = weak.lock()) self->shutdownForUpgrade(reply);
        else sendJSON(reply, json::array());
    });
    return interface;
}

// The reply goes out first and the exit follows 300 milliseconds later on another queue, which
// leaves the answer time to reach the client. The action is copied, so it doesn't depend on this
// object still being there.
void HelperListener::shutdownForUpgrade(const xpc::Reply& reply) {
    helperLog("Shutdown requested for upgrade; exiting so launchd re-execs the new binary.");
    sendJSON(reply, json::array());
    auto exitAction = exit_;
    dispatch::asyncAfter(dispatch::Queue::global(), std::chrono::milliseconds(300), [exitAction] { exitAction(0); });
}

// A one-shot timer that arms its successor, which takes its place in idleTimer_. The weak pointer
// ends the chain once the listener is destroyed.
void HelperListener::scheduleIdleCheck() {
    std::weak_ptr<HelperListener> weak = weak_from_this();
    idleTimer_ = dispatch::asyncAfter(dispatch::Queue::global(), kIdleTick, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->exitIfIdle();
        // Reached only when the check didn't end the process, or when the exit action returns, as
        // a test's does.
        self->scheduleIdleCheck();
    });
}

// An open connection holds the process however long it has been silent; without one, the time
// since the last activity decides.
void HelperListener::exitIfIdle() {
    dispatch::Duration idle{};
    {
        std::lock_guard guard(stateLock_);
        if (activeConnections_ != 0) return;
        idle = dispatch::now() - lastActivity_;
    }
    if (idle > kIdleLimit) {
        helperLog("Idle; exiting. launchd will relaunch on the next request.");
        // Called with the lock already released, so an exit action may call activeConnections
        // without a deadlock.
        exit_(0);
    }
}

void HelperListener::start() {
    // Started by its socket (systemd), the helper serves the socket the init
    // system listens on, which stays when the helper ends for being idle.
    if (auto passed = platform::takeActivatedListeningSocket(listener_->socketPath()))
        listener_->resume(std::move(*passed));
    else
        listener_->resume();
    // The timer and the log line come after resume: if resuming throws, no timer is left running
    // and nothing claims that the helper listens.
    scheduleIdleCheck();
    helperLog("Helper " + helperVersion() + " listening on " + std::string(kHelperMachService) + ".");
}

void HelperListener::startListening() {
    start();
    // The loop keeps the [[noreturn]] promise even if runMainLoop comes back.
    for (;;) dispatch::runMainLoop();
}

// Only the first argument counts: "--status --version" gives status. With no argument, or an argc
// of 0, the text is empty and the daemon is meant.
HelperCommand readHelperCommand(int argc, const char* const* argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--version") return HelperCommand::version;
    if (first == "--reapply") return HelperCommand::reapply;
    if (first == "--status") return HelperCommand::status;
    return HelperCommand::serve;
}

int helperMain(int argc, char** argv) {
    const HelperCommand command = readHelperCommand(argc, argv);
    // Answered ahead of the root check, so an ordinary user can ask for the version. The other
    // commands need root.
    if (command == HelperCommand::version) {
        std::cout << helperVersion() << '\n';
        return 0;
    }
    if (::getuid() != 0) {
        std::fputs("CorvaneAdminHelper must run as root (launchd LaunchDaemon).\n", stderr);
        return 1;
    }
    if (command == HelperCommand::reapply) {
        HelperFirewall::reapplyAtBoot();
        // The VM names' link is gone after a restart, as the tables are.
        restoreResolvedRouting();
        return 0;
    }
    if (command == HelperCommand::status) {
        std::cout << HelperFirewall::statusReport() << '\n';
        return 0;
    }
    // Puts the firewall back before a listener exists, so no client's change can run in between.
    // This happens on every serving start, also on a relaunch after an idle exit.
    HelperFirewall::reapplyAtBoot();
    auto listener = HelperListener::create();
    try {
        listener->startListening();
    } catch (const std::exception& error) {
        // Failing to listen ends the process with status 1, unlike the idle exit, which reports 0.
        helperLog("The helper couldn't listen on " + std::string(kHelperMachService) + ": " + errorText(error));
        return 1;
    }
}

}  // namespace corvane::adminhelper
