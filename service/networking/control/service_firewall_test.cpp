/*
 * Checks how firewall passes turn stored networks and known subnets into statuses, helper calls,
 * log lines and change announcements. The fixture replaces the outside world with scripted seams,
 * while networks.json, the remembered subnets and the preference are real files under a temporary
 * home. A typical test stores networks, sets what the host or helper will answer, runs a pass,
 * then reads the returned statuses beside the recorded sends. The last tests leave the fixture out
 * and run the real helper call against a scripted listener, with a manual clock for its time
 * limit.
 */
#include "service/networking/control/service_firewall.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using NetworkFirewall::HostAddress;
using State = FirewallNetworkStatus::State;

HostAddress v4(std::string interface, const char* address, int prefix) {
    in_addr in{};
    inet_pton(AF_INET, address, &in);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&in);
    return {std::move(interface), {raw, raw + 4}, prefix};
}

// The port text is stored unchecked, which lets a test build a rule that the policy check will
// reject. A caller wanting another protocol changes it on the returned rule.
FirewallRule tcpRule(std::string ports, bool enabled = true) {
    FirewallRule rule;
    rule.id = UUID::random();
    rule.enabled = enabled;
    rule.proto = FirewallRule::Proto::tcp;
    rule.remoteCIDR = "any";
    rule.ports = std::move(ports);
    return rule;
}

// The network has no subnet of its own, so a test must supply one through the live map, the
// remembered file or, for a host-only network, ipv4Subnet. The DNS proxy is on by default, so a
// policy sent with it off shows that the firewall turned it off.
CustomNetworkConfig firewalledNetwork(std::string name, std::vector<FirewallRule> rules = {}) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = std::move(name);
    network.mode = CustomNetworkConfig::NetworkMode::shared;
    network.dnsProxyEnabled = true;
    NetworkFirewallPolicy policy;
    policy.enabled = true;
    policy.rules = std::move(rules);
    network.firewall = policy;
    return network;
}

// A scripted world around one firewall: the host's subnets, the Mac's
// addresses, the helper's answers and the log.
class ServiceFirewallTest : public ::testing::Test {
protected:
    // The seams hold a bare pointer to the fixture, so the firewall must not outlive it. They are
    // copied into the firewall here; tests change the answers later through the fixture's members,
    // not by replacing a seam.
    ServiceFirewallTest() {
        ServiceFirewallSeams seams;
        seams.liveSubnets = [this](double) {
            std::lock_guard guard(lock);
            if (hostDown) throw std::runtime_error("no host");
            return live;
        };
        seams.hostAddresses = [this] { return addresses; };
        seams.sendToHelper = [this](const std::vector<FirewallNetworkPolicy>& policies) {
            std::lock_guard guard(lock);
            // The set is recorded before the outcome is chosen, so the list counts attempts,
            // including refused ones, and not just sets the helper accepted.
            sent.push_back(policies);
            if (failure) return HelperResult{std::nullopt, failure};
            return HelperResult{std::string("ok"), std::nullopt};
        };
        seams.networksFile = [] { return CustomNetworkLibrary::fileURL(); };
        seams.sleep = [this](dispatch::Duration) {
            // Counted before the hook runs, so the hook sees 1 during the first pause. The
            // fixture's lock is not held here, because the hook may take it and the mutex isn't
            // recursive.
            ++sleeps;
            if (onSleep) onSleep();
        };
        seams.log = [this](std::string_view line) {
            std::lock_guard guard(lock);
            logLines.emplace_back(line);
        };
        firewall = std::make_shared<ServiceFirewall>(seams);
        firewall->setOnChange([this] { ++changes; });
    }

    // Tests edit their own copies of the networks, so an edit such as switching a firewall off
    // reaches the next pass only after another store.
    void store(const std::vector<CustomNetworkConfig>& networks) { CustomNetworkLibrary::writeNetworks(networks); }

