/*
 * Drives the client's calls against a scripted FakeAdminHelper and checks the errors, the
 * arguments sent and the lines logged. The fixture builds a small application bundle under a
 * temporary system root and points the main bundle path and the launchctl tool at test copies. A
 * test picks the registration state, scripts the helper's answers, starts a call on the main queue
 * with start(), and drives it to its end with finish() or failureOf(). Time comes from a manual
 * clock, so a time-out or pause ends when the test advances it. Tests that do so first wait until
 * the timers in question are pending.
 */
#include "app/foundation/admin_helper_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/signing_identity.h"
#include "app/testsupport/fake_admin_helper.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdminHelper;
namespace fs = std::filesystem;
using Kind = AdminHelperClient::HelperError::Kind;

constexpr const char* kLabel = "com.halvorn.corvane.adminhelper";
constexpr const char* kRefusal = "Only an administrator of this Mac can make this change through Corvane's helper.";
constexpr const char* kNotOurs = "Corvane's helper only removes VLANs it created.";

// The tools come from the application built beside the test binary, because the fixture's own
// bundle holds nothing but stubs.
fs::path platformTools() { return corvane::testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools"; }

class AdminHelperClientTest : public ::testing::Test {
protected:
    // The bundle must be complete before it becomes the main bundle and the location message is
    // forgotten, so that the next question about the location is answered for this copy. The log's
    // size is taken last, which keeps anything logged before the test out of newLog().
    void SetUp() override {
        platform::setToolOverride("/bin/launchctl", platformTools() / "launchctl");
        bundle_ = home_.systemRoot() / "Applications/Corvane.app";
        fs::create_directories(bundle_ / "Contents/Helpers");
        for (const char* program : {"CorvaneAdminHelper", "corvane"}) {
            // A script with only its first line exits at once: enough for a program that must
            // exist and be executable, but it can't serve a connection.
            // AHelperThatIsGoneFailsTheConnection relies on that.
            std::ofstream(bundle_ / "Contents/Helpers" / program) << "#!/bin/sh\n";
            // This is mode 0755. Write access for group and others stays off; makeCopyUnsafe()
            // shows that opening the Contents folder to them turns the copy into an unsafe one.
            fs::permissions(bundle_ / "Contents/Helpers" / program, fs::perms::owner_all | fs::perms::group_read |
                                                                          fs::perms::group_exec | fs::perms::others_read |
                                                                          fs::perms::others_exec);
        }
        bundleList("com.halvorn.corvane.adminhelper.plist", kLabel);
        // The link tests create symlinks here, and create_symlink doesn't make missing parent
        // folders.
        fs::create_directories(home_.systemRoot() / "usr/local/bin");
        app_bundle_testing::setMainBundlePath(bundle_);
        signing_identity_testing::forgetLocationMessage();
        // A log that doesn't exist yet counts as empty, so the offset is then 0.
        logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size();
    }
    // These settings live outside the fixture object, so they are put back by hand; otherwise the
    // next test would see a bundle in a folder that is gone.
    void TearDown() override {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        signing_identity_testing::forgetLocationMessage();
        platform::setToolOverride("/bin/launchctl", {});
    }

    // Writes a daemon's property list into the bundle. The label doubles as the Mach service name,
    // and both the current and the earlier name run the same program.
    void bundleList(const std::string& plistName, const std::string& label) {
        launchd::JobDescription job;
        job.label = label;
        job.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        job.machServices = {label};
        fs::create_directories(bundle_ / "Contents/Library/LaunchDaemons");
        job.write(bundle_ / "Contents/Library/LaunchDaemons" / plistName);
    }

    // Registered and approved: the status reads enabled.
    void enable() {
        // Registering alone leaves the status at "Awaiting approval"; the approval file is what
        // turns it into enabled. This goes straight to the service, so no location check stands in
        // the way.
        launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle_).registerService();
        approve(kLabel);
    }
    // Approval is the mere existence of a file for the label; it is written empty.
    static void approve(const std::string& label) {
        const fs::path approval = launchd::daemonApprovalPath(label);
        fs::create_directories(approval.parent_path());
        std::ofstream(approval) << "";
    }

    void makeCopyUnsafe() {
        // Mode 0777 on Contents lets any user replace what is inside. The message must be
        // forgotten afterwards, or an answer worked out before the change could still be used.
        // Tests call this after enable() when they need a registered helper in an unsafe copy.
        fs::permissions(bundle_ / "Contents", fs::perms::all);
        signing_identity_testing::forgetLocationMessage();
    }

    // The log lines written since the test began, without their time and tag.
    std::string newLog() const {
        // Reads from the offset SetUp took. This assumes that the log only grows during a test:
        // substr throws if the file has become shorter than the offset.
        const std::string text = platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_);
        std::string lines;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            // A last line without a newline still counts. It gets one in the result, and the start
            // then passes the end of the text, which ends the loop.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            // Cuts after the first "] " only, so a later one inside the message survives. A line
            // without that mark is kept whole.
            if (const auto tag = line.find("] "); tag != std::string::npos) line = line.substr(tag + 2);
            lines += line + "\n";
            start = end + 1;
        }
        return lines;
    }

    template <class T>
    static T finish(const dispatch::Task<T>& task) {
        // The 20 s bound keeps a call that never completes from hanging the whole run. An
        // exception from the call comes out here and fails the test.
        return dispatch::runUntilReady(task, 20s);
    }
    static void finish(const dispatch::Task<void>& task) { dispatch::runUntilReady(task, 20s); }

    // The helper error a call ends with.
    template <class T>
    static AdminHelperClient::HelperError failureOf(const dispatch::Task<T>& task) {
        // Only a HelperError is caught. Any other exception passes through and is reported by the
        // test framework as a failure of its own.
        try {
            (void)dispatch::runUntilReady(task, 20s);
        } catch (const AdminHelperClient::HelperError& error) {
            return error;
        }
        // Reached when the call returned normally. ADD_FAILURE doesn't leave the function, so a
        // value is still needed, and HelperError can be made only through its named factories.
        ADD_FAILURE() << "the call didn't fail with a helper error";
        return AdminHelperClient::HelperError::remote("");
    }

    // Runs the main loop until the condition holds and answers false if it doesn't within the
    // limit. Tests use it to let a call get as far as its timers before moving the clock.
    static bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 20s); }

    template <class T>
    static dispatch::Task<T> start(asio::awaitable<T> call) {
        // An awaitable does nothing until it is spawned. The work then sits on the main queue and
        // goes on while the test runs the main loop, through finish(), failureOf() or until().
        return dispatch::spawn(dispatch::Queue::main(), std::move(call));
    }

    // Declared first, so it is destroyed last and the folders outlive the other members.
    corvane::testing::TempHome home_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    // Initialised from clock_, so it has to stay declared after it.
    dispatch::ScopedClock scopedClock_{clock_};
    fs::path bundle_;
    std::size_t logStart_ = 0;
};

