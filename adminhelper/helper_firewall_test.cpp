/*
 * Runs the firewall functions end to end against a substitute pfctl that records its calls and can
 * be told to fail. The fixture installs that tool and shortens the busy wait; tests then apply,
 * remove or re-apply policies and check the answers, the files written, the log and the recorded
 * calls. State passes between steps through files: the tool reads faults.json and writes
 * calls.log, the anchors' rules and the list of dropped states. Uids such as 501 and 502 are only
 * store keys here, standing for different users.
 */
#include "adminhelper/helper_firewall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adminhelper/helper_log.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::HelperFirewall {
namespace {

namespace fs = std::filesystem;

// An enabled policy that denies inbound traffic by default. Each call draws a new networkID unless
// one is given, so two calls with the same name and subnet describe different networks.
FirewallNetworkPolicy policy(const char* name, const char* subnet, UUID id = UUID::random()) {
    FirewallNetworkPolicy p;
    p.networkID = id;
    p.name = name;
    p.subnetCIDR = subnet;
    p.policy.enabled = true;
    p.policy.defaultInbound = FirewallRule::Action::deny;
    return p;
}

// A rule whose port is a word instead of a number. The review skips it and keeps its network,
// which is how the tests get "1 rule skipped".
FirewallRule badRule() {
    FirewallRule r;
    r.proto = FirewallRule::Proto::tcp;
    r.ports = "web";
    return r;
}

std::string data(const std::vector<FirewallNetworkPolicy>& policies) { return encodeJSON(policies); }

// The directory shared with the substitute pfctl: the tests write faults.json here and read back
// what the tool recorded.
fs::path pfState() { return platform::systemPath("/var/db/corvane-pf"); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One JSON array of arguments per pfctl run, oldest first. A missing log reads as no calls.
std::vector<std::string> calls() { return lines(platform::tryReadFile(pfState() / "calls.log").value_or("")); }
std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (auto& line : lines(platform::tryReadFile(adminhelper::helperLogPath()).value_or("")))
        out.push_back(line.substr(line.find(' ') + 1));  // without the time
    return out;
}
// Matches a complete message, not a part of one, so the expected texts must be exact.
bool logged(const std::string& message) {
    const auto all = logLines();
    return std::find(all.begin(), all.end(), message) != all.end();
}

// Replaces the whole fault setting; "{}" clears it. The temporary stream closes at the end of the
// statement, so the text is on disk before pfctl next runs.
void writeFaults(const std::string& json) {
    fs::create_directories(pfState());
    std::ofstream(pfState() / "faults.json") << json;
}

class HelperFirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setToolOverride("/sbin/pfctl", testing::builtAppBundle() / "Contents/Resources/platform-tools/pfctl");
        fs::create_directories(platform::systemPath("/var/log"));
        // Five busy waits then take about 5 ms instead of 2 seconds.
        helper_firewall_testing::setBusyRetryDelay(std::chrono::milliseconds(1));
    }
    // The tool override and the delay belong to the process, not to the fixture, so they are put
    // back for whatever test runs next.
    void TearDown() override {
        platform::setToolOverride("/sbin/pfctl", {});
        helper_firewall_testing::setBusyRetryDelay(std::chrono::milliseconds(400));
    }
    testing::TempHome home_;
};

