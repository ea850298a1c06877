/*
 * Drives QueuedFilesPopoverModel from both sides, as the owner that reports transfers and offers
 * and as the view that reads rows and clicks buttons. Offers are assigned to pendingFileNames and
 * reach the rows through refresh(true), while a new transfer rebuilds the list by itself. Where it
 * matters how the list changed, a Recorder attached as observer tells a row patched in place from
 * a full rebuild. Closures that collect calls take the owner's part for cancel, accept and
 * decline.
 */
#include "runner/window/transfer_popover_model.h"

#include <gtest/gtest.h>

namespace corvane::runner {
namespace {

// An in-place change adds an index to changedRows and leaves rebuilds alone; a rebuild does the
// reverse.
struct Recorder : QueuedFilesPopoverObserver {
    int headers = 0, rebuilds = 0;
    std::vector<std::size_t> changedRows;
    void queuedFilesHeaderChanged() override { ++headers; }
    void queuedFilesListRebuilt() override { ++rebuilds; }
    void queuedFilesRowChanged(std::size_t index) override { changedRows.push_back(index); }
};

// Ids that differ only in the last byte have a known order as text, which random ids would not
// give.
UUID fixedID(std::uint8_t last) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = last;
    return UUID(bytes);
}

TEST(QueuedFilesPopover, ListHeightGrowsPerRowUpToTheScrollLimit) {
    // Both limits are covered: 0 rows are raised to 20, and 6 rows would need 256 but stop at 250.
    // Between them, 2 rows give 72 + 8 = 80.
    const std::vector<std::pair<std::size_t, double>> cases{{0, 20}, {1, 36}, {2, 80}, {4, 168},
                                                            {5, 212}, {6, 250}, {40, 250}};
    for (const auto& [rows, height] : cases) EXPECT_DOUBLE_EQ(queuedFilesListHeight(rows), height) << rows;
}

TEST(QueuedFilesPopover, TitleSubtitleInfoAndButtonsFollowWhatIsShown) {
    struct Transfer {
        std::string name;
        bool outbound;
    };
    struct Case {
        std::string name;
        std::vector<Transfer> transfers;
        std::vector<std::string> offers;
        std::string title, subtitle, info;
        bool infoHidden, buttonsHidden;
        double height;
    };
    // The height counts transfers and offers together: three transfers and one offer make 4 rows,
    // 4 × 36 + 3 × 8 = 168. Zero requests take the plural form.
    const std::vector<Case> cases{
        {"nothing", {}, {}, "Files from Guest", "0 requests ready to download", "Saved to ~/Downloads", true, true, 20},
        {"one offer", {}, {"a.txt"}, "Files from Guest", "1 request ready to download", "Saved to ~/Downloads", false,
         false, 36},
        {"two offers", {}, {"a.txt", "b.txt"}, "Files from Guest", "2 requests ready to download",
         "Saved to ~/Downloads", false, false, 80},
        {"both directions and an offer",
         {{"up1", true}, {"up2", true}, {"down", false}},
         {"c.txt"},
         "File Transfers",
         "2 sending to the VM, 1 downloading, 1 waiting",
         "Downloading to ~/Downloads…",
         false,
         false,
         168},
        {"only outbound", {{"up", true}}, {}, "File Transfers", "1 sending to the VM", "Saved to ~/Downloads", true,
         true, 36},
        {"only inbound", {{"d1", false}, {"d2", false}}, {}, "File Transfers", "2 downloading",
         "Downloading to ~/Downloads…", false, true, 80},
        {"outbound with an offer", {{"up", true}}, {"x"}, "File Transfers", "1 sending to the VM, 1 waiting",
         "Saved to ~/Downloads", false, false, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedFilesPopoverModel popover;
        popover.pendingFileNames = c.offers;
        popover.refresh(true);
        // Each start has its own id, because a repeated one would change the existing transfer and
        // add no row. The offers are already listed here; every start rebuilds and puts the
        // transfers ahead of them.
        for (const auto& transfer : c.transfers) popover.transferStarted(UUID::random(), transfer.name, transfer.outbound);
        EXPECT_EQ(popover.title(), c.title);
        EXPECT_EQ(popover.subtitle(), c.subtitle);
        EXPECT_EQ(popover.infoText(), c.info);
        EXPECT_EQ(popover.infoHidden(), c.infoHidden);
        EXPECT_EQ(popover.buttonsHidden(), c.buttonsHidden);
        EXPECT_DOUBLE_EQ(popover.listHeight(), c.height);
    }
}

TEST(QueuedFilesPopover, TransfersComeFirstByNameThenOffersInQueueOrder) {
    QueuedFilesPopoverModel popover;
    const UUID low = fixedID(1), high = fixedID(2);
    popover.transferStarted(UUID::random(), "zeta.bin", false);
    // The higher id starts first, so the expected order of the two equal names cannot come from
    // the order of starting.
    popover.transferStarted(high, "same.txt", true);
    popover.transferStarted(low, "same.txt", false);
    popover.transferStarted(UUID::random(), "alpha.bin", true);
    // Out of alphabetical order on purpose: sorting the offers too would put q1.txt first and
    // fail.
    popover.pendingFileNames = {"q2.txt", "q1.txt"};
    popover.refresh(true);
    std::vector<std::string> names;
    for (const auto& row : popover.rows()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha.bin", "same.txt", "same.txt", "zeta.bin", "q2.txt", "q1.txt"}));
    EXPECT_EQ(popover.rows()[1].id, low);  // ties by the id's text
    EXPECT_EQ(popover.rows()[2].id, high);

    struct Look {
        std::size_t row;
        std::string symbol, description;
    };
    // Rows 0, 1 and 4 are alpha.bin going out, the lower-id same.txt coming in, and the first
    // offer.
    for (const auto& look : std::vector<Look>{{0, "arrow.up.circle.fill", "Sending"},
                                              {1, "arrow.down.circle.fill", "Receiving"},
                                              {4, "doc", ""}}) {
        EXPECT_EQ(popover.rows()[look.row].symbol(), look.symbol);
        EXPECT_EQ(popover.rows()[look.row].symbolDescription(), look.description);
    }
    EXPECT_EQ(popover.rows()[4].kind, QueuedFilesRow::Kind::offer);
    EXPECT_EQ(popover.rows()[0].cancelIdentifier(), popover.rows()[0].id.string());
}

TEST(QueuedFilesPopover, StartingATransferTwiceChangesItButAddsNoRow) {
    QueuedFilesPopoverModel popover;
    Recorder recorder;
    popover.setObserver(&recorder);
    const UUID id = UUID::random();
    popover.transferStarted(id, "first", true);
    // The model's constructor also builds the list, but before the observer was set, so only the
    // first start is counted.
    EXPECT_EQ(recorder.rebuilds, 1);
    popover.transferStarted(id, "second", false);
    EXPECT_EQ(recorder.rebuilds, 1);  // nothing redrawn
    // The second start changed only the stored name and direction; this rebuild carries them into
    // the row.
    popover.refresh(true);
    ASSERT_EQ(popover.rows().size(), 1u);
    EXPECT_EQ(popover.rows()[0].name, "second");
    EXPECT_FALSE(popover.rows()[0].outbound);
    EXPECT_EQ(popover.subtitle(), "1 downloading");
    // The recorder is declared after the model and so destroyed first; detaching it leaves the
    // model no pointer to a dead observer.
    popover.setObserver(nullptr);
}

TEST(QueuedFilesPopover, ProgressUpdatesTheRowInPlace) {
    QueuedFilesPopoverModel popover;
    Recorder recorder;
    popover.setObserver(&recorder);
    const UUID id = UUID::random();
    popover.transferStarted(id, "disk.img", false);
    ASSERT_EQ(popover.rows().size(), 1u);
    EXPECT_TRUE(popover.rows()[0].progressIndeterminate());  // fraction 0: a moving bar
    // Taken after the start, so the checks below count only what the progress calls cause.
    const int rebuilds = recorder.rebuilds;
    popover.transferProgress(id, 0.5);
    EXPECT_EQ(recorder.rebuilds, rebuilds);
    EXPECT_EQ(recorder.changedRows, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(popover.rows()[0].progressIndeterminate());
    EXPECT_DOUBLE_EQ(popover.rows()[0].progressValue(), 50);
    // A transfer the popover has no row for makes the list again.
    popover.transferProgress(UUID::random(), 0.25);
    EXPECT_EQ(recorder.rebuilds, rebuilds + 1);
    // Progress alone is enough to list a transfer, even without transferStarted.
    EXPECT_EQ(popover.rows().size(), 2u);
    popover.transferFinished(id);
    EXPECT_EQ(popover.rows().size(), 1u);
    EXPECT_EQ(popover.activeTransfers().count(id), 0u);
    popover.setObserver(nullptr);
}

TEST(QueuedFilesPopover, ACancelledRowStaysCancellingAfterARebuild) {
    QueuedFilesPopoverModel popover;
    std::vector<UUID> cancels;
    // Only records the id. It does not mark the row, so the test calls markCancelling itself.
    popover.onCancelTransfer = [&](const UUID& id) { cancels.push_back(id); };
    const UUID big = UUID::random(), small = UUID::random();
    popover.transferStarted(big, "big.iso", true);
    popover.transferStarted(small, "small.txt", true);

    popover.cancelTransferClicked(big.string());
    EXPECT_EQ(cancels, (std::vector<UUID>{big}));
    popover.markCancelling(big);  // what the owner answers with
    // The first pass sees the row as markCancelling patched it, the second a row made anew, whose
    // mark must come from the stored set.
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "after a rebuild" : "in place");
        if (rebuild) {
            popover.pendingFileNames = {"offer.txt"};
            popover.refresh(true);
        }
        // Fetched again in each pass, since a rebuild replaces the elements of rows(). "big.iso"
        // sorts before "small.txt", so it stays row 0.
        const QueuedFilesRow& row = popover.rows()[0];
        ASSERT_EQ(row.id, big);
        EXPECT_EQ(row.text(), "Cancelling big.iso…");
        EXPECT_EQ(row.textColour(), NamedColour::secondaryLabel);
        EXPECT_FALSE(row.cancelEnabled());
        EXPECT_DOUBLE_EQ(row.cancelAlpha(), 0);
        EXPECT_EQ(popover.rows()[1].text(), "small.txt");
        EXPECT_TRUE(popover.rows()[1].cancelEnabled());
        popover.cancelTransferClicked(big.string());  // its button is disabled
        EXPECT_EQ(cancels.size(), 1u);
    }
    // Identifiers that are no UUID do nothing; the other row still cancels.
    popover.cancelTransferClicked("not-a-uuid");
    popover.cancelTransferClicked("");
    popover.cancelTransferClicked(small.string());
    EXPECT_EQ(cancels, (std::vector<UUID>{big, small}));
    // A finished transfer forgets its mark.
    popover.transferFinished(big);
    EXPECT_FALSE(popover.isCancelling(big));
    // Marking a transfer that has no row yet makes the list again, marked.
    const UUID late = UUID::random();
    // No row appears yet, because only active transfers get one; the mark waits by id, and
    // transferStarted does not clear it.
    popover.markCancelling(late);
    popover.transferStarted(late, "late.bin", false);
    EXPECT_TRUE(popover.isCancelling(late));
}

TEST(QueuedFilesPopover, SaveAllAndDeclineGoToTheOwnerWhileItExists) {
    QueuedFilesPopoverModel popover;
    popover.allowClicked();  // no owner: nothing
    popover.denyClicked();
    std::vector<std::string> calls;
    popover.onAcceptAll = [&](QueuedFilesPopoverModel& which) {
        // Compares addresses: the callback must get the very popover that was clicked.
        EXPECT_EQ(&which, &popover);
        calls.push_back("accept");
    };
    popover.onDeclineAll = [&](QueuedFilesPopoverModel& which) {
        EXPECT_EQ(&which, &popover);
        calls.push_back("decline");
    };
    // There are no offers here, yet both clicks go through: buttonsHidden only informs the view,
    // and the click methods do not check it.
    popover.allowClicked();
    popover.denyClicked();
    EXPECT_EQ(calls, (std::vector<std::string>{"accept", "decline"}));
}

}  // namespace
}  // namespace corvane::runner