// Walks the status through its four descriptions. The clock is never advanced, so the two failures
// come from the status and not from a time-out.
TEST_F(AdminHelperClientTest, CallsFailAtOnceUntilTheHelperIsRegisteredAndApproved) {
    FakeAdminHelper helper;
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Not installed");
    auto error = failureOf(start(AdminHelperClient::helperVersion(20)));
    EXPECT_EQ(error.kind(), Kind::notInstalled);
    EXPECT_STREQ(error.what(), "Corvane's network helper isn't installed yet.");

    launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle_).registerService();
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Awaiting approval");
    error = failureOf(start(AdminHelperClient::deleteVLAN("vlan0", 20)));
    EXPECT_EQ(error.kind(), Kind::needsApproval);
    EXPECT_STREQ(error.what(),
                 "Corvane's network helper is switched off on this computer: choose Install Helper in Corvane's "
                 "settings and enter an administrator's password, or have an administrator run \u201Csudo "
                 "systemctl enable --now corvane-adminhelper.socket\u201D.");
    // Neither call sent anything: the status is looked at before a request goes out.
    EXPECT_TRUE(helper.received().empty());

    approve(kLabel);
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Installed");
    // The registration and approval are still in place here; the status changes because the list
    // it was registered from has left the bundle.
    fs::remove(bundle_ / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist");
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Not found");
}