TEST_F(HelperFirewallTest, AnApplyRunsTheExactInvocationsInOrder) {
    const auto lab = policy("Lab", "192.168.64.0/24");
    EXPECT_EQ(apply(data({lab}), 501, true), "Enforcing 1 network: Lab");
    const std::string file = rulesetPath().string();
    // The order matters: the old anchor is flushed first, the new ruleset loaded next, pf enabled
    // only after a successful load, and the states dropped last, when the new rules already apply.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           R"(["-a","com.corvane.firewall","-F","rules"])",
                           R"(["-a","com.apple/900.corvane.firewall","-f",")" + file + R"("])",
                           R"(["-E"])",
                           R"(["-k","192.168.64.0/24"])",
                           R"(["-k","0.0.0.0/0","-k","192.168.64.0/24"])",
                       }));
    struct stat status {};
    ASSERT_EQ(::stat(policyStorePath().c_str(), &status), 0);
    // The store is for its owner alone, while the ruleset file is readable by everyone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(rulesetPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_TRUE(logged("Applied firewall. Enforcing 1 network for all users: Lab"));
    // The anchor holds the rule lines of the file.
    const auto rules = platform::readFile(pfState() / "anchors/com.apple%2F900.corvane.firewall.rules");
    // Traffic inbound to the network leaves the host towards the subnet, so the policy's inbound
    // denial appears in pf as a block on "out".
    EXPECT_NE(rules.find("block drop out quick from any to 192.168.64.0/24\n"), std::string::npos);

    // The same policies again drop no states.
    const std::vector<std::string> dropped{"192.168.64.0/24", "0.0.0.0/0 192.168.64.0/24"};
    EXPECT_EQ(lines(platform::readFile(pfState() / "states-killed.log")), dropped);
    // This relies on reusing lab with its networkID. A fresh policy("Lab", ...) would get another
    // ID, count as changed and drop the states again.
    EXPECT_EQ(apply(data({lab}), 501, true), "Enforcing 1 network: Lab");
    EXPECT_EQ(lines(platform::readFile(pfState() / "states-killed.log")), dropped);
}

TEST_F(HelperFirewallTest, BusyFiveTimesLoadsOnTheSixthAndSixTimesFails) {
    // Loads 1 to 5 answer busy and the sixth succeeds, the last attempt the retry loop allows.
    writeFaults(R"({"load": {"busy": 5}})");
    apply(data({policy("Lab", "192.168.64.0/24")}), 501, true);
    EXPECT_TRUE(logged("pf was busy; the ruleset loaded on attempt 6."));

    // One busy answer more uses up the sixth attempt, so apply throws. It runs as uid 502 so that
    // the store can show whether the failed apply was saved.
    writeFaults(R"({"load": {"busy": 6}})");
    try {
        apply(data({policy("Lab", "192.168.64.0/24")}), 502, true);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.localizedDescription(), "pfctl rejected the ruleset: pfctl: DIOCADDRULE: Resource busy");
    }
    // The store kept what was there before the failed load.
    const auto store = NetworkFirewall::PolicyStore::load(platform::readFile(policyStorePath()));
    EXPECT_FALSE(store->owners.contains("502"));
}

TEST_F(HelperFirewallTest, ARejectionOfOnlyALTQNoticesIsKeptWhole) {
    // All three lines printed are ones the filter treats as notices, so filtering would leave
    // nothing and the full text has to come back.
    writeFaults(R"({"load": {"fail": "No ALTQ support in kernel"}, "noise": true})");
    try {
        // An empty policy list still loads a ruleset, so the fault is reached without any network.
        apply(data({}), 501, true);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "pfctl rejected the ruleset: No ALTQ support in kernel\nALTQ related functions disabled\n"
                  "No ALTQ support in kernel");
    }
    // Here one line is a real error, so both notices and the line of blanks are dropped.
    EXPECT_EQ(filterPfctlOutput("No ALTQ support in kernel\nALTQ related functions disabled\n"
                                "/x/firewall.pf.conf:4: syntax error\n  \n"),
              "/x/firewall.pf.conf:4: syntax error");
}

