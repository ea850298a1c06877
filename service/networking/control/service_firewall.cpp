/*
 * Works out which networks' firewall rules can be put in force now, has the privileged helper load
 * them, and publishes a status for each firewalled network. The timer that start arms and the
 * refresh that scheduleRefresh posts both end in apply(false), which runs applyLocked under
 * queue_: read the networks, settle a subnet for each, build the policies, send them if they
 * changed, record the statuses. queue_ lets one pass run at a time and covers the fingerprint, the
 * failed-send flag, the timer and the callback. statusLock_ covers only the published statuses, so
 * they can be read while a pass waits for the helper. The calls to the outside go through seams_.
 */
#include "service/networking/control/service_firewall.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "base/utf8.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/xpc/xpc.h"
#include "service/core/rotating_file_log.h"
#include "service/networking/network_host_client.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using NetworkFirewall::HostAddress;
using NetworkFirewall::SubnetClaim;

namespace {

constexpr auto kFirstTick = 3s;
constexpr auto kTickInterval = 30s;
constexpr double kSubnetsTimeout = 2.0;
// Fifteen lookups have fourteen pauses between them, so one refresh sleeps at most 14 s, on top of
// the time the lookups themselves take.
constexpr int kRefreshAttempts = 15;
constexpr auto kRefreshPause = 1s;
constexpr auto kHelperTimeout = 20s;

bool firewalled(const CustomNetworkConfig& network) { return network.firewall && network.firewall->enabled; }

std::string stateName(FirewallNetworkStatus::State state) { return std::string(enumName(state)); }

// The first host address of a subnet's canonical form.
std::optional<std::string> gatewayOf(const std::string& subnet) {
    const auto canonical = NetworkFirewall::canonicalVMNetSubnet(subnet);
    if (!canonical) return std::nullopt;
    auto cidr = NetworkFirewall::parseIPv4CIDR(*canonical);
    if (!cidr) return std::nullopt;
    cidr->address[3] |= 1;
    return NetworkFirewall::formatIPv4(cidr->address);
}

// A claim on a subnet that the Mac has live on one of its virtual-network
// bridges while this user's host doesn't report it for the network belongs
// to a network of someone else (another user's host), so this user's stale
// or configured claim mustn't displace its rules.
void settleClaimsLiveElsewhere(std::map<UUID, SubnetClaim>& claims, const std::map<UUID, std::string>& live,
                               const std::vector<HostAddress>& addresses) {
    // Subnets are compared in canonical form on both sides, so two spellings of one subnet count
    // as the same.
    std::set<std::string> reported;
    for (const auto& [id, subnet] : live)
        if (auto canonical = NetworkFirewall::canonicalVMNetSubnet(subnet)) reported.insert(*canonical);
    for (auto& [id, claim] : claims) {
        // A network that is live for this user keeps its claim whatever the Mac's bridges show.
        if (claim.kind != SubnetClaim::Kind::subnet || live.contains(id)) continue;
        const auto canonical = NetworkFirewall::canonicalVMNetSubnet(claim.text);
        // A subnet this user's host reports under another of its networks isn't someone else's, so
        // the claim is left alone here.
        if (!canonical || reported.contains(*canonical)) continue;
        const auto cidr = NetworkFirewall::parseIPv4CIDR(*canonical);
        if (!cidr) continue;
        const bool liveOnMac = std::any_of(addresses.begin(), addresses.end(), [&](const HostAddress& address) {
            // The prefix test below needs exactly four bytes, so addresses of any other length,
            // such as IPv6 ones, are passed over.
            if (!isVirtualNetworkBridge(address.interface) || address.bytes.size() != 4) return false;
            NetworkFirewall::IPv4Bytes bytes{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]};
            return NetworkFirewall::samePrefix(bytes, cidr->address, cidr->prefixLength);
        });
        if (liveOnMac)
            claim = SubnetClaim::taken(*canonical +
                                       " belongs to another network right now. The rules load when a VM starts on "
                                       "this one.");
    }
}

std::optional<UUID> uuidKey(std::string_view text) { return UUID::parse(text); }