    // Declared first so that the temporary home is in place before the other members are built and
    // goes away after them.
    testing::TempHome home;
    std::mutex lock;
    std::map<UUID, std::string> live;
    bool hostDown = false;
    // An ordinary address outside the 192.168 subnets the tests use, so that by itself it doesn't
    // compete for any of them.
    std::vector<HostAddress> addresses{v4("en0", "10.1.2.3", 24)};
    // Stays in force for every send until a test resets it.
    std::optional<HelperFailure> failure;
    std::vector<std::vector<FirewallNetworkPolicy>> sent;
    std::vector<std::string> logLines;
    std::atomic<int> sleeps{0};
    std::function<void()> onSleep;
    std::atomic<int> changes{0};
    // Declared last and so released first, while the state its seams point to still exists.
    std::shared_ptr<ServiceFirewall> firewall;
};

TEST_F(ServiceFirewallTest, NoFirewalledNetworkSendsNothingLogsNothingAndAnnouncesNothing) {
    CustomNetworkConfig plain = firewalledNetwork("Plain");
    plain.firewall.reset();
    store({plain});
    EXPECT_TRUE(firewall->apply(false).empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(logLines.empty());
    EXPECT_EQ(changes, 0);
}

TEST_F(ServiceFirewallTest, ALiveSubnetIsEnforcedOnceAndTheSameSetIsNotSentAgain) {
    // Three rules go in and two are sent. The enabled tcp rule is rejected for its port text
    // "80,443"; the tcp rule with ports "x" passes because it is disabled, and the icmp rule
    // passes with the very text that failed for tcp.
    auto lab = firewalledNetwork("Lab", {tcpRule("80,443"), tcpRule("x", false)});
    FirewallRule icmp = tcpRule("80,443");
    icmp.proto = FirewallRule::Proto::icmp;
    lab.firewall->rules.push_back(icmp);
    store({lab});
    live[lab.id] = "192.168.64.0/24";

    const auto statuses = firewall->apply(false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].networkID, lab.id.string());
    EXPECT_EQ(statuses[0].state, State::enforced);
    EXPECT_EQ(statuses[0].subnet, "192.168.64.0/24");
    EXPECT_EQ(statuses[0].detail, std::nullopt);
    ASSERT_EQ(statuses[0].skippedRules.size(), 1u);
    // The rule number in the text counts from one, so the first rule in the list is rule 1.
    EXPECT_TRUE(statuses[0].skippedRules[0].starts_with("Lab, rule 1: ")) << statuses[0].skippedRules[0];

    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    const auto& policy = sent[0][0];
    EXPECT_EQ(policy.gatewayIPv4, "192.168.64.1");
    EXPECT_TRUE(policy.dnsProxyEnabled);
    // The bad enabled tcp rule is left out; the disabled one and the icmp one stay.
    ASSERT_EQ(policy.policy.rules.size(), 2u);
    EXPECT_FALSE(policy.policy.rules[0].enabled);
    EXPECT_EQ(policy.policy.rules[1].proto, FirewallRule::Proto::icmp);
    EXPECT_EQ(logLines, std::vector<std::string>{"Firewall: Lab=enforced"});
    EXPECT_EQ(changes, 1);

    // The second pass builds the same fingerprint as the accepted set and the same statuses, so it
    // still returns them but sends, logs and announces nothing.
    EXPECT_EQ(firewall->apply(false), statuses);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logLines.size(), 1u);
    EXPECT_EQ(changes, 1);
}

TEST_F(ServiceFirewallTest, AHostOnlyNetworkSendsNoDNSProxy) {
    auto lab = firewalledNetwork("Lab");
    lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    lab.ipv4Subnet = "192.168.70.0";
    store({lab});
    const auto statuses = firewall->apply(false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].state, State::enforced);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0][0].dnsProxyEnabled);
    EXPECT_EQ(sent[0][0].subnetCIDR, "192.168.70.0/24");
}