TEST_F(HelperFirewallTest, SummariesAndRefusals) {
    auto lab = policy("Lab", "192.168.64.0/24");
    lab.policy.rules = {badRule()};
    auto build = policy("Build", "192.168.65.0/24");
    // The note is filled directly with network, label and problem. The summary uses only the
    // number of notes, so their text doesn't matter.
    EXPECT_EQ(enforcementSummary({lab, build}, {{lab.networkID, "Lab, rule 1", "x"}}, 3),
              "Enforcing 2 networks: Lab, Build \u00B7 1 rule skipped \u00B7 3 more for other users of this Mac");
    EXPECT_EQ(enforcementSummary({}, {}, 0), "None of your networks has an enabled firewall.");

    // Three policies of another user, then this user's apply.
    apply(data({policy("A", "192.168.70.0/24"), policy("B", "192.168.71.0/24"), policy("C", "192.168.72.0/24")}), 600,
          true);
    EXPECT_EQ(apply(data({lab, build}), 501, true),
              "Enforcing 2 networks: Lab, Build \u00B7 1 rule skipped \u00B7 3 more for other users of this Mac");
    // An empty apply takes away the caller's own two networks and leaves the other user's count as
    // it was.
    EXPECT_EQ(apply(data({}), 501, true),
              "None of your networks has an enabled firewall. \u00B7 3 more for other users of this Mac");

    try {
        // One good and one refused network in a single call: Lab is still enforced, and the error
        // text carries its summary ahead of the refusal.
        apply(data({lab, policy("Far", "10.0.0.0/8")}), 501, true);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_TRUE(error.is(HelperErrorCode::networksRefused));
        EXPECT_EQ(error.localizedDescription(),
                  "Enforcing 1 network: Lab \u00B7 1 rule skipped \u00B7 3 more for other users of this Mac\n"
                  "Not enforced:\n"
                  "\u2022 Far: the subnet \"10.0.0.0/8\" isn't one macOS gives a virtual network (a /24 such as "
                  "192.168.64.0/24, inside 192.168.0.0/16), so its rules can't be keyed on it.");
    }
    try {
        // Valid JSON of the wrong shape, an object where an array is expected, must end in the
        // decoding error too.
        apply("{\"not\": \"a list\"}", 501, true);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_TRUE(error.localizedDescription().starts_with("Could not read the firewall policy: "));
    }
}

TEST_F(HelperFirewallTest, AnOlderArrayStaysUnownedBesideAnApplyFromSomeoneNotAtTheConsole) {
    fs::create_directories(supportDirectory());
    // A bare array without owners is the older form of the store. It loads as policies belonging
    // to nobody in particular.
    std::ofstream(policyStorePath()) << data({policy("Old A", "192.168.70.0/24"), policy("Old B", "192.168.71.0/24")});
    // With claimLegacy false the caller doesn't take over the unowned policies, so they count
    // among the "2 more".
    EXPECT_EQ(apply(data({policy("Lab", "192.168.64.0/24")}), 501, false),
              "Enforcing 1 network: Lab \u00B7 2 more for other users of this Mac");
    const Json saved = parseJSON(platform::readFile(policyStorePath()));
    EXPECT_EQ(saved.at("owners").size(), 2u);
    // The unowned entry gets a fixed time far below that of any current apply, so it loses a
    // shared subnet to a user's own policy.
    EXPECT_EQ(saved.at("owners").at("legacy").at("appliedAt"), Json(-63114076800));
    EXPECT_TRUE(saved.at("owners").contains("501"));
    // The log line covers the merged set, three networks, while the answer above names only the
    // caller's one.
    EXPECT_TRUE(logged("Applied firewall. Enforcing 3 networks for all users: Lab, Old A, Old B"));
}

TEST_F(HelperFirewallTest, TwoUsersOnOneSubnetTheLaterWins) {
    apply(data({policy("Mine", "192.168.64.0/24")}), 501, false);
    // No exception is expected: the caller wins the subnet, and the other user's loss goes to the
    // log, not into this caller's answer.
    apply(data({policy("Theirs", "192.168.64.0/24")}), 502, false);
    EXPECT_TRUE(logged("192.168.64.0/24 is claimed by networks of more than one user; uid 501's \"Mine\" is left out "
                       "for the most recently applied one."));
    const auto text = platform::readFile(rulesetPath());
    EXPECT_NE(text.find("# --- Theirs (192.168.64.0/24) ---"), std::string::npos);
    EXPECT_EQ(text.find("Mine"), std::string::npos);
}

TEST_F(HelperFirewallTest, TwoOfTheCallersNetworksOnOneSubnetAreNotBothReportedEnforced) {
    try {
        apply(data({policy("First", "192.168.64.0/24"), policy("Second", "192.168.64.7/24")}), 501, true);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "Enforcing 1 network: First\nNot enforced:\n\u2022 Second: 192.168.64.0/24 is also the subnet of "
                  "another of your networks with a firewall; give each network its own subnet.");
    }
    // The second network's rules must be absent from the ruleset as well, not just from the
    // summary.
    EXPECT_EQ(platform::readFile(rulesetPath()).find("Second"), std::string::npos);
}