// Shows the two shapes of a reply. createVLAN reads a name at index 0 and a failure text at index
// 1; the requests that answer true or fail have the failure text at index 0, and null there means
// success.
TEST_F(AdminHelperClientTest, EachRequestSendsItsArgumentsAndReadsItsReply) {
    enable();
    FakeAdminHelper helper;
    helper.answer("helperVersionWithReply:", Json::array({"7"}));
    EXPECT_EQ(finish(start(AdminHelperClient::helperVersion(20))), "7");

    helper.answer("createVLANWithName:tag:parentBSD:withReply:", Json::array({"vlan3", nullptr}));
    EXPECT_EQ(finish(start(AdminHelperClient::createVLAN("Lab", 42, "en0", 20))), "vlan3");
    // Neither a name nor a failure: the call succeeds with an empty name instead of throwing, so a
    // caller has to expect "".
    helper.answer("createVLANWithName:tag:parentBSD:withReply:", Json::array({nullptr, nullptr}));
    EXPECT_EQ(finish(start(AdminHelperClient::createVLAN("Lab", 42, "en0", 20))), "");
    helper.answer("createVLANWithName:tag:parentBSD:withReply:", Json::array({nullptr, kRefusal}));
    auto error = failureOf(start(AdminHelperClient::createVLAN("Lab", 42, "en0", 20)));
    EXPECT_EQ(error.kind(), Kind::needsAuthorization);
    EXPECT_STREQ(error.what(), kRefusal);

    // The second of the two refusals that become needsAuthorization. The ordinary failure text
    // scripted after it stays remote, so the kind depends on the text itself.
    helper.answer("deleteVLANWithBsdName:withReply:", Json::array({kNotOurs}));
    error = failureOf(start(AdminHelperClient::deleteVLAN("vlan9", 20)));
    EXPECT_EQ(error.kind(), Kind::needsAuthorization);
    EXPECT_STREQ(error.what(), kNotOurs);
    helper.answer("deleteVLANWithBsdName:withReply:", Json::array({"The VLAN vlan9 couldn't be removed."}));
    EXPECT_EQ(failureOf(start(AdminHelperClient::deleteVLAN("vlan9", 20))).kind(), Kind::remote);

    // The firewall's refusal is the same text, but only VLAN requests classify it.
    helper.answer("removeFirewallWithReply:", Json::array({kRefusal}));
    error = failureOf(start(AdminHelperClient::removeFirewall(20)));
    EXPECT_EQ(error.kind(), Kind::remote);
    EXPECT_STREQ(error.what(), kRefusal);

    helper.answer("installCLISymlinkWithReply:", Json::array({nullptr}));
    EXPECT_TRUE(finish(start(AdminHelperClient::installCLISymlink(20))));
    // This request and the two after it have no scripted answer; what the fake replies by itself
    // counts as success.
    EXPECT_TRUE(finish(start(AdminHelperClient::removeCLISymlink(20))));
    EXPECT_TRUE(finish(start(AdminHelperClient::setResolverEnabled(20))));
    EXPECT_TRUE(finish(start(AdminHelperClient::shutdownForUpgrade(20))));

    const auto received = helper.received();
    // One version, three creations, two deletions, then one each for the firewall, link, unlink,
    // resolver and shutdown: 1 + 3 + 2 + 5 = 11. The indexes below follow that order, so a request
    // added above shifts them.
    ASSERT_EQ(received.size(), 11u);
    EXPECT_EQ(received[1].arguments, Json::array({"Lab", 42, "en0"}));
    EXPECT_EQ(received[4].arguments, Json::array({"vlan9"}));
    EXPECT_EQ(received[9].selector, "setCorvaneResolverWithEnabled:withReply:");
    // The overload that takes only a time-out sends true.
    EXPECT_EQ(received[9].arguments, Json::array({true}));
    EXPECT_EQ(received[10].selector, "shutdownForUpgradeWithReply:");
}