TEST_F(ServiceFirewallTest, ANetworkWithoutSubnetWaitsAndOnlyEnforceSendsTheEmptySet) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    const auto statuses = firewall->apply(false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].state, State::waiting);
    EXPECT_EQ(statuses[0].detail, std::string(kFirewallWaitingText));
    EXPECT_TRUE(sent.empty());

    // Forcing sends the set even though it is empty. The waiting network is not in it, since
    // without a subnet there is nothing to build its policy from.
    firewall->apply(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].empty());
    // Applied: the empty set isn't sent again.
    firewall->apply(true);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ServiceFirewallTest, TwoNetworksOnOneSubnetBothWaitNamingEachOther) {
    auto a = firewalledNetwork("Alpha");
    auto b = firewalledNetwork("Beta");
    // Host-only mode gives both networks a known subnet at once, so the clash is the reason they
    // wait. Neither wins by coming first in the file.
    a.mode = b.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    a.ipv4Subnet = b.ipv4Subnet = "192.168.70.0";
    store({a, b});
    const auto statuses = firewall->apply(false);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].state, State::waiting);
    EXPECT_EQ(statuses[1].state, State::waiting);
    EXPECT_NE(statuses[0].detail->find("Beta"), std::string::npos);
    EXPECT_NE(statuses[1].detail->find("Alpha"), std::string::npos);
}

TEST_F(ServiceFirewallTest, AFailedSendShowsItsTextAndIsRetriedByTheNextApply) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    live[lab.id] = "192.168.64.0/24";
    failure = HelperFailure::unavailable();
    // A failed send doesn't count as applied, so the fingerprint of this set is not kept and the
    // unchanged set goes out again below. That makes two recorded sends.
    auto statuses = firewall->apply(false);
    EXPECT_EQ(statuses[0].state, State::notEnforced);
    EXPECT_EQ(statuses[0].detail, std::string(kHelperUnavailableText));
    EXPECT_EQ(statuses[0].subnet, "192.168.64.0/24");
    // The log puts the detail in parentheses after the state; a status without a detail, such as
    // an enforced one, has none.
    EXPECT_EQ(logLines.back(), "Firewall: Lab=notEnforced (" + std::string(kHelperUnavailableText) + ")");

    failure.reset();
    statuses = firewall->apply(false);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(statuses[0].state, State::enforced);
}

TEST_F(ServiceFirewallTest, TurningTheLastFirewallOffLogsOnceAndOnlyAForcedPassSendsTheEmptySet) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    live[lab.id] = "192.168.64.0/24";
    firewall->apply(false);
    ASSERT_EQ(changes, 1);
    lab.firewall->enabled = false;
    store({lab});
    EXPECT_TRUE(firewall->apply(false).empty());
    // The status list went from one entry to none in the pass before, which was the second change.
    // This pass finds it already empty, so there is no further log line or announcement.
    firewall->apply(false);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logLines, (std::vector<std::string>{"Firewall: Lab=enforced", "Firewall: no network has it on."}));
    EXPECT_EQ(changes, 2);
    // The helper still holds the Lab policy as its last accepted set. The empty set differs from
    // it, so the forced pass sends it and thereby clears the rules.
    firewall->apply(true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].empty());
}

TEST_F(ServiceFirewallTest, AFailedSendOfTheEmptySetIsRetriedByTheTimersApplies) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    live[lab.id] = "192.168.64.0/24";
    firewall->apply(false);
    ASSERT_EQ(sent.size(), 1u);

    // The firewall is turned off; the forced pass's send fails.
    lab.firewall->enabled = false;
    store({lab});
    failure = HelperFailure::noAnswer();
    // With no firewalled network there is no status that could carry the failure, so the result is
    // empty. The firewall has to remember the failed send itself, or unforced passes would leave
    // the old rules loaded.
    EXPECT_TRUE(firewall->apply(true).empty());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].empty());
    EXPECT_EQ(logLines.back(), "Firewall: no network has it on.");

    // A timer pass sends the empty set again until the helper takes it.
    failure.reset();
    firewall->apply(false);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[2].empty());
    // The helper accepted the empty set in the pass before, which ends the retries.
    firewall->apply(false);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(ServiceFirewallTest, ARememberedClaimOnASubnetLiveOnTheMacForAnotherNetworkIsTaken) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    // The remembered file is the only source of a subnet here, as the live map is empty. A
    // remembered subnet is a weaker claim than a bridge that is up on the Mac.
    firewall->saveLastKnownSubnets({{lab.id, "192.168.64.0/24"}});
    // The Mac has that subnet live on a virtual-network bridge; this user's
    // host doesn't report it.
    addresses.push_back(v4("bridge100", "192.168.64.1", 24));
    const auto statuses = firewall->apply(false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].state, State::waiting);
    EXPECT_EQ(statuses[0].detail,
              "192.168.64.0/24 belongs to another network right now. The rules load when a VM starts on this one.");

    // Once this user's host reports it, the claim is its own.
    live[lab.id] = "192.168.64.0/24";
    // The bridge address is still in the list, so the host's report alone settles whose subnet it
    // is.
    EXPECT_EQ(firewall->apply(false)[0].state, State::enforced);
}

