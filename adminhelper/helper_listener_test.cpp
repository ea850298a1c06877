/*
 * Tests when the idle helper ends, over a manual clock so that minutes pass at once, and checks
 * the requirement texts. The fixture gives the test process the application's signing identity,
 * since the client and the listener share one process and validateCaller looks the peer up by pid.
 * An injected exit action counts exits where the real one would end the test run.
 */
#include "adminhelper/helper_listener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/folders.h"
#include "platform/security/security.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::adminhelper {
namespace {

using namespace std::chrono_literals;

class HelperIdle : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(platform::systemPath("/var/log"));
        security::SigningInformation application;
        application.identifier = "com.halvorn.corvane";
        application.teamIdentifier = "T7QKDM4RZP";
        security::security_testing::setSigningInformationOverride(::getpid(), application);
    }
    void TearDown() override { security::security_testing::clearOverrides(); }

    testing::TempHome home_;
    // Declared before scoped_, which is built from it: members are initialised in order of
    // declaration.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped_{clock_};
    // Atomic because the idle timer runs on a global queue and may call the exit action from
    // another thread.
    std::atomic<int> exits_{0};
};

TEST_F(HelperIdle, ItEndsOnlyAfterMoreThanTwoQuietMinutesAtThirtySecondTicks) {
    auto listener = HelperListener::create([this](int status) {
        EXPECT_EQ(status, 0);
        ++exits_;
    });
    const auto started = clock_->now();
    listener->start();
    ASSERT_EQ(clock_->nextDeadline(), started + 30s);

    // Exactly 120 seconds isn't yet over the limit; one more second is.
    clock_->advance(120s);
    listener->exitIfIdle();
    EXPECT_EQ(exits_.load(), 0);
    clock_->advance(1s);
    listener->exitIfIdle();
    // At least one, not exactly one: the timer's own check may have ended it as well.
    EXPECT_GE(exits_.load(), 1);
}

TEST_F(HelperIdle, AnOpenConnectionKeepsItAliveAndItsEndCountsAsActivity) {
    auto listener = HelperListener::create([this](int) { ++exits_; });
    listener->start();

    auto client = xpc::Connection::toService(std::string(kHelperMachService), xpc::ServiceScope::privileged);
    std::atomic<bool> answered{false};
    std::string reply;
    client->resume();
    client->call(
        "helperVersionWithReply:", xpc::Data{'[', ']'},
        [&](xpc::Data data) {
            reply.assign(data.begin(), data.end());
            answered = true;
        },
        [&](const platform::Error&) { answered = true; });
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return answered.load(); }, 30s));
    // The fallback version, as no property list lies beside the test's executable.
    EXPECT_EQ(reply, "[\"7\"]");
    EXPECT_EQ(listener->activeConnections(), 1);

    clock_->advance(600s);
    listener->exitIfIdle();
    EXPECT_EQ(exits_.load(), 0);

    client->invalidate();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return listener->activeConnections() == 0; }, 30s));
    // The quiet time counts from the invalidation, not from the last request 600 seconds earlier,
    // so this check still finds it at zero.
    listener->exitIfIdle();
    EXPECT_EQ(exits_.load(), 0);
    clock_->advance(121s);
    listener->exitIfIdle();
    EXPECT_GE(exits_.load(), 1);
}

TEST(HelperRequirements, TheThreeTextsCompile) {
    EXPECT_EQ(clientRequirement(),
              "anchor apple generic and (identifier \"com.halvorn.corvane\" or identifier "
              "\"com.halvorn.corvane.service\") and certificate leaf[subject.OU] = \"T7QKDM4RZP\"");
    EXPECT_EQ(developerIDRequirement(), clientRequirement() +
                                            " and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
                                            "leaf[field.1.2.840.113635.100.6.1.13] exists");
    // Comparing strings wouldn't catch a syntax slip, so each text is compiled too.
    for (const auto& text : {clientRequirement(), developerIDRequirement(), selfTestRequirement()})
        EXPECT_NO_THROW(security::Requirement::compile(text)) << text;
}

}  // namespace
}  // namespace corvane::adminhelper
