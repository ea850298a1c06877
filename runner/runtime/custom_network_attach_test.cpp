/*
 * Runs the attach path against a fake network host, a temporary home and a vmnet whose registry
 * the tests can read. Each fixture test starts with nothing joined and with the "Lab" network
 * stored without a serialization. Sleeps end only when drive() advances the manual clock from the
 * test thread while the work runs on a second one, so calls that pause must go through attach() or
 * drive(). A second runner is a forked child, which gives it a real pid and a real death. Log
 * lines and registry records then show which source the network came from.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "base/bytes.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/clock.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/local_network.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// The id is fixed, so that separate calls describe the same stored network. Host-only is needed
// because makeLocalNetwork() refuses a custom subnet on a shared network; an empty argument leaves
// the subnet unset.
CustomNetworkConfig lab(std::string subnet = "192.168.240.0") {
    CustomNetworkConfig network;
    network.id = *UUID::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    if (!subnet.empty()) network.ipv4Subnet = subnet;
    return network;
}

// Reads the library afresh on each call, so it sees what a child process or an attach has just
// written.
std::optional<CustomNetworkConfig> stored(const UUID& id) {
    for (const auto& network : CustomNetworkLibrary::loadNetworks())
        if (network.id == id) return network;
    return std::nullopt;
}

// Filters by category, not by level, and puts the level's name in front, as in "INFO Custom
// network 'Lab': ...".
std::vector<std::string> warnAndInfo(const testing::CapturedLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.category == "ConfigBuilder") lines.push_back(std::string(logLevelName(line.level)) + " " + line.text);
    return lines;
}

// A child process that makes the network in its own vmnet hold and
// publishes it in networks.json as a runner would; it lives until told to
// go (`release`) or quits at once without releasing it, leaving an orphan.
class OtherRunner {
public:
    // Returns once the child has published. The child reports over the ready pipe; the go pipe
    // carries no data, and its closing is what tells a waiting child to leave.
    OtherRunner(const CustomNetworkConfig& network, bool stayAlive) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            // Stays 'x' unless every step succeeds, so an exception in the child fails the
            // parent's check for 'k'.
            char status = 'x';
            try {
                auto made = makeLocalNetwork(network);
                const auto bytes = serializeNetwork(*made);
                // Marks an entry that is already stored and adds none, so it relies on SetUp
                // having written the network.
                CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) {
                    for (auto& entry : networks)
                        if (entry.id == network.id) {
                            entry.serializedNetwork = Bytes(bytes.value_or(""));
                            // Runs in the child, so this is the child's pid, the one the tests
                            // compare with pid().
                            entry.serializedByPID = static_cast<std::int32_t>(::getpid());
                        }
                });
                status = 'k';
                (void)!::write(ready[1], &status, 1);
                // Blocks until the destructor closes the write end, which ends the read with
                // end-of-file.
                if (stayAlive) (void)!::read(go[0], &status, 1);
                // Never released: an orphan when this process dies holding it.
                new std::shared_ptr<vmnet::Network>(std::move(made));
            } catch (...) {
                (void)!::write(ready[1], &status, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char status = 0;
        // Waits for the child's report. If the child dies without one, the read returns 0, as the
        // parent has closed its own write end, and the check fails instead of hanging.
        EXPECT_EQ(::read(ready[0], &status, 1), 1);
        EXPECT_EQ(status, 'k');
        ::close(ready[0]);
        // Waits until the child is gone: one that has exited but hasn't been waited for remains a
        // zombie and keeps its pid, while these tests need a dead publisher.
        if (!stayAlive) reap();
    }
    // The close must come before reap(), or waitpid would wait for a child that is itself waiting
    // on the pipe.
    ~OtherRunner() {
        ::close(go_);
        reap();
    }
    pid_t pid() const { return pid_; }

private:
    // Called twice for a child that quits at once, by the constructor and the destructor; the flag
    // keeps the second call from waiting on a pid already given back.
    void reap() {
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    pid_t pid_ = -1;
    int go_ = -1;
    bool reaped_ = false;
};

class CustomNetworkAttach : public ::testing::Test {
protected:
    void SetUp() override {
        // The joined networks are static and outlive a test: one left under Lab's id would make
        // the next attach return it without trying a single source.
        testing::resetCustomNetworks();
        CustomNetworkLibrary::writeNetworks({lab()});
    }
    void TearDown() override {
        // Lets go of the held networks before the vmnet state they belong to is reset.
        testing::resetCustomNetworks();
        vmnet::testing::reset();
    }
    // Runs the attach on another thread while the test clock is driven.
    template <typename Work>
    auto drive(Work work) {
        // Each millisecond of waiting moves the clock by 100 ms, so a 0.9 s pause takes about nine
        // steps. The clock may run past the end of the work, which is why the tests check elapsed
        // time by lower bounds.
        auto result = std::async(std::launch::async, work);
        while (result.wait_for(1ms) != std::future_status::ready) clock_->advance(100ms);
        // Rethrows here what the work threw on its thread, so a test can catch the attach's
        // VMError.
        return result.get();
    }
    std::shared_ptr<vmnet::Network> attach(const CustomNetworkConfig& network) {
        return drive([&] { return attachCustomNetwork(network); });
    }
    // Time on the manual clock, not real time.
    dispatch::Duration elapsed() const { return clock_->now() - start_; }

    corvane::testing::TempHome home_;
    // Declared before scoped_ and start_, which need it when they are built: members are
    // constructed in the order of their declaration.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped_{clock_};
    dispatch::TimePoint start_ = clock_->now();
};

TEST_F(CustomNetworkAttach, JoinsTheHostedNetworkOnceForEveryNIC) {
    testing::CapturedLog log;
    vmnet::Status status = 0;
    auto hosted = vmnet::networkCreate(*vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status), &status);
    ASSERT_TRUE(hosted);
    const auto bytes = serializeNetwork(*hosted);
    ASSERT_TRUE(bytes);
    // Pid 4242 need not exist, since the hosted path only logs the pid and doesn't check that it
    // runs.
    const std::string reply = R"J({"ok":true,"result":{"serialization":")J" + base64Encode(*bytes) +
                              R"J(","pid":4242,"generation":"5b3e2c1a-0f4d-4e7a-9c2b-1d3e5f708192"}})J";
    testing::FakeNetworkHost host(networkHostSocketPath(), {reply});
    auto first = attach(lab());
    // Served from the map: the same pointer comes back, and the log gains no second line.
    auto second = attach(lab());
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->id(), hosted->id());
    EXPECT_EQ(warnAndInfo(log),
              std::vector<std::string>{"INFO Custom network 'Lab': joined hosted generation "
                                       "5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192 from pid 4242."});
    // A hosted network isn't published by the runner that joined it, so the stored entry remains
    // without a serialization.
    EXPECT_FALSE(stored(lab().id)->serializedNetwork);
}

TEST_F(CustomNetworkAttach, HostDownThreeAttemptsThenALocalNetworkIsPublished) {
    testing::CapturedLog log;
    auto made = attach(lab());
    ASSERT_TRUE(made);
    // The pauses after attempts one and two, 300 + 600 ms. There is no stored serialization, so no
    // release pause is added.
    EXPECT_GE(elapsed(), 900ms);
    const std::string down = "WARN Custom network 'Lab': network host unavailable (Could not connect to CorvaneNetworkHost: No such file or directory) on attempt ";
    const std::vector<std::string> expected{
        down + "1/3.",
        down + "2/3.",
        down + "3/3.",
        "WARN Custom network 'Lab': network host did not provide the network; falling back to direct recovery.",
        "WARN Custom network 'Lab': creating a process-local reservation; VMs started by other runners won't "
        "share this generation.",
    };
    EXPECT_EQ(warnAndInfo(log), expected);
    const auto entry = stored(lab().id);
    ASSERT_TRUE(entry && entry->serializedNetwork);
    EXPECT_EQ(entry->serializedByPID, ::getpid());
    // Joining from the stored bytes must lead to the same network, which shows that another runner
    // could use what was published.
    EXPECT_EQ(vmnet::networkCreateWithSerialization(
                  vmnet::decodeNetworkSerialization(entry->serializedNetwork->data), nullptr)
                  ->id(),
              made->id());
}

TEST_F(CustomNetworkAttach, OwnPublishedNetworkIsNeitherJoinedNorReleased) {
    // Leaves the subnet automatic, so that this network and the one attach() creates can exist
    // side by side.
    auto mine = makeLocalNetwork(lab(""));
    CustomNetworkConfig network = lab("");
    network.serializedNetwork = Bytes(*serializeNetwork(*mine));
    network.serializedByPID = static_cast<std::int32_t>(::getpid());
    testing::CapturedLog log;
    auto made = attach(network);
    EXPECT_NE(made->id(), mine->id());
    // The host's failure lines are expected in this log; only a release line would be wrong.
    for (const auto& line : warnAndInfo(log)) EXPECT_EQ(line.find("releasing"), std::string::npos) << line;
}

TEST_F(CustomNetworkAttach, JoinsTheLiveNetworkOfAnotherRunner) {
    OtherRunner other(lab(), true);
    const auto published = stored(lab().id);
    ASSERT_TRUE(published && published->serializedByPID == other.pid());
    testing::CapturedLog log;
    // Passes the entry read after publishing, since lab() has neither serialization nor pid.
    auto joined = attach(*published);
    EXPECT_EQ(warnAndInfo(log).back(),
              "INFO Custom network 'Lab': joined live network created by pid " + std::to_string(other.pid()) + ".");
    // One record means that the child's network was joined and no second one was made.
    EXPECT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_EQ(joined->id(), vmnet::registryRecords().front().id);
}

TEST_F(CustomNetworkAttach, ReleasesTheOrphanOfADeadRunnerAndTakesItsSubnet) {
    OtherRunner dead(lab(), false);
    const auto published = stored(lab().id);
    ASSERT_TRUE(published && published->serializedNetwork);
    ASSERT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_TRUE(vmnet::registryRecords().front().orphaned);
    testing::CapturedLog log;
    const auto before = elapsed();
    auto made = attach(*published);
    ASSERT_TRUE(made);
    EXPECT_GE(elapsed() - before, 1400ms);  // 0.3 + 0.6 between attempts, 0.5 after the release
    const auto lines = warnAndInfo(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO Custom network 'Lab': releasing orphaned reservation from dead pid " +
                            std::to_string(dead.pid()) + " before recreating it."),
              lines.end());
    // The new network's publishing has replaced the dead runner's pid.
    EXPECT_EQ(stored(lab().id)->serializedByPID, ::getpid());
    // The orphan's record is gone and the new network's is the only one left.
    ASSERT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_EQ(vmnet::registryRecords().front().id, made->id());
}

TEST_F(CustomNetworkAttach, ReleaseLineShowsMinusOneWithoutAPid) {
    // This process really holds the network, so the join inside the release succeeds; without a
    // pid it is handled as an orphan all the same.
    auto orphan = makeLocalNetwork(lab());
    CustomNetworkConfig network = lab();
    network.serializedNetwork = Bytes(*serializeNetwork(*orphan));
    testing::CapturedLog log;
    drive([&] { releaseOrphanedReservation(network); });
    EXPECT_GE(elapsed(), 500ms);
    EXPECT_EQ(warnAndInfo(log), std::vector<std::string>{"INFO Custom network 'Lab': releasing orphaned "
                                                         "reservation from dead pid -1 before recreating it."});
}

TEST_F(CustomNetworkAttach, RefusedCreationJoinsWhatAnotherRunnerPublishedMeanwhile) {
    // The caller's settings predate the other runner's publishing.
    const CustomNetworkConfig stale = lab();
    OtherRunner other(lab(), true);
    // The stale settings carry no serialization, so the first join and the release do nothing. The
    // creation is refused because the child holds the subnet, and the library, read again, then
    // names the child's network.
    auto joined = attach(stale);
    ASSERT_TRUE(joined);
    ASSERT_EQ(vmnet::registryRecords().size(), 1u);
    EXPECT_EQ(joined->id(), vmnet::registryRecords().front().id);
}

TEST_F(CustomNetworkAttach, RefusedCreationWithNothingToJoinFails) {
    // Status 1005 isn't one that makeLocalNetwork() retries, so a single refusal is enough to end
    // the creation.
    vmnet::testing::setStatuses("network_create", {1005});
    try {
        attach(lab());
        ADD_FAILURE() << "attached";
    } catch (const VMError& error) {
        EXPECT_TRUE(error.is(VMErrorCode::invalidConfig));
        EXPECT_NE(error.localizedDescription().find("Could not reserve custom network 'Lab'"), std::string::npos);
    }
    // A failed attach leaves no entry behind, so the next call starts from the beginning.
    EXPECT_FALSE(joinedNetwork(lab().id));
}

// Needs no manual clock, as nothing here sleeps.
TEST(NetworkSerialization, UnsharableFormsGiveNothing) {
    corvane::testing::TempHome home;
    vmnet::Status status = 0;
    auto network = vmnet::networkCreate(*vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status), &status);
    testing::CapturedLog log;
    vmnet::testing::setSerializationForm("unsupported");
    EXPECT_FALSE(serializeNetwork(*network));
    vmnet::testing::setSerializationForm("data");
    // A data object is stored as its raw bytes, and decoding must give a data object again.
    const auto raw = serializeNetwork(*network);
    ASSERT_TRUE(raw);
    EXPECT_EQ(vmnet::decodeNetworkSerialization(*raw).type(), vmnet::XPCObject::Type::data);
    vmnet::testing::reset();
    // Exactly one line: the unsupported form warned and the data form passed without a message.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"WARN vmnet network serialization dictionary has unsupported "
                                                    "values; cross-process sharing unavailable."});
}

}  // namespace
}  // namespace corvane::runtime