// The time-out is 8 s and the reply is due at 10 s, so the call has already failed when its answer
// comes. The call must complete once, and the late reply must not disturb the next call.
TEST_F(AdminHelperClientTest, ASilentHelperTimesOutAndItsLateReplyChangesNothing) {
    enable();
    FakeAdminHelper helper;
    helper.answer("helperVersionWithReply:", Json::array({"7"}));
    helper.delay("helperVersionWithReply:", 10s);
    auto task = start(AdminHelperClient::helperVersion(8));
    // The two timers are the call's time-out and the delayed reply. Advancing before both are
    // pending would count the missing one from the later time, and the 8 s and 10 s would no
    // longer line up.
    ASSERT_TRUE(until([&] { return helper.waitFor("helperVersionWithReply:", 0ms) && clock_->pendingTimers() >= 2; }));
    clock_->advance(8s);
    const auto error = failureOf(task);
    EXPECT_EQ(error.kind(), Kind::notRunning);
    EXPECT_STREQ(error.what(), "Corvane's network helper didn't answer: check \u201Csystemctl status "
                               "corvane-adminhelper.service\u201D, then try again.");
    // The clock now stands at 13 s, past the 10 s of the reply.
    clock_->advance(5s);  // the reply arrives now and is dropped
    helper.delay("helperVersionWithReply:", 0ms);
    EXPECT_EQ(finish(start(AdminHelperClient::helperVersion(8))), "7");
}

TEST_F(AdminHelperClientTest, AHelperThatIsGoneFailsTheConnection) {
    enable();
    {
        FakeAdminHelper helper;
        helper.answer("helperVersionWithReply:", Json::array({"7"}));
        EXPECT_EQ(finish(start(AdminHelperClient::helperVersion(20))), "7");
    }
    // Enabled, but its program (a stub) can't serve: the connection breaks.
    xpc::xpc_testing::setOnDemandStartTimeout(300ms);
    // The shortened start limit above keeps this from waiting the usual 10 s. It applies beyond
    // this test, hence the reset at the end.
    const auto error = failureOf(start(AdminHelperClient::helperVersion(20)));
    EXPECT_EQ(error.kind(), Kind::connectionFailed);
    // Only the beginning is compared, as the rest is the reason given by the connection.
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not reach Corvane's network helper: ")) << error.what();
    xpc::xpc_testing::setOnDemandStartTimeout(10s);
}

// Covers a whole cycle: the earlier registration is retired, the new one made, a repeated call on
// an enabled helper does nothing, and removal can be repeated.
TEST_F(AdminHelperClientTest, RegisteringRetiresTheEarlierNameAndLeavesAnEnabledHelperAlone) {
    bundleList("com.halvorn.corvane.hostnethelper.plist", "com.halvorn.corvane.hostnethelper");
    const launchd::DaemonService legacy("com.halvorn.corvane.hostnethelper.plist", bundle_);
    legacy.registerService();
    AdminHelperClient::register_();
    EXPECT_EQ(legacy.status(), launchd::ServiceStatus::notRegistered);
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Awaiting approval");
    // The order of the two lines matters: the earlier name goes before the new one is registered.
    EXPECT_EQ(newLog(), "Retired the pre-rename helper registration.\nRegistered host-net helper. status=Awaiting approval\n");

    approve(kLabel);
    const auto before = newLog();
    AdminHelperClient::register_();
    EXPECT_EQ(newLog(), before);

    AdminHelperClient::unregister();
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Not installed");
    AdminHelperClient::unregister();  // nothing registered: nothing to do
    // Two calls, one line: the second found nothing registered and neither logged nor threw.
    EXPECT_EQ(newLog(), before + "Unregistered host-net helper.\n");
}