TEST_F(HelperFirewallTest, TheLastOwnersRemovalDeletesBothFilesAndBootFindsNothing) {
    apply(data({policy("Mine", "192.168.64.0/24")}), 501, false);
    apply(data({policy("Theirs", "192.168.65.0/24")}), 502, false);
    // Uid 502 still has a policy, so this removal reloads the ruleset and keeps the files.
    remove(501, false);
    EXPECT_TRUE(logged("Removed uid 501's firewall policies; other users' stay in force."));
    EXPECT_TRUE(fs::exists(policyStorePath()));
    remove(502, false);
    EXPECT_TRUE(logged("Removed firewall enforcement."));
    EXPECT_FALSE(fs::exists(policyStorePath()));
    EXPECT_FALSE(fs::exists(rulesetPath()));
    // The new anchor is flushed after the old one, which makes this the last recorded call.
    EXPECT_EQ(calls().back(), R"(["-a","com.apple/900.corvane.firewall","-F","rules"])");
    const auto before = calls().size();
    // Without a store the boot path returns before running pfctl, so the number of calls stays the
    // same.
    reapplyAtBoot();
    EXPECT_EQ(calls().size(), before);
}

TEST_F(HelperFirewallTest, TheLegacyPfConfReferencesGoWithOneBackup) {
    const fs::path conf = platform::systemPath("/etc/pf.conf");
    fs::create_directories(conf.parent_path());
    // Two of the lines name the old anchor and must go. The first line and the closing blank line
    // must survive unchanged.
    const std::string original = "scrub-anchor \"com.apple/*\"\nanchor \"com.corvane.firewall\"\n"
                                 "load anchor \"com.corvane.firewall\" from \"/etc/pf.anchors/com.corvane.firewall\"\n\n";
    std::ofstream(conf) << original;
    fs::create_directories(platform::systemPath("/etc/pf.anchors"));
    std::ofstream(platform::systemPath("/etc/pf.anchors/com.corvane.firewall")) << "old";
    // Any apply cleans up on its way to loading, even one with no policies.
    apply(data({}), 501, true);
    EXPECT_EQ(platform::readFile(conf), "scrub-anchor \"com.apple/*\"\n\n");
    EXPECT_EQ(platform::readFile(supportDirectory() / "pf.conf.before-corvane-cleanup"), original);
    EXPECT_FALSE(fs::exists(platform::systemPath("/etc/pf.anchors/com.corvane.firewall")));
    EXPECT_TRUE(logged("Removed legacy anchor references from /etc/pf.conf."));

    // A later clean-up keeps the first backup.
    std::ofstream(conf) << "anchor \"com.corvane.firewall\"\n";
    apply(data({}), 501, true);
    EXPECT_EQ(platform::readFile(supportDirectory() / "pf.conf.before-corvane-cleanup"), original);
    // The only line is removed, and the empty piece after its newline is all that remains, so the
    // file ends up empty.
    EXPECT_EQ(platform::readFile(conf), "");
}

// Without a mention of the old anchor, neither the rewrite nor the backup may happen.
TEST_F(HelperFirewallTest, APfConfWithoutTheLegacyAnchorIsLeftAlone) {
    const fs::path conf = platform::systemPath("/etc/pf.conf");
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "scrub-anchor \"com.apple/*\"\n";
    apply(data({}), 501, true);
    EXPECT_EQ(platform::readFile(conf), "scrub-anchor \"com.apple/*\"\n");
    EXPECT_FALSE(fs::exists(supportDirectory() / "pf.conf.before-corvane-cleanup"));
}