TEST_F(ServiceFirewallTest, UnreadableNetworksFileChangesNothing) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    live[lab.id] = "192.168.64.0/24";
    const auto statuses = firewall->apply(false);
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "{not json");
    // Unreadable must not be taken for "no networks": a forced pass would then send the empty set
    // and drop the rules in force. Instead the pass keeps the last statuses and sends nothing,
    // even when forced.
    EXPECT_EQ(firewall->apply(true), statuses);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ServiceFirewallTest, TheRefreshWaitsForTheHostToReportTheSubnet) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    // The host reports the subnet during the third pause.
    onSleep = [&] {
        // The first three looks find no subnet, and the fourth, after the third pause, does. The
        // refresh runs on the calling thread, so the statuses are ready when it returns.
        if (sleeps != 3) return;
        std::lock_guard guard(lock);
        live[lab.id] = "192.168.64.0/24";
    };
    firewall->refreshFromNetworks({lab.id});
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(firewall->currentStatuses()[0].state, State::enforced);
}

TEST_F(ServiceFirewallTest, TheRefreshGivesUpWaitingAfterFifteenAttempts) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    hostDown = true;
    firewall->refreshFromNetworks({lab.id});
    // Fifteen attempts have fourteen pauses between them, with none after the last. A throwing
    // host counts as an attempt without a subnet, and the refresh still makes its pass at the end,
    // which publishes the waiting status.
    EXPECT_EQ(sleeps, 14);
    EXPECT_EQ(firewall->currentStatuses()[0].state, State::waiting);
    // A network that isn't firewalled makes no pass at all.
    firewall->refreshFromNetworks({UUID::random()});
    // The host is still down, so any wait for this network would have raised the count.
    EXPECT_EQ(sleeps, 14);
}

TEST_F(ServiceFirewallTest, TheFingerprintIgnoresOrder) {
    FirewallNetworkPolicy a, b;
    a.networkID = UUID::random();
    b.networkID = UUID::random();
    a.name = "A";
    b.name = "B";
    // The ids are random, so either policy may sort first; both orders must still give one text,
    // or a mere reordering would cause another send.
    EXPECT_EQ(ServiceFirewall::fingerprint({a, b}), ServiceFirewall::fingerprint({b, a}));
    EXPECT_NE(ServiceFirewall::fingerprint({a}), ServiceFirewall::fingerprint({a, b}));
}

// ----- Remembered subnets -----

void writePreference(const fs::path& file, const std::string& entries) {
    // The entries are pasted into the property list as they are, so the caller must pass
    // well-formed key and value pairs. A call replaces the whole file, and with it the entries of
    // the call before.
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(
        file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" +
                  std::string(kLastKnownSubnetsKey) + "</key><dict>" + entries + "</dict></dict></plist>\n");
}