// The earlier registration must go even when this copy may not register, so register_() retires it
// before it checks the location.
TEST_F(AdminHelperClientTest, AnUnsafeCopyIsRefusedAfterTheEarlierNameIsRetired) {
    bundleList("com.halvorn.corvane.hostnethelper.plist", "com.halvorn.corvane.hostnethelper");
    const launchd::DaemonService legacy("com.halvorn.corvane.hostnethelper.plist", bundle_);
    legacy.registerService();
    makeCopyUnsafe();
    const auto message = AdminHelperClient::unsafeLocationMessage();
    ASSERT_TRUE(message);
    try {
        AdminHelperClient::register_();
        ADD_FAILURE() << "an unsafe copy registered the helper";
    } catch (const AdminHelperClient::HelperError& error) {
        EXPECT_EQ(error.kind(), Kind::unsafeLocation);
        // Compares contents, since one side is a std::string: the error carries the location
        // message unchanged.
        EXPECT_EQ(error.what(), *message);
    }
    EXPECT_EQ(legacy.status(), launchd::ServiceStatus::notRegistered);
    EXPECT_EQ(AdminHelperClient::statusDescription(), "Not installed");
}

TEST_F(AdminHelperClientTest, TheHealthCheckLeavesThisVersionAloneAndRestartsAnyOther) {
    FakeAdminHelper helper;
    finish(start(AdminHelperClient::ensureHealthy()));  // not enabled: not asked
    EXPECT_TRUE(helper.received().empty());

    enable();
    helper.answer("helperVersionWithReply:", Json::array({"7"}));
    finish(start(AdminHelperClient::ensureHealthy()));
    EXPECT_EQ(helper.selectors(), std::vector<std::string>{"helperVersionWithReply:"});
    EXPECT_EQ(newLog(), "");

    // Versions are compared as text. "7.0" isn't "7", and a newer "8" is restarted just like an
    // older one would be.
    for (const char* version : {"7.0", "8"}) {
        SCOPED_TRACE(version);
        const auto before = newLog();
        const auto calls = helper.received().size();
        // Time-outs of finished calls stay pending, so each round counts from what is there
        // already instead of from zero.
        const auto timers = clock_->pendingTimers();
        helper.answer("helperVersionWithReply:", Json::array({version}));
        auto task = start(AdminHelperClient::ensureHealthy());
        // Both calls' time-outs stay scheduled; the third timer is the pause.
        ASSERT_TRUE(until([&] { return helper.received().size() == calls + 2 && clock_->pendingTimers() >= timers + 3; }));
        EXPECT_EQ(helper.received().back().selector, "shutdownForUpgradeWithReply:");
        // Ends the pause after the shutdown request. Both rounds together move the clock 3 s,
        // short of the 8 s after which a version request times out.
        clock_->advance(1500ms);
        finish(task);
        EXPECT_EQ(newLog(), before + "Host-net helper is v" + version + ", expected v7; restarting it.\n");
    }
}

TEST_F(AdminHelperClientTest, AHelperThatDoesntAnswerIsRegisteredAgain) {
    enable();
    FakeAdminHelper helper;
    helper.delay("helperVersionWithReply:", 24h);
    const fs::path installed = launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle_).installedPlistPath();
    // Set back an hour so that a rewrite is sure to show, even where file times are coarse.
    fs::last_write_time(installed, fs::file_time_type::clock::now() - 1h);
    // Read back instead of reusing the computed time, as the file system may have rounded it.
    const auto written = fs::last_write_time(installed);
    auto task = start(AdminHelperClient::ensureHealthy());
    ASSERT_TRUE(until([&] { return helper.waitFor("helperVersionWithReply:", 0ms) && clock_->pendingTimers() >= 2; }));
    clock_->advance(8s);
    finish(task);
    EXPECT_EQ(newLog(), "Host-net helper didn't answer (no reply in 8 s); re-registering it.\n");
    // A changed time proves that the registration's installed list was really written again, not
    // just logged.
    EXPECT_NE(fs::last_write_time(installed), written);
}