// The application's remembered subnets: the first non-empty piece of each
// "|"-separated value.
std::map<UUID, std::string> subnetsFromPreferences() {
    // Stays empty and is what each failure returns; entries are gathered in `found` instead, so a
    // half-read dictionary isn't handed out.
    std::map<UUID, std::string> result;
    const auto bytes = platform::tryReadFile(applicationPreferencesFile(), 16u * 1024u * 1024u);
    if (!bytes || bytes->empty()) return result;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) return result;
    // The dictionary belongs to `root`, so it is not freed by itself and can't be used once `root`
    // is freed.
    plist_t dict = plist_get_node_type(root) == PLIST_DICT
                       ? plist_dict_get_item(root, std::string(kLastKnownSubnetsKey).c_str())
                       : nullptr;
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
        plist_free(root);
        return result;
    }
    std::map<UUID, std::string> found;
    bool allTexts = true;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    while (iter) {
        // libplist allocates the key for the caller, who must free it, while the value still
        // belongs to the dictionary. A null key marks the end of the entries.
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (!key) break;
        const std::string keyText = key;
        free(key);
        // One value that isn't a string makes the whole dictionary count as unusable. The loop
        // still runs on, so that the remaining keys are freed.
        if (!value || plist_get_node_type(value) != PLIST_STRING) {
            allTexts = false;
            continue;
        }
        char* text = nullptr;
        plist_get_string_val(value, &text);
        const std::string valueText = text ? text : "";
        free(text);
        const auto id = uuidKey(keyText);
        if (!id) continue;
        std::size_t start = 0;
        while (start <= valueText.size()) {
            const std::size_t bar = valueText.find('|', start);
            const std::size_t length = bar == std::string::npos ? std::string::npos : bar - start;
            const std::string piece = valueText.substr(start, length);
            if (!piece.empty()) {
                found.emplace(*id, piece);
                break;
            }
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    free(iter);
    plist_free(root);
    return allTexts ? found : result;
}

// What one helper call's handlers and its waiting caller share.
struct HelperReply {
    // Held by shared_ptr in each handler, so one that fires after the caller has returned still
    // finds a live object.
    std::mutex lock;
    std::condition_variable done;
    std::optional<HelperResult> result;

    void finish(HelperResult value) {
        std::lock_guard guard(lock);
        // The first outcome wins. Reply, error, invalidation and timeout can race, and whichever
        // comes later must not replace what the caller may already have taken.
        if (result) return;
        result = std::move(value);
        done.notify_all();
    }
};

}  // namespace

std::string HelperFailure::description() const {
    // Only a refusal carries its own text; the other two kinds have fixed ones.
    switch (kind) {
    case Kind::refused: return text;
    case Kind::unavailable: return std::string(kHelperUnavailableText);
    case Kind::noAnswer: return std::string(kHelperNoAnswerText);
    }
    return text;
}

// Accepts "bridge" followed by a number of 100 or more: bridge100 passes, while bridge0, bridge99
// and bridge10x don't. At most six digits are allowed, which keeps the number at 999999 or less
// and within an int.
bool isVirtualNetworkBridge(std::string_view name) {
    if (!name.starts_with("bridge")) return false;
    const std::string_view digits = name.substr(6);
    if (digits.empty() || digits.size() > 6) return false;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number >= 100;
}

fs::path applicationPreferencesFile() {
    return platform::homeDirectory() / "Library" / "Preferences" /
           (std::string(kApplicationDefaultsSuite) + ".plist");
}

ServiceFirewallSeams ServiceFirewallSeams::standard() {
    ServiceFirewallSeams seams;
    seams.liveSubnets = [](double timeout) { return networking::NetworkHostSession::subnets(timeout); };
    seams.hostAddresses = [] { return NetworkFirewall::hostAddresses(); };
    seams.sendToHelper = [](const std::vector<FirewallNetworkPolicy>& policies) {
        return ServiceFirewall::sendToHelperOverXPC(policies);
    };
    seams.networksFile = [] { return CustomNetworkLibrary::fileURL(); };
    seams.sleep = [](dispatch::Duration delay) { std::this_thread::sleep_for(delay); };
    seams.log = [](std::string_view message) { logService(message); };
    return seams;
}

