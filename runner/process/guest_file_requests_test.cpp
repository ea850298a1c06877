// The guest's file offers on the manual clock: the limit, the expiry, the
// two throttles of surfacing and the popover's two decisions.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/dispatch/task.h"
#include "runner/process/guest_file_requests.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a GuestFileRequests on a manual clock, with hooks bound to this fixture's fields: the flags
// are what the queue reads about the window, the counters and lists are what it did. A test sets
// the flags, makes offers through offer(), moves time with advance(), then checks who was answered
// and what was shown. Both helpers end in settle(), because surfacing is queued rather than done
// inside accept(); a test calling accept() alone would read the counters too early.
class GuestFileOffers : public ::testing::Test {
protected:
    GuestFileOffers() {
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            std::lock_guard guard(lock_);
            log_.push_back(line);
        });
        GuestFileRequests::Hooks hooks;
        hooks.windowVisible = [this] { return windowVisible; };
        hooks.popoverShown = [this] { return popoverShown; };
        hooks.applicationActive = [this] { return applicationActive; };
        hooks.requestAttention = [this] { ++attentionRequests; };
        hooks.queuedFilesItemOnScreen = [this] { return itemOnScreen; };
        hooks.showPopover = [this] {
            ++popoversShown;
            popoverShown = true;
        };
        hooks.closePopover = [this] {
            ++popoversClosed;
            popoverShown = false;
        };
        hooks.refreshIndicators = [this] { ++refreshes; };
        hooks.reportWaiting = [this](std::size_t count) { notices.push_back(count); };
        hooks.downloadsFolder = [] { return fs::path("/Users/me/Downloads"); };
        hooks.inboundStarted = [this](const UUID& id, const std::string&) { inbound.push_back(id); };
        hooks.downloadsInFlight = [this] { return !inbound.empty(); };
        offers_ = GuestFileRequests::make(std::move(hooks));
    }
    // The log sink holds a pointer to this fixture, so it is taken out before the lock and the log
    // it writes to are destroyed.
    ~GuestFileOffers() override { runtime::setRuntimeLogSink({}); }

    // An offer whose answer lands in `answers` under its name.
    UUID offer(const std::string& name) {
        const UUID id = UUID::random();
        offers_->accept(id, name, 100, false, [this, name](std::optional<fs::path> folder) {
            answers.emplace_back(name, folder);
        });
        settle();
        return id;
    }
    // Runs what is ready on the main queue (surfacing is queued there).
    void settle() {
        bool ran = false;
        // The marker is posted behind whatever is already queued, so once it has run, the earlier
        // work has run too. The five seconds bound the wait.
        dispatch::Queue::main().post([&] { ran = true; });
        dispatch::runMainLoopUntil([&] { return ran; }, std::chrono::nanoseconds(5s));
    }
    void advance(std::chrono::seconds seconds) {
        clock_->advance(seconds);
        settle();
    }
    bool logged(runtime::LogLevel level, const std::string& text) {
        std::lock_guard guard(lock_);
        for (const auto& line : log_)
            if (line.level == level && line.text == text) return true;
        return false;
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    std::shared_ptr<GuestFileRequests> offers_;
    bool windowVisible = false, popoverShown = false, applicationActive = true, itemOnScreen = true;
    int attentionRequests = 0, popoversShown = 0, popoversClosed = 0, refreshes = 0;
    std::vector<std::size_t> notices;
    std::vector<UUID> inbound;
    std::vector<std::pair<std::string, std::optional<fs::path>>> answers;
    std::mutex lock_;
    std::vector<runtime::LogLine> log_;
};

// The clock stands still throughout, so no expiry frees a place: file-0 to file-63 fill the 64
// places, and the next offer is answered with no folder instead of pushing out the oldest.
TEST_F(GuestFileOffers, TheSixtyFifthOfferIsDeclinedAtOnceAndTheFirstSixtyFourStay) {
    for (int i = 0; i < 64; ++i) offer("file-" + std::to_string(i));
    EXPECT_TRUE(answers.empty());
    offer("one too many");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "one too many");
    EXPECT_FALSE(answers[0].second.has_value());
    EXPECT_EQ(offers_->waiting().size(), 64u);
    EXPECT_EQ(offers_->waiting().front().name, "file-0");
    EXPECT_TRUE(logged(runtime::LogLevel::warn, "[GuestAgent] Declining a guest file request: 64 are already waiting."));
}