TEST_F(ServiceFirewallTest, TheRememberedSubnetsFileSkipsKeysThatAreNotUUIDsAndSavesUpperCase) {
    const UUID id = UUID::random();
    const fs::path file = CustomNetworkLibrary::fileURL().parent_path() / kFirewallSubnetsFileName;
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, "{\"" + id.lowercaseString() +
                                            "\": \"192.168.64.0/24\", \"lab\": \"192.168.65.0/24\"}");
    const auto loaded = firewall->loadLastKnownSubnets();
    EXPECT_EQ(loaded, (std::map<UUID, std::string>{{id, "192.168.64.0/24"}}));
    firewall->saveLastKnownSubnets(loaded);
    // The file was written with the lower-case id and the search is case-sensitive, so a match
    // shows that the save rewrote the key.
    EXPECT_NE(platform::readFile(file).find(id.string()), std::string::npos);
}

TEST_F(ServiceFirewallTest, WithoutTheFileThePreferenceGivesTheFirstPieceOfEachValue) {
    struct Case {
        std::string value;
        std::optional<std::string> subnet;
    };
    const std::vector<Case> cases{
        {"192.168.64.0/24|Lab|more", "192.168.64.0/24"},
        {"192.168.65.0/24", "192.168.65.0/24"},
        {"|192.168.66.0/24", "192.168.66.0/24"},
        {"|||", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const UUID id = UUID::random();
        writePreference(applicationPreferencesFile(),
                        "<key>" + id.string() + "</key><string>" + c.value + "</string>");
        // The loop relies on loading having no side effects: once the subnets file existed, it
        // would be read in place of the preference and later cases would not be tested.
        const auto loaded = firewall->loadLastKnownSubnets();
        if (c.subnet) {
            EXPECT_EQ(loaded, (std::map<UUID, std::string>{{id, *c.subnet}}));
        } else {
            EXPECT_TRUE(loaded.empty());
        }
    }
    // One value that isn't a string voids the whole preference, including the good entry beside
    // it.
    writePreference(applicationPreferencesFile(), "<key>" + UUID::random().string() + "</key><string>192.168.64.0/24" +
                                                      "</string><key>" + UUID::random().string() +
                                                      "</key><integer>3</integer>");
    EXPECT_TRUE(firewall->loadLastKnownSubnets().empty());
    // The load neither writes the file nor drops the preference.
    EXPECT_FALSE(fs::exists(CustomNetworkLibrary::fileURL().parent_path() / kFirewallSubnetsFileName));
    EXPECT_TRUE(fs::exists(applicationPreferencesFile()));
}

TEST_F(ServiceFirewallTest, AnApplySavesTheLiveSubnetsItLearns) {
    auto lab = firewalledNetwork("Lab");
    store({lab});
    live[lab.id] = "192.168.64.0/24";
    firewall->apply(false);
    // Reading back through the loader proves the save, because neither the file nor the preference
    // held this subnet before the pass.
    EXPECT_EQ(firewall->loadLastKnownSubnets(), (std::map<UUID, std::string>{{lab.id, "192.168.64.0/24"}}));
}

// ----- The helper call over the privileged connection -----

// A scripted helper on the privileged socket under the test's system root.
class ScriptedHelper {
public:
    // The queue and delegate are set before the listener resumes, so that the first connection
    // already finds them. The reply is handed on instead of being answered here, which lets a test
    // hold it back.
    explicit ScriptedHelper(std::function<void(const Json& argument, xpc::Reply reply)> answer) {
        listener_ = xpc::Listener::forService(std::string(kAdminHelperServiceName), xpc::ServiceScope::privileged);
        listener_->setQueue(dispatch::Queue::serial("scripted-helper"));
        listener_->setDelegate([answer](const std::shared_ptr<xpc::Connection>& connection) {
            xpc::Interface interface;
            interface.addCall(std::string(kApplyFirewallSelector), [answer](xpc::Data data, xpc::Reply reply) {
                answer(parseJSON(std::string(data.begin(), data.end())), std::move(reply));
            });
            connection->setExportedInterface(std::move(interface));
            return true;
        });
        listener_->resume();
    }
    // Tests declare the variables their answer captures by reference before the helper, so that
    // the helper is torn down first.
    ~ScriptedHelper() { listener_->invalidate(); }

private:
    std::shared_ptr<xpc::Listener> listener_;
};

void sendJSON(const xpc::Reply& reply, const Json& value) {
    const std::string text = writeJSON(value);
    reply.send(xpc::Data(text.begin(), text.end()));
}

TEST(ServiceFirewallHelperCall, TheHelperReceivesThePoliciesAndItsAnswersAreRead) {
    testing::TempHome home;
    std::vector<FirewallNetworkPolicy> received;
    // Captured by reference, so assigning a new value changes the next reply. The helper call
    // blocks until that reply arrives, which keeps the test and the helper's queue from using it
    // at the same time.
    Json answer = Json::array({"Enforcing 1 network.", nullptr});
    ScriptedHelper helper([&](const Json& argument, xpc::Reply reply) {
        // The argument is a JSON array whose first element is the policy list as base64 text of
        // its own JSON. It is stored before the reply goes out, so the test can read it once the
        // call returns.
        received = decodeJSON<std::vector<FirewallNetworkPolicy>>(*base64Decode(argument[0].get<std::string>()));
        sendJSON(reply, answer);
    });
    FirewallNetworkPolicy policy;
    policy.networkID = UUID::random();
    policy.name = "Lab";
    policy.subnetCIDR = "192.168.64.0/24";
    auto result = ServiceFirewall::sendToHelperOverXPC({policy});
    EXPECT_EQ(result.report, "Enforcing 1 network.");
    EXPECT_FALSE(result.failure);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], policy);

    // Both texts: refused with the error text.
    answer = Json::array({"report", "The helper refused."});
    result = ServiceFirewall::sendToHelperOverXPC({});
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, HelperFailure::Kind::refused);
    EXPECT_EQ(result.failure->description(), "The helper refused.");
    // Neither: success with an empty report.
    answer = Json::array({nullptr, nullptr});
    result = ServiceFirewall::sendToHelperOverXPC({});
    EXPECT_EQ(result.report, "");
    // This call passed no policies, and the empty list it delivered has replaced the one received
    // first.
    EXPECT_TRUE(received.empty());
}