ServiceFirewall::ServiceFirewall(ServiceFirewallSeams seams) : seams_(std::move(seams)) {}

ServiceFirewall::~ServiceFirewall() { timer_.cancel(); }

// Under the apply lock, so that once it returns an apply running meanwhile
// has finished and no later one calls the old callback.
void ServiceFirewall::setOnChange(std::function<void()> onChange) {
    std::lock_guard guard(queue_);
    onChange_ = std::move(onChange);
}

void ServiceFirewall::start() {
    std::lock_guard guard(queue_);
    // A second start would set up a second chain of ticks beside the first.
    if (started_) return;
    started_ = true;
    scheduleTick(kFirstTick);
}

// The timer re-arms itself after each pass, holding the firewall weakly.
void ServiceFirewall::scheduleTick(dispatch::Duration delay) {
    // Needs an object owned by a shared_ptr; otherwise the weak pointer is empty and the tick does
    // nothing. The caller holds queue_, which guards timer_.
    std::weak_ptr<ServiceFirewall> weak = weak_from_this();
    timer_ = dispatch::asyncAfter(dispatch::Queue::global(), delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->apply(false);
        // apply has released the lock by now, so it can be taken again here. The next tick is
        // counted from the end of this pass, so a slow pass delays the next one instead of
        // overlapping it. `self` is declared before the guard, so the lock is released before what
        // may be the last reference goes.
        std::lock_guard guard(self->queue_);
        self->scheduleTick(kTickInterval);
    });
}

void ServiceFirewall::scheduleRefresh(const std::vector<UUID>& networkIDs) {
    if (networkIDs.empty()) return;
    std::weak_ptr<ServiceFirewall> weak = weak_from_this();
    // The refresh can sleep and wait for many seconds, so it runs off the caller's thread, with
    // its own copy of the ids.
    dispatch::Queue::global().post([weak, networkIDs] {
        if (auto self = weak.lock()) self->refreshFromNetworks(networkIDs);
    });
}