// The helper was registered while the copy was safe, so it is still asked for its version. Only
// the repair is refused, and ensureHealthy() logs that instead of throwing.
TEST_F(AdminHelperClientTest, AnUnsafeCopyCantReregisterAndStillAsksForTheLinks) {
    enable();
    makeCopyUnsafe();
    FakeAdminHelper helper;
    helper.delay("helperVersionWithReply:", 24h);
    auto task = start(AdminHelperClient::ensureHealthy());
    ASSERT_TRUE(until([&] { return helper.waitFor("helperVersionWithReply:", 0ms) && clock_->pendingTimers() >= 2; }));
    clock_->advance(8s);
    finish(task);
    EXPECT_EQ(newLog(), "Host-net helper didn't answer (no reply in 8 s); re-registering it.\n"
                        "Re-registering the host-net helper failed: " + *AdminHelperClient::unsafeLocationMessage() + "\n");

    // Unsafe and not linked: nothing to do.
    finish(start(AdminHelperClient::installCLILinkIfNeeded()));
    EXPECT_FALSE(helper.waitFor("installCLISymlinkWithReply:", 0ms));
    // Unsafe but linked to this copy: the helper is asked, and its refusal logged.
    for (const char* name : {"corvane", "tarn"})
        fs::create_symlink(bundle_ / "Contents/Helpers/corvane", home_.systemRoot() / "usr/local/bin" / name);
    // Both links now lead to this copy's tool, which is why the request goes out in spite of the
    // location. The refusal ends as one log line.
    helper.answer("installCLISymlinkWithReply:", Json::array({kRefusal}));
    const auto before = newLog();
    finish(start(AdminHelperClient::installCLILinkIfNeeded()));
    EXPECT_EQ(newLog(), before + "Could not link the corvane CLI: " + kRefusal + "\n");
}

TEST_F(AdminHelperClientTest, ASafeCopyLinksTheToolWhenTheLinksAreMissing) {
    enable();
    FakeAdminHelper helper;
    ASSERT_FALSE(AdminHelperClient::unsafeLocationMessage());
    finish(start(AdminHelperClient::installCLILinkIfNeeded()));
    // The line rests on the helper's reply alone; the fake creates no links, so the test makes
    // them itself below.
    EXPECT_EQ(newLog(), "Linked /usr/local/bin/corvane via the privileged helper.\n");
    for (const char* name : {"corvane", "tarn"})
        fs::create_symlink(bundle_ / "Contents/Helpers/corvane", home_.systemRoot() / "usr/local/bin" / name);
    finish(start(AdminHelperClient::installCLILinkIfNeeded()));
    // Still the single request from the first run: with both links in place the second asked
    // nothing.
    EXPECT_EQ(helper.selectors(), std::vector<std::string>{"installCLISymlinkWithReply:"});
}

// Three states are tried: one file missing, one naming another port, and both right. Only the
// first two lead to a request, so the count stops at 2.
TEST_F(AdminHelperClientTest, TheResolverFilesAreWrittenAgainUnlessBothNameThePort) {
    enable();
    FakeAdminHelper helper;
    const fs::path resolver = home_.systemRoot() / "etc/resolver";
    fs::create_directories(resolver);
    std::ofstream(resolver / "tarn") << "nameserver 127.0.0.1\nport 5380\n";
    finish(start(AdminHelperClient::installResolverFiles()));  // only one file
    EXPECT_EQ(newLog(), "Installed /etc/resolver/tarn and /etc/resolver/corvane via the privileged helper.\n");
    std::ofstream(resolver / "corvane") << "# kept\nnameserver 127.0.0.1\nport 5381\n";
    helper.answer("setCorvaneResolverWithEnabled:withReply:", Json::array({"The resolver folder couldn't be written."}));
    finish(start(AdminHelperClient::installResolverFiles()));  // another port
    EXPECT_EQ(helper.received().size(), 2u);
    // Opening the stream replaces the old contents. The extra comment line doesn't matter; the
    // port does.
    std::ofstream(resolver / "corvane") << "# kept\nnameserver 127.0.0.1\nport 5380\n";
    finish(start(AdminHelperClient::installResolverFiles()));
    EXPECT_EQ(helper.received().size(), 2u);
    EXPECT_EQ(newLog(), "Installed /etc/resolver/tarn and /etc/resolver/corvane via the privileged helper.\n"
                        "Could not install the /etc/resolver files: The resolver folder couldn't be written.\n");
}