TEST(ServiceFirewallHelperCall, NoHelperIsUnavailable) {
    testing::TempHome home;
    // No listener was started under this home, so the connection itself fails. That must read as
    // unavailable, not as a helper that is there but silent.
    const auto result = ServiceFirewall::sendToHelperOverXPC({});
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, HelperFailure::Kind::unavailable);
    EXPECT_EQ(result.failure->description(), kHelperUnavailableText);
}

TEST(ServiceFirewallHelperCall, AHelperThatNeverAnswersIsNoAnswerAfterTwentySeconds) {
    testing::TempHome home;
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Must be in place before the call starts its time limit, so that the limit runs on the manual
    // clock and the test needs no real twenty seconds.
    dispatch::ScopedClock scoped(clock);
    std::mutex lock;
    std::vector<xpc::Reply> held;
    std::atomic<bool> called{false};
    ScriptedHelper helper([&](const Json&, xpc::Reply reply) {
        std::lock_guard guard(lock);
        // Kept unanswered until the test ends, so that the time limit is what finishes the call.
        held.push_back(std::move(reply));
        called = true;
    });
    std::optional<HelperResult> result;
    std::atomic<bool> finished{false};
    // The call blocks its thread, so it needs one of its own while this one moves the clock.
    std::thread caller([&] {
        result = ServiceFirewall::sendToHelperOverXPC({});
        finished = true;
    });
    while (!called) std::this_thread::sleep_for(1ms);
    // 19 s on: the call still waits, its limit still pending.
    clock->advance(19s);
    EXPECT_FALSE(finished);
    EXPECT_GE(clock->pendingTimers(), 1u);
    // 19 s and 1 s make the full 20 s, which fires the limit. Joining then guarantees that the
    // result is written before it is read.
    clock->advance(1s);
    caller.join();
    ASSERT_TRUE(result && result->failure);
    EXPECT_EQ(result->failure->kind, HelperFailure::Kind::noAnswer);
    EXPECT_EQ(result->failure->description(), kHelperNoAnswerText);
}

}  // namespace
}  // namespace corvane::service