std::optional<std::vector<CustomNetworkConfig>> ServiceFirewall::readNetworks() const {
    const fs::path file = seams_.networksFile();
    std::error_code error;
    // A missing file means no networks, an empty list. A file that can't be checked, read or
    // decoded gives nullopt, which must stay distinct: applyLocked then keeps the present
    // statuses, whereas an empty list would read as no network having its firewall on.
    if (!fs::exists(file, error)) {
        if (error) return std::nullopt;
        return std::vector<CustomNetworkConfig>{};
    }
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return std::nullopt;
    try {
        return decodeJSON<std::vector<CustomNetworkConfig>>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ServiceFirewall::refreshFromNetworks(const std::vector<UUID>& networkIDs) {
    const std::vector<CustomNetworkConfig> networks = readNetworks().value_or(std::vector<CustomNetworkConfig>{});
    std::vector<UUID> pending;
    bool any = false;
    for (const auto& network : networks) {
        if (std::find(networkIDs.begin(), networkIDs.end(), network.id) == networkIDs.end() || !firewalled(network))
            continue;
        any = true;
        // Only networks without a configured subnet are waited for. When each one asked for has
        // its own, the loop below is skipped and the rules are applied at once.
        if (!network.ipv4Subnet || NetworkFirewall::trimmed(*network.ipv4Subnet).empty())
            pending.push_back(network.id);
    }
    if (!any) return;
    for (int attempt = 1; !pending.empty() && attempt <= kRefreshAttempts; ++attempt) {
        std::map<UUID, std::string> live;
        try {
            // A lookup that throws leaves `live` empty and simply uses up one attempt.
            live = seams_.liveSubnets(kSubnetsTimeout);
        } catch (const std::exception&) {
        }
        if (std::all_of(pending.begin(), pending.end(), [&](const UUID& id) { return live.contains(id); })) break;
        if (attempt < kRefreshAttempts) seams_.sleep(kRefreshPause);
    }
    // Runs even when the attempts ran out; the later ticks then pick up a subnet that appears
    // after that. queue_ wasn't held during the wait, so other passes could run meanwhile.
    apply(false);
}

std::vector<FirewallNetworkStatus> ServiceFirewall::currentStatuses() const {
    std::lock_guard guard(statusLock_);
    return statuses_;
}

std::vector<FirewallNetworkStatus> ServiceFirewall::apply(bool enforce) {
    std::unique_lock guard(queue_);
    return applyLocked(enforce);
}

// The caller must hold queue_. `enforce` lifts the two shortcuts that leave out sending an empty
// set; it doesn't force a resend of a set that the fingerprint shows as applied.
std::vector<FirewallNetworkStatus> ServiceFirewall::applyLocked(bool enforce) {
    const auto read = readNetworks();
    if (!read) return currentStatuses();
    const std::vector<CustomNetworkConfig>& networks = *read;
    std::vector<CustomNetworkConfig> firewalledNetworks;
    std::set<UUID> existing;
    for (const auto& network : networks) {
        existing.insert(network.id);
        if (firewalled(network)) firewalledNetworks.push_back(network);
    }

    // A failed lookup leaves this empty, and the pass goes on with the configured and remembered
    // subnets.
    std::map<UUID, std::string> live;
    try {
        live = seams_.liveSubnets(kSubnetsTimeout);
    } catch (const std::exception&) {
    }
    const std::map<UUID, std::string> remembered = loadLastKnownSubnets();
    const auto updated = NetworkFirewall::rememberLiveSubnets(live, remembered, existing);
    // Written only on a change, so the regular ticks don't rewrite the file each time.
    if (updated != remembered) saveLastKnownSubnets(updated);

    // An empty set whose send failed is sent again by every pass, so the
    // helper doesn't keep enforcing rules the user turned off.
    if (firewalledNetworks.empty() && !enforce && !lastSendFailed_) {
        logStatuses({});
        return currentStatuses();
    }

    const std::vector<HostAddress> addresses = seams_.hostAddresses();
    auto claims = NetworkFirewall::review(firewalledNetworks, networks, live, remembered);
    settleClaimsLiveElsewhere(claims, live, addresses);

    // Each firewalled network ends up either here, with the reason it has no policy yet, or in
    // `policies`. noSubnet is set only when no subnet is known, not when the subnet is taken by
    // another network.
    std::map<UUID, std::string> waiting;
    bool noSubnet = false;
    std::vector<FirewallNetworkPolicy> policies;
    for (const auto& network : firewalledNetworks) {
        const auto claim = claims.find(network.id);
        if (claim != claims.end() && claim->second.kind == SubnetClaim::Kind::subnet) {
            FirewallNetworkPolicy policy;
            policy.networkID = network.id;
            policy.name = network.name;
            policy.subnetCIDR = claim->second.text;
            policy.gatewayIPv4 = gatewayOf(claim->second.text);
            policy.dnsProxyEnabled =
                network.mode == CustomNetworkConfig::NetworkMode::shared ? network.dnsProxyEnabled : false;
            policy.policy = *network.firewall;
            policies.push_back(std::move(policy));
        } else if (claim != claims.end() && claim->second.kind == SubnetClaim::Kind::taken) {
            waiting[network.id] = claim->second.text;
        } else {
            waiting[network.id] = std::string(kFirewallWaitingText);
            noSubnet = true;
        }
    }

    const NetworkFirewall::Review review = NetworkFirewall::checkSubnets(policies, addresses);
    std::vector<FirewallNetworkPolicy> set;
    for (FirewallNetworkPolicy policy : review.enforceable) {
        // Works on a copy, because review.enforceable is read again for the statuses. Enabled
        // rules with a problem are left out so that the rest of the network's rules still load;
        // disabled ones stay in the set.
        std::erase_if(policy.policy.rules,
                      [](const FirewallRule& rule) { return rule.enabled && NetworkFirewall::ruleProblem(rule); });
        set.push_back(std::move(policy));
    }
    const std::string print = fingerprint(set);

    std::optional<std::string> helperError;
    // Two cases send nothing. In the first, this same set was the last one accepted. In the
    // second, the set is empty while a network's subnet is still unknown: sending it would replace
    // the helper's rules with none just because the subnet hasn't shown up yet. An explicit
    // enforce or an earlier failed send overrides the second case.
    if (appliedFingerprint_ && *appliedFingerprint_ == print) {
    } else if (noSubnet && !enforce && set.empty() && !lastSendFailed_) {
    } else {
        // Blocks with queue_ held until the helper answers or the call gives up, so other passes
        // wait behind it.
        const HelperResult result = seams_.sendToHelper(set);
        if (result.failure) {
            helperError = result.failure->description();
            lastSendFailed_ = true;
        } else {
            appliedFingerprint_ = print;
            lastSendFailed_ = false;
        }
    }
    // True for a set accepted just now and for one unchanged since it was accepted; false after a
    // failed send or the skipped empty set.
    const bool inForce = appliedFingerprint_ && *appliedFingerprint_ == print;

    std::vector<FirewallNetworkStatus> statuses;
    for (const auto& network : firewalledNetworks) {
        FirewallNetworkStatus status;
        status.networkID = network.id.string();
        status.name = network.name;
        // The default stands for a refused network and for one whose policy the helper didn't
        // take; the branches below add the reason.
        status.state = FirewallNetworkStatus::State::notEnforced;
        if (auto reason = waiting.find(network.id); reason != waiting.end()) {
            status.state = FirewallNetworkStatus::State::waiting;
            status.detail = reason->second;
        } else if (auto refused = std::find_if(review.refused.begin(), review.refused.end(),
                                               [&](const auto& note) { return note.networkID == network.id; });
                   refused != review.refused.end()) {
            status.detail = refused->problem;
        } else if (auto policy = std::find_if(review.enforceable.begin(), review.enforceable.end(),
                                              [&](const auto& p) { return p.networkID == network.id; });
                   policy != review.enforceable.end()) {
            status.subnet = policy->subnetCIDR;
            for (const auto& note : review.skippedRules)
                if (note.networkID == network.id) status.skippedRules.push_back(note.label + ": " + note.problem);
            if (inForce) {
                status.state = FirewallNetworkStatus::State::enforced;
            } else {
                // helperError is set here: a network in review.enforceable makes the set
                // non-empty, so if it isn't in force, a send was tried in this pass and failed.
                status.detail = helperError;
            }
        }
        statuses.push_back(std::move(status));
    }
    logStatuses(statuses);
    return statuses;
}

void ServiceFirewall::logStatuses(std::vector<FirewallNetworkStatus> statuses) {
    {
        std::lock_guard guard(statusLock_);
        // Unchanged statuses are neither logged nor announced, so a tick every 30 s stays silent
        // until something differs.
        if (statuses == statuses_) return;
        statuses_ = statuses;
    }
    std::string line = "Firewall: ";
    if (statuses.empty()) line += "no network has it on.";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (i) line += "; ";
        line += statuses[i].name + "=" + stateName(statuses[i].state);
        if (statuses[i].detail) line += " (" + *statuses[i].detail + ")";
    }
    seams_.log(line);
    // Runs with queue_ held by the pass but statusLock_ released. The callback may call
    // currentStatuses, but must not call apply, start or setOnChange on this thread, as they take
    // queue_.
    if (onChange_) onChange_();
}

std::string ServiceFirewall::fingerprint(const std::vector<FirewallNetworkPolicy>& policies) {
    // Sorted by id, so reordering the networks in the file doesn't count as a change. The order of
    // rules within a policy is left as it is.
    std::vector<FirewallNetworkPolicy> sorted = policies;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.networkID.string() < b.networkID.string();
    });
    try {
        return repairedUTF8(writeJSON(toJSON(sorted)));
    } catch (const std::exception&) {
        // A random value matches no earlier fingerprint, so a set that can't be encoded is treated
        // as changed and goes to the send again on each pass.
        return UUID::random().string();
    }
}

