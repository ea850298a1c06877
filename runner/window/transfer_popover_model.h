// The file-transfer popover of the toolbar's queued-files item as plain
// state: the transfers in progress in both directions, each with a progress
// bar and a cancel button, and the guest's waiting file offers with
// "Decline" and "Save All". It keeps a copy of what to show and hands every
// decision to its owner through closures; it never touches a transfer or an
// offer itself.
//
// The owner makes a fresh one each time it opens the popover, fills it with
// the offers and, per transfer in progress, transferStarted then
// transferProgress. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "runner/window/toolbar_colours.h"

namespace corvane::runner {

// 36 points per row and 8 between rows, held between 20 and 250 (the list
// scrolls beyond that).
double queuedFilesListHeight(std::size_t rows);

// One row of the list, as drawn.
struct QueuedFilesRow {
    enum class Kind { transfer, offer };
    Kind kind = Kind::transfer;
    UUID id;           // transfers only
    std::string name;  // display name or offered name
    bool outbound = false;
    double fraction = 0;
    bool cancelling = false;

    // The name label: "Cancelling <name>…" while cancelling.
    std::string text() const;
    NamedColour textColour() const;
    // "arrow.up.circle.fill" sending, "arrow.down.circle.fill" receiving,
    // "doc" for an offer.
    std::string symbol() const;
    std::string symbolDescription() const;  // "Sending", "Receiving" or ""
    // A moving bar while nothing is known yet, else fraction × 100.
    bool progressIndeterminate() const { return fraction <= 0; }
    double progressValue() const { return progressIndeterminate() ? 0 : fraction * 100; }
    // A row being cancelled cannot be cancelled again.
    bool cancelEnabled() const { return !cancelling; }
    double cancelAlpha() const { return cancelling ? 0 : 1; }
    // The cancel button's identifier: the transfer id's canonical text.
    std::string cancelIdentifier() const { return id.string(); }
};

class QueuedFilesPopoverObserver {
public:
    virtual ~QueuedFilesPopoverObserver() = default;
    // Title, subtitle, info label or buttons changed.
    virtual void queuedFilesHeaderChanged() {}
    // Every row was made again; read rows() and listHeight().
    virtual void queuedFilesListRebuilt() {}
    // One row on screen changed in place (progress or cancelling).
    virtual void queuedFilesRowChanged(std::size_t /*index*/) {}
};

class QueuedFilesPopoverModel {
public:
    QueuedFilesPopoverModel();
    QueuedFilesPopoverModel(const QueuedFilesPopoverModel&) = delete;
    QueuedFilesPopoverModel& operator=(const QueuedFilesPopoverModel&) = delete;

    // The owner's answers; an absent one (the owner is gone) does nothing.
    // The first two get the popover that asked, to show the downloads at once.
    std::function<void(QueuedFilesPopoverModel&)> onAcceptAll, onDeclineAll;
    std::function<void(const UUID&)> onCancelTransfer;

    void setObserver(QueuedFilesPopoverObserver* observer) { observer_ = observer; }
    QueuedFilesPopoverObserver* observer() const { return observer_; }

    // The names of the guest's waiting offers, in queue order; the owner
    // replaces them as a whole and then calls refresh(true).
    std::vector<std::string> pendingFileNames;

    void transferStarted(const UUID& id, const std::string& name, bool outbound);
    void transferProgress(const UUID& id, double fraction);
    void transferFinished(const UUID& id);
    void markCancelling(const UUID& id);
    void refresh(bool rebuild);

    // "Save All", "Decline", and a row's cancel button by its identifier.
    void allowClicked();
    void denyClicked();
    void cancelTransferClicked(const std::string& identifier);

    std::string title() const;
    std::string subtitle() const;
    std::string infoText() const;
    bool infoHidden() const;
    bool buttonsHidden() const { return pendingFileNames.empty(); }
    // The rows as last built: transfers by name, then offers in queue order.
    const std::vector<QueuedFilesRow>& rows() const { return rows_; }
    double listHeight() const { return queuedFilesListHeight(rows_.size()); }

    const std::map<UUID, double>& activeTransfers() const { return activeTransfers_; }
    bool isCancelling(const UUID& id) const { return cancellingIDs_.count(id) > 0; }

private:
    void rebuild();
    // The index of the transfer's row on screen; rows_.size() when none.
    std::size_t rowIndex(const UUID& id) const;
    bool hasInbound() const;

    std::map<UUID, double> activeTransfers_;
    std::map<UUID, std::string> transferNames_;
    std::set<UUID> outboundIDs_;
    std::set<UUID> cancellingIDs_;
    std::vector<QueuedFilesRow> rows_;
    QueuedFilesPopoverObserver* observer_ = nullptr;
};

}  // namespace corvane::runner