TEST_F(HelperFirewallTest, BootReapplyLogsWhatItLoadsAndWhatItLeavesOut) {
    NetworkFirewall::PolicyStore store;
    auto lab = policy("Lab", "192.168.64.0/24");
    // Written straight into the store because apply would have refused "Far" and never saved it.
    // The boot path therefore has to review stored policies again.
    store.owners["501"] = {{lab, policy("Far", "10.0.0.0/8")}, 10};
    fs::create_directories(supportDirectory());
    std::ofstream(policyStorePath()) << store.encode();
    reapplyAtBoot();
    EXPECT_TRUE(logged("Boot re-apply: Enforcing 1 network for all users: Lab"));
    EXPECT_TRUE(logged("Boot re-apply left out: Far: the subnet \"10.0.0.0/8\" isn't one macOS gives a virtual "
                       "network (a /24 such as 192.168.64.0/24, inside 192.168.0.0/16), so its rules can't be keyed "
                       "on it."));
    const std::string stored = platform::readFile(policyStorePath());
    // The policy left out at load time must remain stored: boot reports it but doesn't prune it.
    EXPECT_EQ(stored, store.encode());

    // Valid JSON that isn't a store. Boot has to leave pf as it is instead of loading an empty
    // ruleset.
    std::ofstream(policyStorePath()) << "{}";
    reapplyAtBoot();
    EXPECT_TRUE(logged("Persisted firewall policy could not be decoded; leaving pf alone."));

    writeFaults(R"({"load": {"fail": "pfctl: syntax error"}})");
    std::ofstream(policyStorePath()) << store.encode();
    // The load failure must end up in the log; an exception escaping from here would fail the
    // test.
    reapplyAtBoot();
    EXPECT_TRUE(logged("Boot re-apply failed: pfctl rejected the ruleset: pfctl: syntax error"));

    // An undecodable store is started afresh by an apply.
    writeFaults("{}");
    std::ofstream(policyStorePath()) << "garbage";
    apply(data({lab}), 501, true);
    EXPECT_TRUE(logged("Persisted firewall policy could not be decoded; starting from none."));
}

// Checks the substitute tool itself, since the other tests trust its verdicts: it must reject a
// malformed ruleset and any call it doesn't know.
TEST_F(HelperFirewallTest, ThePfctlStandInChecksTheRulesetAndRefusesOtherCalls) {
    const fs::path pfctl = platform::toolPath("/sbin/pfctl");
    const fs::path file = home_.systemRoot() / "rules.conf";
    std::ofstream(file) << "# comment\n\npass in quick from 192.168.64.0/24 to any keep state\n"
                           "block drop in quick from 192.168.64.0/24 to any keep state\n";
    auto result = adminhelper::runProcess(pfctl, {"-a", "com.apple/900.corvane.firewall", "-f", file.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, file.string() + ":4: syntax error\n");
    result = adminhelper::runProcess(pfctl, {"-F", "all"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, "pfctl: unknown option\n");
    // A refused call is recorded too, so an unexpected invocation can't go unnoticed in the call
    // lists.
    EXPECT_EQ(calls().back(), R"(["-F","all"])");
}

TEST_F(HelperFirewallTest, StatusReportShowsPfAndTheAnchor) {
    // Before any apply pf is off and the anchor has no rules, so the report shows its explicit
    // line for an empty anchor.
    EXPECT_EQ(statusReport(),
              "== pf status ==\n"
              "Status: Disabled for 0 days 00:00:00          Debug: Urgent\n"
              "State Table                          Total             Rate\n"
              "\n"
              "== com.apple/900.corvane.firewall ==\n"
              "(anchor is empty \u2014 nothing enforced)");
    apply(data({policy("Lab", "192.168.64.0/24")}), 501, true);
    const std::string report = statusReport();
    // The status turns to Enabled because apply runs pfctl with -E after the load.
    EXPECT_TRUE(report.starts_with("== pf status ==\nStatus: Enabled for 0 days 00:00:00           Debug: Urgent\n"));
    // The first rule lets DHCP requests out, client port 68 to server port 67. The bracketed
    // counters appear because the listing is asked for with -v.
    EXPECT_NE(report.find("== com.apple/900.corvane.firewall ==\npass in quick proto udp from 192.168.64.0/24 port 68 "
                          "to any port 67 keep state\n  [ Evaluations: 0"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::HelperFirewall