std::map<UUID, std::string> ServiceFirewall::loadLastKnownSubnets() const {
    // This file wins over the application's preferences once it holds an object whose values are
    // all strings, even an empty one. A missing, unparsable or otherwise shaped file falls back to
    // the preferences. Keys that aren't UUIDs are dropped.
    const fs::path file = seams_.networksFile().parent_path() / kFirewallSubnetsFileName;
    if (const auto bytes = platform::tryReadFile(file)) {
        try {
            const Json object = parseJSON(*bytes);
            if (object.is_object()) {
                bool texts = true;
                for (const auto& [key, value] : object.items()) texts = texts && value.is_string();
                if (texts) {
                    std::map<UUID, std::string> result;
                    for (const auto& [key, value] : object.items())
                        if (const auto id = uuidKey(key)) result[*id] = value.get<std::string>();
                    return result;
                }
            }
        } catch (const std::exception&) {
        }
    }
    return subnetsFromPreferences();
}

void ServiceFirewall::saveLastKnownSubnets(const std::map<UUID, std::string>& subnets) const {
    // A failure is only logged, so the pass still applies the rules. The next pass finds the same
    // difference and tries to save again.
    try {
        Json object = Json::object();
        for (const auto& [id, subnet] : subnets) object[id.string()] = subnet;
        const fs::path file = seams_.networksFile().parent_path() / kFirewallSubnetsFileName;
        platform::writeFileAtomically(file, writeJSON(object, JSONStyle::pretty));
    } catch (const std::exception& error) {
        seams_.log(std::string("Couldn't remember the firewall subnets: ") + error.what());
    }
}

