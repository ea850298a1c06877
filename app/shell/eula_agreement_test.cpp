/*
 * Exercises the digest, the stored acceptance record and the gate's state. The fixture tests write
 * a real agreement file under a temporary home and pass its path explicitly, so no application
 * bundle is needed. The gate tests use the model alone and feed it geometry numbers in place of a
 * scroll view.
 */
#include "app/shell/eula_agreement.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so home must stay ahead of file, which is derived
// from it. The file does not exist until a test calls write.
struct EULAFixture : ::testing::Test {
    testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane"};
    fs::path file = home.home() / "EULA.txt";

    void write(std::string_view text) { platform::writeFileAtomically(file, text); }
};

TEST(EULADigest, IsTheLowerCaseSHA256OfTheBytes)
{
    // The expected values are the well-known SHA-256 results for these inputs, independent of the
    // code under test.
    EXPECT_EQ(EULAView::agreementDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(EULAView::agreementDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(EULAFixture, FirstLaunchShowsTheGateAndAcceptingStoresTheRecord)
{
    write("Terms.\n");
    EXPECT_TRUE(EULAView::needsAcceptance(defaults, file));
    const auto loaded = EULAView::loadAgreement(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->text, "Terms.\n");
    EXPECT_TRUE(EULAView::recordAcceptance(defaults, loaded->hash, file));
    EXPECT_EQ(defaults.stringForKey("eula.acceptedVersion"), "2026-10-04");
    EXPECT_EQ(defaults.stringForKey("eula.acceptedHash"), EULAView::agreementDigest("Terms.\n"));
    EXPECT_TRUE(defaults.dateForKey("eula.acceptedAt"));
    EXPECT_FALSE(EULAView::needsAcceptance(defaults, file));
}

TEST_F(EULAFixture, AnotherVersionOrAnotherFileBringsTheGateBack)
{
    write("Terms.\n");
    ASSERT_TRUE(EULAView::recordAcceptance(defaults, EULAView::agreementDigest("Terms.\n"), file));
    // Only the version differs here, as the stored digest still matches. It is then restored
    // before the file changes, so each half of the record is tested alone.
    defaults.setString("eula.acceptedVersion", "2025-01-01");
    EXPECT_TRUE(EULAView::needsAcceptance(defaults, file));
    defaults.setString("eula.acceptedVersion", "2026-10-04");
    write("Changed terms.\n");
    EXPECT_TRUE(EULAView::needsAcceptance(defaults, file));
}

TEST_F(EULAFixture, AMismatchedOrEmptyDigestIsRefusedAndNothingWritten)
{
    write("Terms.\n");
    EXPECT_FALSE(EULAView::recordAcceptance(defaults, "", file));
    EXPECT_FALSE(EULAView::recordAcceptance(defaults, EULAView::agreementDigest("Other"), file));
    EXPECT_FALSE(defaults.object("eula.acceptedVersion"));
    EXPECT_FALSE(defaults.object("eula.acceptedAt"));
}

TEST_F(EULAFixture, AMissingOrUndecodableAgreementKeepsTheGate)
{
    EXPECT_FALSE(EULAView::loadAgreement(file));
    EXPECT_TRUE(EULAView::needsAcceptance(defaults, file));
    EXPECT_TRUE(EULAView::needsAcceptance(defaults, std::nullopt));
    // The byte 0xff never occurs in valid UTF-8, so the file exists and can be read but does not
    // load.
    write("\xff\xfe not text");
    EXPECT_FALSE(EULAView::loadAgreement(file));
    // The digest matches the file's bytes, yet acceptance is refused because loading fails first.
    EXPECT_FALSE(EULAView::recordAcceptance(defaults, EULAView::agreementDigest("\xff\xfe not text"), file));
}

TEST(EULAGate, ThreeStates)
{
    EULAGateModel gate;
    EXPECT_EQ(gate.phase(), EULAGateModel::Phase::unavailable);
    EXPECT_FALSE(gate.agreeEnabled());
    EXPECT_FALSE(gate.showsScrollHint());
    gate.setLoaded(LoadedAgreement{"Terms", EULAView::agreementDigest("Terms")});
    EXPECT_EQ(gate.phase(), EULAGateModel::Phase::reading);
    EXPECT_TRUE(gate.showsScrollHint());
    EXPECT_FALSE(gate.agreeEnabled());
    // 976 is exactly 1000 minus the tolerance of 24, the first position that counts as the end.
    EXPECT_TRUE(gate.reportGeometry(1000, 976));
    EXPECT_EQ(gate.phase(), EULAGateModel::Phase::ready);
    EXPECT_TRUE(gate.agreeEnabled());
    EXPECT_FALSE(gate.showsScrollHint());
    // Scrolling back up does not lock the button again.
    gate.reportGeometry(1000, 300);
    EXPECT_TRUE(gate.agreeEnabled());
}

TEST(EULAGate, TheEndIsWithinTwentyFourPoints)
{
    struct Case {
        double content;
        double bottom;
        bool ready;
    };
    // An empty layout of 0 / 0 must not unlock. In 200 / 450 the content is shorter than the view,
    // so it is ready without any scrolling.
    const Case cases[] = {{1000, 976, true}, {1000, 975, false}, {1000, 1000, true}, {0, 0, false}, {200, 450, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.content) + " / " + std::to_string(c.bottom));
        EULAGateModel gate;
        // Even an empty text has a non-empty digest, so geometry alone decides each case.
        gate.setLoaded(LoadedAgreement{"", EULAView::agreementDigest("")});
        gate.reportGeometry(c.content, c.bottom);
        EXPECT_EQ(gate.agreeEnabled(), c.ready);
    }
}

TEST(EULAGate, AgreeNeedsADigest)
{
    EULAGateModel gate;
    // The end is reached before anything was loaded, so the empty hash is what keeps agreeing
    // disabled.
    gate.reportGeometry(100, 100);
    EXPECT_FALSE(gate.agreeEnabled());
}

}  // namespace
}  // namespace corvane::app
