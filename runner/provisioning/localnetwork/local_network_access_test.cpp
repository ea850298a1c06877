/*
 * Drives the probe with a scripted sender and a fake clock, so the two-minute polling loop runs
 * without real waiting. The fixture's pause function moves the clock on and then looks at the
 * record file, which builds up a list of written states with their fake times. The tests compare
 * that list, the number of sends and the elapsed fake time with what the probe mode promises.
 * Sender, socket failure and clock are set through free functions, so the defaults are put back
 * after each test.
 */
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "runner/provisioning/localnetwork/local_network_access.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;
using local_network_access::State;

struct ProbeTest : ::testing::Test {
    testing::TempHome home;
    double clock = 1000;
    int sends = 0;
    std::vector<std::pair<double, std::string>> writes;  // fake time, state written

    void SetUp() override {
        local_network_testing::setClock([this] { return clock; }, [this](double seconds) {
            clock += seconds;
            // The file is read after the clock has moved, so a write is noted at the end of the
            // pause that follows it: one made at 1000 appears as 1001.5. A write with no pause
            // after it needs one more call once the run has returned.
            noteWrite();
        });
    }
    // The clock functions, and the senders of most tests, capture the fixture or locals, so they
    // must be gone before those are destroyed.
    void TearDown() override { local_network_testing::reset(); }
    fs::path record() const { return home.supportDirectory() / "local-network-runner.json"; }
    // Records each new content of the file with the fake time it appeared at.
    void noteWrite() {
        auto text = platform::tryReadFile(record());
        if (!text) return;
        const auto state = nlohmann::json::parse(*text)["state"].get<std::string>();
        // Compares the whole text and not just the state, so the same state written again with a
        // new time counts as another write.
        if (writes.empty() || *text != lastText) writes.emplace_back(clock, state);
        lastText = *text;
    }
    std::string lastText;
};

TEST_F(ProbeTest, EachSendOutcomeMapsToAState) {
    struct Case {
        int error;
        State state;
    };
    for (const Case& c : {Case{0, State::allowed}, Case{EPERM, State::denied}, Case{EACCES, State::denied},
                          Case{EHOSTUNREACH, State::denied}, Case{ENETUNREACH, State::unknown},
                          Case{EMSGSIZE, State::unknown}}) {
        local_network_testing::setSender([&] { return c.error; });
        EXPECT_EQ(local_network_access::sendProbePacket(), c.state) << c.error;
    }
    local_network_testing::setSocketFailure(EMFILE);
    EXPECT_EQ(local_network_access::sendProbePacket(), State::unknown);
    local_network_testing::reset();
    EXPECT_EQ(local_network_access::sendProbePacket(), State::allowed);  // the platform's own sender
}

TEST_F(ProbeTest, AllowedAtOnceWritesOneRecordOfTwoMembersAndStops) {
    fs::remove_all(home.supportDirectory());  // the support folder is made when missing
    // The comma expression counts the send and then yields 0, which means sent.
    local_network_testing::setSender([this] { return ++sends, 0; });
    const Date before = Date::now();
    EXPECT_EQ(local_network_access::runProbeMode(), 0);
    EXPECT_EQ(sends, 1);
    const auto json = nlohmann::json::parse(platform::readFile(record()));
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json["state"], "allowed");
    ASSERT_TRUE(json["checkedAt"].is_number());
    EXPECT_NEAR(json["checkedAt"].get<double>(), before.secondsSinceReferenceDate(), 5);
    EXPECT_EQ(platform::readFile(record()).find('\n'), std::string::npos);  // compact
}

TEST_F(ProbeTest, NeverGrantedProbesForTwoMinutesAndWritesOnce) {
    local_network_testing::setSender([this] { return ++sends, EPERM; });
    EXPECT_EQ(local_network_access::runProbeMode(), 0);
    noteWrite();
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].second, "denied");
    // One probe before the first write, then 120 / 1.5 = 80 more.
    EXPECT_EQ(sends, 1 + 80);  // every 1.5 s until 120 s after the first write
    EXPECT_GE(clock - 1000, 120);
    EXPECT_LT(clock - 1000, 121.5);
}

TEST_F(ProbeTest, AChangeIsWrittenWithinOneProbeAndAllowedEndsTheRun) {
    // Denied, then unknown from 10 s, then allowed from 30 s.
    local_network_testing::setSender([this] {
        ++sends;
        // With steps of 1.5 s the first probe to see "unknown" is at 10.5 s, and the first to see
        // "allowed" is at 30 s.
        if (clock - 1000 >= 30) return 0;
        if (clock - 1000 >= 10) return ENETDOWN;
        return EACCES;
    });
    EXPECT_EQ(local_network_access::runProbeMode(), 0);
    noteWrite();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].second, "denied");
    EXPECT_EQ(writes[1].second, "unknown");
    EXPECT_EQ(writes[2].second, "allowed");
    EXPECT_LE(writes[2].first - 1000, 31.5);
    EXPECT_LE(clock - 1000, 31.5);  // stopped once allowed
}

}  // namespace
}  // namespace corvane::provisioning