// The reply is an array of a report and an error text. ["done", null] gives the report "done";
// [null, "bad rule"] is a refusal with that text; an empty array is a success with an empty
// report. Anything that isn't a JSON array counts as the helper being unavailable, through the
// catch below.
HelperResult ServiceFirewall::readHelperReply(std::string_view bytes) {
    try {
        const Json answer = parseJSON(bytes);
        if (!answer.is_array()) throw std::invalid_argument("not an array");
        if (answer.size() > 1 && answer[1].is_string())
            return {std::nullopt, HelperFailure::refused(answer[1].get<std::string>())};
        std::string report = answer.size() > 0 && answer[0].is_string() ? answer[0].get<std::string>() : "";
        return {std::move(report), std::nullopt};
    } catch (const std::exception&) {
        return {std::nullopt, HelperFailure::unavailable()};
    }
}

HelperResult ServiceFirewall::sendToHelperOverXPC(const std::vector<FirewallNetworkPolicy>& policies) {
    std::string body;
    try {
        // The call's arguments form a JSON array, here with one element: the policies' JSON as
        // base64 text.
        body = writeJSON(Json::array({base64Encode(writeJSON(toJSON(policies)))}));
    } catch (const std::exception&) {
        return {std::nullopt, HelperFailure::refused(std::string(kFirewallEncodeFailureText))};
    }
    auto connection = xpc::Connection::toService(std::string(kAdminHelperServiceName), xpc::ServiceScope::privileged);
    // The handlers get a queue of their own, since the calling thread is blocked below until one
    // of them finishes the reply.
    connection->setQueue(dispatch::Queue::serial("com.halvorn.corvane.firewall.helper"));
    auto reply = std::make_shared<HelperReply>();
    connection->setInvalidationHandler([reply] { reply->finish({std::nullopt, HelperFailure::unavailable()}); });
    connection->resume();
    // The 20 s run on the dispatch clock, so a test can let them pass. They
    // are armed before the call leaves, so a helper that has the call can
    // count on them running.
    auto timeout =
        dispatch::asyncAfter(dispatch::Queue::global(), kHelperTimeout,
                             [reply] { reply->finish({std::nullopt, HelperFailure::noAnswer()}); });
    connection->call(
        std::string(kApplyFirewallSelector), xpc::Data(body.begin(), body.end()),
        [reply](xpc::Data data) {
            reply->finish(readHelperReply(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
        },
        [reply](const platform::Error&) { reply->finish({std::nullopt, HelperFailure::unavailable()}); });
    HelperResult result;
    {
        std::unique_lock guard(reply->lock);
        // The predicate covers an answer that came before the wait began. The wait has no limit of
        // its own; the timeout armed above is what ends it when the helper stays silent.
        reply->done.wait(guard, [&] { return reply->result.has_value(); });
        result = *reply->result;
    }
    // The result is already copied, so an invalidation handler set off by the teardown finds the
    // reply finished and changes nothing.
    timeout.cancel();
    connection->invalidate();
    return result;
}

}  // namespace corvane::service
