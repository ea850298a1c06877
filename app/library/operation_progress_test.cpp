/*
 * Checks the progress models by their accessors and by the list of fields they notify. The fixture
 * gives each test a new operation that can be cancelled and has no fraction, and records its
 * notifications in changes. Times are passed in as fixed dates, so the rates and estimates come
 * out exact and no test waits.
 */
#include "app/library/operation_progress.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using Field = VMOperationProgress::Field;

struct ProgressFixture : ::testing::Test {
    // Starts with canCancel true and no fraction, so that succeed has something to change in both.
    // The null handler takes the constructor's replacement path.
    VMOperationProgress progress{std::nullopt, UUID::random(), "Move VM", "", std::nullopt, true, std::nullopt,
                                 nullptr};
    std::vector<Field> changes;
    void SetUp() override { progress.observers().add([this](Field f) { changes.push_back(f); }); }
    // Seconds after a fixed base; only the differences between dates matter for the rates.
    static Date at(double seconds) { return Date::fromSecondsSince1970(1'700'000'000 + seconds); }
};

TEST(ClampFraction, KeepsFractionsInsideZeroToOne)
{
    EXPECT_EQ(clampFraction(1.7), 1.0);
    EXPECT_EQ(clampFraction(-0.2), 0.0);
    // NaN gives the upper end, not 0.
    EXPECT_EQ(clampFraction(std::numeric_limits<double>::quiet_NaN()), 1.0);
    EXPECT_EQ(clampFraction(0.25), 0.25);
}

TEST_F(ProgressFixture, UpdateClampsAndChangesOnlyWhatItIsGiven)
{
    progress.update(std::nullopt, std::nullopt, 1.7);
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    progress.update(std::nullopt, std::nullopt, -0.2);
    EXPECT_EQ(progress.fractionCompleted(), 0.0);
    progress.update(std::nullopt, std::nullopt, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    // Drops what the three clamped updates notified, so the list shows the next call alone.
    changes.clear();
    progress.update(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(changes.empty());
    progress.update("Copy", "disk 1", std::nullopt);
    EXPECT_EQ(progress.title(), "Copy");
    EXPECT_EQ(progress.detail(), "disk 1");
    // Still the 1 that NaN gave above: an update without a fraction keeps it.
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
}

TEST_F(ProgressFixture, TransferRatesAreThePlainAverageSinceTheFirstUpdate)
{
    progress.updateTransfer(std::nullopt, 5'000, 100'000, at(0));
    // No time has passed, so the floor of a millisecond applies: 5,000 / 0.001.
    EXPECT_EQ(progress.bytesPerSecond(), 5'000'000.0);
    EXPECT_EQ(progress.transferStartedAt(), at(0));
    progress.updateTransfer("half", 10'000, 100'000, at(4));
    // 10,000 bytes over 4 s. The 5,000 of the first call are part of the total and not subtracted.
    EXPECT_EQ(progress.bytesPerSecond(), 2'500.0);
    EXPECT_EQ(progress.remainingSeconds(), 36.0);
    EXPECT_EQ(progress.fractionCompleted(), 0.1);
    EXPECT_EQ(progress.detail(), "half");
}

TEST_F(ProgressFixture, TransferWithoutATotalHasNoFractionNorEstimate)
{
    progress.updateTransfer(std::nullopt, 300, 0, at(0));
    EXPECT_EQ(progress.completedBytes(), 300);
    EXPECT_EQ(progress.totalBytes(), 0);
    // A total of 0 clears the fraction, and having 300 bytes done of 0 rules out an estimate,
    // though a rate exists.
    EXPECT_FALSE(progress.fractionCompleted());
    EXPECT_FALSE(progress.remainingSeconds());
}

TEST_F(ProgressFixture, NoBytesYetStartsTheClockButGivesNoRate)
{
    progress.updateTransfer(std::nullopt, 0, 1'000, at(2));
    // The clock starts with the first call and not the first byte, so later rates include the wait
    // before it.
    EXPECT_EQ(progress.transferStartedAt(), at(2));
    EXPECT_FALSE(progress.bytesPerSecond());
    EXPECT_FALSE(progress.remainingSeconds());
}

TEST_F(ProgressFixture, AllBytesDoneLeavesNothingRemaining)
{
    progress.updateTransfer(std::nullopt, 1'000, 1'000, at(0));
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    // A rate exists here too; the estimate is missing because the total no longer exceeds the
    // bytes done.
    EXPECT_FALSE(progress.remainingSeconds());
}

TEST_F(ProgressFixture, SucceedAndFail)
{
    progress.succeed();
    EXPECT_EQ(progress.fractionCompleted(), 1.0);
    EXPECT_TRUE(progress.isComplete());
    EXPECT_FALSE(progress.canCancel());
    EXPECT_FALSE(progress.isCancelling());

    // A second operation, since the fixture's is already complete and its fraction is 1.
    VMOperationProgress failing(std::nullopt, UUID::random(), "Move VM", "", std::nullopt, true, std::nullopt,
                                nullptr);
    failing.update(std::nullopt, std::nullopt, 0.4);
    failing.fail("The disk is full.");
    // Not raised to 1: a failure keeps the share that was reached.
    EXPECT_EQ(failing.fractionCompleted(), 0.4);
    EXPECT_EQ(failing.errorMessage(), "The disk is full.");
    EXPECT_TRUE(failing.isComplete());
    EXPECT_FALSE(failing.canCancel());
}

TEST_F(ProgressFixture, AnEqualAssignmentNotifiesNobody)
{
    // These three repeat the values given at construction, so no setter gets as far as notifying.
    progress.setTitle("Move VM");
    progress.setCanCancel(true);
    progress.setFractionCompleted(std::nullopt);
    EXPECT_TRUE(changes.empty());
    progress.setTitle("Other");
    EXPECT_EQ(changes, std::vector<Field>{Field::title});
}

TEST(InstallationProgressModel, FinishAndRecordError)
{
    InstallationProgress install(UUID::random(), "Sequoia");
    std::vector<InstallationProgress::Field> changes;
    install.observers().add([&](InstallationProgress::Field f) { changes.push_back(f); });
    EXPECT_EQ(install.fractionCompleted(), 0.0);
    install.setPhase("Installing");
    install.setPhase("Installing");
    install.recordError("The installer stopped.");
    install.finish();
    EXPECT_EQ(install.errorMessage(), "The installer stopped.");
    EXPECT_EQ(install.fractionCompleted(), 1.0);
    EXPECT_TRUE(install.isComplete());
    // One each for the phase, the error, the fraction and the completion; the repeated phase adds
    // none.
    EXPECT_EQ(changes.size(), 4u);
}

}  // namespace
}  // namespace corvane::app