TEST_F(AdminHelperClientTest, TheFirewallDateIsKeptInTheDefaultsOrRemoved) {
    auto& defaults = platform::UserDefaults::standard();
    AdminHelperClient::setFirewallAppliedAt(Date::fromSecondsSince1970(1700000000));
    EXPECT_TRUE(defaults.dateForKey("networkFirewall.appliedAt"));
    AdminHelperClient::setFirewallAppliedAt(std::nullopt);
    EXPECT_FALSE(defaults.dateForKey("networkFirewall.appliedAt"));
}

// Allowing a VM's bridged interface sends the administrator's list as it
// stands with the missing names added, asks nothing when none is missing,
// and a refusal is the helper's own sentence, as the user's to be told.
TEST_F(AdminHelperClientTest, ABridgedInterfaceIsAddedToTheListAsItStandsOnlyWhenMissing) {
    if (::geteuid() != 0) GTEST_SKIP() << "The administrator's list counts only as a file root owns.";
    enable();
    FakeAdminHelper helper;
    constexpr const char* kSelector = "setBridgedInterfacesWithNames:withReply:";
    const fs::path list = netconfig::bridgedInterfacesFile();
    fs::create_directories(list.parent_path());
    platform::writeFileAtomically(list, "eth1\n# the lab's\nlab0\n", 0644);

    // The order of the names doesn't matter, and the comment line in the file isn't taken for a
    // name.
    EXPECT_FALSE(finish(start(AdminHelperClient::allowBridgedInterfaces({"lab0", "eth1"}, 20))));
    EXPECT_TRUE(helper.received().empty());

    helper.answer(kSelector, Json::array({nullptr}));
    EXPECT_TRUE(finish(start(AdminHelperClient::allowBridgedInterfaces({"eth2", "eth1", "eth2"}, 20))));
    ASSERT_EQ(helper.selectors(), std::vector<std::string>{kSelector});
    // Names on the list come first in file order, then the missing ones, each once: eth1 was there
    // already and eth2 was passed twice. The outer array holds the arguments, the inner one is the
    // single argument.
    EXPECT_EQ(helper.received()[0].arguments, Json::array({Json::array({"eth1", "lab0", "eth2"})}));

    // A list someone else could have written grants nothing, so nothing of it is kept.
    ::chmod(list.c_str(), 0666);
    EXPECT_TRUE(finish(start(AdminHelperClient::allowBridgedInterfaces({"lab0"}, 20))));
    EXPECT_EQ(helper.received().at(1).arguments, Json::array({Json::array({"lab0"})}));
    ::chmod(list.c_str(), 0644);

    helper.answer(kSelector, Json::array({kRefusal}));
    const auto error = failureOf(start(AdminHelperClient::allowBridgedInterfaces({"eth3"}, 20)));
    EXPECT_EQ(error.kind(), Kind::needsAuthorization);
    EXPECT_STREQ(error.what(), kRefusal);
    // With mode 0644 back, eth1 and lab0 count again. The eth2 sent earlier isn't among them,
    // because the fake answers without writing the file.
    EXPECT_EQ(helper.received().at(2).arguments, Json::array({Json::array({"eth1", "lab0", "eth3"})}));
}

}  // namespace
}  // namespace corvane::app