// The offers arrive at 0 s and 60 s. At 119 s neither has reached its 120 s, at 120 s the first
// goes alone, and at 180 s the second follows, so an offer's time runs from its own arrival.
TEST_F(GuestFileOffers, AnOfferNobodyAnswersIsDeclinedTwoMinutesAfterItArrived) {
    const UUID first = offer("first.txt");
    advance(60s);
    offer("second.txt");
    advance(59s);
    EXPECT_TRUE(answers.empty());
    const int refreshesBefore = refreshes;
    advance(1s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "first.txt");
    EXPECT_FALSE(answers[0].second.has_value());
    EXPECT_EQ(offers_->waitingNames(), std::vector<std::string>{"second.txt"});
    EXPECT_GT(refreshes, refreshesBefore);
    EXPECT_TRUE(logged(runtime::LogLevel::info,
                       "[GuestAgent] Auto-declining stale guest file request " + first.string() + " after 120s"));
    advance(60s);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, "second.txt");
}

// Declining at 0 s gives the one answer. The clock then passes the 120 s expiry, which must find
// nothing left to answer.
TEST_F(GuestFileOffers, AnsweredOffersAreNotAnsweredAgainWhenTheirTimeIsUp) {
    offer("a");
    offers_->declineAll();
    advance(121s);
    EXPECT_EQ(answers.size(), 1u);
}

// Offers come at 0, 10, 20 and 35 s. The last one shows the popover because the interval still
// counts from 0 s; had the attempt at 10 s restarted it, only 25 s would have passed and the
// popover would stay closed.
TEST_F(GuestFileOffers, AVisibleWindowShowsThePopoverAtMostEveryThirtySeconds) {
    windowVisible = true;
    offer("first");
    EXPECT_EQ(popoversShown, 1);
    advance(10s);
    offer("second");  // the popover is already open
    EXPECT_EQ(popoversShown, 1);
    popoverShown = false;  // the user closes it
    advance(10s);
    offer("third");  // 20 s after the last surfacing
    EXPECT_EQ(popoversShown, 1);
    advance(15s);
    offer("fourth");
    EXPECT_EQ(popoversShown, 2);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(attentionRequests, 0);
}

// The window is visible, so the service gets no notice even though the popover has nowhere to
// open. The request for attention doesn't depend on the item being on screen.
TEST_F(GuestFileOffers, AnInactiveApplicationBouncesOnceAndAnItemOffScreenShowsNothing) {
    windowVisible = true;
    applicationActive = false;
    itemOnScreen = false;
    offer("first");
    EXPECT_EQ(attentionRequests, 1);
    EXPECT_EQ(popoversShown, 0);
    EXPECT_TRUE(notices.empty());
}

// The first offer is declined at 120 s. At 590 s the next notice is still 10 s short of its 600 s,
// and at 620 s it is due. It then counts 2: the second offer is 30 s old and still waiting beside
// the third.
TEST_F(GuestFileOffers, AHiddenWindowTellsTheServiceAtMostEveryTenMinutes) {
    offer("first");
    EXPECT_EQ(notices, std::vector<std::size_t>{1});
    advance(590s);  // the first one has expired by now
    offer("second");
    EXPECT_EQ(notices, std::vector<std::size_t>{1});
    advance(30s);  // 620 s after the first notice, 30 s after the last surfacing
    offer("third");
    EXPECT_EQ(notices, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(popoversShown, 0);
}

TEST_F(GuestFileOffers, SaveAllStartsEveryDownloadInOrderIntoDownloads) {
    const UUID a = offer("a"), b = offer("b"), c = offer("c");
    offers_->acceptAll();
    EXPECT_EQ(inbound, (std::vector<UUID>{a, b, c}));
    EXPECT_TRUE(offers_->waiting().empty());
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& [name, folder] : answers) EXPECT_EQ(folder, fs::path("/Users/me/Downloads")) << name;
    EXPECT_EQ(answers[0].first, "a");
    EXPECT_EQ(answers[2].first, "c");
}

TEST_F(GuestFileOffers, DeclineKeepsThePopoverOpenOnlyWhileDownloadsRun) {
    struct Row {
        const char* name;
        bool downloading;
        int closed;
    };
    for (const Row row : {Row{"no download", false, 1}, Row{"a download runs", true, 0}}) {
        SCOPED_TRACE(row.name);
        // Both rows share one fixture, so what the first leaves behind is cleared here. Declining
        // starts no download, so inbound holds just the id pushed for the second row, which makes
        // downloadsInFlight true and keeps the popover open.
        inbound.clear();
        answers.clear();
        popoversClosed = 0;
        if (row.downloading) inbound.push_back(UUID::random());
        offer("x");
        offer("y");
        offers_->declineAll();
        EXPECT_EQ(popoversClosed, row.closed);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_FALSE(answers[0].second.has_value());
        EXPECT_EQ(answers[1].first, "y");
        EXPECT_TRUE(offers_->waiting().empty());
    }
}

}  // namespace
}  // namespace corvane::runner
